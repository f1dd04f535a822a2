// The open project's header: kind badge, name and renaming, crumb, menu (folder, cost), model
// and storage selectors, and the write-approval default of the project's kind.

import { handleAuthError, invoke, logFailure } from "../bridge.js";
import { blockedWhileBusy, showChatError } from "../chat.js";
import { closeWithDialogs } from "../dialog.js";
import { $, disableWhileWorking, on, onCommittedChoice, onLink, onSubmit, setInlineError, showElement } from "../dom.js";
import { costText } from "../format.js";
import { DEFAULT_MODEL_ID, kindInfo, shownStorage, STORAGE_NOTICES } from "../kinds.js";
import { latestOnly } from "../requests.js";
import {
  conversationTitle,
  fillModelSelect,
  folderLine,
  folderNotice,
  loadModels,
  refreshSessions,
  selectSession,
  sessionFolder,
  sessionName,
} from "../sessions.js";
import { replaceSession, state, subscribe } from "../state.js";
import { errorText, storageDropQuestion } from "../texts.js";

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
  $("project-no-folder").textContent = session && !folder ? folderLine(session, "Aucun dossier associé (discussion)") : "";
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
  setInlineError("kept-here-line", open ? state.keptHere : null);
  const send = $("kept-here-send");
  send.textContent = open && state.keptHereAction ? state.keptHereAction : "";
  showElement(send, Boolean(open && state.keptHereAction));
  setInlineError("folder-notice", open ? folderNotice(session) : null);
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
  const enable = disableWhileWorking(select);
  const stale = () => !current() || state.activeSession?.id !== session.id;
  loadModels().then(
    (models) => {
      if (stale()) return;
      fillModelSelect(select, models, chosen);
      enable();
    },
    (error) => {
      if (stale() || handleAuthError(error)) return;
      fillModelSelect(select, [], chosen);
      setInlineError("model-status", "Catalogue de modèles indisponible pour le moment.");
      enable();
    },
  );
}

/** Why the model chosen during an answer was put back. */
const MODEL_DURING_TURN =
  "Le modèle ne change pas pendant que l'assistant répond : choisis-le de nouveau à la fin de sa réponse (ou après « ⏹ Arrêter »).";

/**
 * Sends the model committed on the selector. The selector stays enabled, and keeps the focus,
 * while the change is sent: a change committed meanwhile waits for the previous one's answer.
 * None is sent while an answer is being written, which the page says.
 */
async function changeModel() {
  const select = $("model-select");
  const session = state.activeSession;
  if (!session) return;
  const current = session.model ? String(session.model) : DEFAULT_MODEL_ID;
  const model = select.value;
  if (model === current) return;
  if (state.turnRunning) {
    select.value = current;
    setInlineError("model-status", MODEL_DURING_TURN);
    return;
  }
  setInlineError("header-error", null);
  try {
    replaceSession(await invoke("set_session_model", { sessionId: String(session.id), model }));
  } catch (error) {
    if (!handleAuthError(error)) {
      if (state.activeSession?.id === session.id) select.value = current;
      setInlineError("header-error", `Erreur : ${errorText(error)}`);
    }
  }
}

let modelChanges = Promise.resolve();

function commitModelChoice() {
  modelChanges = modelChanges.then(changeModel).catch((error) => logFailure("modèle du projet", error));
}

/**
 * Moves the project's conversations to the store committed on the selector. The selector is
 * disabled during the move, with a line that says it runs; the project is then opened again
 * from its new store, and a focus that the selector had comes back to it.
 */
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
    if (!window.confirm(storageDropQuestion(state.conversations.length, sessionName(session)))) {
      select.value = old;
      return;
    }
  }
  await moveHistory(session, storage);
}

/**
 * The one step that brings what this computer keeps of the open project into the store of the
 * mode it has (the button of the kept-here line): the same move, asked for that mode.
 */
async function sendKeptHere() {
  const session = state.activeSession;
  if (!session || blockedWhileBusy()) return;
  await moveHistory(session, shownStorage(session.storage));
}

/** Asks for the move of the project's conversations to `storage`, then opens it again. */
async function moveHistory(session, storage) {
  const select = $("storage-select");
  const old = shownStorage(session.storage);
  const enable = disableWhileWorking(select);
  const enableSend = disableWhileWorking($("kept-here-send"));
  setInlineError("header-error", null);
  state.storageMoving = true;
  showElement("storage-moving", true);
  let info;
  let failure = null;
  try {
    info = await invoke("set_project_storage", { sessionId: String(session.id), storage });
  } catch (error) {
    failure = error;
  } finally {
    state.storageMoving = false;
    showElement("storage-moving", false);
    enable();
    enableSend();
  }
  if (failure) {
    if (handleAuthError(failure)) return;
    select.value = old;
    // However far the move went, the project shows the store it is in now.
    await refreshSessions();
    if (state.activeSession?.id === session.id) await selectSession(session.id, { focus: false });
    setInlineError("header-error", `Erreur : ${errorText(failure)}`);
    return;
  }
  replaceSession(info);
  await selectSession(session.id, { focus: false });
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
  onCommittedChoice("model-select", commitModelChoice);
  onCommittedChoice("storage-select", () => void changeStorage());
  on("kept-here-send", "click", () => void sendKeptHere());
  // The reason a model was put back holds only while the answer is being written.
  subscribe("turn", ({ running }) => {
    if (!running && $("model-status").textContent === MODEL_DURING_TURN) setInlineError("model-status", null);
  });
  document.addEventListener("click", (event) => {
    const wrap = $("project-menu-wrap");
    if (!$("project-menu").hidden && !(event.target instanceof Node && wrap.contains(event.target))) {
      closeProjectMenu();
    }
  });
}
