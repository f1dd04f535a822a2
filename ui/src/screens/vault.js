// The vault cards on the way in: passphrase set-up, recovery code, unlock, recovery, and the
// migration of existing data with its live progress.

import { invoke, listen, logFailure, unlistenQuietly } from "../bridge.js";
import { $, focusLater, on, onLink, onSubmit, resetForm, setInlineError, showElement } from "../dom.js";
import { state } from "../state.js";
import { errorText, migrationProgressText } from "../texts.js";
import { enterApp, handleAuthError, hideSignInForms, openApp, showScreen } from "./signin.js";

const COPY_LABEL = "Copier le code";

const COPY_RESET_MS = 2000;

const VAULT_CARDS = [
  "vault-setup-form",
  "vault-code-card",
  "vault-unlock-form",
  "vault-recover-form",
  "vault-migrate-card",
];

let copyResetTimer = null;

let migrationRunning = false;

// The vault status that showed the code card after a passphrase change made earlier (its
// "Terminer" then goes on into the application), or null for a set-up or recovery code.
let changedStatus = null;

export function vaultCardShown() {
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

export function hideVaultCards() {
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
export async function attempt(buttonId, lineId, action, format = errorText) {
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

export function showSetupCard() {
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
  changedStatus = null;
  showElement("vault-code-changed", false);
  $("vault-code-box").textContent = code == null ? "" : String(code);
  $("vault-code-noted").checked = false;
  $("vault-code-finish").disabled = true;
  setInlineError("vault-code-error", null);
  showVaultCard("vault-code-card");
  $("vault-code-noted").focus();
}

/**
 * The new recovery code of a passphrase change whose success this computer learns only now
 * (its answer was lost, or the application stopped): shown once, like a set-up's code.
 */
export function showChangedCodeCard(status) {
  showCodeCard(status.recovery_code);
  changedStatus = status;
  showElement("vault-code-changed", true);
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
  if (changedStatus) {
    const status = changedStatus;
    changedStatus = null;
    showElement("vault-code-changed", false);
    clearRecoveryCode();
    if (status.migration_needed === true) void runMigration();
    else openApp(state.pendingLogin);
    return;
  }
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
  await enterApp(state.pendingLogin);
}

export function showUnlockCard() {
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
  await enterApp(state.pendingLogin);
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
export async function runMigration() {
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
    if (!$("vault-migrate-card").hidden) openApp(state.pendingLogin);
    return;
  }
  if (handleAuthError(failure.error)) return;
  progress.textContent = "";
  setInlineError("vault-migrate-error", `${errorText(failure.error)} — rien n'est perdu : réessaie.`);
  showElement("vault-migrate-retry", true);
}

/** Wires the vault cards. */
export function wireVault() {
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
}
