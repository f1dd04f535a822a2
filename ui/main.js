// The page of the desktop client: sign-in and vault screens, the application frame, the settings
// dialog and the message renderer (markdown with math).
//
// The page reaches the system only through `window.telvaDesk`: `invoke(name, args)` answers with
// the command's JSON value or rejects with a French message, and `listen(event, handler)`
// resolves to a function that removes the handler.
//
// Safety rule of this file: only the output of `renderMarkdown` (whose source is escaped before
// any markup is added) and the math typesetter's output are ever inserted as HTML. Every other
// value (names, titles, errors, codes, paths) is set with `textContent` or as a property.
//
// Importing this module does not touch `window` or `document`: the pure functions below are
// exported for tests, and the page starts only when a document is there.

// ---------------------------------------------------------------------------------------------
// Texts and constants

export const UNAUTHENTICATED = "non authentifié";
export const VAULT_LOCKED = "conversations verrouillées";
export const SESSION_EXPIRED = "Session expirée, reconnecte-toi.";
export const NOT_YET_AVAILABLE = "Cette fonction n'est pas encore disponible.";
const BRIDGE_MISSING = "Interface de l'application indisponible.";
const BUSY_NOTICE =
  "⏳ L'assistant n'a pas fini de répondre. Attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », avant de changer de conversation ou de projet.";
const SIDEBAR_KEY = "sidebarCollapsed";
const SIDEBAR_FOLD_LABEL = "Replier la barre latérale (Ctrl+B)";
const SIDEBAR_UNFOLD_LABEL = "Déplier la barre latérale (Ctrl+B)";
const COPY_LABEL = "Copier le code";
const COPY_RESET_MS = 2000;
const STORAGE_MODES = ["server", "local", "none"];
const DEFAULT_STORAGE = "server";

export const VAULT_CARDS = [
  "vault-setup-form",
  "vault-code-card",
  "vault-unlock-form",
  "vault-recover-form",
  "vault-migrate-card",
];

// ---------------------------------------------------------------------------------------------
// Pure helpers

/** Escapes the five characters that matter in HTML text and attribute values. */
export function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/** A command failure as the text the page shows: plain string conversion. */
export function errorText(error) {
  return String(error ?? "");
}

/** True when a command failure means the sign-in is missing, revoked or expired. */
export function isAuthError(error) {
  return errorText(error).includes(UNAUTHENTICATED);
}

/** Number of Unicode characters (code points), not UTF-16 units. */
export function codePointLength(text) {
  let n = 0;
  for (const _ of String(text)) n++;
  return n;
}

/** Progress line of the key migration for one `vault-migrate` payload {done, total, label}. */
export function migrationProgressText(payload) {
  const total = Number(payload?.total) || 0;
  const done = Number(payload?.done) || 0;
  const label = payload?.label == null ? "" : String(payload.label);
  if (total !== 0) return `${label}… (${Math.min(done + 1, total)}/${total})`;
  return `${label}…`;
}

/** The page's own checks of a password change, in order; null when the command may be sent. */
export function passwordChangeProblem(current, next, confirmation) {
  if (current === "" || next === "" || confirmation === "") return "Remplis les trois champs.";
  if (codePointLength(next) < 8) return "Le nouveau mot de passe doit contenir au moins 8 caractères.";
  if (next !== confirmation) return "Le nouveau mot de passe et sa confirmation ne correspondent pas.";
  return null;
}

// ---------------------------------------------------------------------------------------------
// Message rendering: a small line-based markdown dialect with LaTeX formulas.
//
// Formulas are cut out first and replaced by tokens "\0MATH{n}\0" (display formulas wrapped in
// \x01 while they are being cut out); the rest is escaped and turned into blocks, the inline
// replacements run over the result, and the tokens are swapped for the typeset formulas last, so
// no replacement ever touches typeset math. The source's own \0 and \x01 are removed before any
// of this, so a crafted text cannot forge a token.

const MATH_TOKEN_RE = /\u0000MATH(\d+)\u0000/g;
const DISPLAY_TOKEN_RE = /\n*\u0001(\u0000MATH\d+\u0000)\u0001\n*/g;

// At each position the first alternative that matches wins: an inline code span (left as it is),
// "$$…$$", "\[…\]", "\(…\)", then "$…$" whose inner text neither starts nor ends with a blank or
// "$", does not end with a backslash, holds no "$" or line break, and whose closing "$" is not
// followed by a digit (so "5 $ et 10 $" stays text).
const MATH_SCAN_RE =
  /(`+)[^`]*?\1|\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]|\\\(([\s\S]+?)\\\)|\$([^\s$\\]|[^\s$][^$\n]*[^\s$\\])\$(?!\d)/g;

const TABLE_SEPARATOR_RE = /^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?\s*$/;

function isFence(line) {
  return line.trim().startsWith("```");
}

/**
 * Typesets one formula with the math library loaded by the page. Returns null when the library
 * is not there or throws; malformed formulas are drawn by the library itself (throwOnError off).
 */
export function renderMath(latex, displayMode) {
  const katex = globalThis.katex;
  if (!katex || typeof katex.renderToString !== "function") return null;
  try {
    const html = katex.renderToString(String(latex), {
      displayMode: Boolean(displayMode),
      throwOnError: false,
    });
    return typeof html === "string" ? html : null;
  } catch {
    return null;
  }
}

function cutMathInRun(run, fragments) {
  return run.replace(MATH_SCAN_RE, (match, ticks, dollars, bracket, paren, single) => {
    if (ticks !== undefined) return match;
    let latex;
    let display;
    if (dollars !== undefined) [latex, display] = [dollars.trim(), true];
    else if (bracket !== undefined) [latex, display] = [bracket.trim(), true];
    else if (paren !== undefined) [latex, display] = [paren, false];
    else [latex, display] = [single, false];
    const html = renderMath(latex, display);
    const token = `\u0000MATH${fragments.length}\u0000`;
    fragments.push(html ?? escapeHtml(display ? `$$${latex}$$` : `$${latex}$`));
    return display ? `\u0001${token}\u0001` : token;
  });
}

/**
 * Cuts the formulas out of `text` (already free of \0 and \x01). Fenced blocks are never
 * searched. Returns the text with tokens, each display token alone on its line, and the list of
 * rendered fragments.
 */
export function extractMath(text) {
  const fragments = [];
  const out = [];
  let run = [];
  let inFence = false;
  const flush = () => {
    if (run.length > 0) out.push(cutMathInRun(run.join("\n"), fragments));
    run = [];
  };
  for (const line of text.split("\n")) {
    if (isFence(line)) {
      flush();
      out.push(line);
      inFence = !inFence;
    } else if (inFence) {
      out.push(line);
    } else {
      run.push(line);
    }
  }
  flush();
  const joined = out.join("\n").replace(DISPLAY_TOKEN_RE, "\n$1\n").replace(/^\n+|\n+$/g, "");
  return { text: joined, fragments };
}

function tableCells(line) {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|")) row = row.slice(0, -1);
  return row.split("|").map((cell) => escapeHtml(cell.trim()));
}

function tableHtml(head, rows) {
  const th = head.map((c) => `<th>${c}</th>`).join("");
  const body = rows.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join("")}</tr>`).join("");
  return `<div class="md-table"><table><thead><tr>${th}</tr></thead><tbody>${body}</tbody></table></div>`;
}

function codeBlockHtml(lines) {
  return `<pre><code>${lines.map(escapeHtml).join("\n")}</code></pre>`;
}

function lineHtml(escaped) {
  let m;
  if (/^###\s+./.test(escaped)) return `<h4>${escaped.slice(4)}</h4>`;
  if (/^##\s+./.test(escaped)) return `<h3>${escaped.slice(3)}</h3>`;
  if (/^#\s+./.test(escaped)) return `<h2>${escaped.slice(2)}</h2>`;
  if ((m = /^ *[-*]\s+(.*)$/.exec(escaped))) return `<div class="md-item md-bullet">${m[1]}</div>`;
  if ((m = /^ *(\d+)\.\s+(.*)$/.exec(escaped))) {
    return `<div class="md-item md-number" data-n="${m[1]}">${m[2]}</div>`;
  }
  if (escaped.trim() === "") return "<br>";
  return `<p>${escaped}</p>`;
}

function blocksHtml(text) {
  const lines = text.split("\n");
  const out = [];
  let code = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (isFence(line)) {
      if (code === null) {
        code = [];
      } else {
        out.push(codeBlockHtml(code));
        code = null;
      }
      continue;
    }
    if (code !== null) {
      code.push(line);
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && TABLE_SEPARATOR_RE.test(lines[i + 1])) {
      const head = tableCells(line);
      const rows = [];
      let j = i + 2;
      while (j < lines.length && lines[j].includes("|") && !isFence(lines[j])) {
        rows.push(tableCells(lines[j]));
        j++;
      }
      out.push(tableHtml(head, rows));
      i = j - 1;
      continue;
    }
    out.push(lineHtml(escapeHtml(line)));
  }
  if (code !== null) out.push(codeBlockHtml(code));
  return out.join("");
}

function inlineHtml(html, fragments) {
  return html
    .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
    .replace(/__(.+?)__/g, "<strong>$1</strong>")
    .replace(/(?<!\*)\*([^*\n]+)\*(?!\*)/g, "<em>$1</em>")
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(
      /\[([^\]\n]+)\]\((https?:\/\/[^\s)\u0000]+)\)/g,
      '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>',
    )
    .replace(MATH_TOKEN_RE, (_, n) => fragments[Number(n)] ?? "");
}

/** Renders an answer's text into safe HTML (see the rules at the top of this section). */
export function renderMarkdown(text) {
  const source = String(text ?? "")
    .replace(/[\u0000\u0001]/g, "")
    .replace(/\r\n?/g, "\n");
  const { text: extracted, fragments } = extractMath(source);
  return inlineHtml(blocksHtml(extracted), fragments);
}

// ---------------------------------------------------------------------------------------------
// The system, through the object the window places in the page.

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const desk = globalThis.telvaDesk;
    if (!desk || typeof desk.invoke !== "function") {
      reject(BRIDGE_MISSING);
      return;
    }
    resolve(args === undefined ? desk.invoke(name) : desk.invoke(name, args));
  });
}

/** Subscribes to an event; resolves to a remover, or to null when the page has no events. */
async function listen(event, handler) {
  const desk = globalThis.telvaDesk;
  if (!desk || typeof desk.listen !== "function") return null;
  const unlisten = await desk.listen(event, handler);
  return typeof unlisten === "function" ? unlisten : null;
}

function unlistenQuietly(unlisten) {
  if (!unlisten) return;
  try {
    const done = unlisten();
    if (done && typeof done.catch === "function") done.catch(() => {});
  } catch {
    // The subscription is gone either way.
  }
}

function logFailure(what, error) {
  console.error(`[telva] ${what} : ${errorText(error)}`);
}

// ---------------------------------------------------------------------------------------------
// Page state (lives as long as the page; only the sidebar fold is stored).

let portalMode = false;
let pendingLogin = null;
let emailStepPostponed = false;
let emailStep = "address";
let accountInfo = null;

let sessions = [];
let activeSession = null;
let conversations = [];
let activeConversationId = null;
let workflows = [];
let pendingWorkflow = null;
let pendingImages = [];
let turnRunning = false;
let signingOut = false;
let signInStarted = false;
let copyResetTimer = null;
let migrationRunning = false;

// ---------------------------------------------------------------------------------------------
// DOM helpers

function $(id) {
  return document.getElementById(id);
}

function showElement(id, visible) {
  const el = typeof id === "string" ? $(id) : id;
  if (el) el.hidden = !visible;
}

/** A non-empty message becomes the element's text and shows it; none hides it. */
function setInlineError(element, message) {
  const el = typeof element === "string" ? $(element) : element;
  if (!el) return;
  const text = message == null ? "" : String(message);
  el.textContent = text;
  el.hidden = text === "";
  el.classList.remove("success");
}

function setSuccessLine(element, message) {
  setInlineError(element, message);
  const el = typeof element === "string" ? $(element) : element;
  if (el) el.classList.add("success");
}

function on(id, event, handler) {
  const el = $(id);
  if (el) el.addEventListener(event, handler);
}

function onLink(id, handler) {
  on(id, "click", (event) => {
    event.preventDefault();
    handler(event);
  });
}

function onSubmit(id, handler) {
  on(id, "submit", (event) => {
    event.preventDefault();
    handler(event);
  });
}

function focusLater(id) {
  const el = $(id);
  if (el && !el.hidden) el.focus();
}

function notYetAvailable() {
  window.alert(NOT_YET_AVAILABLE);
}

// ---------------------------------------------------------------------------------------------
// Failures of the sign-in

/**
 * Deals with the failures that concern the sign-in itself. Returns true when it has, and then the
 * caller shows nothing more.
 */
function handleAuthError(error) {
  const text = errorText(error);
  if (text.includes(VAULT_LOCKED) && pendingLogin) {
    void enterApp(pendingLogin);
    return true;
  }
  if (!isAuthError(text)) return false;
  forgetProjects();
  showLogin(SESSION_EXPIRED);
  return true;
}

function forgetProjects() {
  sessions = [];
  activeSession = null;
  conversations = [];
  activeConversationId = null;
  const log = $("chat-log");
  if (log) log.replaceChildren();
  renderSessionList();
  renderActiveSessionHeader();
}

// Every dialog and menu laid over the screens. Screens built later register extra closers here
// (a dialog that polls, say), and every element of class "modal" is closed.
const dialogClosers = [];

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

// ---------------------------------------------------------------------------------------------
// Sign-in screen

function showScreen(app) {
  showElement("app-screen", app);
  showElement("login-screen", !app);
}

/** Back to the sign-in screen, with every dialog closed. */
function showLogin(message) {
  closeAllDialogs();
  pendingLogin = null;
  showScreen(false);
  showLoginForm();
  void refreshForgetDevice();
  setInlineError("login-error", message || null);
  $("login-password").value = "";
  focusLater(portalMode ? "portal-button" : "login-password");
}

function hideSignInForms() {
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
    accountInfo = account;
  } catch (error) {
    logFailure("compte", error);
  }
  if (account?.needs_email === true && account?.mail_enabled === true && !emailStepPostponed) {
    pendingLogin = result;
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
      await enterApp(pendingLogin);
    }
  } catch (error) {
    setInlineError("email-feedback", errorText(error));
  } finally {
    button.disabled = false;
  }
}

function postponeEmailStep() {
  emailStepPostponed = true;
  void enterApp(pendingLogin);
}

// The line that offers to forget the key remembered in the system keychain.

async function refreshForgetDevice() {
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

// ---------------------------------------------------------------------------------------------
// Entry into the application

/** The entry step after any successful sign-in: a vault card, or the application. */
async function enterApp(result) {
  pendingLogin = result;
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
  else if (vault?.migration_needed === true) void runMigration();
  else openApp(result);
}

function openApp(result) {
  hideVaultCards();
  accountInfo = null;
  invoke("get_account")
    .then((account) => {
      accountInfo = account;
    })
    .catch((error) => logFailure("compte", error));
  const username = result?.username == null ? "" : String(result.username);
  const foot = $("sidebar-username");
  foot.textContent = username;
  foot.title = `Connecté : ${username}`;
  activeSession = null;
  conversations = [];
  activeConversationId = null;
  $("chat-log").replaceChildren();
  renderActiveSessionHeader();
  showScreen(true);
  void refreshSessions();
}

async function signOut() {
  if (blockedWhileBusy() || signingOut) return;
  signingOut = true;
  const button = $("logout-button");
  button.disabled = true;
  try {
    await invoke("logout");
  } catch (error) {
    logFailure("déconnexion", error);
  } finally {
    signingOut = false;
    button.disabled = false;
  }
  workflows = [];
  pendingWorkflow = null;
  pendingImages = [];
  forgetProjects();
  showLogin();
}

// ---------------------------------------------------------------------------------------------
// Vault cards

function vaultCardShown() {
  return VAULT_CARDS.some((id) => $(id) && !$(id).hidden);
}

function showVaultCard(id) {
  showScreen(false);
  hideSignInForms();
  showElement("change-server-line", false);
  showElement("login-subtitle", false);
  showElement("forget-device-line", false);
  setInlineError("login-error", null);
  for (const card of VAULT_CARDS) showElement(card, card === id);
  $("login-card").classList.add("vault-mode");
}

function hideVaultCards() {
  for (const card of VAULT_CARDS) showElement(card, false);
  showElement("login-subtitle", true);
  $("login-card").classList.remove("vault-mode");
  clearRecoveryCode();
}

function clearRecoveryCode() {
  $("vault-code-box").textContent = "";
  clearTimeout(copyResetTimer);
  $("vault-code-copy").textContent = COPY_LABEL;
}

/**
 * One attempt of a form's command: the button is disabled meanwhile and enabled again in every
 * case, so the user can retry; a failure goes through handleAuthError, else it is shown on
 * `lineId` (through `format`). Returns true when `action` succeeded.
 */
async function attempt(buttonId, lineId, action, format = errorText) {
  const button = $(buttonId);
  button.disabled = true;
  setInlineError(lineId, null);
  try {
    await action();
    return true;
  } catch (error) {
    if (!handleAuthError(error)) setInlineError(lineId, format(error));
    return false;
  } finally {
    button.disabled = false;
  }
}

function resetForm(id) {
  const form = $(id);
  if (form && typeof form.reset === "function") form.reset();
}

function showSetupCard() {
  resetForm("vault-setup-form");
  $("vault-setup-remember").checked = true;
  setInlineError("vault-setup-error", null);
  showVaultCard("vault-setup-form");
  focusLater("vault-setup-passphrase");
}

async function submitSetup() {
  await attempt("vault-setup-button", "vault-setup-error", async () => {
    const code = await invoke("vault_prepare_setup", {
      passphrase: $("vault-setup-passphrase").value,
      confirmation: $("vault-setup-confirmation").value,
      remember: $("vault-setup-remember").checked,
    });
    resetForm("vault-setup-form");
    showCodeCard(code);
  });
}

function showCodeCard(code) {
  clearRecoveryCode();
  $("vault-code-box").textContent = code == null ? "" : String(code);
  $("vault-code-noted").checked = false;
  $("vault-code-finish").disabled = true;
  setInlineError("vault-code-error", null);
  showVaultCard("vault-code-card");
  $("vault-code-noted").focus();
}

async function copyRecoveryCode() {
  const link = $("vault-code-copy");
  const code = $("vault-code-box").textContent;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
      throw new Error("presse-papiers indisponible");
    }
    await navigator.clipboard.writeText(code);
    link.textContent = "Copié !";
  } catch {
    link.textContent = "Copie impossible : recopie-le à la main";
  }
  clearTimeout(copyResetTimer);
  copyResetTimer = setTimeout(() => {
    link.textContent = COPY_LABEL;
  }, COPY_RESET_MS);
}

async function confirmRecoveryCode() {
  const button = $("vault-code-finish");
  button.disabled = true;
  setInlineError("vault-code-error", null);
  try {
    await invoke("vault_confirm");
  } catch (error) {
    if (!handleAuthError(error)) {
      setInlineError("vault-code-error", errorText(error));
      button.disabled = !$("vault-code-noted").checked;
    }
    return;
  }
  clearRecoveryCode();
  await enterApp(pendingLogin);
}

function showUnlockCard() {
  resetForm("vault-unlock-form");
  $("vault-unlock-remember").checked = true;
  setInlineError("vault-unlock-error", null);
  showVaultCard("vault-unlock-form");
  focusLater("vault-unlock-passphrase");
}

async function submitUnlock() {
  const unlocked = await attempt("vault-unlock-button", "vault-unlock-error", () =>
    invoke("vault_unlock", {
      passphrase: $("vault-unlock-passphrase").value,
      remember: $("vault-unlock-remember").checked,
    }),
  );
  if (!unlocked) return;
  resetForm("vault-unlock-form");
  await enterApp(pendingLogin);
}

function showRecoverCard() {
  resetForm("vault-recover-form");
  setInlineError("vault-recover-error", null);
  showVaultCard("vault-recover-form");
  focusLater("vault-recover-code");
}

async function submitRecovery() {
  await attempt("vault-recover-button", "vault-recover-error", async () => {
    const code = await invoke("vault_prepare_recovery", {
      code: $("vault-recover-code").value,
      passphrase: $("vault-recover-passphrase").value,
      confirmation: $("vault-recover-confirmation").value,
    });
    resetForm("vault-recover-form");
    showCodeCard(code);
  });
}

/** Encrypts the existing plain projects and workflows, showing the live progress. */
async function runMigration() {
  if (migrationRunning) {
    // A run is still under way (the entry step came round again): show it rather than start
    // a second one.
    showVaultCard("vault-migrate-card");
    return;
  }
  migrationRunning = true;
  showVaultCard("vault-migrate-card");
  setInlineError("vault-migrate-error", null);
  showElement("vault-migrate-retry", false);
  const progress = $("vault-migrate-progress");
  progress.textContent = "Préparation…";
  let unlisten = null;
  try {
    unlisten = await listen("vault-migrate", (event) => {
      const payload = event?.payload;
      if (payload && typeof payload === "object") progress.textContent = migrationProgressText(payload);
    });
  } catch (error) {
    logFailure("suivi du chiffrement", error);
  }
  let failure = null;
  try {
    await invoke("migrate_existing");
  } catch (error) {
    failure = { error };
  } finally {
    unlistenQuietly(unlisten);
    migrationRunning = false;
  }
  if (!failure) {
    // Left meanwhile (signed out, session expired): the application is not opened behind it.
    if (!$("vault-migrate-card").hidden) openApp(pendingLogin);
    return;
  }
  if (handleAuthError(failure.error)) return;
  progress.textContent = "";
  setInlineError("vault-migrate-error", `${errorText(failure.error)} — rien n'est perdu : réessaie.`);
  showElement("vault-migrate-retry", true);
}

// ---------------------------------------------------------------------------------------------
// Application frame

function applySidebarCollapsed(collapsed, store) {
  $("app-screen").classList.toggle("sidebar-collapsed", collapsed);
  const button = $("sidebar-toggle");
  const label = collapsed ? SIDEBAR_UNFOLD_LABEL : SIDEBAR_FOLD_LABEL;
  button.title = label;
  button.setAttribute("aria-label", label);
  if (!store) return;
  try {
    localStorage.setItem(SIDEBAR_KEY, collapsed ? "1" : "0");
  } catch {
    // Storage refused: the fold still applies for this page.
  }
}

function toggleSidebar() {
  applySidebarCollapsed(!$("app-screen").classList.contains("sidebar-collapsed"), true);
}

function storedSidebarCollapsed() {
  try {
    return localStorage.getItem(SIDEBAR_KEY) === "1";
  } catch {
    return false;
  }
}

function onKeyDown(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (!mod || event.shiftKey || event.altKey) return;
  if (String(event.key).toLowerCase() !== "b") return;
  if ($("app-screen").hidden) return;
  event.preventDefault();
  toggleSidebar();
}

async function openTutorials() {
  try {
    await invoke("open_tutorials");
  } catch (error) {
    logFailure("tutoriels", error);
  }
}

function isBusy() {
  return turnRunning;
}

/** While an answer is being written, shows the busy notice once and returns true. */
function blockedWhileBusy() {
  if (!isBusy()) return false;
  const log = $("chat-log");
  for (const old of log.querySelectorAll(".msg-info.busy-notice")) old.remove();
  const notice = document.createElement("div");
  notice.className = "msg msg-info busy-notice";
  notice.textContent = BUSY_NOTICE;
  log.append(notice);
  notice.scrollIntoView({ block: "end" });
  return true;
}

// The project list and the project header. Only what the frame needs is drawn here: the list of
// names and the state without an open project.

async function refreshSessions() {
  try {
    const list = await invoke("list_work_sessions");
    sessions = Array.isArray(list) ? list : [];
    if (activeSession) {
      activeSession = sessions.find((s) => s?.id === activeSession.id) ?? activeSession;
    }
    renderSessionList();
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des projets", error);
  }
}

function renderSessionList() {
  const list = $("session-list");
  if (!list) return;
  const rows = sessions.map((session) => {
    const row = document.createElement("li");
    row.className = "session-row";
    const name = session?.name == null ? "" : String(session.name);
    const folder = session?.working_dir ? String(session.working_dir) : "Discussion (sans dossier)";
    row.title = `${name}\n${folder}`;
    const label = document.createElement("span");
    label.className = "session-name label";
    label.textContent = name;
    row.append(label);
    row.addEventListener("click", notYetAvailable);
    return row;
  });
  list.replaceChildren(...rows);
}

function renderActiveSessionHeader() {
  const open = activeSession != null;
  showElement("welcome", !open);
  showElement("workspace", open);
  const name = $("project-name");
  if (name) name.textContent = open ? String(activeSession.name ?? "") : "Aucun projet sélectionné";
}

// ---------------------------------------------------------------------------------------------
// Settings dialog

function settingsLines() {
  return ["settings-storage-line", "settings-forget-line", "settings-passphrase-line", "settings-password-line"];
}

function clearSettingsCode() {
  const box = $("settings-code-box");
  box.textContent = "";
  box.hidden = true;
}

function openSettings() {
  for (const line of settingsLines()) setInlineError(line, null);
  const stored = accountInfo?.encryption?.default_storage;
  $("settings-storage").value = STORAGE_MODES.includes(stored) ? stored : DEFAULT_STORAGE;
  resetForm("settings-passphrase-form");
  resetForm("settings-password-form");
  clearSettingsCode();
  showElement("settings-dialog", true);
  $("settings-password-current").focus();
}

/** Closing empties both forms and the recovery code: nothing of the dialog outlives it. */
function closeSettings() {
  const dialog = $("settings-dialog");
  if (!dialog) return;
  dialog.hidden = true;
  resetForm("settings-passphrase-form");
  resetForm("settings-password-form");
  clearSettingsCode();
}

async function changeDefaultStorage() {
  const storage = $("settings-storage").value;
  setInlineError("settings-storage-line", null);
  try {
    const encryption = await invoke("set_default_storage", { storage });
    if (accountInfo && typeof accountInfo === "object") accountInfo.encryption = encryption;
    setSuccessLine("settings-storage-line", "Enregistré ✓ (s'applique aux nouveaux projets)");
  } catch (error) {
    if (!handleAuthError(error)) setInlineError("settings-storage-line", `Erreur : ${errorText(error)}`);
  }
}

async function forgetDeviceFromSettings() {
  const button = $("settings-forget-button");
  button.disabled = true;
  setInlineError("settings-forget-line", null);
  try {
    await invoke("forget_device_key");
    setSuccessLine(
      "settings-forget-line",
      "Fait ✓ La clé reste utilisable jusqu'à la déconnexion ; ta phrase secrète sera ensuite redemandée sur ce poste.",
    );
  } catch (error) {
    setInlineError("settings-forget-line", `Erreur : ${errorText(error)}`);
  } finally {
    button.disabled = false;
  }
}

async function changePassphrase() {
  clearSettingsCode();
  await attempt("settings-passphrase-button", "settings-passphrase-line", async () => {
    const code = await invoke("vault_change_passphrase", {
      current: $("settings-passphrase-current").value,
      passphrase: $("settings-passphrase-new").value,
      confirmation: $("settings-passphrase-confirmation").value,
    });
    resetForm("settings-passphrase-form");
    setSuccessLine(
      "settings-passphrase-line",
      "Phrase secrète changée ✓ Voici ton nouveau code de récupération (l'ancien ne fonctionne plus) : note-le en lieu sûr.",
    );
    const box = $("settings-code-box");
    box.textContent = code == null ? "" : String(code);
    box.hidden = false;
  });
}

async function changePassword() {
  const current = $("settings-password-current").value;
  const next = $("settings-password-new").value;
  const confirmation = $("settings-password-confirmation").value;
  const problem = passwordChangeProblem(current, next, confirmation);
  if (problem) {
    setInlineError("settings-password-line", problem);
    return;
  }
  await attempt(
    "settings-password-button",
    "settings-password-line",
    async () => {
      await invoke("change_password", { currentPassword: current, newPassword: next });
      resetForm("settings-password-form");
      setSuccessLine("settings-password-line", "Mot de passe changé.");
    },
    (error) => `Erreur : ${errorText(error)}`,
  );
}

// ---------------------------------------------------------------------------------------------
// Start-up

function wireHandlers() {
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

  onSubmit("vault-setup-form", submitSetup);
  on("vault-code-noted", "change", () => {
    $("vault-code-finish").disabled = !$("vault-code-noted").checked;
  });
  onLink("vault-code-copy", copyRecoveryCode);
  on("vault-code-finish", "click", confirmRecoveryCode);
  onSubmit("vault-unlock-form", submitUnlock);
  onLink("vault-unlock-forgot", showRecoverCard);
  onSubmit("vault-recover-form", submitRecovery);
  onLink("vault-recover-back", showUnlockCard);
  on("vault-migrate-retry", "click", runMigration);

  on("sidebar-toggle", "click", toggleSidebar);
  on("logout-button", "click", signOut);
  on("tutorials-button", "click", openTutorials);
  onLink("welcome-tutorials", openTutorials);
  on("settings-button", "click", openSettings);
  on("new-project-button", "click", notYetAvailable);
  on("workflows-button", "click", notYetAvailable);
  on("my-data-button", "click", notYetAvailable);

  on("settings-close", "click", closeSettings);
  on("settings-dialog", "click", (event) => {
    if (event.target === $("settings-dialog")) closeSettings();
  });
  on("settings-storage", "change", changeDefaultStorage);
  on("settings-forget-button", "click", forgetDeviceFromSettings);
  onSubmit("settings-passphrase-form", changePassphrase);
  onSubmit("settings-password-form", changePassword);

  document.addEventListener("keydown", onKeyDown);
  // A file dropped outside the places that take files must never replace the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());
}

async function init() {
  wireHandlers();
  applySidebarCollapsed(storedSidebarCollapsed(), false);
  renderActiveSessionHeader();
  void refreshForgetDevice();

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

if (typeof window !== "undefined" && typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init, { once: true });
  else void init();
}
