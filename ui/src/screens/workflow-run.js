// Running workflows: the launch menu of the composer and its pending chip, and the workflow panel
// above the composer.

import { handleAuthError, invoke } from "../bridge.js";
import { appendMessage, clearChat, renderConversation } from "../chat.js";
import { closeWithDialogs } from "../dialog.js";
import { $, button, el, focusLater, on, setInlineError, showElement } from "../dom.js";
import { own, PLAN_ICONS, PLAN_STATUSES, workflowAllowed, workflowAuthor, workflowKindInfo, workflowProgressText, workflowState, workflowTitle } from "../plan.js";
import { setPendingWorkflow, setWorkflowPanel, state, subscribe } from "../state.js";
import { errorText } from "../texts.js";
import { reloadWorkflows } from "../workflow-list.js";

const WORKFLOW_PLACEHOLDER = "Précisions pour ce workflow (facultatif), puis Entrée pour le lancer";

const MESSAGE_PLACEHOLDER = "Écris ta demande… (Maj+Entrée pour aller à la ligne, Ctrl+V pour coller une image)";

/** Closes the launch menu; a focus that was in it goes back to the menu's button. */
function closeWorkflowMenu() {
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
  // The library (screens/workflows.js) opens on this item's click, once the menu is closed.
  const manage = button("menu-item wf-menu-manage", "Gérer mes workflows…");
  manage.addEventListener("click", closeWorkflowMenu);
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

/** The chip of the workflow chosen for the next message, above the composer. */
function renderPendingWorkflow() {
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

function renderWorkflowPanel() {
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

/** What the open project allows: no pending workflow of a kind it refuses, no panel once closed. */
function onProjectChanged({ session }) {
  if (!session) {
    setPendingWorkflow(null);
    closeWorkflowMenu();
    setWorkflowPanel(null);
    return;
  }
  if (state.pendingWorkflow && !workflowAllowed(state.pendingWorkflow.kind, session.kind)) setPendingWorkflow(null);
}

/** A turn that starts closes the menu and holds the panel's stop; one that ends redraws the panel. */
function onTurn({ running }) {
  if (running) {
    closeWorkflowMenu();
    $("workflow-stop").disabled = true;
  } else {
    renderWorkflowPanel();
  }
}

/** Wires the launch menu, the pending workflow chip and the workflow panel. */
export function wireWorkflowRun() {
  subscribe("pending-workflow", renderPendingWorkflow);
  subscribe("workflow-panel", renderWorkflowPanel);
  subscribe("project", onProjectChanged);
  subscribe("turn", onTurn);
  closeWithDialogs(closeWorkflowMenu);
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
