// The sign-in screen: start-up, enrolment, password and portal sign-in, the e-mail step, the
// forget-device line; the return to it (expired sign-in, sign-out) with every dialog closed; and
// the entry into the application.

import { invoke, logFailure } from "../bridge.js";
import { $, disarmAll, focusLater, on, onLink, onSubmit, setInlineError, showElement } from "../dom.js";
import { resetOnProjectClose, resetOnSignOut, state } from "../state.js";
import { errorText, isAuthError, SESSION_EXPIRED, VAULT_LOCKED } from "../texts.js";
import { blockedWhileBusy } from "./composer.js";
import { clearChat, closeBugReport } from "./conversation.js";
import { closeDocuments, renderIndexingIndicator } from "./documents.js";
import { closeProjectMenu, renderActiveSessionHeader } from "./header.js";
import { closeMyData } from "./mydata.js";
import { closeDeleteDialog, refreshSessions, renderSessionList } from "./projects.js";
import { closeSettings } from "./settings.js";
import { hideVaultCards, runMigration, showChangedCodeCard, showSetupCard, showUnlockCard, vaultCardShown } from "./vault.js";
import { closeWizard } from "./wizard.js";
import { closeWorkflowMenu } from "./workflow-run.js";
import { closeWorkflowLibrary } from "./workflows.js";

let portalMode = false;

let emailStepPostponed = false;

let emailStep = "address";

let signInStarted = false;

/**
 * Deals with the failures that concern the sign-in itself. Returns true when it has, and then the
 * caller shows nothing more.
 */
export function handleAuthError(error) {
  const text = errorText(error);
  if (text.includes(VAULT_LOCKED) && state.pendingLogin) {
    // Nothing of the application stays over the unlock card (« Mes données » stops polling).
    closeAllDialogs();
    void enterApp(state.pendingLogin);
    return true;
  }
  if (!isAuthError(text)) return false;
  forgetProjects();
  showLogin(SESSION_EXPIRED);
  return true;
}

/** Forgets the signed-in user's projects, workflows and indexing state, and redraws. */
function forgetProjects() {
  resetOnSignOut();
  renderIndexingIndicator();
  disarmAll();
  clearChat();
  renderSessionList();
  renderActiveSessionHeader();
}

// Every dialog and menu laid over the screens. Screens built later register extra closers here
// (a dialog that polls, say), and every element of class "modal" is closed.
const dialogClosers = [
  closeWizard,
  closeDeleteDialog,
  closeBugReport,
  closeProjectMenu,
  closeWorkflowLibrary,
  closeWorkflowMenu,
  closeDocuments,
  closeMyData,
  () => globalThis.TelvaSources?.closePopover(),
];

function closeAllDialogs() {
  closeSettings();
  for (const close of dialogClosers) {
    try {
      close();
    } catch (error) {
      logFailure("fermeture d'un dialogue", error);
    }
  }
  for (const modal of document.querySelectorAll(".modal")) modal.hidden = true;
}

export function showScreen(app) {
  showElement("app-screen", app);
  showElement("login-screen", !app);
}

/** Back to the sign-in screen, with every dialog closed. */
function showLogin(message) {
  closeAllDialogs();
  state.pendingLogin = null;
  showScreen(false);
  showLoginForm();
  void refreshForgetDevice();
  setInlineError("login-error", message || null);
  $("login-password").value = "";
  focusLater(portalMode ? "portal-button" : "login-password");
}

export function hideSignInForms() {
  for (const id of ["enroll-form", "login-form", "portal-form", "email-form"]) showElement(id, false);
}

function showLoginForm() {
  hideVaultCards();
  hideSignInForms();
  showElement(portalMode ? "portal-form" : "login-form", true);
  showElement("change-server-line", true);
}

function showEnrollForm(address) {
  hideVaultCards();
  hideSignInForms();
  showElement("change-server-line", false);
  $("enroll-url").value = address ?? "";
  setInlineError("enroll-error", null);
  showElement("enroll-form", true);
  focusLater("enroll-url");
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
    setInlineError("login-status", "Poste configuré.");
    focusLater(portalMode ? "portal-button" : "login-username");
  } catch (error) {
    setInlineError("enroll-error", errorText(error));
  } finally {
    button.disabled = false;
  }
}

async function openEnrollFromLink() {
  let address = "";
  try {
    const status = await invoke("get_status");
    address = status?.auth_proxy_url ?? "";
  } catch (error) {
    logFailure("état de l'application", error);
  }
  setInlineError("login-error", null);
  showEnrollForm(typeof address === "string" ? address : "");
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
  await enterApp(result);
}

async function startPortalLogin() {
  const button = $("portal-button");
  button.disabled = true;
  signInStarted = true;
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
  await enterApp(result);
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
      await enterApp(state.pendingLogin);
    }
  } catch (error) {
    setInlineError("email-feedback", errorText(error));
  } finally {
    button.disabled = false;
  }
}

function postponeEmailStep() {
  emailStepPostponed = true;
  void enterApp(state.pendingLogin);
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

/** The entry step after any successful sign-in: a vault card, or the application. */
export async function enterApp(result) {
  state.pendingLogin = result;
  let vault;
  try {
    vault = await invoke("vault_status");
  } catch (error) {
    // An answer "locked" from the vault state itself is not sent round again: only the
    // expired sign-in is taken here.
    if (isAuthError(error)) handleAuthError(error);
    else showLogin(`Erreur : ${errorText(error)}`);
    return;
  }
  if (vault?.state === "setup") showSetupCard();
  else if (vault?.state === "locked") showUnlockCard();
  else if (typeof vault?.recovery_code === "string") showChangedCodeCard(vault);
  else if (vault?.migration_needed === true) void runMigration();
  else openApp(result);
}

export function openApp(result) {
  hideVaultCards();
  state.accountInfo = null;
  invoke("get_account")
    .then((account) => {
      state.accountInfo = account;
    })
    .catch((error) => logFailure("compte", error));
  const username = result?.username == null ? "" : String(result.username);
  const foot = $("sidebar-username");
  foot.textContent = username;
  foot.title = `Connecté : ${username}`;
  resetOnProjectClose();
  clearChat();
  renderActiveSessionHeader();
  showScreen(true);
  void refreshSessions();
}

export async function signOut() {
  if (blockedWhileBusy() || state.signingOut) return;
  state.signingOut = true;
  const button = $("logout-button");
  button.disabled = true;
  try {
    await invoke("logout");
  } catch (error) {
    logFailure("déconnexion", error);
  } finally {
    state.signingOut = false;
    button.disabled = state.turnRunning;
  }
  forgetProjects();
  showLogin();
}

/** Wires the sign-in screen: enrolment, password and portal sign-in, e-mail step, forget-device line. */
export function wireSignIn() {
  onSubmit("enroll-form", submitEnroll);
  onSubmit("login-form", submitPasswordLogin);
  on("portal-button", "click", startPortalLogin);
  onLink("portal-cancel", cancelPortalLogin);
  onLink("change-server-link", openEnrollFromLink);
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
    setInlineError("login-status", `Version ${status?.version ?? ""}.`);
    enrolled = status?.enrolled === true;
    if (enrolled) {
      await refreshAuthMode();
      if (!signInStarted) showLoginForm();
    } else if (!signInStarted) {
      const address = status?.auth_proxy_url;
      showEnrollForm(typeof address === "string" ? address : "");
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

  if (enrolled && !signInStarted) focusLater(portalMode ? "portal-button" : "login-password");
}
