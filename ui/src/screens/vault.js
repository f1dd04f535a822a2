// The way in after a sign-in: the entry step, the vault cards (passphrase set-up, recovery code,
// unlock, recovery), the migration of existing data with its live progress, and the opening of
// the application.

import { handleAuthError, invoke, listen, logFailure, unlistenQuietly } from "../bridge.js";
import { clearRecoveryCode, copyRecoveryCode, hideVaultCards, showScreen, showVaultCard } from "../cards.js";
import { $, el, focusLater, on, onLink, onSubmit, resetForm, setInlineError, showElement } from "../dom.js";
import { showKeychainWarning } from "../keychain.js";
import { attempt } from "../requests.js";
import { refreshSessions } from "../sessions.js";
import { closeProject, signedIn, signInLost, state, subscribe } from "../state.js";
import { errorText, isAuthError, migrationProgressText } from "../texts.js";

let migrationRunning = false;

// The plain projects that name a folder, as vault_status listed them ({id, name, working_dir,
// sealed_folder?, refusal?}): the migration keeps only the folders the user ticks here, and the
// card shows the folder that keeping one seals (links followed). Empty: nothing to ask.
let folderChoices = [];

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
  showElement("vault-code-once", true);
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
  // Until it is noted, this code comes back at every sign-in: the card does not say otherwise.
  showElement("vault-code-once", false);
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
    if (status.migration_needed === true) startMigration(status);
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

/**
 * The migration asked for by a vault status: first the folders to keep when plain projects name
 * one (none ticked), otherwise straight away.
 */
function startMigration(status) {
  if (!migrationRunning) {
    const listed = Array.isArray(status?.migration_folders) ? status.migration_folders : [];
    folderChoices = listed.filter((f) => f && typeof f === "object" && f.id != null && typeof f.working_dir === "string");
  }
  if (migrationRunning || folderChoices.length === 0) {
    showElement("vault-migrate-choice", false);
    void runMigration();
    return;
  }
  showFolderChoice();
}

function folderChoiceRow(choice, index) {
  const box = el("input");
  box.type = "checkbox";
  box.dataset.index = String(index);
  box.checked = false;
  const refused = typeof choice.refusal === "string" && choice.refusal !== "";
  box.disabled = refused;
  const text = el("span", "migrate-folder-text");
  const sealed = typeof choice.sealed_folder === "string" && choice.sealed_folder !== "" ? choice.sealed_folder : choice.working_dir;
  text.append(el("span", "migrate-folder-name", String(choice.name ?? "")), el("span", "migrate-folder-path", sealed));
  if (sealed !== choice.working_dir) text.append(el("span", "migrate-folder-listed", `indiqué par la plateforme : ${choice.working_dir}`));
  if (refused) text.append(el("span", "migrate-folder-refusal", choice.refusal));
  const label = el("label", "check");
  label.append(box, text);
  const row = el("li");
  row.append(label);
  return row;
}

function tickedBoxes() {
  return Array.from($("vault-migrate-folders").querySelectorAll("input[type=checkbox]"));
}

/** Says which projects go without their folder with the ticks as they are. */
function showDroppedFolders() {
  const dropped = tickedBoxes()
    .filter((box) => !box.checked)
    .map((box) => `« ${String(folderChoices[Number(box.dataset.index)]?.name ?? "")} »`);
  setInlineError(
    "vault-migrate-dropped",
    dropped.length === 0
      ? "Chaque projet garde son dossier sur ce poste."
      : `Ces projets n'auront plus de dossier : ${dropped.join(", ")}. Leurs conversations restent lisibles ; pour travailler de nouveau sur leurs fichiers, il faudra créer un projet sur leur dossier.`,
  );
}

// The migration card's heading: what the user is asked before anything runs, then the run.
const MIGRATE_CHOICE_TITLE = "🔒 Chiffrer tes données existantes";
const MIGRATE_RUNNING_TITLE = "🔒 Chiffrement en cours";

function showFolderChoice() {
  showVaultCard("vault-migrate-card");
  $("vault-migrate-title").textContent = MIGRATE_CHOICE_TITLE;
  setInlineError("vault-migrate-error", null);
  showElement("vault-migrate-retry", false);
  $("vault-migrate-progress").textContent = "";
  $("vault-migrate-folders").replaceChildren(...folderChoices.map(folderChoiceRow));
  setFolderChoiceEnabled(true);
  showDroppedFolders();
  showElement("vault-migrate-start", true);
  showElement("vault-migrate-choice", true);
  focusLater("vault-migrate-start");
}

function setFolderChoiceEnabled(enabled) {
  $("vault-migrate-start").disabled = !enabled;
  for (const box of tickedBoxes()) {
    const choice = folderChoices[Number(box.dataset.index)];
    box.disabled = !enabled || Boolean(choice?.refusal);
  }
}

/** The ticked folders, by project id, as they were listed; null when nothing was asked. */
function keptFolders() {
  if (folderChoices.length === 0) return null;
  const kept = {};
  for (const box of tickedBoxes()) {
    const choice = folderChoices[Number(box.dataset.index)];
    if (box.checked && choice && !choice.refusal) kept[String(choice.id)] = choice.working_dir;
  }
  return kept;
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
  $("vault-migrate-title").textContent = MIGRATE_RUNNING_TITLE;
  setInlineError("vault-migrate-error", null);
  showElement("vault-migrate-retry", false);
  const keepFolders = keptFolders();
  setFolderChoiceEnabled(false);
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
    await invoke("migrate_existing", keepFolders ? { keepFolders } : undefined);
  } catch (error) {
    failure = { error };
  } finally {
    unlistenQuietly(unlisten);
    migrationRunning = false;
  }
  if (!failure) {
    folderChoices = [];
    showElement("vault-migrate-choice", false);
    // Left meanwhile (signed out, session expired): the application is not opened behind it.
    if (!$("vault-migrate-card").hidden) openApp(state.pendingLogin);
    return;
  }
  // The ticks may be changed before trying again, with « Réessayer ».
  setFolderChoiceEnabled(true);
  showElement("vault-migrate-start", false);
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
    else signInLost(`Erreur : ${errorText(error)}`);
    return;
  }
  if (vault?.state === "setup") showSetupCard();
  else if (vault?.state === "locked") showUnlockCard();
  else if (typeof vault?.recovery_code === "string") showChangedCodeCard(vault, result);
  else if (vault?.migration_needed === true) startMigration(vault);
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
  on("vault-migrate-start", "click", runMigration);
  on("vault-migrate-folders", "change", showDroppedFolders);
}
