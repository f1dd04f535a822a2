// The project documents panel and indexing: the header state, the panel's list and boxes, runs
// started here or elsewhere, their progress, their stop and their end.
import assert from "node:assert/strict";
import { refuse, signInToApp, usePage } from "../support/page.mjs";
import { indexReport, openProject, project, projectAnswers, sessionRow } from "../support/projects.mjs";
import { eventually, eventuallyOk } from "../../support/eventually.mjs";

const pageTest = usePage();

const MTIME = Date.parse("2025-05-20T10:00:00+02:00") / 1000;
const FILES = [
  { path: "rapport.pdf", size: 1536, mtime: MTIME, status: "indexed", chunks: 12, error: null },
  { path: "Compta/budget.xlsx", size: 1572864, mtime: MTIME, status: "pending", chunks: 0, error: null },
  { path: "Compta\\ancien.docx", size: 200, mtime: 0, status: "outdated", chunks: 0, error: null },
  { path: "scan.pdf", size: 4096, mtime: MTIME, status: "empty", chunks: 0, error: null },
  { path: "casse.pptx", size: 10, mtime: MTIME, status: "failed", chunks: 0, error: "archive illisible" },
  { path: "brouillon.txt", size: 5, mtime: MTIME, status: "excluded", chunks: 0, error: null },
];

const PROJECTS = [project("p", { name: "Dossier clients" }), project("q", { name: "Autre projet" }), project("d", { kind: "discussion", working_dir: "" })];

const answers = (extra = {}) =>
  projectAnswers(PROJECTS, {}, { list_project_files: FILES, set_project_file_excluded: null, cancel_indexing: null, report_bug: 41, ...extra });

const rows = (app) => app.page.evaluate(() => Array.from(document.querySelectorAll("#documents-list .document-row"), (r) => r.dataset.path));
const chips = (app) => app.page.evaluate(() => Array.from(document.querySelectorAll("#documents-summary .documents-chip"), (c) => c.textContent));
const docRow = (path) => `#documents-list .document-row[data-path="${path.replace(/\\/g, "\\\\")}"]`;

async function openPanel(app) {
  const before = app.callsOf("list_project_files").length;
  await app.click("#documents-button");
  await app.waitVisible("#documents-dialog");
  await app.waitForCall("list_project_files", before + 1);
  await app.settle();
}

pageTest("the header reads the index state of a project with a folder, and nothing for a discussion", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await app.waitText("#index-status", "1 sur 5 indexé(s) · 1 exclu(s)");
  await eventually(
    () => app.locator("#documents-button").getAttribute("title"),
    "1 sur 5 indexé(s) · 1 exclu(s) — voir les documents, choisir ceux que l'assistant peut consulter",
  );
  await eventually(() => app.text("#index-run-button"), "↻ 3 à indexer");
  await eventually(() => app.isVisible("#index-run-button"), true);
  await eventually(() => app.isVisible("#index-stop-button"), false);
  await eventually(() => app.isVisible("#index-status"), false, "a window of 1440 px or less keeps the state in the tooltip");

  app.answer("list_project_files", refuse("index : base illisible"));
  await app.click(sessionRow("q"));
  await app.waitText("#index-status", "État de l'index indisponible");

  const before = app.callsOf("list_project_files").length;
  await app.click(sessionRow("d"));
  await app.waitForCall("switch_work_session", 3);
  await app.settle();
  await eventually(() => app.isVisible("#index-row"), false);
  await eventually(async () => app.callsOf("list_project_files").length, before, "no folder, no file list");

  app.answer("list_project_files", []);
  await app.click(sessionRow("p"));
  await app.waitText("#index-status", "Aucun document indexable dans le dossier");
  await eventually(() => app.isVisible("#index-run-button"), false);
});

pageTest("a slow file list of a project left meanwhile is dropped", { answers: answers() }, async (app) => {
  await signInToApp(app);
  const slow = app.hold("list_project_files");
  await app.click(sessionRow("p"));
  await slow.called;
  app.answer("list_project_files", []);
  await app.click(sessionRow("q"));
  await app.waitText("#index-status", "Aucun document indexable dans le dossier");
  slow.resolve(FILES);
  await app.settle();
  await eventually(() => app.text("#index-status"), "Aucun document indexable dans le dossier");
});

pageTest("the panel: chips, rows, filter, boxes, and changes that stop at the first failure", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await openPanel(app);
  await eventually(() => chips(app), ["1 indexé", "1 à indexer", "1 modifié depuis", "1 échec", "1 aucun texte", "1 exclu"]);
  await eventually(() => rows(app), FILES.map((f) => f.path));
  const date = new Date(MTIME * 1000).toLocaleDateString("fr-FR", { timeZone: "Europe/Paris" });
  const cases = [
    ["rapport.pdf", "", "rapport.pdf", "✓ Indexé", `2 Ko · 12 passage(s) · modifié le ${date}`, true],
    ["Compta/budget.xlsx", "Compta/", "budget.xlsx", "À indexer", `1,5 Mo · modifié le ${date}`, true],
    ["Compta\\ancien.docx", "Compta\\", "ancien.docx", "Modifié depuis", "200 o", true],
    ["scan.pdf", "", "scan.pdf", "Aucun texte", `4 Ko · modifié le ${date}`, true],
    ["brouillon.txt", "", "brouillon.txt", "Exclu", `5 o · modifié le ${date}`, false],
  ];
  for (const [path, folder, name, state, meta, checked] of cases) {
    const row = docRow(path);
    await eventually(async () => await app.locator(`${row} .document-folder`).count() ? await app.text(`${row} .document-folder`) : "", folder, path);
    await eventually(() => app.text(`${row} .document-file`), name, path);
    await eventually(() => app.text(`${row} .document-state`), state, path);
    await eventually(() => app.text(`${row} .document-meta`), meta, path);
    await eventually(() => app.locator(`${row} .document-box`).isChecked(), checked, path);
    await eventually(() => app.locator(`${row} .document-box`).getAttribute("aria-label"), `Consultable par l'assistant : ${path}`);
  }
  await eventually(() => app.text(`${docRow("casse.pptx")} .document-error`), "archive illisible");
  await eventually(
    () => app.locator(`${docRow("scan.pdf")} .document-state`).getAttribute("title"),
    "Aucun texte exploitable : document vide, ou scan dont l'OCR n'a rien reconnu.",
  );
  await eventually(() => app.text("#documents-index-button"), "Indexer 3 document(s)");
  await eventually(() => app.isDisabled("#documents-index-button"), false);

  // A click anywhere on the row toggles its box; the list and the chips are reloaded.
  const excluded = FILES.map((f) => (f.path === "rapport.pdf" ? { ...f, status: "excluded", chunks: 0 } : f));
  app.answer("list_project_files", excluded);
  await app.click(`${docRow("rapport.pdf")} .document-meta`);
  assert.deepEqual(await app.waitForCall("set_project_file_excluded"), { path: "rapport.pdf", excluded: true });
  await app.until(async () => (await chips(app)).at(-1) === "2 exclus", "chips reloaded");
  await eventually(() => app.locator(`${docRow("rapport.pdf")} .document-box`).isChecked(), false);
  await app.waitText("#index-status", "0 sur 4 indexé(s) · 2 exclu(s)");

  // The filter keeps the paths that contain the trimmed text, whatever the case.
  await app.fill("#documents-filter", "  COMPTA ");
  await eventually(() => rows(app), ["Compta/budget.xlsx", "Compta\\ancien.docx"]);

  // "Tout décocher" on the visible files, one call after the other, stopping at the first failure.
  app.once("set_project_file_excluded", refuse("Fichier inconnu dans le dossier du projet : Compta/budget.xlsx"));
  const reloads = app.callsOf("list_project_files").length;
  await app.click("#documents-uncheck-all");
  await app.waitText("#documents-error", "Erreur : Fichier inconnu dans le dossier du projet : Compta/budget.xlsx");
  await app.waitForCall("list_project_files", reloads + 1);
  await eventually(async () => app.callsOf("set_project_file_excluded").slice(1), [{ path: "Compta/budget.xlsx", excluded: true }]);

  await app.fill("#documents-filter", "");
  const calls = app.callsOf("set_project_file_excluded").length;
  await app.click("#documents-check-all");
  await app.waitForCall("set_project_file_excluded", calls + 2);
  await eventually(
    async () => app.callsOf("set_project_file_excluded").slice(calls),
    [
    { path: "rapport.pdf", excluded: false },
    { path: "brouillon.txt", excluded: false },
  ],
  );

  await app.fill("#documents-filter", "introuvable");
  await eventually(() => rows(app), []);
  await eventually(() => app.isDisabled("#documents-check-all"), true);
  await eventually(() => app.isDisabled("#documents-uncheck-all"), true);
  await app.page.keyboard.press("Escape");
  await app.waitHidden("#documents-dialog");

  app.answer("list_project_files", []);
  await openPanel(app);
  await eventually(() => app.locator("#documents-filter").inputValue(), "", "opening empties the filter");
  await eventually(() => app.isVisible("#documents-error"), false);
  await app.waitVisible("#documents-empty");
  await eventually(
    () => app.text("#documents-empty"),
    "Aucun document indexable dans ce dossier (PDF, Word, Excel, PowerPoint, LibreOffice, iWork, texte, CSV, Markdown).",
  );
  await eventually(() => app.text("#documents-index-button"), "Tout est à jour");
  await eventually(() => app.isDisabled("#documents-index-button"), true);
});

pageTest("a run: live progress, stop, interrupted report with failures and its problem report", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await app.waitText("#index-run-button", "↻ 3 à indexer");
  const run = app.hold("index_project_files");
  await app.click("#index-run-button");
  await run.called;
  await app.waitVisible("#indexing-indicator");
  await eventually(() => app.text("#indexing-indicator-text"), "📚 Indexation de « Dossier clients »…");
  await eventually(() => app.text("#index-status"), "Indexation en cours… — vous pouvez continuer à discuter");
  await eventually(() => app.isVisible("#index-run-button"), false);
  await eventually(() => app.isVisible("#index-stop-button"), true);
  await eventually(() => app.isDisabled("#chat-input"), false, "indexing never makes the page busy");

  await app.emit("index-progress", { session_id: "p", detail: "Lecture de budget.xlsx", done: 1, total: 3 });
  await app.waitText("#indexing-indicator-text", "📚 Indexation de « Dossier clients » : 1/3");
  await eventually(() => app.text("#index-status"), "Indexation en cours : 1/3 document(s) — vous pouvez continuer à discuter");
  await eventually(() => app.locator("#index-status").getAttribute("title"), "Lecture de budget.xlsx");
  await eventually(() => app.locator("#indexing-indicator").getAttribute("title"), "Lecture de budget.xlsx");

  await openPanel(app);
  await eventually(() => app.text("#documents-index-button"), "Indexation en cours…");
  await eventually(() => app.isDisabled("#documents-index-button"), true);
  await eventually(() => app.isDisabled(`${docRow("rapport.pdf")} .document-box`), true, "boxes are locked during the run");
  await eventually(() => app.isDisabled("#documents-uncheck-all"), true);
  await eventually(() => app.text("#documents-progress"), "Lecture de budget.xlsx");
  await app.click(`${docRow("rapport.pdf")} .document-meta`);
  await app.click("#documents-close");

  await app.click("#index-stop-button");
  await app.waitForCall("cancel_indexing");
  await app.waitText("#indexing-indicator-text", "📚 Arrêt de l'indexation demandé…");
  await eventually(() => app.isDisabled("#index-stop-button"), true);
  await eventually(() => app.isDisabled("#indexing-indicator-stop"), true);

  const failed = Array.from({ length: 12 }, (_, i) => `Clients/Durand-${i}.pdf : Durand-${i}.pdf chiffré`);
  const sessionsBefore = app.callsOf("list_work_sessions").length;
  run.resolve(indexReport({ indexed: 2, skipped: 1, failed, cancelled: true }));
  await app.waitHidden("#indexing-indicator");
  await app.waitForCall("list_work_sessions", sessionsBefore + 1);
  await eventuallyOk(async () => (await app.text("#index-error")).startsWith("12 document(s) n'ont pas pu être indexés — détail dans 📚 Documents du projet."));
  await eventually(async () => app.callsOf("set_project_file_excluded").length, 0);

  await app.click("#index-error .report-button");
  await app.click("#bug-send");
  const report = await app.waitForCall("report_bug");
  assert.equal(report.source, "index");
  assert.equal(report.error, "12 document(s) n'ont pas pu être indexés — détail dans 📚 Documents du projet.");
  assert.ok(!JSON.stringify(report.details).includes("Durand"), "no file name leaves with the report");
  assert.ok(report.details.index_failures.endsWith("… et 2 autre(s)"));
  await app.click("#bug-cancel");

  await openPanel(app);
  await app.waitText("#documents-progress", "");
});

pageTest("the summary of a run is written in the open panel", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await openPanel(app);
  const run = app.hold("index_project_files");
  await app.click("#documents-index-button");
  await run.called;
  await eventually(() => app.text("#documents-index-button"), "Indexation en cours…");
  run.resolve(indexReport({ indexed: 5, empty: 2, skipped: 3 }));
  await app.waitText("#documents-progress", "Terminé : 3 indexé(s), 3 déjà à jour, 2 sans texte.");
  await eventually(() => app.isVisible("#index-error"), false);
});

pageTest("one run at a time: another project's run is named and nothing is started", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  const run = app.hold("index_project_files");
  await app.click("#index-run-button");
  await run.called;
  await app.click(sessionRow("q"));
  await app.waitText("#index-run-button", "↻ 3 à indexer");
  await eventually(() => app.isVisible("#index-stop-button"), false, "only the indexed project shows the running state");
  await eventually(() => app.text("#index-status"), "1 sur 5 indexé(s) · 1 exclu(s)");
  await app.click("#index-run-button");
  await app.waitText("#index-error", "Une indexation est déjà en cours (« Dossier clients ») : celle-ci pourra être lancée ensuite.");
  await eventually(async () => app.callsOf("index_project_files").length, 1);
  await openPanel(app);
  await eventually(() => app.text("#documents-index-button"), "Une autre indexation est en cours");
  await eventually(() => app.isDisabled("#documents-index-button"), true);
  await eventually(() => app.isDisabled(`${docRow("rapport.pdf")} .document-box`), false);
  await app.click("#documents-close");

  run.reject("Erreur d'accès au dossier");
  await app.waitHidden("#indexing-indicator");
  await eventually(() => app.text("#index-error"), "Une indexation est déjà en cours (« Dossier clients ») : celle-ci pourra être lancée ensuite.", "the failure belongs to the other project");

  await app.click(sessionRow("p"));
  const again = app.hold("index_project_files");
  await app.click("#index-run-button");
  await again.called;
  again.reject("Erreur d'accès au dossier");
  await app.until(async () => (await app.text("#index-error")).startsWith("Erreur d'indexation : Erreur d'accès au dossier"), "error");
  await eventually(() => app.locator("#index-error .report-button").count(), 1);
});

pageTest(
  "a run found after a reload is followed until index-finished; a project created with a folder is indexed at once",
  { answers: answers({ indexing_status: { session_id: "p", done: 2, total: 7, current: "Lecture de a.pdf" } }) },
  async (app) => {
    await signInToApp(app);
    await app.waitVisible("#indexing-indicator");
    await eventually(() => app.text("#indexing-indicator-text"), "📚 Indexation de « Dossier clients » : 2/7");
    await eventually(() => app.locator("#indexing-indicator").getAttribute("title"), "Lecture de a.pdf");

    app.answer("indexing_status", null);
    await app.emit("index-finished", { session_id: "other" });
    await app.settle();
    await eventually(() => app.isVisible("#indexing-indicator"), true, "another run's end changes nothing");
    const reloads = app.callsOf("list_work_sessions").length;
    await app.emit("index-finished", { session_id: "p" });
    await app.waitHidden("#indexing-indicator");
    await app.waitForCall("list_work_sessions", reloads + 1);

    // Creating a project with a folder starts an automatic run.
    const created = project("n", { name: "Nouveau", kind: "read_only", working_dir: "/srv/n" });
    app.answer("pick_project_folder", { path: "/srv/n", suggested_name: "Nouveau" });
    app.answer("create_work_session", created);
    app.answer("list_work_sessions", [created, ...PROJECTS]);
    const run = app.hold("index_project_files");
    await app.click("#new-project-button");
    await app.click('#wizard-kinds .kind-card[data-kind="read_only"]');
    await app.click("#wizard-pick-folder");
    await app.waitVisible("#wizard-folder-chosen");
    await app.click("#wizard-folder-next");
    await app.click("#wizard-create");
    await run.called;
    await app.waitVisible("#indexing-indicator");
    await eventually(() => app.locator("#indexing-indicator").getAttribute("title"), "Indexation automatique des documents du dossier…");
    await eventually(() => app.text("#indexing-indicator-text"), "📚 Indexation de « Nouveau »…");
    await app.click("#indexing-indicator-stop");
    await app.waitForCall("cancel_indexing");
    run.resolve(indexReport({ cancelled: true }));
    await app.waitHidden("#indexing-indicator");
  },
);

pageTest("an expired sign-in while the panel is open returns to the sign-in screen with no dialog left", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await openPanel(app);
  app.answer("set_project_file_excluded", refuse("non authentifié"));
  await app.click(`${docRow("rapport.pdf")} .document-meta`);
  await app.waitVisible("#login-screen");
  await eventually(() => app.text("#login-error"), "Session expirée, reconnecte-toi.");
  await eventually(() => app.visibleOf([".modal:not([hidden])", "#indexing-indicator", "#index-row"]), []);
});
