// The project list of the sidebar with the open project's conversations: opening, starting,
// renaming and deleting conversations, and the project deletion dialog.

import { handleAuthError, invoke } from "../bridge.js";
import { blockedWhileBusy, showChatError } from "../chat.js";
import { closeDialog, openDialog, wireDialog } from "../dialog.js";
import { $, armedDeletions, button, el, focusLater, limitChars, on, secondClick, setInlineError } from "../dom.js";
import { costText } from "../format.js";
import { kindInfo } from "../kinds.js";
import { conversationTitle, folderLine, selectSession, sessionFolder, sessionName } from "../sessions.js";
import { changeConversation, removeSession, setConversation, state, subscribe } from "../state.js";
import { errorText } from "../texts.js";

/**
 * A row that opens something: Tab reaches it, Enter or Space opens it as a click does; keys
 * pressed on a button inside it are that button's own.
 */
function opensOnKeys(row, open) {
  row.tabIndex = 0;
  row.addEventListener("click", open);
  row.addEventListener("keydown", (event) => {
    if (event.target !== row || (event.key !== "Enter" && event.key !== " ")) return;
    event.preventDefault();
    open();
  });
}

// Every control of the list carries a key that names it across redraws (`data-focus-key`): a
// redraw gives the focus back to the control that had it, so the keyboard never falls out of
// the list because it was drawn again.
function focusKeyIn(list) {
  const active = document.activeElement;
  return active instanceof HTMLElement && list.contains(active) ? (active.dataset.focusKey ?? null) : null;
}

function refocus(list, key) {
  if (key == null) return;
  for (const node of list.querySelectorAll("[data-focus-key]")) {
    if (node.dataset.focusKey === key) {
      node.focus();
      return;
    }
  }
}

function renderSessionList() {
  const list = $("session-list");
  if (!list) return;
  const focusKey = focusKeyIn(list);
  const rows = [];
  let activeRow = null;
  for (const session of state.sessions) {
    const info = kindInfo(session.kind);
    const name = sessionName(session);
    const row = el("li", "session-row");
    row.dataset.sessionId = String(session.id ?? "");
    row.dataset.focusKey = `project:${row.dataset.sessionId}`;
    row.title = `${name}\n${folderLine(session, "Discussion (sans dossier)")}`;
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
    remove.dataset.focusKey = `project-delete:${row.dataset.sessionId}`;
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      openDeleteDialog(session);
    });
    row.append(remove);
    // The open project's row opens it again.
    opensOnKeys(row, () => void selectSession(session.id));
    rows.push(row);
    if (state.activeSession && session.id === state.activeSession.id) {
      row.classList.add("active");
      row.setAttribute("aria-current", "true");
      activeRow = row;
      rows.push(conversationBlock());
    }
  }
  list.replaceChildren(...rows);
  if (activeRow && typeof activeRow.scrollIntoView === "function") activeRow.scrollIntoView({ block: "nearest" });
  refocus(list, focusKey);
}

function busyMark() {
  return el("span", "busy-mark", "⏳");
}

function conversationBlock() {
  const block = el("li", "conversation-block");
  const list = el("ul", "conversation-list");
  const fresh = el("li", "conversation-row conversation-new", "+ Nouvelle conversation");
  fresh.dataset.focusKey = "new-conversation";
  if (state.activeConversationId == null) {
    fresh.classList.add("active");
    fresh.setAttribute("aria-current", "true");
    fresh.append(busyMark());
  }
  opensOnKeys(fresh, () => void startNewConversation());
  list.append(fresh);
  for (const conversation of state.conversations) {
    const id = String(conversation?.id ?? "");
    const row = el("li", "conversation-row");
    row.dataset.conversationId = id;
    row.dataset.focusKey = `conversation:${id}`;
    const title = el("span", "conversation-title", conversationTitle(conversation));
    // A long title is cut in the row; hovering it shows it whole.
    title.title = conversationTitle(conversation);
    row.append(title);
    if (id === state.activeConversationId) {
      row.classList.add("active");
      row.setAttribute("aria-current", "true");
      row.append(busyMark());
    }
    const rename = button("conversation-rename", "✎", "Renommer la conversation");
    rename.dataset.focusKey = `conversation-rename:${id}`;
    rename.addEventListener("click", (event) => {
      event.stopPropagation();
      startConversationRename(conversation, title);
    });
    const key = `conversation:${id}`;
    const remove = button("conversation-delete", armedDeletions.has(key) ? "Supprimer ?" : "🗑", "Supprimer la conversation");
    remove.dataset.deleteKey = key;
    remove.dataset.focusKey = `conversation-delete:${id}`;
    remove.classList.toggle("armed", armedDeletions.has(key));
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      void deleteConversationClick(id, remove);
    });
    row.append(rename, remove);
    opensOnKeys(row, () => void openConversation(id));
    list.append(row);
  }
  block.append(list);
  return block;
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
  setConversation(id, Array.isArray(messages) ? messages : []);
}

async function startNewConversation() {
  if (blockedWhileBusy()) return;
  try {
    await invoke("new_conversation");
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error);
    return;
  }
  setConversation(null, []);
  focusLater("chat-input");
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
  // Once the title is saved or left as it was, the focus goes back to « ✎ ».
  input.dataset.focusKey = `conversation-rename:${id}`;
  let finished = false;
  const finish = async (save) => {
    if (finished) return;
    finished = true;
    const title = input.value.trim();
    if (save && title !== "" && title !== old) {
      try {
        await invoke("rename_conversation", { conversationId: id, title });
        changeConversation(id, title);
        return;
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
  const wasOpen = state.activeConversationId === id;
  changeConversation(id, null);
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

function closeDeleteDialog() {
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
    if (handleAuthError(error)) return;
    // The dialog may have been closed, or opened for another project, while the command ran.
    if (pendingDeletion !== session) return;
    setInlineError("delete-error", `Erreur : ${errorText(error)}`);
    yes.disabled = false;
    return;
  }
  removeSession(session.id);
  if (pendingDeletion === session) closeDeleteDialog();
}

/** Wires the project list and the project deletion dialog. */
export function wireProjects() {
  for (const kind of ["project", "sessions", "conversations"]) subscribe(kind, renderSessionList);
  on("delete-no", "click", closeDeleteDialog);
  on("delete-yes", "click", confirmDeletion);
  wireDialog("delete-dialog", { close: closeDeleteDialog });
}
