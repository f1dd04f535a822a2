// Every value that comes from outside the page (names, titles, paths, errors, sources, tool
// arguments and results, model labels, progress details, file names) is set to markup that
// would run a script if it were ever inserted as HTML; every screen that shows one is visited.
import assert from "node:assert/strict";
import { DEFAULT_ANSWERS, refuse, signInToApp, usePage } from "../support/page.mjs";
import { conversation, messages, project, projectAnswers, sessionRow, toolCall, toolResult } from "../support/projects.mjs";
import { eventually, eventuallyOk } from "../../support/eventually.mjs";

const pageTest = usePage();

const X = "<img src=x onerror=window.__pwned=(window.__pwned||0)+1>";
const Y = '"><svg onload=window.__pwned=(window.__pwned||0)+1>';
const H = `${X}${Y}`;

const HOSTILE_PROJECT = project("h", {
  name: H,
  working_dir: `/home/${H}`,
  kind: "read_write",
  model: H,
  estimated_cost_eur: 2,
  storage: "server",
});

const PASSAGE = `[S1] ${H}.pdf · page 2 — ${H}\n${H}\n[S2] https://exemple.fr/${X} · ${H}\n${H}`;

const HOSTILE_MESSAGES = messages(1748849400, [
  { role: "user", content: H, images: [`data:image/png;base64,AA==${X}`] },
  {
    role: "assistant",
    content: H,
    reasoning_content: H,
    tool_calls: [
      toolCall("a", "read_text_file", { path: H }),
      toolCall("b", "search_web", { query: H }),
      toolCall("c", "move_file", { source: H, destination: H }),
      toolCall("d", H, { [H]: H }),
      toolCall("e", "read_web_page", { url: H, start: H }),
      toolCall("f", "search_project_documents", { query: H }),
    ],
  },
  toolResult("a", PASSAGE),
  toolResult("b", `- ${H}`),
  toolResult("c", H, { is_error: true }),
  toolResult("d", H),
  toolResult("e", PASSAGE),
  toolResult("f", `[S3] ${H} · ${H} — pertinence ${H}, termes 1/2\n${H}`),
  { role: "approval", content: H, approved: true },
  { role: "error", content: `Erreur : ${H}` },
  { role: "error", content: `${H} tout le temps de réponse disponible` },
  { role: "assistant", content: `Voir [S1] et [S2] et [S3] et [S9] ${H}` },
]);

pageTest(
  "hostile strings on every screen stay text: no script runs and no markup appears",
  {
    answers: {
      ...projectAnswers([HOSTILE_PROJECT, project("other", { name: H, working_dir: "", kind: H })], {
        h: { conversations: [conversation("c1", H), conversation(H, H)], conversation_id: "c1", messages: HOSTILE_MESSAGES },
      }),
      login: { expires_at: 1, username: H },
      get_account: { ...DEFAULT_ANSWERS.get_account, username: H },
      list_models: [{ id: H, owned_by: H, label: "" }, { id: "m2", owned_by: "", label: H }],
      pick_project_folder: { path: `/srv/${H}`, suggested_name: H },
      open_project_folder: refuse(H),
      open_project_file: refuse(H),
      report_bug: H,
      switch_conversation: refuse(H),
      rename_conversation: null,
      set_session_model: refuse(H),
      list_conversations: [conversation("c1", H)],
    },
  },
  async (app) => {
    app.page.on("dialog", (dialog) => dialog.dismiss());
    await signInToApp(app);
    await app.click(sessionRow("h"));
    await app.waitForCall("switch_work_session");
    await app.waitVisible("#chat-log .msg-assistant >> nth=0");

    // Header, menu, model selector and its failure, folder link failure.
    await app.click("#project-menu-button");
    await app.click("#project-folder-link");
    await app.until(async () => (await app.locator("#model-select option").count()) === 2, "catalogue");
    await app.page.selectOption("#model-select", "m2");
    await app.waitText("#header-error", `Erreur : ${H}`);
    await app.click("#project-menu-button");
    await app.click("#project-rename-button");
    await app.click("#project-rename-cancel");

    // Conversation list: a failing switch, renaming with a hostile title.
    await app.click(`#session-list .conversation-row >> nth=2`);
    await app.click("#session-list .conversation-rename >> nth=0");
    await app.page.keyboard.press("Escape");

    // Conversation display: every folded block open, every source chip and list entry opened.
    await app.unfold("#chat-log");
    const chipCount = await app.locator("#chat-log .source-chip").count();
    assert.ok(chipCount >= 4);
    for (let i = 0; i < chipCount; i++) {
      await app.locator("#chat-log .source-chip").nth(i).click();
      await app.waitVisible(".source-popover");
      if (await app.locator(".source-open-file").count()) await app.click(".source-open-file");
    }
    await app.page.keyboard.press("Escape");

    // Problem report with the hostile error.
    await app.click("#chat-log .msg-error .report-button");
    await app.click("#bug-share");
    await app.click("#bug-send");
    await app.waitText("#bug-status", `Merci ! Signalement n°${H} envoyé à l'administrateur.`);
    await app.click("#bug-cancel");

    // Live progress with hostile details, and a refused message.
    const reply = app.hold("send_message");
    await app.fill("#chat-input", H);
    await app.page.press("#chat-input", "Enter");
    await reply.called;
    for (const stage of ["model", "tool", H]) await app.emit("agent-progress", { stage, detail: H });
    await app.click("#chat-status");
    reply.reject(H);
    await app.waitHidden("#stop-button");

    // Images with hostile names: too heavy, unreadable.
    await app.page.evaluate((name) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(30 * 1024 * 1024 + 1)], name, { type: "image/png" }));
      transfer.items.add(new File([new Uint8Array([1, 2])], `${name}.png`, { type: "image/png" }));
      document.getElementById("composer").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, H);
    await app.until(async () => (await app.locator("#chat-log .msg-error").count()) >= 4, "image errors");

    // Wizard with a hostile folder and suggested name; deletion dialog of a hostile project.
    await app.click("#new-project-button");
    await app.click('#wizard-kinds .kind-card[data-kind="read_only"]');
    await app.click("#wizard-pick-folder");
    await app.waitText("#wizard-folder-chosen", `Dossier choisi : /srv/${H}`);
    await app.click("#wizard-folder-next");
    await eventually(() => app.locator("#wizard-name").inputValue(), H);
    await app.click("#wizard-close");
    await app.page.hover(sessionRow("other"));
    await app.click(`${sessionRow("other")} .session-delete`);
    await eventually(() => app.text("#delete-text"), `Le projet « ${H} » et tout son historique seront supprimés définitivement.`);
    await app.click("#delete-no");

    await eventually(() => app.page.evaluate(() => ({
      pwned: window.__pwned ?? null,
      injected: document.querySelectorAll('img[src="x"], svg[onload], [onerror], [onload]').length,
      images: Array.from(document.querySelectorAll("img"), (img) => img.getAttribute("src")),
    })), { pwned: null, injected: 0, images: [] });
    await eventually(() => app.text("#project-name"), H);
    await eventually(() => app.text("#sidebar-username"), H);
    await eventually(() => app.text(`${sessionRow("h")} .session-name`), H);
    await eventuallyOk(async () => (await app.text("#chat-log .msg-user .msg-text >> nth=0")).includes(H));
    await eventuallyOk(async () => (await app.text("#chat-log")).includes(`Lecture de ${H}`), "tool arguments shown as text");
  },
);

/** No hostile markup ran or reached the page as elements. */
async function assertNothingInjected(app) {
  await eventually(() => app.page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    injected: document.querySelectorAll('img[src="x"], svg[onload], [onerror], [onload]').length,
  })), { pwned: null, injected: 0 });
}

const HOSTILE_STORED = [{ where: H, what: H, form: H }];
const HOSTILE_LOG = [
  {
    id: H,
    version: H,
    at: 1748849400000,
    method: H,
    path: `/search?q=${encodeURIComponent(H)}&${encodeURIComponent(H)}=${encodeURIComponent(H)}`,
    request: { body: H, bytes: 10 },
    response: { status: 500, body: JSON.stringify({ [H]: H }), bytes: 10, duration_ms: 5 },
    error: H,
    trace: { kind: H, title: H, hops: [{ to: H, what: H }], stored: HOSTILE_STORED, memory: H },
  },
  { id: "l", version: 1, at: 1748849400000, local: { title: H, where: H, detail: H, stored: HOSTILE_STORED } },
  { id: "f", version: 1, at: 1748849400000, method: "GET", path: "/x", request: { body: null, bytes: 0 }, response: null, error: H, trace: null },
];
const HOSTILE_INVENTORY = {
  server: {
    projects: [{ id: H, storage: H, conversations: H, messages: 1, messages_bytes: 1, files: 1, files_bytes: 1, name_stored: H, name_sealed: H }],
    sample: { created_at: H, stored: H, sealed: true, length: H },
    username: H,
    account: { email: H, created_at: H, active_sessions: H },
    key: { kdf: H, iterations: H, wrapped: H },
    workflows: { count: H, sealed: H },
    bug_reports: [{ id: H, created_at: 1, has_excerpt: true }],
    usage: [{ kind: H, count: 1, first: H, last: 1 }],
    retention: H,
  },
  error: H,
  names: { [H]: H },
  local: HOSTILE_STORED,
  localTitle: H,
};

pageTest(
  "hostile strings in « Mes données » stay text: the log, its details and the inventory",
  { answers: { exchange_log_entries: HOSTILE_LOG, data_inventory: HOSTILE_INVENTORY } },
  async (app) => {
    await signInToApp(app);
    await app.click("#my-data-button");
    await app.waitVisible(".tr-row >> nth=2");
    for (let i = 0; i < HOSTILE_LOG.length; i++) await app.click(`.tr-row >> nth=${i} >> .tr-head`);
    await app.click(".tr-tab-stored");
    await app.waitVisible(".tr-server");
    app.answer("data_inventory", { server: null, error: H, local: HOSTILE_STORED, localTitle: H });
    await app.click(".tr-tab-exchanges");
    await app.click(".tr-tab-stored");
    await app.waitVisible(".tr-server-error");
    await assertNothingInjected(app);
    await eventually(() => app.text(".tr-server-error"), H);
    await eventually(() => app.text(".tr-device h3"), H);
  },
);

pageTest(
  "hostile strings in the documents panel and the indexing views stay text",
  {
    answers: {
      ...projectAnswers([project("p", { name: H, working_dir: `/srv/${H}` })], {}, {
        list_project_files: [
          { path: `${H}/${H}`, size: 1, mtime: 1748849400, status: "failed", chunks: H, error: H },
          { path: H, size: H, mtime: H, status: H, chunks: 0, error: H },
          { path: `${H}\\${H}.pdf`, size: 1, mtime: 1, status: "empty", chunks: 0, error: null },
        ],
        set_project_file_excluded: refuse(H),
        index_project_files: refuse(H),
        indexing_status: { session_id: "p", done: H, total: H, current: H },
        cancel_indexing: refuse(H),
      }),
    },
  },
  async (app) => {
    await signInToApp(app);
    await app.waitVisible("#indexing-indicator");
    await app.click(sessionRow("p"));
    await app.waitForCall("list_project_files");
    await app.emit("index-progress", { session_id: "p", detail: H, done: 1, total: 2 });
    await app.click("#indexing-indicator-stop");
    await app.waitForCall("cancel_indexing");
    await app.click("#documents-button");
    await app.waitVisible("#documents-list .document-row >> nth=2");
    await app.click("#documents-close");

    app.answer("indexing_status", null);
    await app.emit("index-finished", { session_id: "p" });
    await app.waitHidden("#indexing-indicator");
    app.answer("index_project_files", { indexed: H, empty: H, skipped: H, excluded: H, failed: [`${H} : ${H}`, H], cancelled: H });
    await app.click("#documents-button");
    await app.waitVisible("#documents-list .document-row >> nth=2");
    await app.click("#documents-list .document-row >> nth=0");
    await app.waitVisible("#documents-error");
    await app.click("#documents-index-button");
    await app.until(async () => (await app.text("#index-error")).includes("n'ont pas pu être indexés"), "failures");
    await app.click("#documents-close");
    app.answer("index_project_files", refuse(H));
    await app.click("#index-run-button");
    await app.until(async () => (await app.text("#index-error")).startsWith(`Erreur d'indexation : ${H}`), "error");

    await assertNothingInjected(app);
  },
);

const HOSTILE_WORKFLOW = {
  id: H,
  title: H,
  kind: H,
  content: `## Objectif\n${H}\n## Étapes\n1. ${H}`,
  shared: false,
  mine: true,
  author: H,
  former_member: false,
  unreadable: false,
};

pageTest(
  "hostile strings in the workflow screens stay text: library, editor, menu, marks and panel",
  {
    answers: {
      ...projectAnswers([project("h", { kind: "unrestricted" })], {
        h: {
          conversations: [],
          conversation_id: "c",
          messages: messages(1748849400, [
            { role: "user", content: `<workflow>\n${H}\n</workflow>`, workflow_title: H, workflow_note: H },
            { role: "assistant", content: "", tool_calls: [toolCall("p", "update_plan", { goal: H, steps: [{ title: H, status: "in_progress" }] })] },
            toolResult("p", H),
            { role: "user", content: H, workflow_stop: true },
            { role: "user", content: `<workflow>\n${H}\n</workflow>`, workflow_title: H },
          ]),
        },
      }),
      list_workflows: [
        HOSTILE_WORKFLOW,
        { ...HOSTILE_WORKFLOW, id: "s", kind: "discussion", shared: true, mine: false, former_member: true },
        { ...HOSTILE_WORKFLOW, id: "u", shared: true, mine: false, unreadable: true },
      ],
      workflow_sharing_status: { name: H, role: "admin", version: H, has_key: true },
      draft_workflow: { title: H, content: H },
      delete_workflow: refuse(H),
      create_workflow: refuse(H),
      stop_workflow: refuse(H),
    },
  },
  async (app) => {
    await signInToApp(app);
    await app.click(sessionRow("h"));
    await app.waitVisible("#workflow-panel");
    await app.click("#workflow-details summary");
    await app.emit("agent-progress", { stage: "plan", detail: JSON.stringify({ title: H, goal: H, steps: [{ title: H, status: H }], finished: H }) });
    await app.click("#workflow-stop");
    await app.waitVisible("#chat-log .msg-error");
    await app.unfold("#chat-log");

    await app.click("#workflow-button");
    await app.waitVisible("#workflow-menu .wf-menu-item >> nth=1");
    await app.click("#workflow-menu .wf-menu-item >> nth=1");
    await app.click("#workflows-button");
    await app.waitVisible(".wf-row >> nth=2");
    await app.click(".wf-row >> nth=0 >> .wf-action >> text=Supprimer");
    await app.click(".wf-row >> nth=0 >> .wf-action >> text=Confirmer ?");
    await app.click(".wf-row >> nth=1 >> .wf-action >> text=Voir");
    await app.waitVisible("#wf-preview");
    await app.click("#wf-duplicate");
    await app.waitVisible("#wf-editor-line");
    await app.click("#wf-cancel");
    await app.click(".wf-row >> nth=0 >> .wf-action >> text=Ouvrir");
    await app.fill("#wf-instruction", H);
    await app.click("#wf-revise");
    await app.waitText("#wf-editor-line", "Workflow modifié : relis-le puis enregistre.");
    await app.click("#wf-tab-preview");
    await app.click("#wf-cancel");
    await app.click("#wf-new");
    await app.fill("#wf-description", H);
    await app.click("#wf-draft");
    await app.waitVisible("#wf-editor-view");
    await app.click("#wf-close");

    await assertNothingInjected(app);
    await eventually(() => app.text("#workflow-chip-text"), `▶ Workflow : ${H}`);
    await eventually(() => app.text("#wf-org-note").then((t) => t.includes(H)), true);
  },
);
