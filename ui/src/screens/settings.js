// The settings dialog: default storage mode, forgetting this device, passphrase and password.

import { handleAuthError, invoke, logFailure } from "../bridge.js";
import { copyRecoveryCode, resetCopyLink } from "../cards.js";
import { closeDialog, keepFocusIn, openDialog, wireDialog } from "../dialog.js";
import { $, on, onLink, onSubmit, resetForm, setFailureLine, setInlineError, setSuccessLine, showElement } from "../dom.js";
import { DEFAULT_STORAGE, STORAGE_MODES } from "../kinds.js";
import { attempt } from "../requests.js";
import { state } from "../state.js";
import { errorText, passwordChangeProblem } from "../texts.js";

function settingsLines() {
  return ["settings-storage-line", "settings-forget-line", "settings-passphrase-line", "settings-password-line"];
}

function clearSettingsCode() {
  $("settings-code-box").textContent = "";
  $("settings-code-noted").checked = false;
  $("settings-code-finish").disabled = true;
  resetCopyLink("settings-code-copy");
  showElement("settings-code-card", false);
}

/**
 * The code is noted: the system may forget it. Until then it keeps it and shows it again at the
 * next sign-in (also when this tells it nothing: the code then simply comes back once more).
 */
async function finishSettingsCode() {
  const button = $("settings-code-finish");
  button.disabled = true;
  try {
    await invoke("vault_confirm");
  } catch (error) {
    if (handleAuthError(error)) return;
    logFailure("code de récupération noté", error);
  }
  clearSettingsCode();
  setSuccessLine("settings-passphrase-line", "Phrase secrète changée ✓ Nouveau code de récupération noté.");
  // « Terminer » is gone with the code: the focus stays in the dialog, on its way out.
  keepFocusIn("settings-dialog", "settings-close");
}

function openSettings() {
  for (const line of settingsLines()) setInlineError(line, null);
  const stored = state.accountInfo?.encryption?.default_storage;
  $("settings-storage").value = STORAGE_MODES.includes(stored) ? stored : DEFAULT_STORAGE;
  resetForm("settings-passphrase-form");
  resetForm("settings-password-form");
  clearSettingsCode();
  // The focus on the first section, where the dialog starts.
  openDialog("settings-dialog", "settings-storage");
}

const CODE_NOT_NOTED =
  "Tu n'as pas indiqué avoir noté ton nouveau code de récupération. Fermer quand même ? Il te sera montré de nouveau à ta prochaine connexion.";

/**
 * « Fermer », Escape or the backdrop: while a new recovery code waits to be noted, the user is
 * asked first (« Annuler », the default, keeps the dialog and the code).
 */
function leaveSettings() {
  if (!$("settings-code-card").hidden && !window.confirm(CODE_NOT_NOTED)) {
    $("settings-code-noted").focus();
    return;
  }
  closeSettings();
}

/** Closing empties both forms and the recovery code: nothing of the dialog outlives it. */
function closeSettings() {
  closeDialog("settings-dialog");
  resetForm("settings-passphrase-form");
  resetForm("settings-password-form");
  clearSettingsCode();
}

async function changeDefaultStorage() {
  const storage = $("settings-storage").value;
  setInlineError("settings-storage-line", null);
  try {
    const encryption = await invoke("set_default_storage", { storage });
    if (state.accountInfo && typeof state.accountInfo === "object") state.accountInfo.encryption = encryption;
    setSuccessLine("settings-storage-line", "Enregistré ✓ (s'applique aux nouveaux projets)");
  } catch (error) {
    if (!handleAuthError(error)) setFailureLine("settings-storage-line", `Erreur : ${errorText(error)}`);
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
    setFailureLine("settings-forget-line", `Erreur : ${errorText(error)}`);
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
    $("settings-code-box").textContent = code == null ? "" : String(code);
    showElement("settings-code-card", true);
    $("settings-code-noted").focus();
  });
}

async function changePassword() {
  const current = $("settings-password-current").value;
  const next = $("settings-password-new").value;
  const confirmation = $("settings-password-confirmation").value;
  const problem = passwordChangeProblem(current, next, confirmation);
  if (problem) {
    setFailureLine("settings-password-line", problem);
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

/** Wires the settings dialog. */
export function wireSettings() {
  on("settings-button", "click", openSettings);
  on("settings-close", "click", leaveSettings);
  wireDialog("settings-dialog", { close: closeSettings, leave: leaveSettings });
  on("settings-storage", "change", changeDefaultStorage);
  on("settings-forget-button", "click", forgetDeviceFromSettings);
  onSubmit("settings-passphrase-form", changePassphrase);
  onLink("settings-code-copy", () => copyRecoveryCode("settings-code-box", "settings-code-copy"));
  on("settings-code-noted", "change", () => {
    $("settings-code-finish").disabled = !$("settings-code-noted").checked;
  });
  on("settings-code-finish", "click", finishSettingsCode);
  onSubmit("settings-password-form", changePassword);
}
