// The open project's header: kind badge, name and renaming, crumb, menu (folder, cost), model
// and storage selectors, and the write-approval default of the project's kind.

import { handleAuthError, invoke, logFailure } from "../bridge.js";
import { blockedWhileBusy, showChatError } from "../chat.js";
import { closeWithDialogs } from "../dialog.js";
import { $, on, onLink, onSubmit, setInlineError, showElement } from "../dom.js";
import { costText } from "../format.js";
import { DEFAULT_MODEL_ID, kindInfo, shownStorage, STORAGE_NOTICES } from "../kinds.js";
import { latestOnly } from "../requests.js";
import { conversationTitle, fillModelSelect, loadModels, selectSession, sessionFolder, sessionName } from "../sessions.js";
import { replaceSession, state, subscribe } from "../state.js";
import { errorText } from "../texts.js";

function closeProjectMenu() {
  showElement("project-menu", false);
  $("project-menu-button")?.setAttribute("aria-expanded", "false");
}

function toggleProjectMenu() {
  const open = $("project-menu").hidden;
  showElement("project-menu", open);
  $("project-menu-button").setAttribute("aria-expanded", String(open));
}

function renderProjectMenu() {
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

/** The crumb after the project's name: the open conversation's title. */
function renderCrumb() {
  const crumb = $("project-crumb");
  if (!crumb) return;
  const renaming = !$("project-rename-form").hidden;
  if (!state.activeSession || renaming) {
    crumb.hidden = true;
    return;
  }
  const open = state.conversations.find((c) => String(c?.id) === state.activeConversationId);
  crumb.textContent = `› ${open ? conversationTitle(open) : "Nouvelle conversation"}`;
  crumb.hidden = false;
}

function renderActiveSessionHeader() {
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
  if (!open) {
    writeApprovalProject = null;
    setInlineError("storage-notice", null);
    showElement("readonly-notice", false);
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
  if (writeApprovalProject !== session.id) applyWriteApprovalDefault(session);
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

const headerModels = latestOnly();

function loadHeaderModels() {
  const select = $("model-select");
  const session = state.activeSession;
  const current = headerModels.next();
  const chosen = session.model ? String(session.model) : DEFAULT_MODEL_ID;
  fillModelSelect(select, [], chosen);
  select.disabled = true;
  const stale = () => !current() || state.activeSession?.id !== session.id;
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
    replaceSession(await invoke("set_session_model", { sessionId: String(session.id), model }));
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
  await selectSession(session.id, { force: true });
}

// A closed selector takes another value on an arrow key (or a typed letter) without being
// opened. A move is heavy: such a choice is only shown until it is committed, by Enter or by
// the focus leaving the selector, as a choice made in the opened list (mouse or keys) is at once.
const CHOICE_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

/** Whether the last key pressed on the storage selector may have changed its value by itself. */
let storageKeyChoosing = false;

/** A choice made by key on the storage selector and not committed yet. */
let storageChoicePending = false;

function changesClosedSelect(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  return CHOICE_KEYS.has(event.key) || (event.key.length === 1 && event.key !== " ");
}

function commitStorageChoice() {
  storageChoicePending = false;
  void changeStorage();
}

function onStorageKeyDown(event) {
  if (event.key === "Enter" && !event.isComposing) {
    if (!storageChoicePending) return;
    event.preventDefault();
    commitStorageChoice();
    return;
  }
  storageKeyChoosing = changesClosedSelect(event);
}

function onStorageChange() {
  if (storageKeyChoosing) {
    storageChoicePending = true;
    return;
  }
  commitStorageChoice();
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
    replaceSession(await invoke("rename_work_session", { sessionId: String(session.id), name }));
    renderActiveSessionHeader();
  } catch (error) {
    if (!handleAuthError(error)) setInlineError("header-error", `Erreur : ${errorText(error)}`);
  } finally {
    ok.disabled = false;
  }
}

/** Wires the project header: its menu, renaming, the model and storage selectors. */
export function wireHeader() {
  subscribe("project", renderActiveSessionHeader);
  subscribe("sessions", () => {
    renderProjectMenu();
    renderCrumb();
  });
  subscribe("conversations", renderCrumb);
  closeWithDialogs(closeProjectMenu);
  on("project-menu-button", "click", toggleProjectMenu);
  on("project-rename-button", "click", startProjectRename);
  onLink("project-folder-link", openFolderLink);
  onSubmit("project-rename-form", submitProjectRename);
  on("project-rename-cancel", "click", renderActiveSessionHeader);
  on("model-select", "change", changeModel);
  on("storage-select", "keydown", onStorageKeyDown);
  on("storage-select", "mousedown", () => {
    storageKeyChoosing = false;
  });
  on("storage-select", "change", onStorageChange);
  on("storage-select", "blur", () => {
    if (storageChoicePending) commitStorageChoice();
  });
  document.addEventListener("click", (event) => {
    const wrap = $("project-menu-wrap");
    if (!$("project-menu").hidden && !(event.target instanceof Node && wrap.contains(event.target))) {
      closeProjectMenu();
    }
  });
}
