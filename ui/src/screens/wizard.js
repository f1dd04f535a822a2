// The welcome state's kind cards and the project wizard (kind, folder, name, model, storage).

import { handleAuthError, invoke } from "../bridge.js";
import { isBusy } from "../chat.js";
import { closeDialog, keepFocusIn, openDialog, wireDialog } from "../dialog.js";
import { $, el, focusLater, on, onSubmit, setInlineError, showElement } from "../dom.js";
import { DEFAULT_MODEL_ID, DEFAULT_STORAGE, kindInfo, PROJECT_KINDS, STORAGE_MODES } from "../kinds.js";
import { latestOnly } from "../requests.js";
import { fillModelSelect, loadModels } from "../sessions.js";
import { setCurrentProject, state } from "../state.js";
import { errorText } from "../texts.js";

function kindCard(info, onChoose) {
  const card = el("button", "kind-card");
  card.type = "button";
  card.dataset.kind = info.id;
  card.append(el("span", "kind-icon", info.icon), el("span", "kind-label", info.label), el("span", "kind-description", info.description));
  card.addEventListener("click", () => onChoose(info.id));
  return card;
}

export function renderKindCards() {
  $("welcome-kinds").replaceChildren(...PROJECT_KINDS.map((info) => kindCard(info, openWizard)));
  $("wizard-kinds").replaceChildren(...PROJECT_KINDS.map((info) => kindCard(info, chooseWizardKind)));
}

let wizard = { kind: null, workingDir: null, suggestedName: "" };

// Dropped whenever the wizard opens or closes: a reply for the wizard of before is dropped too.
const wizardReplies = latestOnly();

function showWizardStep(step) {
  showElement("wizard-step-type", step === "type");
  showElement("wizard-step-folder", step === "folder");
  showElement("wizard-step-name", step === "name");
  keepFocusIn("project-wizard");
}

function openWizard(kind) {
  if (isBusy()) return;
  wizardReplies.drop();
  wizard = { kind: null, workingDir: null, suggestedName: "" };
  for (const line of ["wizard-folder-chosen", "wizard-folder-error", "wizard-name-error", "wizard-model-status"]) {
    setInlineError(line, null);
  }
  $("wizard-folder-next").disabled = true;
  $("wizard-name").value = "";
  $("wizard-create").disabled = false;
  const stored = state.accountInfo?.encryption?.default_storage;
  $("wizard-storage").value = STORAGE_MODES.includes(stored) ? stored : DEFAULT_STORAGE;
  showWizardStep("type");
  openDialog("project-wizard");
  if (typeof kind === "string") chooseWizardKind(kind);
}

function closeWizard() {
  wizardReplies.drop();
  closeDialog("project-wizard");
}

function chooseWizardKind(kind) {
  wizard.kind = kind;
  const info = kindInfo(kind);
  if (info.folder && kind !== "discussion") {
    $("wizard-folder-text").textContent = info.folderText;
    setInlineError("wizard-folder-error", null);
    showWizardStep("folder");
    return;
  }
  wizard.workingDir = null;
  wizard.suggestedName = "";
  setInlineError("wizard-folder-chosen", null);
  $("wizard-folder-next").disabled = true;
  showWizardNameStep();
}

async function pickWizardFolder() {
  const current = wizardReplies.now();
  setInlineError("wizard-folder-error", null);
  let picked;
  try {
    picked = await invoke("pick_project_folder");
  } catch (error) {
    if (current() && !handleAuthError(error)) {
      setInlineError("wizard-folder-error", `Erreur : ${errorText(error)}`);
    }
    return;
  }
  if (!current() || picked == null || typeof picked.path !== "string") return;
  wizard.workingDir = picked.path;
  wizard.suggestedName = picked.suggested_name == null ? "" : String(picked.suggested_name);
  setInlineError("wizard-folder-chosen", `Dossier choisi : ${picked.path}`);
  $("wizard-folder-next").disabled = false;
}

function showWizardNameStep() {
  const current = wizardReplies.now();
  const name = $("wizard-name");
  name.value = wizard.suggestedName;
  setInlineError("wizard-name-error", null);
  setInlineError("wizard-model-status", null);
  const select = $("wizard-model");
  fillModelSelect(select, [], DEFAULT_MODEL_ID);
  showWizardStep("name");
  name.focus();
  name.select();
  loadModels().then(
    (models) => {
      if (!current()) return;
      const keep = select.value || DEFAULT_MODEL_ID;
      fillModelSelect(select, models, models.some((m) => m.id === keep) ? keep : DEFAULT_MODEL_ID);
    },
    (error) => {
      if (!current() || handleAuthError(error)) return;
      fillModelSelect(select, [], DEFAULT_MODEL_ID);
      setInlineError("wizard-model-status", "Catalogue de modèles indisponible, modèle par défaut utilisé.");
    },
  );
}

function wizardBackFromName() {
  if (kindInfo(wizard.kind).folder && wizard.kind !== "discussion") showWizardStep("folder");
  else showWizardStep("type");
}

async function createProject() {
  const name = $("wizard-name").value.trim();
  if (name === "") {
    setInlineError("wizard-name-error", "Indique un nom pour ce projet.");
    return;
  }
  const current = wizardReplies.now();
  const create = $("wizard-create");
  create.disabled = true;
  setInlineError("wizard-name-error", null);
  let info;
  try {
    info = await invoke("create_work_session", {
      kind: wizard.kind,
      name,
      workingDir: wizard.workingDir ?? null,
      model: $("wizard-model").value || DEFAULT_MODEL_ID,
      storage: $("wizard-storage").value,
    });
  } catch (error) {
    create.disabled = false;
    if (current() && !handleAuthError(error)) {
      setInlineError("wizard-name-error", `Erreur : ${errorText(error)}`);
    }
    return;
  }
  create.disabled = false;
  if (!info || typeof info !== "object" || info.id == null) return;
  setCurrentProject(info, { created: true });
  closeWizard();
  focusLater("chat-input");
}

/** Wires the project wizard and the welcome cards. */
export function wireWizard() {
  on("new-project-button", "click", () => openWizard());
  wireDialog("project-wizard", { close: closeWizard });
  on("wizard-close", "click", closeWizard);
  on("wizard-pick-folder", "click", pickWizardFolder);
  on("wizard-folder-back", "click", () => showWizardStep("type"));
  on("wizard-folder-next", "click", () => {
    if (wizard.workingDir) showWizardNameStep();
  });
  on("wizard-name-back", "click", wizardBackFromName);
  onSubmit("wizard-step-name", createProject);
}
