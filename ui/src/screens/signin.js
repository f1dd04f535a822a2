// The sign-in screen: start-up, enrolment, password and portal sign-in, the e-mail step, the
// forget-device line; and the return to it (expired sign-in, sign-out) with every dialog closed.

import { invoke, logFailure } from "../bridge.js";
import { hideSignInForms, hideVaultCards, showScreen, vaultCardShown } from "../cards.js";
import { closeAllDialogs } from "../dialog.js";
import { $, disarmAll, focusLater, on, onLink, onSubmit, setInlineError, showElement } from "../dom.js";
import { signedIn, state, subscribe } from "../state.js";
import { errorText } from "../texts.js";

let portalMode = false;

let emailStepPostponed = false;

let emailStep = "address";

let signInStarted = false;

// "Version {version}." once get_status has answered: the status line says it again when a
// sign-in attempt makes « Poste configuré. » stale.
let versionLine = null;

const ENROLLED_LINE = "Poste configuré.";

// An address in the reserved ".invalid" domain (the built-in placeholder of a build made
// without the organisation's server) is no server's: the field then stays empty, with its hint.
function knownAddress(address) {
  if (typeof address !== "string") return "";
  try {
    if (new URL(address).hostname.toLowerCase().replace(/\.$/, "").endsWith(".invalid")) return "";
  } catch {
    // Not an address a URL reader understands: shown as it is, for the user to mend.
  }
  return address;
}

/** Focuses the portal button, else the first empty field of the password form. */
function focusSignIn() {
  if (portalMode) focusLater("portal-button");
  else focusLater($("login-username").value.trim() === "" ? "login-username" : "login-password");
}

// A new sign-in attempt: « Poste configuré. » has said what it had to.
function forgetEnrolledLine() {
  if ($("login-status").textContent === ENROLLED_LINE) setInlineError("login-status", versionLine);
}

/** Back to the sign-in screen, with every dialog closed. */
function showLogin(message) {
  disarmAll();
  closeAllDialogs();
  state.pendingLogin = null;
  showScreen(false);
  showLoginForm();
  void refreshForgetDevice();
  setInlineError("login-error", message || null);
  $("login-password").value = "";
  focusSignIn();
}

function showLoginForm() {
  hideVaultCards();
  hideSignInForms();
  showElement(portalMode ? "portal-form" : "login-form", true);
  showElement("change-server-line", true);
}

/**
 * The enrolment card, prefilled with `address`; `setupError`: what kept this computer's client
 * from being built (get_status's setup_error), shown where the user mends it. With the address
 * known, that file is what is wrong: the card then does not ask for the address.
 */
function showEnrollForm(address, setupError) {
  hideVaultCards();
  hideSignInForms();
  showElement("change-server-line", false);
  $("enroll-url").value = knownAddress(address);
  const error = typeof setupError === "string" ? setupError : null;
  const fileAtFault = error !== null && $("enroll-url").value !== "";
  showElement("enroll-intro", !fileAtFault);
  showElement("enroll-setup-intro", fileAtFault);
  setInlineError("enroll-error", error);
  showElement("enroll-form", true);
  focusLater("enroll-url");
}

// « Annuler » or Escape on the enrolment card: back to the sign-in form, nothing sent.
function leaveEnrollForm() {
  if ($("enroll-form").hidden) return;
  setInlineError("enroll-error", null);
  showLoginForm();
  focusSignIn();
}

async function refreshAuthMode() {
  try {
    const config = await invoke("auth_config");
    portalMode = config?.oidc === true;
  } catch (error) {
    portalMode = false;
    logFailure("mode de connexion", error);
  }
}

async function submitEnroll() {
  const address = $("enroll-url").value.trim();
  if (address === "") {
    setInlineError("enroll-error", "Indique l'adresse du serveur.");
    return;
  }
  const button = $("enroll-button");
  button.disabled = true;
  signInStarted = true;
  setInlineError("enroll-error", null);
  try {
    await invoke("enroll", { authProxyUrl: address });
    await refreshAuthMode();
    showLoginForm();
    setInlineError("login-error", null);
    setInlineError("login-status", ENROLLED_LINE);
    focusSignIn();
  } catch (error) {
    setInlineError("enroll-error", errorText(error));
  } finally {
    button.disabled = false;
  }
}

async function openEnrollFromLink() {
  let status = null;
  try {
    status = await invoke("get_status");
  } catch (error) {
    logFailure("état de l'application", error);
  }
  setInlineError("login-error", null);
  showEnrollForm(status?.auth_proxy_url ?? "", status?.setup_error);
}

async function submitPasswordLogin() {
  const username = $("login-username").value.trim();
  const password = $("login-password").value;
  if (username === "" || password === "") {
    setInlineError("login-error", "Renseigne un nom d'utilisateur et un mot de passe.");
    return;
  }
  const button = $("login-button");
  button.disabled = true;
  signInStarted = true;
  forgetEnrolledLine();
  setInlineError("login-error", null);
  let result;
  try {
    result = await invoke("login", { username, password });
  } catch (error) {
    setInlineError("login-error", `Échec de connexion : ${errorText(error)}`);
    return;
  } finally {
    button.disabled = false;
  }
  $("login-password").value = "";
  await signedIn(result);
}

async function startPortalLogin() {
  const button = $("portal-button");
  button.disabled = true;
  signInStarted = true;
  forgetEnrolledLine();
  showElement("portal-waiting", true);
  setInlineError("login-error", null);
  let result;
  try {
    result = await invoke("portal_login");
  } catch (error) {
    const text = errorText(error);
    if (!text.includes("annulée")) setInlineError("login-error", `Échec de connexion : ${text}`);
    return;
  } finally {
    showElement("portal-waiting", false);
    button.disabled = false;
  }
  await afterPortalLogin(result);
}

async function cancelPortalLogin() {
  try {
    await invoke("cancel_portal_login");
  } catch (error) {
    logFailure("annulation de la connexion", error);
  }
}

async function afterPortalLogin(result) {
  let account = {};
  try {
    account = (await invoke("get_account")) ?? {};
    state.accountInfo = account;
  } catch (error) {
    logFailure("compte", error);
  }
  if (account?.needs_email === true && account?.mail_enabled === true && !emailStepPostponed) {
    state.pendingLogin = result;
    showEmailForm(typeof account.email === "string" ? account.email : "");
    return;
  }
  await signedIn(result);
}

// E-mail step, shown after a portal sign-in when the account has no verified address.

function showEmailForm(email) {
  hideVaultCards();
  hideSignInForms();
  showElement("change-server-line", false);
  setInlineError("login-error", null);
  $("email-address").value = email;
  setEmailStep("address");
  showElement("email-form", true);
  focusLater("email-address");
}

function setEmailStep(step) {
  emailStep = step;
  const code = step === "code";
  $("email-address").readOnly = code;
  showElement("email-code-field", code);
  showElement("email-change", code);
  $("email-code").value = "";
  $("email-button").textContent = code ? "Vérifier" : "Envoyer le code";
  setInlineError("email-feedback", null);
  if (code) focusLater("email-code");
}

async function submitEmailForm() {
  const button = $("email-button");
  button.disabled = true;
  try {
    if (emailStep === "address") {
      await invoke("start_email_verification", { email: $("email-address").value.trim() });
      setEmailStep("code");
      setInlineError("email-feedback", "Code envoyé. Pense à regarder dans les indésirables.");
    } else {
      await invoke("verify_email", { code: $("email-code").value.trim() });
      await signedIn(state.pendingLogin);
    }
  } catch (error) {
    setInlineError("email-feedback", errorText(error));
  } finally {
    button.disabled = false;
  }
}

function postponeEmailStep() {
  emailStepPostponed = true;
  void signedIn(state.pendingLogin);
}

// The line that offers to forget the key remembered in the system keychain.

export async function refreshForgetDevice() {
  showElement("forget-device-question", true);
  showElement("forget-device-done", false);
  showElement("forget-device-line", false);
  let remembered = false;
  try {
    remembered = (await invoke("device_key_remembered")) === true;
  } catch (error) {
    logFailure("clé mémorisée", error);
  }
  showElement("forget-device-line", remembered && !vaultCardShown());
}

async function forgetDeviceFromLine() {
  try {
    await invoke("forget_device_key");
    showElement("forget-device-question", false);
    showElement("forget-device-done", true);
  } catch (error) {
    setInlineError("login-error", `Erreur : ${errorText(error)}`);
  }
}

/** Wires the sign-in screen: enrolment, password and portal sign-in, e-mail step, forget-device line. */
export function wireSignIn() {
  subscribe("signed-out", ({ message }) => showLogin(message));
  onSubmit("enroll-form", submitEnroll);
  onSubmit("login-form", submitPasswordLogin);
  on("portal-button", "click", startPortalLogin);
  onLink("portal-cancel", cancelPortalLogin);
  onLink("change-server-link", openEnrollFromLink);
  onLink("enroll-cancel", leaveEnrollForm);
  on("enroll-form", "keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    leaveEnrollForm();
  });
  onSubmit("email-form", submitEmailForm);
  onLink("email-change", () => {
    setEmailStep("address");
    focusLater("email-address");
  });
  onLink("email-later", postponeEmailStep);
  onLink("forget-device-link", forgetDeviceFromLine);
}

/** The sign-in screen at start-up: the version, the form the device needs, the last user name. */
export async function startSignIn() {
  // The page opens on the password form; the answers below only change the form while the user
  // has not started to sign in with it (the sign-in mode may take a while to come back).
  let enrolled = false;
  try {
    const status = await invoke("get_status");
    versionLine = `Version ${status?.version ?? ""}.`;
    setInlineError("login-status", versionLine);
    enrolled = status?.enrolled === true;
    if (enrolled) {
      await refreshAuthMode();
      if (!signInStarted) showLoginForm();
    } else if (!signInStarted) {
      showEnrollForm(status?.auth_proxy_url, status?.setup_error);
    }
  } catch (error) {
    logFailure("état de l'application", error);
  }

  try {
    const last = await invoke("get_last_username");
    const field = $("login-username");
    if (typeof last === "string" && last !== "" && field.value === "") field.value = last;
  } catch (error) {
    logFailure("dernier utilisateur", error);
  }

  if (enrolled && !signInStarted) focusSignIn();
}
