// The way in after a sign-in: the entry step, the vault cards (passphrase set-up, recovery code,
// unlock, recovery), the migration of existing data with its live progress, and the opening of
// the application.

import { handleAuthError, invoke, listen, logFailure, unlistenQuietly } from "../bridge.js";
import { clearRecoveryCode, copyRecoveryCode, hideVaultCards, showScreen, showVaultCard } from "../cards.js";
import { $, focusLater, on, onLink, onSubmit, resetForm, setInlineError, showElement } from "../dom.js";
import { showKeychainWarning } from "../keychain.js";
import { attempt } from "../requests.js";
import { refreshSessions } from "../sessions.js";
import { closeProject, signedIn, signOut, state, subscribe } from "../state.js";
import { errorText, isAuthError, migrationProgressText } from "../texts.js";

let migrationRunning = false;

// The vault status and sign-in that showed the code card after a passphrase change made earlier
// (its "Terminer" then goes on into the application), or null for a set-up or recovery code.
let changed = null;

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
  changed = null;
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
function showChangedCodeCard(status, login) {
  showCodeCard(status.recovery_code);
  changed = { status, login };
  showElement("vault-code-changed", true);
}

async function confirmRecoveryCode() {
  if (changed) {
    // The system keeps the code until it hears that the user has noted it. When it cannot be
    // told (the note is kept), the code is simply shown again at the next sign-in.
    try {
      await invoke("vault_confirm");
    } catch (error) {
      if (handleAuthError(error)) return;
      logFailure("code de récupération noté", error);
    }
    const { status, login } = changed;
    changed = null;
    showElement("vault-code-changed", false);
    clearRecoveryCode();
    if (status.migration_needed === true) void runMigration();
    else openApp(login);
    return;
  }
  const button = $("vault-code-finish");
  button.disabled = true;
  setInlineError("vault-code-error", null);
  let confirmed;
  try {
    confirmed = await invoke("vault_confirm");
  } catch (error) {
    if (!handleAuthError(error)) {
      setInlineError("vault-code-error", errorText(error));
      button.disabled = !$("vault-code-noted").checked;
    }
    return;
  }
  clearRecoveryCode();
  showKeychainWarning(confirmed);
  await signedIn(state.pendingLogin);
}

function showUnlockCard() {
  resetForm("vault-unlock-form");
  $("vault-unlock-remember").checked = true;
  setInlineError("vault-unlock-error", null);
  showVaultCard("vault-unlock-form");
  focusLater("vault-unlock-passphrase");
}

async function submitUnlock() {
  let answer = null;
  const unlocked = await attempt("vault-unlock-button", "vault-unlock-error", async () => {
    answer = await invoke("vault_unlock", {
      passphrase: $("vault-unlock-passphrase").value,
      remember: $("vault-unlock-remember").checked,
    });
  });
  if (!unlocked) return;
  resetForm("vault-unlock-form");
  showKeychainWarning(answer);
  await signedIn(state.pendingLogin);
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
    if (!$("vault-migrate-card").hidden) openApp(state.pendingLogin);
    return;
  }
  if (handleAuthError(failure.error)) return;
  progress.textContent = "";
  setInlineError("vault-migrate-error", `${errorText(failure.error)} — rien n'est perdu : réessaie.`);
  showElement("vault-migrate-retry", true);
}

/** The entry step after any successful sign-in: a vault card, or the application. */
async function enterApp(result) {
  let vault;
  try {
    vault = await invoke("vault_status");
  } catch (error) {
    // An answer "locked" from the vault state itself is not sent round again: only the
    // expired sign-in is taken here.
    if (isAuthError(error)) handleAuthError(error);
    else signOut(`Erreur : ${errorText(error)}`);
    return;
  }
  if (vault?.state === "setup") showSetupCard();
  else if (vault?.state === "locked") showUnlockCard();
  else if (typeof vault?.recovery_code === "string") showChangedCodeCard(vault, result);
  else if (vault?.migration_needed === true) void runMigration();
  else openApp(result);
}

function openApp(result) {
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
  closeProject();
  showScreen(true);
  void refreshSessions();
}

/** Wires the entry step and the vault cards. */
export function wireVault() {
  subscribe("signed-in", ({ login }) => enterApp(login));
  onSubmit("vault-setup-form", submitSetup);
  on("vault-code-noted", "change", () => {
    $("vault-code-finish").disabled = !$("vault-code-noted").checked;
  });
  onLink("vault-code-copy", () => copyRecoveryCode("vault-code-box", "vault-code-copy"));
  on("vault-code-finish", "click", confirmRecoveryCode);
  onSubmit("vault-unlock-form", submitUnlock);
  onLink("vault-unlock-forgot", showRecoverCard);
  onSubmit("vault-recover-form", submitRecovery);
  onLink("vault-recover-back", showUnlockCard);
  on("vault-migrate-retry", "click", runMigration);
}
