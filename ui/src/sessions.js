// The projects as the page gets them from the system: their names and folders, the model
// catalogue, the project and conversation lists, the running indexing job, and the opening of a
// project. Each load ends in a named change of the state, which the screens redraw from.

import { handleAuthError, invoke, logFailure } from "./bridge.js";
import { blockedWhileBusy, showChatError } from "./chat.js";
import { el, focusLater, setInlineError } from "./dom.js";
import { indexingJob } from "./indexing.js";
import { modelOptionText } from "./kinds.js";
import { latestOnly } from "./requests.js";
import { replaceSession, setConversations, setCurrentProject, setIndexing, setSessions, state } from "./state.js";

export function sessionName(session) {
  return session?.name == null ? "" : String(session.name);
}

// The line of each project opened without its folder, by project id: why, and what to do. The
// folder its record names is then not the project's folder on this computer.
const folderNotices = new Map();

/** Why the project works without its folder on this computer, or "". */
export function folderNotice(session) {
  return session ? (folderNotices.get(session.id) ?? "") : "";
}

export function sessionFolder(session) {
  if (folderNotice(session)) return "";
  return session?.working_dir ? String(session.working_dir) : "";
}

/**
 * The folder of a project, or what stands in its place: `discussion` for a discussion, which
 * works without one; for any other kind, that it has no folder it can use here.
 */
export function folderLine(session, discussion) {
  const folder = sessionFolder(session);
  if (folder) return folder;
  return session?.kind === "discussion" ? discussion : "Aucun dossier utilisable sur ce poste";
}

export function conversationTitle(conversation) {
  const title = conversation?.title == null ? "" : String(conversation.title);
  return title.trim() === "" ? "Nouvelle conversation" : title;
}

/** The model catalogue, asked once per page life; a failed request is forgotten. */
let modelCatalogue = null;

export function loadModels() {
  if (!modelCatalogue) {
    modelCatalogue = invoke("list_models")
      .then((list) => (Array.isArray(list) ? list.filter((m) => m && typeof m === "object") : []))
      .catch((error) => {
        modelCatalogue = null;
        throw error;
      });
  }
  return modelCatalogue;
}

/** Fills a model selector; the chosen model stays visible, first, when the catalogue lacks it. */
export function fillModelSelect(select, models, chosen) {
  const options = models.map((model) => {
    const option = el("option", null, modelOptionText(model));
    option.value = String(model.id ?? "");
    return option;
  });
  if (!options.some((option) => option.value === chosen)) {
    const option = el("option", null, chosen);
    option.value = chosen;
    options.unshift(option);
  }
  select.replaceChildren(...options);
  select.value = chosen;
}

export async function refreshSessions() {
  try {
    const list = await invoke("list_work_sessions");
    setSessions(Array.isArray(list) ? list.filter((s) => s && typeof s === "object") : []);
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des projets", error);
    return;
  }
  await syncIndexingState();
}

const selecting = latestOnly();

/**
 * Opens a project; the open one is opened again from scratch (which finishes, on the system's
 * side, a change of its storage mode of unknown outcome). The message field then takes the
 * focus, unless `focus` is false.
 */
export async function selectSession(id, { focus = true } = {}) {
  if (blockedWhileBusy()) return;
  const current = selecting.next();
  setInlineError("welcome-error", null);
  let reply;
  try {
    reply = await invoke("switch_work_session", { sessionId: String(id) });
  } catch (error) {
    if (current() && !handleAuthError(error)) showChatError(error);
    return;
  }
  if (!current()) return;
  // The record as the platform lists it now: its mode may have been changed elsewhere.
  if (reply?.session && typeof reply.session === "object" && reply.session.id === id) replaceSession(reply.session);
  const found = state.sessions.find((s) => s.id === id);
  if (!found) return;
  const notice = typeof reply?.folder_notice === "string" ? reply.folder_notice : "";
  if (notice) folderNotices.set(found.id, notice);
  else folderNotices.delete(found.id);
  setCurrentProject(found, {
    conversations: Array.isArray(reply?.conversations) ? reply.conversations : [],
    conversationId: reply?.conversation_id == null ? null : String(reply.conversation_id),
    messages: Array.isArray(reply?.messages) ? reply.messages : [],
    keptHere: typeof reply?.kept_here === "string" ? reply.kept_here : null,
    keptHereAction: typeof reply?.kept_here === "string" && typeof reply?.kept_here_action === "string" ? reply.kept_here_action : null,
  });
  if (focus) focusLater("chat-input");
}

/** Reloads the conversation list; `followLatest` opens (without any command) the first one. */
export async function refreshConversations({ followLatest = false } = {}) {
  const forSession = state.activeSession?.id;
  try {
    const list = await invoke("list_conversations");
    if (!state.activeSession || state.activeSession.id !== forSession) return;
    const conversations = Array.isArray(list) ? list.filter((c) => c && typeof c === "object") : [];
    setConversations(conversations, followLatest && conversations.length > 0 ? String(conversations[0].id) : undefined);
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des conversations", error);
  }
}

/** Takes the system's running job as the page's (after every reload of the project list). */
export async function syncIndexingState() {
  let status;
  try {
    status = await invoke("indexing_status");
  } catch (error) {
    logFailure("indexation en cours", error);
    return;
  }
  if (status && typeof status === "object" && status.session_id != null) {
    setIndexing(indexingJob(status.session_id, status.done, status.total, status.current));
  } else if (!state.indexingRunLocal) {
    setIndexing(null, false);
  } else {
    setIndexing();
  }
}
