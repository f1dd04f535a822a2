// Workflow screens: the library (list, sharing, two-click actions), creation with drafting by the
// model, the editor and the read-only view, the launch from the composer, the marks in the
// conversation and the workflow panel that follows the running plan.
import assert from "node:assert/strict";
import { refuse, signInToApp, usePage } from "../support/page.mjs";
import { messages, openProject, pauseClock, project, projectAnswers, sessionRow, toolCall, toolResult, workflowRecord } from "../support/projects.mjs";
import { eventually, eventuallyMatches } from "../../support/eventually.mjs";

const pageTest = usePage();

const TEXT = "## Objectif\nClasser les factures par fournisseur\n\n## Étapes\n1. Lire les factures\n2. Faire le tableau\n";

// The library's records, with a content long enough for the editor's steps.
function workflow(id, fields = {}) {
  return workflowRecord(id, { content: TEXT, ...fields });
}

const PERSONAL = workflow("w1", { title: "Factures", kind: "analysis" });
const GENERATION = workflow("w2", { title: "Rapport", kind: "generation" });
const OWN_SHARED = workflow("w3", { title: "Partagé par moi", shared: true });
const COLLEAGUE = workflow("w4", { title: "De Bruno", shared: true, mine: false, author: "bruno", former_member: true });
const UNREADABLE = workflow("w5", { title: "Illisible", shared: true, mine: false, author: "chloé", unreadable: true });
const LIBRARY = [PERSONAL, GENERATION, OWN_SHARED, COLLEAGUE, UNREADABLE];
const ORG = { name: "Cabinet Martin", role: "member", version: 2, has_key: true };

const PROJECTS = [project("ro", { name: "Analyse", kind: "read_only" }), project("rw", { name: "Génération", kind: "read_write" })];

const answers = (extra = {}) =>
  projectAnswers(PROJECTS, {}, {
    list_workflows: LIBRARY,
    workflow_sharing_status: ORG,
    delete_workflow: null,
    share_workflow: null,
    unshare_workflow: null,
    withdraw_workflow: null,
    ...extra,
  });

const row = (id) => `#wf-list .wf-row[data-workflow-id="${id}"]`;
const actionsOf = (app, id) =>
  app.page.evaluate((sel) => Array.from(document.querySelectorAll(`${sel} .wf-action`), (b) => b.textContent), row(id));

async function openLibrary(app) {
  const before = app.callsOf("workflow_sharing_status").length;
  await app.click("#workflows-button");
  await app.waitVisible("#workflows-dialog");
  await app.waitForCall("workflow_sharing_status", before + 1);
  await app.settle();
}

const lines = (app) => Promise.all(["#wf-describe-line", "#wf-editor-line"].map((id) => app.text(id)));

pageTest("the library lists each kind of workflow with the actions it allows", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await openLibrary(app);
  await eventually(
    () => app.text("#wf-org-note"),
    "Tu peux partager un workflow avec les membres de « Cabinet Martin » : ils pourront le lancer, toi seul le modifieras. Il reste chiffré, la plateforme ne peut pas le lire.",
  );
  const cases = [
    ["w1", null, "Analyse", ["Ouvrir", "Partager", "Supprimer"]],
    ["w2", null, "Génération", ["Ouvrir", "Partager", "Supprimer"]],
    ["w3", "Partagé", "Discussion", ["Ouvrir", "Ne plus partager", "Supprimer"]],
    ["w4", "De bruno (ancien membre)", "Discussion", ["Voir", "Dupliquer"]],
    ["w5", "De chloé", "Discussion", []],
  ];
  for (const [id, badge, kind, actions] of cases) {
    await eventually(async () => await app.locator(`${row(id)} .wf-badge`).count() ? await app.text(`${row(id)} .wf-badge`) : null, badge, id);
    await eventually(() => app.text(`${row(id)} .wf-kind`), kind, id);
    await eventually(() => actionsOf(app, id), actions, id);
  }
  await eventually(() => app.locator(`${row("w1")} .wf-title`).getAttribute("title"), "Factures");
  await app.click("#wf-close");

  // An administrator may withdraw colleagues' workflows; a member whose access is being prepared
  // cannot share; outside any organisation there is neither note nor sharing.
  const variants = [
    [{ ...ORG, role: "admin" }, "w4", ["Voir", "Dupliquer", "Retirer du partage"]],
    [{ ...ORG, role: "admin" }, "w5", ["Retirer du partage"]],
    [{ ...ORG, has_key: false }, "w1", ["Ouvrir", "Supprimer"]],
    [{ ...ORG, has_key: false, version: null }, "w1", ["Ouvrir", "Partager", "Supprimer"]],
    [null, "w1", ["Ouvrir", "Supprimer"]],
  ];
  for (const [org, id, actions] of variants) {
    app.answer("workflow_sharing_status", org);
    await openLibrary(app);
    await eventually(() => actionsOf(app, id), actions, JSON.stringify(org));
    await app.click("#wf-close");
  }
  app.answer("workflow_sharing_status", { ...ORG, has_key: false });
  await openLibrary(app);
  await eventually(
    () => app.text("#wf-org-note"),
    "Les workflows partagés de « Cabinet Martin » apparaîtront ici dès la prochaine connexion d’un collègue (ton accès se prépare automatiquement, rien à faire).",
  );
  await app.click("#wf-close");
  app.answer("workflow_sharing_status", null);
  app.answer("list_workflows", []);
  await openLibrary(app);
  await eventually(() => app.isVisible("#wf-org-note"), false);
  await eventually(() => app.text("#wf-empty"), "Aucun workflow pour l’instant.");
  await eventually(() => app.isVisible("#wf-empty"), true);
});

pageTest("two-click actions: « Confirmer ? », back after 4 s, run on the second click, failures in the library", { answers: answers() }, async (app) => {
  await openProject(app, "rw");
  await pauseClock(app);
  await openLibrary(app);
  const share = `${row("w1")} .wf-action >> text=Partager`;
  await app.click(share);
  await eventually(() => app.text(`${row("w1")} .wf-action >> nth=1`), "Confirmer ?");
  await app.page.clock.runFor(4000);
  await app.waitText(`${row("w1")} .wf-action >> nth=1`, "Partager");
  await eventually(async () => app.callsOf("share_workflow").length, 0);

  await app.click(share);
  await app.click(`${row("w1")} .wf-action >> text=Confirmer ?`);
  assert.deepEqual(await app.waitForCall("share_workflow"), { workflowId: "w1", title: "Factures", content: TEXT });
  await app.waitForCall("list_workflows", 2);

  const cases = [
    ["w3", "Ne plus partager", "unshare_workflow", { workflowId: "w3", title: "Partagé par moi", content: TEXT }],
    ["w2", "Supprimer", "delete_workflow", { workflowId: "w2" }],
  ];
  for (const [id, label, command, args] of cases) {
    await app.click(`${row(id)} .wf-action >> text=${label}`);
    await app.click(`${row(id)} .wf-action >> text=Confirmer ?`);
    assert.deepEqual(await app.waitForCall(command), args, command);
  }

  // Failures are shown in the library, where the user is looking, not behind it.
  app.once("delete_workflow", refuse("workflow introuvable"));
  await app.click(`${row("w1")} .wf-action >> text=Supprimer`);
  await app.click(`${row("w1")} .wf-action >> text=Confirmer ?`);
  await app.waitText("#wf-list-line", "Erreur : workflow introuvable");
  await eventually(() => app.isVisible("#wf-list-line"), true);
  await eventually(() => app.text(`${row("w1")} .wf-action >> nth=2`), "Supprimer", "the failed action reads its label again");
  await eventually(() => app.isDisabled(`${row("w1")} .wf-action >> nth=2`), false);

  app.once("create_workflow", refuse("quota de workflows atteint"));
  await app.click(`${row("w4")} .wf-action >> text=Dupliquer`);
  await app.waitText("#wf-list-line", "Erreur : quota de workflows atteint");
  await eventually(() => app.isVisible("#wf-list-view"), true);
  await eventually(() => app.locator("#chat-log .msg-error").count(), 0, "nothing behind the dialog");

  // The line goes once an action succeeds, and is empty when the library opens again.
  await app.click(`${row("w3")} .wf-action >> text=Ne plus partager`);
  await app.click(`${row("w3")} .wf-action >> text=Confirmer ?`);
  await app.waitHidden("#wf-list-line");
  app.once("create_workflow", refuse("quota de workflows atteint"));
  await app.click(`${row("w4")} .wf-action >> text=Dupliquer`);
  await app.waitVisible("#wf-list-line");
  await app.click("#wf-close");
  await openLibrary(app);
  await eventually(() => app.isVisible("#wf-list-line"), false);
});

pageTest("creation: description, drafting by the model, revision, saving", { answers: answers({ create_workflow: workflow("new") }) }, async (app) => {
  await openProject(app, "ro");
  await openLibrary(app);
  await app.click("#wf-new");
  await app.waitVisible("#wf-describe-view");
  await eventually(() => app.locator('input[name="wf-kind-choice"]:checked').getAttribute("value"), "analysis", "the open project's level");
  await app.click("#wf-draft");
  await eventually(() => lines(app), ["Décris ce que l’assistant doit faire.", "Décris ce que l’assistant doit faire."]);
  await eventuallyMatches(() => app.locator("#wf-describe-line").getAttribute("class"), /error-line/);

  await app.fill("#wf-description", "  Tableau des factures  ");
  const draft = app.hold("draft_workflow");
  await app.click("#wf-draft");
  await eventually(() => draft.called, { kind: "analysis", description: "Tableau des factures", title: null, content: null, instruction: null });
  await eventually(() => app.text("#wf-describe-line"), "Rédaction du workflow par l’IA… (quelques secondes)");
  for (const id of ["#wf-draft", "#wf-revise", "#wf-save", "#wf-write"]) assert.equal(await app.isDisabled(id), true, id);
  draft.resolve({ title: "Factures par fournisseur", content: TEXT });
  await app.waitVisible("#wf-editor-view");
  await eventually(() => app.text("#wf-editor-title"), "Nouveau workflow — à relire");
  await eventually(() => app.locator("#wf-name").inputValue(), "Factures par fournisseur");
  await eventually(() => app.locator("#wf-kind").inputValue(), "analysis");
  await eventually(() => app.locator("#wf-text").inputValue(), TEXT);
  await eventually(() => app.isDisabled("#wf-save"), false, "the busy period ends with the buttons enabled");

  // Revision: the name typed is kept; an empty name takes the drafted title.
  await app.click("#wf-tab-preview");
  await app.page.press("#wf-instruction", "Enter");
  await eventually(() => app.text("#wf-editor-line"), "Indique la modification souhaitée.");
  await eventually(() => app.focusedId(), "wf-instruction");
  const revisions = [
    ["Mon nom", "Mon nom"],
    ["", "Titre revu"],
  ];
  for (const [name, expected] of revisions) {
    await app.fill("#wf-name", name);
    await app.fill("#wf-instruction", " ajoute une vérification ");
    app.once("draft_workflow", { title: "Titre revu", content: "## Étapes\n1. Vérifier" });
    await app.page.press("#wf-instruction", "Enter");
    await app.waitText("#wf-editor-line", "Workflow modifié : relis-le puis enregistre.");
    await eventually(() => app.locator("#wf-name").inputValue(), expected);
    await eventually(() => app.locator("#wf-instruction").inputValue(), "");
  }
  await eventually(
    async () => app.callsOf("draft_workflow").slice(1),
    [
    { kind: "analysis", description: null, title: "Mon nom", content: TEXT, instruction: "ajoute une vérification" },
    { kind: "analysis", description: null, title: null, content: "## Étapes\n1. Vérifier", instruction: "ajoute une vérification" },
  ],
  );
  await eventually(() => app.isVisible("#wf-preview"), true, "the tab shown stays shown");
  await eventually(() => app.text("#wf-preview h3"), "Étapes", "the preview is redrawn from the revised text");

  await app.fill("#wf-name", "   ");
  await app.click("#wf-save");
  await eventually(() => lines(app), ["Le nom et le texte du workflow sont obligatoires.", "Le nom et le texte du workflow sont obligatoires."]);
  await app.fill("#wf-name", " Factures revues ");
  app.once("create_workflow", refuse("quota atteint"));
  await app.click("#wf-save");
  await app.waitText("#wf-editor-line", "Erreur : quota atteint");
  await app.click("#wf-save");
  assert.deepEqual(await app.waitForCall("create_workflow", 2), { title: "Factures revues", kind: "analysis", content: "## Étapes\n1. Vérifier" });
  await app.waitVisible("#wf-list-view");
});

pageTest("writing by hand, editing a shared workflow, viewing and duplicating a colleague's", { answers: answers({ update_workflow: OWN_SHARED, create_workflow: workflow("copy", { title: "De Bruno (copie)" }) }) }, async (app) => {
  await signInToApp(app);
  await openLibrary(app);
  await app.click("#wf-new");
  await eventually(() => app.locator('input[name="wf-kind-choice"]:checked').getAttribute("value"), "discussion", "no project: level 0");
  await app.click('input[name="wf-kind-choice"][value="generation"]');
  await app.click("#wf-write");
  await eventually(() => app.text("#wf-editor-title"), "Nouveau workflow");
  await eventually(() => app.locator("#wf-text").inputValue(), "## Objectif\n\n\n## Ce dont j'ai besoin\n\n\n## Étapes\n1. \n\n## Résultat attendu\n\n\n## Points de vigilance\n");
  await eventually(() => app.locator("#wf-kind").inputValue(), "generation");
  await eventually(() => app.focusedId(), "wf-name");
  await app.fill("#wf-text", "");
  await app.click("#wf-tab-preview");
  await eventually(() => app.page.locator("#wf-preview").innerHTML(), "<p><em>(vide)</em></p>");
  await app.click("#wf-cancel");
  await app.waitVisible("#wf-list-view");

  await app.click(`${row("w3")} .wf-action >> text=Ouvrir`);
  await eventually(() => app.text("#wf-editor-title"), "Modifier le workflow partagé");
  await app.fill("#wf-name", "Partagé, revu");
  await app.click("#wf-save");
  assert.deepEqual(await app.waitForCall("update_workflow"), { workflowId: "w3", title: "Partagé, revu", kind: "discussion", content: TEXT, shared: true });
  await app.waitVisible("#wf-list-view");

  await app.click(`${row("w4")} .wf-action >> text=Voir`);
  await eventually(() => app.text("#wf-editor-title"), "Workflow partagé par bruno");
  await eventually(() => app.isVisible("#wf-preview"), true, "opens on the preview");
  for (const [sel, visible] of [["#wf-save", false], ["#wf-revise-row", false], ["#wf-duplicate", true]]) {
    await eventually(() => app.isVisible(sel), visible, sel);
  }
  await eventually(() => app.locator("#wf-name").getAttribute("readonly"), "");
  await eventually(() => app.isDisabled("#wf-kind"), true);
  await app.click("#wf-duplicate");
  assert.deepEqual(await app.waitForCall("create_workflow"), { title: "De Bruno (copie)", kind: "discussion", content: TEXT });
  await app.waitText("#wf-editor-title", "Modifier le workflow");
  await eventually(() => app.locator("#wf-name").inputValue(), "De Bruno (copie)");
  await eventually(() => app.isVisible("#wf-save"), true);
});

pageTest("launching from the composer: menu, chip, launch message, and the panel through the turn", { answers: answers() }, async (app) => {
  await openProject(app, "ro");
  await app.click("#workflow-button");
  await app.waitVisible("#workflow-menu");
  await app.waitForCall("list_workflows");
  await app.settle();
  await eventually(() => app.page.evaluate(() =>
    Array.from(document.querySelectorAll("#workflow-menu .wf-menu-item"), (b) => [b.dataset.workflowId, b.textContent, b.disabled, b.title]),
  ), [
    ["w1", "FacturesAnalyse", false, ""],
    ["w2", "RapportGénération", true, "Workflow de type Génération : Projets « Génération de contenu » ou « Libre / avancé » seulement."],
    ["w3", "Partagé par moiDiscussion", false, ""],
    ["w4", "De Bruno · brunoDiscussion", false, ""],
  ]);
  await eventually(() => app.text("#workflow-menu .wf-menu-manage"), "Gérer mes workflows…");
  await app.page.keyboard.press("Escape");
  await app.waitHidden("#workflow-menu");

  await app.click("#workflow-button");
  await app.click('#workflow-menu .wf-menu-item[data-workflow-id="w1"]');
  await app.waitHidden("#workflow-menu");
  await eventually(() => app.text("#workflow-chip-text"), "▶ Workflow : Factures");
  await eventually(() => app.locator("#chat-input").getAttribute("placeholder"), "Précisions pour ce workflow (facultatif), puis Entrée pour le lancer");
  await eventually(() => app.focusedId(), "chat-input");
  await app.click("#workflow-chip-remove");
  await eventually(() => app.isVisible("#workflow-chip"), false);
  await eventually(() => app.locator("#chat-input").getAttribute("placeholder"), "Écris ta demande… (Maj+Entrée pour aller à la ligne, Ctrl+V pour coller une image)");

  await app.click("#workflow-button");
  await app.click('#workflow-menu .wf-menu-item[data-workflow-id="w1"]');
  const reply = app.hold("send_message");
  await app.fill("#chat-input", " mai seulement ");
  await app.page.press("#chat-input", "Enter");
  const sent = await reply.called;
  assert.deepEqual(sent, {
    content:
      "Exécute le workflow « Factures » ci-dessous, étape par étape. Si une information nécessaire manque, demande-la-moi avant de continuer.\n\nPrécisions : mai seulement\n\n<workflow>\n" +
      TEXT +
      "\n</workflow>",
    workflowId: "w1",
    workflowTitle: "Factures",
    workflowNote: "mai seulement",
    images: [],
  });
  await eventually(() => app.text("#chat-log .msg-workflow .msg-title"), "▶ Workflow : Factures");
  await eventually(() => app.text("#chat-log .msg-workflow .wf-note"), "mai seulement");
  await eventually(() => app.text("#chat-log .msg-workflow summary"), "Voir le workflow");
  await eventually(() => app.isVisible("#workflow-chip"), false);
  await app.waitVisible("#workflow-panel");
  await eventually(() => app.text("#workflow-panel-title"), "Factures");
  await eventually(() => app.text("#workflow-progress"), "Plan en préparation…");
  await eventually(() => app.text("#workflow-goal"), "Objectif : Classer les factures par fournisseur");
  await eventually(() => app.isDisabled("#workflow-stop"), true, "no stop during the turn");

  const plan = (steps, finished = false) =>
    app.emit("agent-progress", { stage: "plan", detail: JSON.stringify({ finished, goal: "Tableau par fournisseur", steps, title: "Factures" }) });
  await plan([{ title: "Lire", status: "done" }, { title: "Tableau", status: "in_progress" }]);
  await app.waitText("#workflow-progress", "Étape 2 sur 2 · Tableau");
  await eventually(() => app.text("#workflow-goal"), "Objectif : Tableau par fournisseur");
  await eventually(() => app.locator("#workflow-bar .wf-segment").count(), 2);
  await app.emit("agent-progress", { stage: "plan", detail: "{pas du json" });
  await app.settle();
  await eventually(() => app.text("#workflow-progress"), "Étape 2 sur 2 · Tableau", "a detail that does not parse is ignored");
  await plan([{ title: "Lire", status: "done" }, { title: "Tableau", status: "done" }], true);
  await app.waitText("#workflow-progress", "✍️ Rédaction de la réponse…");
  await eventually(() => app.isVisible("#workflow-stop"), false);
  await eventually(() => app.locator("#chat-status .chat-status-line").count(), 1, "plan events add no progress line");

  const stored = messages(1748849400, [
    { role: "user", content: sent.content, workflow_title: "Factures", workflow_note: "mai seulement" },
    { role: "assistant", content: "", tool_calls: [toolCall("p1", "update_plan", { steps: [{ title: "Lire", status: "done" }, { title: "Tableau", status: "done" }] })] },
    toolResult("p1", "Plan mis à jour."),
    { role: "assistant", content: "Voici le tableau." },
  ]);
  reply.resolve(stored);
  await app.waitText("#workflow-progress", "✓ Terminé");
  await eventually(() => app.isVisible("#workflow-stop"), false);
  await eventually(() => app.text("#chat-log .msg-workflow .wf-note"), "mai seulement");

  // The next ordinary message hides the panel.
  const next = app.hold("send_message");
  await app.fill("#chat-input", "Merci");
  await app.page.press("#chat-input", "Enter");
  await next.called;
  next.resolve([...stored, ...messages(1748849500, [{ role: "user", content: "Merci" }, { role: "assistant", content: "De rien." }])]);
  await app.waitHidden("#workflow-panel");
});

pageTest("a running workflow stopped from the panel; a project that does not allow the pending one drops it", { answers: answers() }, async (app) => {
  const running = messages(1748849400, [
    { role: "user", content: `Lance\n\n<workflow>\n${TEXT}\n</workflow>`, workflow_title: "Factures" },
    { role: "assistant", content: "", tool_calls: [toolCall("p1", "update_plan", { steps: [{ title: "Lire", status: "in_progress" }, { title: "Tableau", status: "pending" }] })] },
    toolResult("p1", "ok"),
    { role: "assistant", content: "J'ai besoin du dossier." },
  ]);
  app.answer("switch_work_session", ({ sessionId }) =>
    sessionId === "rw" ? { conversations: [], conversation_id: "c1", messages: running } : { conversations: [], conversation_id: null, messages: [] },
  );
  await openProject(app, "rw");
  await app.waitVisible("#workflow-panel");
  await eventually(() => app.text("#workflow-progress"), "Étape 1 sur 2 · Lire");
  await app.click("#workflow-details summary");
  await eventually(
    () => app.page.evaluate(() => Array.from(document.querySelectorAll("#workflow-steps li"), (li) => [li.textContent, li.title])),
    [["▶ Lire", "en cours"], ["○ Tableau", "à faire"]],
  );

  app.once("stop_workflow", refuse("Aucune conversation ouverte."));
  await app.click("#workflow-stop");
  await app.waitText("#chat-log .msg-error .msg-text", "Aucune conversation ouverte.");
  app.once("stop_workflow", [...running, ...messages(1748849500, [{ role: "user", content: "Workflow « Factures » arrêté.", workflow_stop: true }])]);
  await app.click("#workflow-stop");
  assert.deepEqual(await app.waitForCall("stop_workflow", 2), { title: "Factures" });
  await app.waitHidden("#workflow-panel");
  await eventually(() => app.text("#chat-log .msg-workflow-stop"), "■ Workflow « Factures » arrêté.");

  // A generation workflow chosen here is dropped on opening a read-only project.
  await app.click("#workflow-button");
  await app.click('#workflow-menu .wf-menu-item[data-workflow-id="w2"]');
  await eventually(() => app.isVisible("#workflow-chip"), true);
  await app.click(sessionRow("ro"));
  await app.waitForCall("switch_work_session", 2);
  await app.waitHidden("#workflow-chip");
  await eventually(() => app.isVisible("#workflow-panel"), false);
});

pageTest("an expired sign-in in the library or the launch menu returns to the sign-in screen with both closed", { answers: answers() }, async (app) => {
  await openProject(app, "rw");
  await app.click("#workflow-button");
  await app.waitVisible("#workflow-menu");
  await app.click('#workflow-menu .wf-menu-item[data-workflow-id="w1"]');
  await openLibrary(app);
  app.answer("list_workflows", refuse("workflows : non authentifié"));
  await app.click("#wf-close");
  await app.click("#workflow-button");
  await app.waitVisible("#login-screen");
  await eventually(() => app.text("#login-error"), "Session expirée, reconnecte-toi.");
  await eventually(() => app.visibleOf([".modal:not([hidden])", "#workflow-menu", "#workflow-chip", "#workflow-panel"]), []);
});

pageTest("a draft that comes back after the library was closed is dropped", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await openLibrary(app);
  await app.click("#wf-new");
  await app.fill("#wf-description", "Un tableau");
  const draft = app.hold("draft_workflow");
  await app.click("#wf-draft");
  await draft.called;
  await app.click("#wf-close");
  await openLibrary(app);
  draft.resolve({ title: "Trop tard", content: "## Étapes" });
  await app.settle();
  await eventually(() => app.isVisible("#wf-list-view"), true);
  await eventually(() => app.isVisible("#wf-editor-view"), false);
  await eventually(() => app.isDisabled("#wf-draft"), false, "the busy period ended all the same");
});
