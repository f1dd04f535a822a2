// The workflow library dialog « Mes workflows »: the list with its two-click actions, creation
// with drafting by the model, the editor and the read-only view.

import { handleAuthError, invoke } from "../bridge.js";
import { closeDialog, keepFocusIn, openDialog, wireDialog } from "../dialog.js";
import { $, armedDeletions, button, el, on, secondClick, setInlineError, showElement } from "../dom.js";
import { renderMarkdown } from "../markdown.js";
import { defaultWorkflowKind, WORKFLOW_KINDS, WORKFLOW_TEMPLATE, workflowAuthor, workflowKindInfo, workflowTitle } from "../plan.js";
import { latestOnly } from "../requests.js";
import { setPendingWorkflow, state } from "../state.js";
import { errorText } from "../texts.js";
import { reloadWorkflows } from "../workflow-list.js";

const WORKFLOW_ERROR_REQUIRED = "Le nom et le texte du workflow sont obligatoires.";

const WORKFLOW_BUSY_BUTTONS = ["wf-draft", "wf-revise", "wf-save", "wf-write"];

let editingWorkflowId = null;

let viewedWorkflow = null;

let workflowBusy = false;

// Dropped whenever the library is opened, closed or sent back to its list: a draft that comes
// back after that is dropped too.
const workflowView = latestOnly();

/** Sharing needs the organisation key, or an organisation that has no key version yet. */
function sharingPossible() {
  return state.workflowOrg != null && (state.workflowOrg.has_key === true || !state.workflowOrg.version);
}

function showWorkflowView(view) {
  showElement("wf-list-view", view === "list");
  showElement("wf-describe-view", view === "describe");
  showElement("wf-editor-view", view === "editor");
  keepFocusIn("workflows-dialog");
}

async function openWorkflowLibrary() {
  workflowView.drop();
  setInlineError("wf-list-line", null);
  showWorkflowView("list");
  renderWorkflowList();
  openDialog("workflows-dialog");
  if (await reloadWorkflows()) renderWorkflowList();
}

function closeWorkflowLibrary() {
  workflowView.drop();
  closeDialog("workflows-dialog");
  viewedWorkflow = null;
  editingWorkflowId = null;
}

function workflowAction(label, onClick) {
  const node = button("wf-action", label);
  node.addEventListener("click", onClick);
  return node;
}

/** A two-click action of the list: "Confirmer ?" first, the action on a second click within 4 s. */
function armedWorkflowAction(label, key, run) {
  const node = workflowAction(armedDeletions.has(key) ? "Confirmer ?" : label, async () => {
    if (!secondClick(key, node, label, "Confirmer ?")) return;
    node.disabled = true;
    setInlineError("wf-list-line", null);
    try {
      await run();
    } catch (error) {
      node.disabled = false;
      node.textContent = label;
      node.classList.remove("armed");
      if (!handleAuthError(error)) setInlineError("wf-list-line", `Erreur : ${errorText(error)}`);
      return;
    }
    if (await reloadWorkflows()) renderWorkflowList();
  });
  node.dataset.deleteKey = key;
  node.classList.toggle("armed", armedDeletions.has(key));
  return node;
}

function workflowRow(workflow) {
  const id = String(workflow.id);
  const title = workflowTitle(workflow);
  const row = el("li", "wf-row");
  row.dataset.workflowId = id;
  const name = el("span", "wf-title", title);
  name.title = title;
  row.append(name);
  const shared = workflow.shared === true;
  const mine = workflow.mine === true;
  if (shared) {
    let badge = mine ? "Partagé" : `De ${workflowAuthor(workflow)}`;
    if (!mine && workflow.former_member === true) badge += " (ancien membre)";
    row.append(el("span", "wf-badge", badge));
  }
  row.append(el("span", "wf-kind", workflowKindInfo(workflow.kind).label));
  const actions = el("span", "wf-actions");
  const args = () => ({ workflowId: id, title, content: String(workflow.content ?? "") });
  const remove = () =>
    armedWorkflowAction("Supprimer", `wf-delete:${id}`, async () => {
      await invoke("delete_workflow", { workflowId: id });
      if (state.pendingWorkflow && String(state.pendingWorkflow.id) === id) setPendingWorkflow(null);
    });
  if (!shared) {
    actions.append(workflowAction("Ouvrir", () => openWorkflowEditor(workflow, "Modifier le workflow")));
    if (sharingPossible()) actions.append(armedWorkflowAction("Partager", `wf-share:${id}`, () => invoke("share_workflow", args())));
    actions.append(remove());
  } else {
    const readable = workflow.unreadable !== true;
    if (mine) {
      if (readable) {
        actions.append(
          workflowAction("Ouvrir", () => openWorkflowEditor(workflow, "Modifier le workflow partagé")),
          armedWorkflowAction("Ne plus partager", `wf-unshare:${id}`, () => invoke("unshare_workflow", args())),
        );
      }
      actions.append(remove());
    } else {
      if (readable) {
        actions.append(
          workflowAction("Voir", () => openWorkflowViewer(workflow)),
          workflowAction("Dupliquer", () => void duplicateWorkflow(workflow)),
        );
      }
      if (state.workflowOrg?.role === "admin") {
        actions.append(armedWorkflowAction("Retirer du partage", `wf-withdraw:${id}`, () => invoke("withdraw_workflow", { workflowId: id })));
      }
    }
  }
  row.append(actions);
  return row;
}

function renderWorkflowList() {
  const note = $("wf-org-note");
  if (state.workflowOrg) {
    const name = state.workflowOrg.name == null ? "" : String(state.workflowOrg.name);
    note.textContent = sharingPossible()
      ? `Tu peux partager un workflow avec les membres de « ${name} » : ils pourront le lancer, toi seul le modifieras. Il reste chiffré, la plateforme ne peut pas le lire.`
      : `Les workflows partagés de « ${name} » apparaîtront ici dès la prochaine connexion d’un collègue (ton accès se prépare automatiquement, rien à faire).`;
  }
  showElement(note, state.workflowOrg != null);
  showElement("wf-empty", state.workflows.length === 0);
  $("wf-list").replaceChildren(...state.workflows.map(workflowRow));
  keepFocusIn("workflows-dialog");
}

/** One message line in both the description and the editor views. */
function setWorkflowLine(message, isError = false) {
  for (const id of ["wf-describe-line", "wf-editor-line"]) {
    const line = $(id);
    setInlineError(line, message);
    line.classList.toggle("error-line", isError);
    line.classList.toggle("status-line", !isError);
  }
}

function setWorkflowBusy(busy, message) {
  workflowBusy = busy;
  for (const id of WORKFLOW_BUSY_BUTTONS) $(id).disabled = busy;
  if (busy) setWorkflowLine(message);
}

function workflowFailure(error) {
  if (handleAuthError(error)) return;
  setWorkflowLine(`Erreur : ${errorText(error)}`, true);
}

function openWorkflowCreation() {
  $("wf-description").value = "";
  const chosen = defaultWorkflowKind(state.activeSession?.kind);
  for (const radio of document.querySelectorAll('input[name="wf-kind-choice"]')) radio.checked = radio.value === chosen;
  setWorkflowLine(null);
  showWorkflowView("describe");
  $("wf-description").focus();
}

function chosenWorkflowKind() {
  const radio = document.querySelector('input[name="wf-kind-choice"]:checked');
  return radio ? radio.value : WORKFLOW_KINDS[0].id;
}

async function draftNewWorkflow() {
  if (workflowBusy) return;
  const description = $("wf-description").value.trim();
  if (description === "") {
    setWorkflowLine("Décris ce que l’assistant doit faire.", true);
    return;
  }
  const kind = chosenWorkflowKind();
  const current = workflowView.now();
  setWorkflowBusy(true, "Rédaction du workflow par l’IA… (quelques secondes)");
  try {
    const draft = await invoke("draft_workflow", { kind, description, title: null, content: null, instruction: null });
    if (!current()) return;
    fillWorkflowEditor({
      heading: "Nouveau workflow — à relire",
      id: null,
      title: draft?.title == null ? "" : String(draft.title),
      kind,
      content: draft?.content == null ? "" : String(draft.content),
      readOnly: false,
    });
    setWorkflowLine(null);
  } catch (error) {
    if (current()) workflowFailure(error);
    else handleAuthError(error);
  } finally {
    setWorkflowBusy(false);
  }
}

function writeNewWorkflow() {
  if (workflowBusy) return;
  fillWorkflowEditor({ heading: "Nouveau workflow", id: null, title: "", kind: chosenWorkflowKind(), content: WORKFLOW_TEMPLATE, readOnly: false });
  $("wf-name").focus();
}

function growWorkflowText() {
  const area = $("wf-text");
  area.style.height = "auto";
  area.style.height = `${area.scrollHeight + (area.offsetHeight - area.clientHeight)}px`;
}

function showWorkflowTab(preview) {
  $("wf-tab-text").setAttribute("aria-selected", String(!preview));
  $("wf-tab-preview").setAttribute("aria-selected", String(preview));
  showElement("wf-text", !preview);
  showElement("wf-preview", preview);
  if (preview) {
    const text = $("wf-text").value;
    $("wf-preview").innerHTML = renderMarkdown(text === "" ? "*(vide)*" : text);
  } else {
    growWorkflowText();
  }
}

function fillWorkflowEditor({ heading, id, title, kind, content, readOnly }) {
  editingWorkflowId = id;
  viewedWorkflow = null;
  $("wf-editor-title").textContent = heading;
  const name = $("wf-name");
  name.value = title;
  name.readOnly = readOnly;
  const select = $("wf-kind");
  select.value = workflowKindInfo(kind).id;
  select.disabled = readOnly;
  const text = $("wf-text");
  text.value = content;
  text.readOnly = readOnly;
  $("wf-instruction").value = "";
  showElement("wf-save", !readOnly);
  showElement("wf-revise-row", !readOnly);
  showElement("wf-duplicate", readOnly);
  setWorkflowLine(null);
  showWorkflowView("editor");
  showWorkflowTab(readOnly);
}

function openWorkflowEditor(workflow, heading) {
  fillWorkflowEditor({
    heading,
    id: String(workflow.id),
    title: workflowTitle(workflow),
    kind: workflow.kind,
    content: String(workflow.content ?? ""),
    readOnly: false,
  });
}

function openWorkflowViewer(workflow) {
  fillWorkflowEditor({
    heading: `Workflow partagé par ${workflowAuthor(workflow)}`,
    id: null,
    title: workflowTitle(workflow),
    kind: workflow.kind,
    content: String(workflow.content ?? ""),
    readOnly: true,
  });
  viewedWorkflow = workflow;
}

async function duplicateWorkflow(workflow) {
  setInlineError("wf-list-line", null);
  let copy;
  try {
    copy = await invoke("create_workflow", {
      title: `${workflowTitle(workflow)} (copie)`,
      kind: String(workflow.kind ?? ""),
      content: String(workflow.content ?? ""),
    });
  } catch (error) {
    if (!$("wf-editor-view").hidden) workflowFailure(error);
    else if (!handleAuthError(error)) setInlineError("wf-list-line", `Erreur : ${errorText(error)}`);
    return;
  }
  if (!(await reloadWorkflows())) return;
  renderWorkflowList();
  if (copy && typeof copy === "object" && copy.id != null) openWorkflowEditor(copy, "Modifier le workflow");
}

async function reviseWorkflow() {
  if (workflowBusy) return;
  const field = $("wf-instruction");
  const instruction = field.value.trim();
  if (instruction === "") {
    setWorkflowLine("Indique la modification souhaitée.", true);
    field.focus();
    return;
  }
  const name = $("wf-name").value.trim();
  const current = workflowView.now();
  setWorkflowBusy(true, "Modification par l’IA…");
  try {
    const draft = await invoke("draft_workflow", {
      kind: $("wf-kind").value,
      description: null,
      title: name === "" ? null : name,
      content: $("wf-text").value,
      instruction,
    });
    if (!current()) return;
    $("wf-text").value = draft?.content == null ? "" : String(draft.content);
    if ($("wf-name").value.trim() === "" && draft?.title != null) $("wf-name").value = String(draft.title);
    field.value = "";
    showWorkflowTab(!$("wf-preview").hidden);
    setWorkflowLine("Workflow modifié : relis-le puis enregistre.");
  } catch (error) {
    if (current()) workflowFailure(error);
    else handleAuthError(error);
  } finally {
    setWorkflowBusy(false);
  }
}

async function saveWorkflow() {
  if (workflowBusy) return;
  const title = $("wf-name").value.trim();
  const content = $("wf-text").value;
  if (title === "" || content.trim() === "") {
    setWorkflowLine(WORKFLOW_ERROR_REQUIRED, true);
    return;
  }
  const kind = $("wf-kind").value;
  setWorkflowBusy(true, "Enregistrement…");
  try {
    if (editingWorkflowId != null) {
      const known = state.workflows.find((w) => String(w.id) === editingWorkflowId);
      await invoke("update_workflow", { workflowId: editingWorkflowId, title, kind, content, shared: known?.shared === true });
    } else {
      await invoke("create_workflow", { title, kind, content });
    }
  } catch (error) {
    setWorkflowBusy(false);
    workflowFailure(error);
    return;
  }
  setWorkflowBusy(false);
  setWorkflowLine(null);
  editingWorkflowId = null;
  if (!(await reloadWorkflows())) return;
  showWorkflowView("list");
  renderWorkflowList();
}

function backToWorkflowList() {
  workflowView.drop();
  editingWorkflowId = null;
  viewedWorkflow = null;
  setWorkflowLine(null);
  showWorkflowView("list");
  renderWorkflowList();
}

/** Wires the workflow library: list, creation, editor. */
export function wireWorkflows() {
  on("workflows-button", "click", () => void openWorkflowLibrary());
  // The launch menu's last item (screens/workflow-run.js), which closes the menu first.
  on("workflow-menu", "click", (event) => {
    if (event.target instanceof Element && event.target.closest(".wf-menu-manage")) void openWorkflowLibrary();
  });
  on("wf-close", "click", closeWorkflowLibrary);
  // Escape in the creation or the editor is its "Retour" or "Annuler"; in the list, "Fermer".
  wireDialog("workflows-dialog", {
    close: closeWorkflowLibrary,
    cancel: () => ($("wf-list-view").hidden ? backToWorkflowList() : closeWorkflowLibrary()),
  });
  on("wf-new", "click", openWorkflowCreation);
  on("wf-draft", "click", () => void draftNewWorkflow());
  on("wf-write", "click", writeNewWorkflow);
  on("wf-describe-back", "click", backToWorkflowList);
  on("wf-cancel", "click", backToWorkflowList);
  on("wf-tab-text", "click", () => showWorkflowTab(false));
  on("wf-tab-preview", "click", () => showWorkflowTab(true));
  on("wf-text", "input", growWorkflowText);
  on("wf-revise", "click", () => void reviseWorkflow());
  on("wf-instruction", "keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    void reviseWorkflow();
  });
  on("wf-save", "click", () => void saveWorkflow());
  on("wf-duplicate", "click", () => {
    if (viewedWorkflow) void duplicateWorkflow(viewedWorkflow);
  });
}
