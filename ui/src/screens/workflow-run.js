// Running workflows: the launch menu of the composer and its pending chip, the launch and stop
// marks in the conversation, and the workflow panel above the composer.

import { invoke } from "../bridge.js";
import { $, button, el, focusLater, on, setInlineError, showElement } from "../dom.js";
import { renderMarkdown } from "../markdown.js";
import { own, PLAN_ICONS, PLAN_STATUSES, workflowAllowed, workflowKindInfo, workflowProgressText, workflowState } from "../plan.js";
import { state } from "../state.js";
import { errorText } from "../texts.js";
import { appendMessage, clearChat, renderConversation, scrollChatToEnd } from "./conversation.js";
import { handleAuthError } from "./signin.js";
import { openWorkflowLibrary, reloadWorkflows, workflowAuthor, workflowTitle } from "./workflows.js";

const WORKFLOW_PLACEHOLDER = "Précisions pour ce workflow (facultatif), puis Entrée pour le lancer";

const MESSAGE_PLACEHOLDER = "Écris ta demande… (Maj+Entrée pour aller à la ligne, Ctrl+V pour coller une image)";

/** Closes the launch menu; a focus that was in it goes back to the menu's button. */
export function closeWorkflowMenu() {
  const menu = $("workflow-menu");
  const hadFocus = menu.contains(document.activeElement);
  showElement(menu, false);
  const opener = $("workflow-button");
  opener.setAttribute("aria-expanded", "false");
  if (hadFocus) opener.focus();
}

function renderWorkflowMenu() {
  const menu = $("workflow-menu");
  const items = [];
  const readable = state.workflows.filter((w) => w.unreadable !== true);
  if (readable.length === 0) items.push(el("div", "menu-item menu-text", "Tu n’as pas encore de workflow."));
  for (const workflow of readable) {
    const info = workflowKindInfo(workflow.kind);
    const item = button("menu-item wf-menu-item");
    item.dataset.workflowId = String(workflow.id);
    let title = workflowTitle(workflow);
    if (workflow.shared === true && workflow.mine !== true) title += ` · ${workflowAuthor(workflow)}`;
    item.append(el("span", "wf-menu-title", title), el("span", "wf-menu-kind", info.label));
    if (!workflowAllowed(workflow.kind, state.activeSession?.kind)) {
      item.disabled = true;
      item.title = `Workflow de type ${info.label} : ${info.where}`;
    }
    item.addEventListener("click", () => {
      closeWorkflowMenu();
      setPendingWorkflow(workflow);
    });
    items.push(item);
  }
  const manage = button("menu-item wf-menu-manage", "Gérer mes workflows…");
  manage.addEventListener("click", () => void openWorkflowLibrary());
  items.push(manage);
  menu.replaceChildren(...items);
}

async function toggleWorkflowMenu() {
  if (!$("workflow-menu").hidden) {
    closeWorkflowMenu();
    return;
  }
  if (!state.activeSession || state.turnRunning) return;
  renderWorkflowMenu();
  showElement("workflow-menu", true);
  $("workflow-button").setAttribute("aria-expanded", "true");
  if ((await reloadWorkflows()) && !$("workflow-menu").hidden) renderWorkflowMenu();
}

/** The workflow chosen for the next message (null: none), with its chip above the composer. */
export function setPendingWorkflow(workflow) {
  state.pendingWorkflow = workflow ?? null;
  const input = $("chat-input");
  showElement("workflow-chip", state.pendingWorkflow != null);
  if (state.pendingWorkflow) {
    $("workflow-chip-text").textContent = `▶ Workflow : ${workflowTitle(state.pendingWorkflow)}`;
    input.placeholder = WORKFLOW_PLACEHOLDER;
    if (!input.disabled) input.focus();
  } else {
    input.placeholder = MESSAGE_PLACEHOLDER;
  }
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

export function renderWorkflowPanel(tracked) {
  state.workflowPanelState = tracked ?? null;
  const panel = $("workflow-panel");
  if (!state.workflowPanelState || !state.activeSession) {
    showElement(panel, false);
    return;
  }
  const { title, goal, finished } = state.workflowPanelState;
  const steps = Array.isArray(state.workflowPanelState.steps) ? state.workflowPanelState.steps : [];
  $("workflow-panel-title").textContent = title;
  $("workflow-bar").replaceChildren(
    ...steps.map((step) => {
      const segment = el("span", `wf-segment wf-${own(PLAN_STATUSES, step.status) ? step.status : "pending"}`);
      segment.title = step.title;
      return segment;
    }),
  );
  $("workflow-progress").textContent = workflowProgressText(state.workflowPanelState, state.turnRunning);
  setInlineError("workflow-goal", goal ? `Objectif : ${goal}` : null);
  $("workflow-steps").replaceChildren(
    ...steps.map((step) => {
      const known = own(PLAN_STATUSES, step.status);
      const item = el("li", "wf-step");
      const icon = el("span", "wf-step-icon", known ? PLAN_ICONS[step.status] : "");
      icon.title = known ? PLAN_STATUSES[step.status] : String(step.status);
      item.title = icon.title;
      item.append(icon, " ", el("span", "wf-step-title", step.title));
      return item;
    }),
  );
  showElement("workflow-no-steps", steps.length === 0);
  const stop = $("workflow-stop");
  showElement(stop, !finished);
  stop.disabled = state.turnRunning;
  showElement(panel, true);
}

async function stopRunningWorkflow() {
  if (state.turnRunning) return;
  const tracked = workflowState(state.conversationMessages);
  if (!tracked) return;
  const stop = $("workflow-stop");
  stop.disabled = true;
  let messages;
  try {
    messages = await invoke("stop_workflow", { title: tracked.title });
  } catch (error) {
    stop.disabled = state.turnRunning;
    if (!handleAuthError(error)) appendMessage("error", `Erreur : ${errorText(error)}`);
    return;
  }
  clearChat();
  renderConversation(Array.isArray(messages) ? messages : []);
}

/** Wires the launch menu, the pending workflow chip and the workflow panel. */
export function wireWorkflowRun() {
  on("workflow-button", "click", () => void toggleWorkflowMenu());
  on("workflow-chip-remove", "click", () => {
    setPendingWorkflow(null);
    focusLater("chat-input");
  });
  on("workflow-stop", "click", stopRunningWorkflow);
  document.addEventListener("click", (event) => {
    const wrap = $("workflow-menu-wrap");
    if (!$("workflow-menu").hidden && !(event.target instanceof Node && wrap.contains(event.target))) closeWorkflowMenu();
  });
  // Escape closes the menu; a focus lost when the menu was redrawn goes back to its button too.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || $("workflow-menu").hidden) return;
    const lost = !document.activeElement || document.activeElement === document.body;
    closeWorkflowMenu();
    if (lost) $("workflow-button").focus();
  });
}
