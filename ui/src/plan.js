// Workflows without the page: kinds and levels, the launch message, the objective of a workflow
// text, plans and the workflow tracked in a conversation. Pure: no DOM.
export function workflowTitle(workflow) {
  return workflow?.title == null ? "" : String(workflow.title);
}

export function workflowAuthor(workflow) {
  return workflow?.author == null ? "" : String(workflow.author);
}

export const WORKFLOW_KINDS = [
  { id: "discussion", label: "Discussion", where: "Utilisable dans tous les projets." },
  { id: "analysis", label: "Analyse", where: "Projets « Analyse de fichiers » ou de génération." },
  {
    id: "generation",
    label: "Génération",
    where: "Projets « Génération de contenu » ou « Libre / avancé » seulement.",
  },
];

export const WORKFLOW_LEVEL = { discussion: 0, analysis: 1, generation: 2 };

export const PROJECT_LEVEL = { discussion: 0, read_only: 1, uploaded_files: 1, read_write: 2, unrestricted: 2 };

export const WORKFLOW_TEMPLATE =
  "## Objectif\n\n\n## Ce dont j'ai besoin\n\n\n## Étapes\n1. \n\n## Résultat attendu\n\n\n## Points de vigilance\n";

export const PLAN_STATUSES = {
  pending: "à faire",
  in_progress: "en cours",
  done: "fait",
  blocked: "bloqué",
  skipped: "abandonné",
};

export const PLAN_ICONS = { pending: "○", in_progress: "▶", done: "✓", blocked: "⚠", skipped: "–" };

const PLAN_MAX_STEPS = 30;

const PLAN_TITLE_MAX = 200;

const PLAN_GOAL_MAX = 400;

const WORKFLOW_OPEN_TAG = "<workflow>";

const WORKFLOW_CLOSE_TAG = "</workflow>";

export function own(table, key) {
  return typeof key === "string" && Object.hasOwn(table, key);
}

/** A workflow kind as displayed; an unlisted kind is shown as "Discussion". */
export function workflowKindInfo(kind) {
  return WORKFLOW_KINDS.find((k) => k.id === kind) ?? WORKFLOW_KINDS[0];
}

/** Whether a workflow of `kind` may run in a project of `projectKind`. */
export function workflowAllowed(kind, projectKind) {
  if (!own(WORKFLOW_LEVEL, kind) || !own(PROJECT_LEVEL, projectKind)) return false;
  return WORKFLOW_LEVEL[kind] <= PROJECT_LEVEL[projectKind];
}

/** The kind proposed for a new workflow: the one of the open project's level (0 without one). */
export function defaultWorkflowKind(projectKind) {
  const level = own(PROJECT_LEVEL, projectKind) ? PROJECT_LEVEL[projectKind] : 0;
  return WORKFLOW_KINDS.find((k) => WORKFLOW_LEVEL[k.id] === level).id;
}

/** The content of the message that launches `workflow`, with the user's optional precisions. */
export function workflowMessage(workflow, note) {
  const title = String(workflow?.title ?? "");
  const text = String(workflow?.content ?? "");
  let message = `Exécute le workflow « ${title} » ci-dessous, étape par étape. Si une information nécessaire manque, demande-la-moi avant de continuer.`;
  const precisions = String(note ?? "");
  if (precisions !== "") message += `\n\nPrécisions : ${precisions}`;
  return `${message}\n\n${WORKFLOW_OPEN_TAG}\n${text}\n${WORKFLOW_CLOSE_TAG}`;
}

/** The workflow text carried by a launch message; empty when the tags are missing. */
export function workflowTextOf(content) {
  const text = String(content ?? "");
  const start = text.indexOf(WORKFLOW_OPEN_TAG);
  if (start < 0) return "";
  const end = text.indexOf(WORKFLOW_CLOSE_TAG, start + WORKFLOW_OPEN_TAG.length);
  if (end < 0) return "";
  let inner = text.slice(start + WORKFLOW_OPEN_TAG.length, end);
  if (inner.startsWith("\n")) inner = inner.slice(1);
  if (inner.endsWith("\n")) inner = inner.slice(0, -1);
  return inner;
}

// Unicode White_Space, as the system's own plan tracking splits on it.
const WHITE_SPACE_RE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

/** Whitespace runs collapsed to one space, trimmed, and cut to `n` characters (code points). */
export function collapseAndClip(text, n) {
  const words = String(text ?? "")
    .split(WHITE_SPACE_RE)
    .filter((w) => w !== "");
  return Array.from(words.join(" ")).slice(0, n).join("");
}

function isLevel2Heading(line) {
  return line.startsWith("##") && !line.startsWith("###");
}

/** The text under the first "## Objectif…" heading, on one line, at most 400 characters. */
export function workflowObjective(text) {
  const lines = String(text ?? "").split(/\r?\n/);
  const at = lines.findIndex((line) => isLevel2Heading(line) && line.slice(2).replace(/^[ \t]+/, "").startsWith("Objectif"));
  if (at < 0) return "";
  const body = [];
  for (const line of lines.slice(at + 1)) {
    if (isLevel2Heading(line) && (line[2] === " " || line[2] === "\t")) break;
    body.push(line);
  }
  return collapseAndClip(body.join(" "), PLAN_GOAL_MAX);
}

/** The plan of an `update_plan` call ({goal, steps}), or null when the arguments are not valid. */
export function planFromArguments(args) {
  let value = args;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const { steps } = value;
  if (!Array.isArray(steps) || steps.length === 0 || steps.length > PLAN_MAX_STEPS) return null;
  const out = [];
  for (const step of steps) {
    if (!step || typeof step !== "object" || Array.isArray(step)) return null;
    if (typeof step.title !== "string" || !own(PLAN_STATUSES, step.status)) return null;
    const title = collapseAndClip(step.title, PLAN_TITLE_MAX);
    if (title === "") return null;
    out.push({ title, status: step.status });
  }
  if (out.filter((s) => s.status === "in_progress").length > 1) return null;
  const goal = typeof value.goal === "string" ? collapseAndClip(value.goal, PLAN_GOAL_MAX) : "";
  return { goal, steps: out };
}

function stepClosed(step) {
  return step.status === "done" || step.status === "skipped";
}

/** The workflow tracked at the end of a conversation ({title, goal, steps, finished}), or null. */
export function workflowState(messages) {
  let tracked = null;
  let calls = new Map();
  for (const message of Array.isArray(messages) ? messages : []) {
    if (!message || typeof message !== "object") continue;
    if (message.role === "user") {
      calls = new Map();
      if (message.workflow_stop === true) tracked = null;
      else if (message.workflow_title != null) {
        tracked = {
          title: String(message.workflow_title),
          goal: workflowObjective(workflowTextOf(message.content)),
          steps: null,
          finished: false,
        };
      } else if (tracked?.finished) tracked = null;
      continue;
    }
    if (message.role === "assistant" && tracked && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) {
        const name = call?.function?.name ?? call?.name;
        if (name === "update_plan" && call?.id != null) calls.set(String(call.id), call?.function?.arguments ?? call?.arguments);
      }
      continue;
    }
    if (message.role === "tool" && message.tool_call_id != null && calls.has(String(message.tool_call_id))) {
      const args = calls.get(String(message.tool_call_id));
      calls.delete(String(message.tool_call_id));
      if (!tracked || message.is_error) continue;
      const plan = planFromArguments(args);
      if (!plan) continue;
      if (plan.goal !== "") tracked.goal = plan.goal;
      tracked.steps = plan.steps;
      tracked.finished = plan.steps.every(stepClosed);
    }
  }
  return tracked;
}

/** The state of a live "plan" event, read from its JSON text; null when it does not parse. */
export function planEventState(detail) {
  let value;
  try {
    value = JSON.parse(String(detail ?? ""));
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const steps = Array.isArray(value.steps)
    ? value.steps
        .filter((s) => s && typeof s === "object")
        .map((s) => ({ title: String(s.title ?? ""), status: String(s.status ?? "") }))
    : null;
  return {
    title: String(value.title ?? ""),
    goal: value.goal == null ? "" : String(value.goal),
    steps,
    finished: value.finished === true,
  };
}

/** The progress line of the workflow panel. */
export function workflowProgressText(state, turnRunning) {
  if (state.finished) return turnRunning ? "✍️ Rédaction de la réponse…" : "✓ Terminé";
  const steps = Array.isArray(state.steps) ? state.steps : [];
  if (steps.length === 0) return "Plan en préparation…";
  let current = steps.findIndex((s) => s.status === "in_progress");
  if (current < 0) current = steps.findIndex((s) => !stepClosed(s));
  if (current < 0) return `${steps.filter(stepClosed).length}/${steps.length} étapes`;
  return `Étape ${current + 1} sur ${steps.length} · ${steps[current].title}`;
}
