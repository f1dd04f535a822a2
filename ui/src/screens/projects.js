// The project list of the sidebar with the open project's conversations: opening, starting,
// renaming and deleting conversations, and the project deletion dialog. Also the shared model
// catalogue.

import { invoke, logFailure } from "../bridge.js";
import { closeDialog, openDialog, wireDialog } from "../dialog.js";
import { $, armedDeletions, button, el, focusLater, limitChars, on, secondClick, setInlineError, showElement } from "../dom.js";
import { costText } from "../format.js";
import { kindInfo, modelOptionText } from "../kinds.js";
import { resetOnProjectClose, state } from "../state.js";
import { errorText } from "../texts.js";
import { blockedWhileBusy } from "./composer.js";
import { appendMessage, clearChat, renderConversation } from "./conversation.js";
import { refreshProjectIndexStatus, syncIndexingState } from "./documents.js";
import { renderActiveSessionHeader, renderProjectMenu } from "./header.js";
import { handleAuthError } from "./signin.js";

export function sessionName(session) {
  return session?.name == null ? "" : String(session.name);
}

export function sessionFolder(session) {
  return session?.working_dir ? String(session.working_dir) : "";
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

export function replaceSession(info) {
  if (!info || typeof info !== "object" || info.id == null) return;
  state.sessions = state.sessions.map((s) => (s?.id === info.id ? info : s));
  if (state.activeSession?.id === info.id) state.activeSession = info;
}

/** Error text in the conversation area, or under the welcome text while no project is open. */
export function showChatError(error, options = {}) {
  const text = `Erreur : ${errorText(error)}`;
  if (!state.activeSession) {
    setInlineError("welcome-error", text);
    return null;
  }
  return appendMessage("error", text, options);
}

export async function refreshSessions() {
  try {
    const list = await invoke("list_work_sessions");
    state.sessions = Array.isArray(list) ? list.filter((s) => s && typeof s === "object") : [];
    if (state.activeSession) {
      state.activeSession = state.sessions.find((s) => s.id === state.activeSession.id) ?? state.activeSession;
    }
    renderSessionList();
    renderProjectMenu();
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des projets", error);
    return;
  }
  await syncIndexingState();
}

export function renderSessionList() {
  const list = $("session-list");
  if (!list) return;
  const rows = [];
  let activeRow = null;
  for (const session of state.sessions) {
    const info = kindInfo(session.kind);
    const name = sessionName(session);
    const row = el("li", "session-row");
    row.dataset.sessionId = String(session.id ?? "");
    row.title = `${name}\n${sessionFolder(session) || "Discussion (sans dossier)"}`;
    const icon = el("span", "session-icon", info.icon);
    icon.title = info.badge;
    row.append(icon, el("span", "session-name label", name));
    const cost = costText(session.estimated_cost_eur);
    if (cost) {
      const costLabel = el("span", "session-cost label", cost);
      costLabel.title = `Coût estimé de ce projet : ${cost}`;
      row.append(costLabel);
    }
    const remove = button("session-delete label", "Supprimer", `Supprimer le projet ${name}`);
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      openDeleteDialog(session);
    });
    row.append(remove);
    row.addEventListener("click", () => void selectSession(session.id));
    rows.push(row);
    if (state.activeSession && session.id === state.activeSession.id) {
      row.classList.add("active");
      activeRow = row;
      rows.push(conversationBlock());
    }
  }
  list.replaceChildren(...rows);
  if (activeRow && typeof activeRow.scrollIntoView === "function") activeRow.scrollIntoView({ block: "nearest" });
  renderCrumb();
}

function busyMark() {
  return el("span", "busy-mark", "⏳");
}

function conversationBlock() {
  const block = el("li", "conversation-block");
  const list = el("ul", "conversation-list");
  const fresh = el("li", "conversation-row conversation-new", "+ Nouvelle conversation");
  if (state.activeConversationId == null) {
    fresh.classList.add("active");
    fresh.append(busyMark());
  }
  fresh.addEventListener("click", () => void startNewConversation());
  list.append(fresh);
  for (const conversation of state.conversations) {
    const id = String(conversation?.id ?? "");
    const row = el("li", "conversation-row");
    row.dataset.conversationId = id;
    const title = el("span", "conversation-title", conversationTitle(conversation));
    row.append(title);
    if (id === state.activeConversationId) {
      row.classList.add("active");
      row.append(busyMark());
    }
    const rename = button("conversation-rename", "✎", "Renommer la conversation");
    rename.addEventListener("click", (event) => {
      event.stopPropagation();
      startConversationRename(conversation, title);
    });
    const key = `conversation:${id}`;
    const remove = button("conversation-delete", armedDeletions.has(key) ? "Supprimer ?" : "🗑", "Supprimer la conversation");
    remove.dataset.deleteKey = key;
    remove.classList.toggle("armed", armedDeletions.has(key));
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      void deleteConversationClick(id, remove);
    });
    row.append(rename, remove);
    row.addEventListener("click", () => void openConversation(id));
    list.append(row);
  }
  block.append(list);
  return block;
}

function conversationTitle(conversation) {
  const title = conversation?.title == null ? "" : String(conversation.title);
  return title.trim() === "" ? "Nouvelle conversation" : title;
}

export function renderCrumb() {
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

let selectGeneration = 0;

/** Opens a project (`force`: again, even when it is the open one). */
export async function selectSession(id, { force = false } = {}) {
  if (!force && state.activeSession && state.activeSession.id === id) return;
  if (blockedWhileBusy()) return;
  const generation = ++selectGeneration;
  setInlineError("welcome-error", null);
  let reply;
  try {
    reply = await invoke("switch_work_session", { sessionId: String(id) });
  } catch (error) {
    if (generation === selectGeneration && !handleAuthError(error)) showChatError(error);
    return;
  }
  if (generation !== selectGeneration) return;
  const found = state.sessions.find((s) => s.id === id);
  if (!found) return;
  state.conversations = Array.isArray(reply?.conversations) ? reply.conversations : [];
  state.activeConversationId = reply?.conversation_id == null ? null : String(reply.conversation_id);
  state.activeSession = found;
  renderSessionList();
  renderActiveSessionHeader();
  clearChat();
  renderConversation(Array.isArray(reply?.messages) ? reply.messages : []);
  void refreshProjectIndexStatus();
  focusLater("chat-input");
}

async function openConversation(id) {
  if (id === state.activeConversationId) return;
  if (blockedWhileBusy()) return;
  let messages;
  try {
    messages = await invoke("switch_conversation", { conversationId: id });
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error);
    return;
  }
  state.activeConversationId = id;
  renderSessionList();
  clearChat();
  renderConversation(Array.isArray(messages) ? messages : []);
}

async function startNewConversation() {
  if (blockedWhileBusy()) return;
  try {
    await invoke("new_conversation");
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error);
    return;
  }
  state.activeConversationId = null;
  renderSessionList();
  clearChat();
  renderConversation([]);
  focusLater("chat-input");
}

/** Reloads the conversation list; `followLatest` opens (without any command) the first one. */
export async function refreshConversations({ followLatest = false } = {}) {
  const forSession = state.activeSession?.id;
  try {
    const list = await invoke("list_conversations");
    if (!state.activeSession || state.activeSession.id !== forSession) return;
    state.conversations = Array.isArray(list) ? list.filter((c) => c && typeof c === "object") : [];
    if (followLatest && state.conversations.length > 0) state.activeConversationId = String(state.conversations[0].id);
    renderSessionList();
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des conversations", error);
  }
}

function startConversationRename(conversation, titleNode) {
  if (blockedWhileBusy()) return;
  const id = String(conversation?.id ?? "");
  const old = conversation?.title == null ? "" : String(conversation.title);
  const input = el("input", "conversation-title-input");
  input.type = "text";
  limitChars(input, 200);
  input.value = old;
  input.setAttribute("aria-label", "Titre de la conversation");
  let finished = false;
  const finish = async (save) => {
    if (finished) return;
    finished = true;
    const title = input.value.trim();
    if (save && title !== "" && title !== old) {
      try {
        await invoke("rename_conversation", { conversationId: id, title });
        const target = state.conversations.find((c) => String(c?.id) === id);
        if (target) target.title = title;
      } catch (error) {
        if (!handleAuthError(error)) showChatError(error);
      }
    }
    renderSessionList();
  };
  input.addEventListener("click", (event) => event.stopPropagation());
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void finish(true);
    } else if (event.key === "Escape") {
      event.preventDefault();
      void finish(false);
    }
  });
  input.addEventListener("blur", () => void finish(true));
  titleNode.replaceWith(input);
  input.focus();
  input.select();
}

async function deleteConversationClick(id, node) {
  if (blockedWhileBusy()) return;
  if (!secondClick(`conversation:${id}`, node, "🗑")) return;
  node.disabled = true;
  try {
    await invoke("delete_conversation", { conversationId: id });
  } catch (error) {
    if (!handleAuthError(error)) {
      showChatError(error);
      renderSessionList();
    }
    return;
  }
  state.conversations = state.conversations.filter((c) => String(c?.id) !== id);
  const wasOpen = state.activeConversationId === id;
  renderSessionList();
  if (!wasOpen) return;
  if (state.conversations.length > 0) await openConversation(String(state.conversations[0].id));
  else await startNewConversation();
}

let pendingDeletion = null;

function openDeleteDialog(session) {
  if (blockedWhileBusy()) return;
  pendingDeletion = session;
  let text = `Le projet « ${sessionName(session)} » et tout son historique seront supprimés définitivement.`;
  if (sessionFolder(session)) text += " Les fichiers du dossier ne seront pas supprimés.";
  $("delete-text").textContent = text;
  setInlineError("delete-error", null);
  $("delete-yes").disabled = false;
  openDialog("delete-dialog", "delete-no");
}

export function closeDeleteDialog() {
  pendingDeletion = null;
  closeDialog("delete-dialog");
}

async function confirmDeletion() {
  const session = pendingDeletion;
  if (!session) return;
  const yes = $("delete-yes");
  yes.disabled = true;
  setInlineError("delete-error", null);
  try {
    await invoke("delete_work_session", { sessionId: String(session.id) });
  } catch (error) {
    if (!handleAuthError(error)) {
      setInlineError("delete-error", `Erreur : ${errorText(error)}`);
      yes.disabled = false;
    }
    return;
  }
  state.sessions = state.sessions.filter((s) => s.id !== session.id);
  if (state.activeSession?.id === session.id) {
    resetOnProjectClose();
    clearChat();
    renderActiveSessionHeader();
  }
  renderSessionList();
  closeDeleteDialog();
}

/** Wires the project deletion dialog. */
export function wireProjects() {
  on("delete-no", "click", closeDeleteDialog);
  on("delete-yes", "click", confirmDeletion);
  wireDialog("delete-dialog", { close: closeDeleteDialog });
}
