// The open project's header: kind badge, name and renaming, crumb, menu (folder, cost), model
// and storage selectors, and the write-approval default of the project's kind.

import { invoke, logFailure } from "../bridge.js";
import { $, on, onLink, onSubmit, setInlineError, showElement } from "../dom.js";
import { costText } from "../format.js";
import { DEFAULT_MODEL_ID, kindInfo, shownStorage, STORAGE_NOTICES } from "../kinds.js";
import { workflowAllowed } from "../plan.js";
import { state } from "../state.js";
import { errorText } from "../texts.js";
import { blockedWhileBusy, clearPendingImages, setComposerEnabled } from "./composer.js";
import { renderIndexHeader } from "./documents.js";
import { fillModelSelect, loadModels, renderCrumb, renderSessionList, replaceSession, selectSession, sessionFolder, sessionName, showChatError } from "./projects.js";
import { handleAuthError } from "./signin.js";
import { closeWorkflowMenu, renderWorkflowPanel, setPendingWorkflow } from "./workflow-run.js";

export function closeProjectMenu() {
  showElement("project-menu", false);
  $("project-menu-button")?.setAttribute("aria-expanded", "false");
}

function toggleProjectMenu() {
  const open = $("project-menu").hidden;
  showElement("project-menu", open);
  $("project-menu-button").setAttribute("aria-expanded", String(open));
}

export function renderProjectMenu() {
  const session = state.activeSession;
  const folder = sessionFolder(session);
  const link = $("project-folder-link");
  link.textContent = folder ? `📂 ${folder}` : "";
  showElement(link, Boolean(session && folder));
  showElement("project-no-folder", Boolean(session && !folder));
  const cost = session ? costText(session.estimated_cost_eur) : null;
  $("project-cost").textContent = cost ? `Coût estimé de ce projet : ${cost}` : "";
  showElement("project-cost", Boolean(cost));
}

export function renderActiveSessionHeader() {
  const session = state.activeSession;
  const open = session != null;
  showElement("welcome", !open);
  showElement("workspace", open);
  showElement("project-rename-form", false);
  showElement("project-name", true);
  $("project-name").textContent = open ? sessionName(session) : "Aucun projet sélectionné";
  const badge = $("project-badge");
  const info = kindInfo(session?.kind);
  badge.textContent = open ? `${info.icon} ${info.badge}` : "";
  showElement(badge, open);
  showElement("project-menu-wrap", open);
  showElement("project-controls", open);
  closeProjectMenu();
  setInlineError("header-error", null);
  setInlineError("model-status", null);
  setInlineError("index-error", null);
  renderIndexHeader();
  if (!open) {
    writeApprovalProject = null;
    setInlineError("storage-notice", null);
    showElement("readonly-notice", false);
    setPendingWorkflow(null);
    closeWorkflowMenu();
    renderWorkflowPanel(null);
    clearPendingImages();
    setComposerEnabled();
    renderCrumb();
    return;
  }
  setInlineError("welcome-error", null);
  renderProjectMenu();
  const mode = shownStorage(session.storage);
  $("storage-select").value = mode;
  setInlineError("storage-notice", STORAGE_NOTICES[mode] ?? null);
  loadHeaderModels();
  showElement("readonly-notice", session.kind === "read_only");
  if (state.pendingWorkflow && !workflowAllowed(state.pendingWorkflow.kind, session.kind)) setPendingWorkflow(null);
  if (writeApprovalProject !== session.id) applyWriteApprovalDefault(session);
  setComposerEnabled();
  renderCrumb();
}

// The project whose kind last set the write-approval box: the kind's default is applied when the
// open project changes, never when the same project is drawn again (renamed, say), so the user's
// own choice stands.
let writeApprovalProject = null;

function applyWriteApprovalDefault(session) {
  writeApprovalProject = session.id;
  const kind = session.kind;
  const box = $("auto-approve");
  const hidden = kind === "discussion" || kind === "read_only";
  const enabled = kind === "unrestricted";
  showElement("auto-approve-label", !hidden);
  box.checked = enabled;
  invoke("set_auto_approve_writes", { enabled }).catch((error) => {
    if (!handleAuthError(error)) logFailure("écritures sans confirmation", error);
  });
}

let headerModelsGeneration = 0;

function loadHeaderModels() {
  const select = $("model-select");
  const session = state.activeSession;
  const generation = ++headerModelsGeneration;
  const chosen = session.model ? String(session.model) : DEFAULT_MODEL_ID;
  fillModelSelect(select, [], chosen);
  select.disabled = true;
  const stale = () => generation !== headerModelsGeneration || state.activeSession?.id !== session.id;
  loadModels().then(
    (models) => {
      if (stale()) return;
      fillModelSelect(select, models, chosen);
      select.disabled = false;
    },
    (error) => {
      if (stale() || handleAuthError(error)) return;
      fillModelSelect(select, [], chosen);
      setInlineError("model-status", "Catalogue de modèles indisponible pour le moment.");
      select.disabled = false;
    },
  );
}

async function changeModel() {
  const select = $("model-select");
  const session = state.activeSession;
  if (!session) return;
  const current = session.model ? String(session.model) : DEFAULT_MODEL_ID;
  const model = select.value;
  if (model === current) return;
  select.disabled = true;
  setInlineError("header-error", null);
  try {
    const info = await invoke("set_session_model", { sessionId: String(session.id), model });
    replaceSession(info);
    renderSessionList();
    renderProjectMenu();
  } catch (error) {
    if (!handleAuthError(error)) {
      if (state.activeSession?.id === session.id) select.value = current;
      setInlineError("header-error", `Erreur : ${errorText(error)}`);
    }
  } finally {
    select.disabled = false;
  }
}

async function changeStorage() {
  const select = $("storage-select");
  const session = state.activeSession;
  if (!session) return;
  const old = shownStorage(session.storage);
  const storage = select.value;
  if (storage === old) return;
  if (blockedWhileBusy()) {
    select.value = old;
    return;
  }
  if (storage === "none" && state.conversations.length > 0) {
    const question = `Les ${state.conversations.length} conversation(s) de « ${sessionName(session)} » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?`;
    if (!window.confirm(question)) {
      select.value = old;
      return;
    }
  }
  select.disabled = true;
  setInlineError("header-error", null);
  state.storageMoving = true;
  let info;
  try {
    info = await invoke("set_project_storage", { sessionId: String(session.id), storage });
  } catch (error) {
    if (!handleAuthError(error)) {
      select.value = old;
      setInlineError("header-error", `Erreur : ${errorText(error)}`);
    }
    return;
  } finally {
    state.storageMoving = false;
    select.disabled = false;
  }
  replaceSession(info);
  renderSessionList();
  await selectSession(session.id, { force: true });
}

async function openFolderLink() {
  closeProjectMenu();
  try {
    await invoke("open_project_folder");
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error, { source: "folder" });
  }
}

function startProjectRename() {
  closeProjectMenu();
  if (!state.activeSession) return;
  const input = $("project-rename-input");
  input.value = sessionName(state.activeSession);
  showElement("project-name", false);
  showElement("project-rename-form", true);
  renderCrumb();
  input.focus();
  input.select();
}

async function submitProjectRename() {
  const session = state.activeSession;
  const name = $("project-rename-input").value.trim();
  if (!session || name === "") return;
  const ok = $("project-rename-ok");
  ok.disabled = true;
  setInlineError("header-error", null);
  try {
    const info = await invoke("rename_work_session", { sessionId: String(session.id), name });
    replaceSession(info);
    renderSessionList();
    renderActiveSessionHeader();
  } catch (error) {
    if (!handleAuthError(error)) setInlineError("header-error", `Erreur : ${errorText(error)}`);
  } finally {
    ok.disabled = false;
  }
}

/** Wires the project header: its menu, renaming, the model and storage selectors. */
export function wireHeader() {
  on("project-menu-button", "click", toggleProjectMenu);
  on("project-rename-button", "click", startProjectRename);
  onLink("project-folder-link", openFolderLink);
  onSubmit("project-rename-form", submitProjectRename);
  on("project-rename-cancel", "click", renderActiveSessionHeader);
  on("model-select", "change", changeModel);
  on("storage-select", "change", changeStorage);
  document.addEventListener("click", (event) => {
    const wrap = $("project-menu-wrap");
    if (!$("project-menu").hidden && !(event.target instanceof Node && wrap.contains(event.target))) {
      closeProjectMenu();
    }
  });
}
