// The pure parts of the workflow screens: where a workflow may run, the launch message, the
// objective of a workflow text, plans and the workflow tracked through a stored conversation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { WORKFLOW_TEMPLATE, defaultWorkflowKind, planFromArguments, workflowAllowed, workflowKindInfo, workflowMessage, workflowObjective, workflowProgressText, workflowState, workflowTextOf } from "../../../ui/src/plan.js";

test("a workflow runs in projects of its level or above; unlisted kinds never", () => {
  const cases = [
    ["discussion", "discussion", true],
    ["discussion", "read_only", true],
    ["analysis", "discussion", false],
    ["analysis", "read_only", true],
    ["analysis", "uploaded_files", true],
    ["analysis", "read_write", true],
    ["generation", "read_only", false],
    ["generation", "read_write", true],
    ["generation", "unrestricted", true],
    ["discussion", "mystery", false],
    ["mystery", "unrestricted", false],
    ["toString", "unrestricted", false],
    ["discussion", "constructor", false],
  ];
  for (const [kind, project, expected] of cases) assert.equal(workflowAllowed(kind, project), expected, `${kind} in ${project}`);
  assert.equal(workflowKindInfo("mystery").label, "Discussion");
});

test("a new workflow is proposed with the kind of the open project's level", () => {
  const cases = [
    [undefined, "discussion"],
    ["discussion", "discussion"],
    ["read_only", "analysis"],
    ["uploaded_files", "analysis"],
    ["read_write", "generation"],
    ["unrestricted", "generation"],
    ["mystery", "discussion"],
  ];
  for (const [project, expected] of cases) assert.equal(defaultWorkflowKind(project), expected, String(project));
});

test("the template and the launch message, with and without precisions", () => {
  assert.equal(
    WORKFLOW_TEMPLATE,
    "## Objectif\n\n\n## Ce dont j'ai besoin\n\n\n## Étapes\n1. \n\n## Résultat attendu\n\n\n## Points de vigilance\n",
  );
  const head =
    "Exécute le workflow « Factures » ci-dessous, étape par étape. Si une information nécessaire manque, demande-la-moi avant de continuer.";
  const workflow = { title: "Factures", content: "## Étapes\n1. Lire" };
  assert.equal(workflowMessage(workflow, ""), `${head}\n\n<workflow>\n## Étapes\n1. Lire\n</workflow>`);
  assert.equal(workflowMessage(workflow, "mai seulement"), `${head}\n\nPrécisions : mai seulement\n\n<workflow>\n## Étapes\n1. Lire\n</workflow>`);
});

test("the workflow text of a launch message: between the tags, one line break trimmed each side", () => {
  const cases = [
    ["intro\n\n<workflow>\n## Étapes\n1. Lire\n</workflow>", "## Étapes\n1. Lire"],
    ["<workflow>\n\nA\n\n</workflow>", "\nA\n"],
    ["<workflow>A</workflow>", "A"],
    ["sans balises", ""],
    ["<workflow>\nA sans fin", ""],
    [null, ""],
  ];
  for (const [content, expected] of cases) assert.equal(workflowTextOf(content), expected, JSON.stringify(content));
});

test("objective: the first '## Objectif…' section up to the next level-2 heading, on one line", () => {
  const cases = [
    ["## Objectif\nFaire  un\ttableau\n\n## Étapes\n1. x", "Faire un tableau"],
    ["##Objectif principal\nA\n### Détail\nB\n##Suite collée\nC\n## Fin\nD", "A ### Détail B ##Suite collée C"],
    ["### Objectif\nnon\n## Objectifs\noui", "oui"],
    ["## Contexte\nx\n## Étapes", ""],
    [`## Objectif\n${"é".repeat(500)}`, "é".repeat(400)],
    ["## Objectif\r\nA\r\n## B", "A"],
  ];
  for (const [text, expected] of cases) assert.equal(workflowObjective(text), expected, JSON.stringify(text));
});

const step = (title, status = "pending") => ({ title, status });

test("plans: 1 to 30 steps with known statuses, at most one in progress; titles and goal collapsed", () => {
  assert.deepEqual(planFromArguments({ goal: "  Un\u00a0but  ", steps: [step(" A\n b "), step("C", "in_progress")] }), {
    goal: "Un but",
    steps: [step("A b"), step("C", "in_progress")],
  });
  assert.deepEqual(planFromArguments(JSON.stringify({ steps: [step("A", "done")], goal: 3 })), { goal: "", steps: [step("A", "done")] });
  assert.equal(planFromArguments({ steps: Array.from({ length: 30 }, (_, i) => step(`E${i}`)) }).steps.length, 30);
  assert.equal(planFromArguments({ steps: [step("x".repeat(250))] }).steps[0].title.length, 200);
  const invalid = [
    { steps: Array.from({ length: 31 }, (_, i) => step(`E${i}`)) },
    { steps: [step("A", "in_progress"), step("B", "in_progress")] },
    { steps: [step("A", "finished")] },
    { steps: [step("   ")] },
    { steps: [{ title: 3, status: "done" }] },
    { steps: [] },
    { steps: "A" },
    { goal: "x" },
    [step("A")],
    "{pas du json",
    null,
  ];
  for (const args of invalid) assert.equal(planFromArguments(args), null, JSON.stringify(args));
});

const launch = (title, text) => ({ role: "user", content: `intro\n\n<workflow>\n${text}\n</workflow>`, workflow_title: title });
const planCall = (id, args) => ({ role: "assistant", content: "", tool_calls: [{ id, function: { name: "update_plan", arguments: JSON.stringify(args) } }] });
const result = (id, isError = false) => ({ role: "tool", tool_call_id: id, content: "ok", is_error: isError });

test("the tracked workflow of a conversation follows its launches, plans, stops and ordinary messages", () => {
  const text = "## Objectif\nClasser les factures\n## Étapes\n1. Lire";
  const planned = [launch("Factures", text), planCall("c1", { steps: [step("Lire", "done"), step("Classer", "in_progress")] }), result("c1")];
  const cases = [
    ["launch only", [launch("Factures", text)], { title: "Factures", goal: "Classer les factures", steps: null, finished: false }],
    ["a plan", planned, { title: "Factures", goal: "Classer les factures", steps: [step("Lire", "done"), step("Classer", "in_progress")], finished: false }],
    [
      "a plan whose result is an error",
      [launch("Factures", text), planCall("c1", { steps: [step("Lire")] }), result("c1", true)],
      { title: "Factures", goal: "Classer les factures", steps: null, finished: false },
    ],
    [
      "an invalid plan",
      [...planned, planCall("c2", { steps: [step("A", "in_progress"), step("B", "in_progress")] }), result("c2")],
      { title: "Factures", goal: "Classer les factures", steps: [step("Lire", "done"), step("Classer", "in_progress")], finished: false },
    ],
    [
      "a finished plan with a goal",
      [...planned, planCall("c3", { goal: "Nouveau but", steps: [step("Lire", "done"), step("Classer", "skipped")] }), result("c3")],
      { title: "Factures", goal: "Nouveau but", steps: [step("Lire", "done"), step("Classer", "skipped")], finished: true },
    ],
    ["an ordinary message while not finished", [...planned, { role: "user", content: "et ensuite ?" }], { title: "Factures", goal: "Classer les factures", steps: [step("Lire", "done"), step("Classer", "in_progress")], finished: false }],
    [
      "an ordinary message once finished",
      [...planned, planCall("c3", { steps: [step("Lire", "done")] }), result("c3"), { role: "user", content: "merci" }],
      null,
    ],
    ["a stop", [...planned, { role: "user", content: "Workflow « Factures » arrêté.", workflow_stop: true }], null],
    ["a plan without a launch", [planCall("c1", { steps: [step("Lire")] }), result("c1")], null],
    ["a result answering no remembered call", [launch("F", ""), result("zz")], { title: "F", goal: "", steps: null, finished: false }],
    ["nothing", [], null],
  ];
  for (const [what, messages, expected] of cases) assert.deepEqual(workflowState(messages), expected, what);
});

test("panel progress: the current step, the closed count, the plan being prepared, the end", () => {
  const state = (steps, finished = false) => ({ title: "T", goal: "", steps, finished });
  const cases = [
    [state(null), false, "Plan en préparation…"],
    [state([]), false, "Plan en préparation…"],
    [state([step("A", "done"), step("B", "blocked"), step("C", "in_progress")]), false, "Étape 3 sur 3 · C"],
    [state([step("A", "done"), step("B", "blocked"), step("C")]), false, "Étape 2 sur 3 · B"],
    [state([step("A", "done"), step("B", "skipped")]), false, "2/2 étapes"],
    [state([step("A", "done")], true), true, "✍️ Rédaction de la réponse…"],
    [state([step("A", "done")], true), false, "✓ Terminé"],
  ];
  for (const [s, running, expected] of cases) assert.equal(workflowProgressText(s, running), expected);
});
