// The conversation area, which several screens write into: bubbles, workflow marks, the busy
// notice, and the redraw of a stored conversation with its sources and action logs.

import { actionLogSummary, callStatus, contentText, describeAction, iterationLine, passageIndex, replayConversation, turnHasLog } from "./actionlog.js";
import { handleAuthError, invoke, logFailure } from "./bridge.js";
import { $, button, el, foldedBlock, setInlineError } from "./dom.js";
import { codePointLength, cutRaw, cutText, formatClock, frenchCount } from "./format.js";
import { isSafeImageUrl } from "./images.js";
import { renderMarkdown } from "./markdown.js";
import { workflowState, workflowTextOf } from "./plan.js";
import { reportButton } from "./report.js";
import { setWorkflowPanel, state } from "./state.js";
import { errorText, stripErrorPrefix } from "./texts.js";

const ADVICE_MARKER = "tout le temps de réponse disponible";

export function clearChat() {
  globalThis.TelvaSources?.closePopover();
  $("chat-log").replaceChildren();
  state.conversationMessages = [];
}

// While a whole conversation is drawn, the area scrolls once at the end rather than after each
// bubble (each scroll lays the page out again).
let drawingConversation = false;

export function scrollChatToEnd() {
  if (drawingConversation) return;
  const log = $("chat-log");
  log.scrollTop = log.scrollHeight;
}

function imageStrip(urls) {
  const strip = el("div", "msg-images");
  for (const url of urls) {
    const img = el("img", "msg-image");
    img.src = url;
    img.alt = "Image jointe";
    img.title = "Cliquer pour agrandir";
    img.addEventListener("click", () => img.classList.toggle("enlarged"));
    strip.append(img);
  }
  return strip;
}

function commandMessageId(id) {
  return Number.isInteger(id) ? id : null;
}

function rateable() {
  const storage = state.activeSession?.storage;
  return storage === "server" || storage === "plain";
}

function actionBar(kind, messageId, feedback, copyText) {
  const bar = el("div", "msg-actions");
  const copy = button("msg-copy", "Copier");
  let copyTimer = null;
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(copyText());
      copy.textContent = "Copié !";
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => {
        copy.textContent = "Copier";
      }, 1500);
    } catch (error) {
      logFailure("copie", error);
    }
  });
  bar.append(copy);
  if (kind !== "assistant" || !rateable() || commandMessageId(messageId) === null) return bar;
  const up = button("msg-rate msg-rate-up", "👍", "Réponse utile");
  const down = button("msg-rate msg-rate-down", "👎", "Réponse pas utile");
  const mark = (value) => {
    up.setAttribute("aria-pressed", String(value === "up"));
    down.setAttribute("aria-pressed", String(value === "down"));
  };
  mark(feedback);
  const rate = async (value) => {
    const pressed = (value === "up" ? up : down).getAttribute("aria-pressed") === "true";
    const rating = pressed ? null : value;
    const sessionId = state.activeSession?.id;
    if (sessionId == null) return;
    up.disabled = true;
    down.disabled = true;
    try {
      await invoke("rate_message", { sessionId: String(sessionId), messageId: commandMessageId(messageId), rating });
      mark(rating);
    } catch (error) {
      if (!handleAuthError(error)) appendMessage("error", `Erreur : ${errorText(error)}`);
    } finally {
      up.disabled = false;
      down.disabled = false;
    }
  };
  up.addEventListener("click", () => void rate("up"));
  down.addEventListener("click", () => void rate("down"));
  bar.append(up, down);
  return bar;
}

async function openSourceFile(path) {
  try {
    await invoke("open_project_file", { path: String(path) });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", `Erreur : ${errorText(error)}`);
  }
}

/** Adds one bubble to the conversation area and returns it. */
export function appendMessage(role, text, options = {}) {
  const body = text == null ? "" : String(text);
  let kind;
  if (role === "assistant" || role === "user" || role === "info") kind = role;
  else kind = body.includes(ADVICE_MARKER) ? "advice" : "error";
  const bubble = el("div", `msg msg-${kind}`);
  let copyText = body;
  if (kind === "user") {
    const images = (options.images ?? []).filter(isSafeImageUrl);
    if (images.length > 0) bubble.append(imageStrip(images));
    if (body !== "") bubble.append(el("div", "msg-text", body));
  } else if (kind === "assistant") {
    const md = el("div", "md msg-text");
    md.innerHTML = renderMarkdown(body);
    bubble.append(md);
  } else if (kind === "error") {
    const shown = stripErrorPrefix(body);
    const report = reportButton({
      errorText: shown,
      source: options.source ?? "chat",
      messageId: commandMessageId(options.messageId),
      details: null,
    });
    bubble.append(el("div", "msg-title", "⚠️ Un problème est survenu"), el("div", "msg-text", shown), report);
  } else if (kind === "advice") {
    bubble.append(
      el("div", "msg-title", "💡 Demande trop vaste pour une seule réponse"),
      el("div", "msg-text", stripErrorPrefix(body)),
    );
  } else {
    bubble.append(el("div", "msg-text", body));
  }
  if ((kind === "assistant" || kind === "user") && options.messageId != null) {
    bubble.append(actionBar(kind, options.messageId, options.feedback ?? null, () => copyText));
  }
  const sources = globalThis.TelvaSources;
  if (kind === "assistant" && options.sources && sources) {
    sources.decorate(bubble, options.sources, { consulted: options.consulted ?? [], openFile: openSourceFile });
    copyText = sources.plainText(body, options.sources);
  }
  $("chat-log").append(bubble);
  scrollChatToEnd();
  return bubble;
}

/** Draws one stored message; returns its bubble, or null when it draws none. */
function appendStoredMessage(message, extra = {}) {
  const content = typeof message.content === "string" ? message.content : message.content == null ? "" : JSON.stringify(message.content);
  if (message.role === "approval") {
    return appendMessage("assistant", `${message.approved ? "Autorisé" : "Refusé"} : ${content}`);
  }
  if (message.role === "tool") return null;
  const images = Array.isArray(message.images) ? message.images : [];
  if (message.role === "user" && message.workflow_stop === true) return appendWorkflowStop(content);
  if (message.role === "user" && message.workflow_title != null) {
    const launch = appendWorkflowLaunch(message.workflow_title, message.workflow_note, workflowTextOf(content));
    return images.length > 0 ? appendMessage("user", "", { images }) : launch;
  }
  if (content === "" && !(message.role === "user" && images.length > 0)) return null;
  return appendMessage(message.role, content, {
    messageId: message.id ?? null,
    feedback: message.feedback ?? null,
    images,
    ...extra,
  });
}

/** Draws a whole conversation into the (already emptied) area. */
export function renderConversation(messages) {
  state.conversationMessages = Array.isArray(messages) ? messages : [];
  const reader = globalThis.TelvaSources;
  const passages = reader ? passageIndex(reader) : null;
  drawingConversation = true;
  try {
    replayConversation(
    state.conversationMessages,
    (message, turn) => {
      let extra = {};
      if (passages) {
        if (message.role === "user") passages.newTurn();
        else if (message.role === "tool" && !message.is_error) passages.add(contentText(message.content));
        else if (message.role === "assistant" && contentText(message.content) !== "") {
          const final = !Array.isArray(message.tool_calls) || message.tool_calls.length === 0;
          extra = { sources: passages.sources(), consulted: final ? passages.consulted() : [] };
        }
      }
      const bubble = appendStoredMessage(message, extra);
      if (bubble && turn) turn.lastBubble = bubble;
    },
    (turn) => {
      if (!turnHasLog(turn)) return;
      const log = buildActionLog(turn);
      if (turn.lastBubble) {
        const bar = Array.from(turn.lastBubble.children).find((child) => child.classList.contains("msg-actions"));
        turn.lastBubble.insertBefore(log, bar ?? null);
      } else {
        $("chat-log").append(log);
      }
    },
    );
  } finally {
    drawingConversation = false;
  }
  setWorkflowPanel(workflowState(state.conversationMessages));
  scrollChatToEnd();
}

function callRawText(entry) {
  let argsText;
  try {
    argsText = JSON.stringify(entry.args, null, 2);
  } catch {
    argsText = "{}";
  }
  return (
    `Outil demandé : ${entry.name}\nArguments : ${argsText}\n\nRésultat fourni au modèle :\n` +
    (entry.result == null ? "(aucun résultat enregistré)" : cutRaw(entry.result, 4000))
  );
}

function callEntryNode(entry) {
  const action = describeAction(entry.name, entry.args, entry.result);
  const { icon, label } = action;
  const status = callStatus(entry, action);
  const clock = formatClock(entry.result != null ? entry.doneAt || entry.at : entry.at);
  return foldedBlock(`action-call action-${status.kind}`, `${clock ? `${clock} ` : ""}${icon} ${label}  ${status.text}`, () =>
    el("pre", "action-raw", callRawText(entry)),
  );
}

// The log's items are made when the user unfolds it: a long conversation has hundreds of tool
// results, each with a raw block of kilobytes, that most users never look at.
function buildActionLog(turn) {
  return foldedBlock("action-log", actionLogSummary(turn), () => actionItems(turn));
}

function actionItems(turn) {
  const list = el("div", "action-items");
  let n = 0;
  for (const iteration of turn.iterations) {
    if (iteration.type === "error") {
      list.append(el("div", "action-item action-error-item", `⚠️ ${formatClock(iteration.at)} · Erreur : ${cutText(iteration.text, 200)}`));
      continue;
    }
    n++;
    const item = el("div", "action-item");
    item.append(el("div", "action-iteration", iterationLine(iteration, n)));
    if (iteration.reasoning) {
      const title = `💭 Raisonnement du modèle (${frenchCount(codePointLength(iteration.reasoning))} caractères)`;
      item.append(foldedBlock("action-reasoning", title, () => el("pre", "action-raw", cutRaw(iteration.reasoning, 8000))));
    }
    if (!iteration.final && iteration.text) item.append(el("div", "action-said", `💬 « ${cutText(iteration.text, 300)} »`));
    for (const entry of iteration.entries) {
      if (entry.type === "approval") {
        item.append(el("div", "action-approval", `${entry.approved ? "✅ Autorisé" : "⛔ Refusé"} : ${cutText(entry.text, 160)}`));
      } else {
        item.append(callEntryNode(entry));
      }
    }
    list.append(item);
  }
  return list;
}

/** The launch bubble of a workflow: its title, the note, and the folded workflow text. */
export function appendWorkflowLaunch(title, note, text) {
  const bubble = el("div", "msg msg-user msg-workflow");
  bubble.append(el("div", "msg-title", `▶ Workflow : ${title == null ? "" : String(title)}`));
  if (note != null && String(note) !== "") bubble.append(el("div", "msg-text wf-note", String(note)));
  const details = el("details", "wf-launch-text");
  const md = el("div", "md");
  md.innerHTML = renderMarkdown(text == null ? "" : String(text));
  details.append(el("summary", null, "Voir le workflow"), md);
  bubble.append(details);
  $("chat-log").append(bubble);
  scrollChatToEnd();
  return bubble;
}

export function appendWorkflowStop(text) {
  const line = el("div", "msg-workflow-stop", `■ ${text == null ? "" : String(text)}`);
  $("chat-log").append(line);
  scrollChatToEnd();
  return line;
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

const BUSY_NOTICE =
  "⏳ L'assistant n'a pas fini de répondre. Attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », avant de changer de conversation ou de projet.";

export function isBusy() {
  return state.turnRunning;
}

/** While an answer is being written, shows the busy notice once and returns true. */
export function blockedWhileBusy() {
  if (!isBusy()) return false;
  showBusyNotice(BUSY_NOTICE);
  return true;
}

/** Shows `text` as the one busy notice at the end of the conversation. */
export function showBusyNotice(text) {
  const log = $("chat-log");
  for (const old of log.querySelectorAll(".msg-info.busy-notice")) old.remove();
  const notice = document.createElement("div");
  notice.className = "msg msg-info busy-notice";
  notice.textContent = text;
  log.append(notice);
  notice.scrollIntoView({ block: "end" });
}
