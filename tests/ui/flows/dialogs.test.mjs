// The keyboard in the page's dialogs: each modal dialog takes the focus when it opens, keeps Tab
// and Shift+Tab inside it, and Escape does what its own "Fermer", "Annuler" or "Non" does, then
// gives the focus back to what opened it. The two pop-ups (a source's bubble, the workflow menu)
// close on Escape too and give the focus back to their button.
import assert from "node:assert/strict";
import { signInToApp, usePage } from "../support/page.mjs";
import {
  assistant,
  messages,
  openProject,
  project,
  projectAnswers,
  sessionRow,
  toolCall,
  toolResult,
  user,
  workflowRecord,
} from "../support/projects.mjs";
import { eventually, eventuallyOk } from "../../support/eventually.mjs";

const pageTest = usePage();
const T = 1748849400;

const CONVERSATION = messages(T, [
  user("Quel préavis ?"),
  assistant("", { tool_calls: [toolCall("s1", "search_project_documents", { query: "préavis" })] }),
  toolResult("s1", "[S1] contrat.pdf · page 4 — pertinence 0.82, termes 2/3\nTrois mois."),
  assistant("Trois mois [S1]."),
  { role: "error", content: "Erreur : délai du modèle dépassé" },
]);

const WORKFLOW = workflowRecord("w1", { title: "Factures" });

const answers = () =>
  projectAnswers(
    [project("p", { name: "Contrats" }), project("q", { name: "Archives" })],
    { p: { conversations: [], conversation_id: "c1", messages: CONVERSATION } },
    {
      list_workflows: [WORKFLOW],
      workflow_sharing_status: null,
      exchange_log_entries: [],
      data_inventory: { error: "", local: [], names: {}, server: null },
      open_project_file: null,
      list_project_files: [{ path: "contrat.pdf", size: 1536, mtime: T, status: "indexed", chunks: 12, error: null }],
      set_project_file_excluded: null,
    },
  );

/** Where the focus is: the element's id, else a short description of it. */
function focused(app) {
  return app.page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return "body";
    return active.id ? `#${active.id}` : `${active.tagName.toLowerCase()}.${active.className} « ${active.textContent} »`;
  });
}

function focusInside(app, selector) {
  return app.page.evaluate((sel) => {
    const active = document.activeElement;
    return !!active && active !== document.body && document.querySelector(sel).contains(active);
  }, selector);
}

/**
 * Presses `key` until the focus comes back where the first press put it; every stop must lie
 * inside `selector`. Answers the stops, so a dialog that lets the focus out, or holds it on one
 * element, is caught.
 */
async function tabCycle(app, selector, key) {
  await app.page.keyboard.press(key);
  await eventuallyOk(() => focusInside(app, selector), `${key} : le focus sort de ${selector} (${await focused(app)})`);
  const start = await focused(app);
  const stops = [start];
  for (let i = 0; i < 40; i++) {
    await app.page.keyboard.press(key);
    await eventuallyOk(() => focusInside(app, selector), `${key} : le focus sort de ${selector} (${await focused(app)})`);
    const now = await focused(app);
    if (now === start) return stops;
    stops.push(now);
  }
  assert.fail(`${key} ne revient jamais à ${start} dans ${selector} : ${stops.join(", ")}`);
}

/** Focuses `opener` and presses Enter on it, as the keyboard would. */
async function openWithKeyboard(app, opener) {
  await app.locator(opener).focus();
  await app.page.keyboard.press("Enter");
}

// Each dialog: how to open it (with its opener focused), the element it must focus first (or
// any inside it), what to type into it before Escape, and what Escape must have done.
const MODALS = [
  {
    name: "the project wizard",
    opener: "#new-project-button",
    dialog: "#project-wizard",
    open: (app) => openWithKeyboard(app, "#new-project-button"),
  },
  {
    name: "the project wizard opened on a kind, with a name typed",
    opener: '#welcome-kinds .kind-card[data-kind="discussion"]',
    dialog: "#project-wizard",
    open: (app) => openWithKeyboard(app, '#welcome-kinds .kind-card[data-kind="discussion"]'),
    first: "#wizard-name",
    type: async (app) => app.page.keyboard.type("Mon projet"),
    afterEscape: async (app) => {
      await eventually(async () => app.callsOf("create_work_session").length, 0);
    },
  },
  {
    name: "the wizard after a step change",
    opener: "#new-project-button",
    dialog: "#project-wizard",
    open: async (app) => {
      await openWithKeyboard(app, "#new-project-button");
      await app.click('#wizard-kinds .kind-card[data-kind="read_only"]');
      await app.waitVisible("#wizard-step-folder");
    },
  },
  {
    name: "Réglages, with a passphrase typed",
    opener: "#settings-button",
    dialog: "#settings-dialog",
    open: (app) => openWithKeyboard(app, "#settings-button"),
    first: "#settings-storage",
    type: (app) => app.fill("#settings-passphrase-current", "une phrase"),
    afterEscape: async (app) => {
      await eventually(() => app.locator("#settings-passphrase-current").inputValue(), "", "closing empties the forms");
    },
  },
  {
    name: "« Mes workflows »",
    opener: "#workflows-button",
    dialog: "#workflows-dialog",
    open: async (app) => {
      await openWithKeyboard(app, "#workflows-button");
      await app.waitVisible("#wf-list .wf-row");
    },
  },
  {
    name: "« Mes workflows » opened from the workflow menu",
    opener: "#workflow-button",
    dialog: "#workflows-dialog",
    project: true,
    open: async (app) => {
      await openWithKeyboard(app, "#workflow-button");
      await app.waitVisible("#workflow-menu .wf-menu-item");
      await openWithKeyboard(app, "#workflow-menu .wf-menu-manage");
      await app.waitVisible("#wf-list .wf-row");
    },
  },
  {
    name: "the workflow editor with a name typed, whose Escape is its « Annuler »",
    opener: "#workflows-button",
    dialog: "#workflows-dialog",
    open: async (app) => {
      await openWithKeyboard(app, "#workflows-button");
      await app.waitVisible("#wf-list .wf-row");
      await app.click("#wf-new");
      await app.click("#wf-write");
      await app.waitVisible("#wf-editor-view");
    },
    first: "#wf-name",
    type: (app) => app.fill("#wf-name", "Brouillon"),
    escapes: [
      async (app) => {
        await eventually(() => app.isVisible("#workflows-dialog"), true, "Escape in the editor goes back to the list");
        await eventually(() => app.visibleOf(["#wf-list-view", "#wf-describe-view", "#wf-editor-view"]), ["#wf-list-view"]);
        await eventuallyOk(() => focusInside(app, "#workflows-dialog .modal-panel"), "the focus stays in the dialog");
      },
    ],
    afterEscape: async (app) => {
      await eventually(async () => app.callsOf("create_workflow").length, 0);
    },
  },
  {
    name: "a workflow opened from the list, whose Escape goes back to the list",
    opener: "#workflows-button",
    dialog: "#workflows-dialog",
    open: async (app) => {
      await openWithKeyboard(app, "#workflows-button");
      await openWithKeyboard(app, '#wf-list .wf-row[data-workflow-id="w1"] .wf-action >> text=Ouvrir');
      await app.waitVisible("#wf-editor-view");
    },
    escapes: [
      async (app) => {
        await eventually(() => app.visibleOf(["#wf-list-view", "#wf-describe-view", "#wf-editor-view"]), ["#wf-list-view"]);
        await eventuallyOk(() => focusInside(app, "#workflows-dialog .modal-panel"), "the focus stays in the dialog");
      },
    ],
    afterEscape: async (app) => {
      await eventually(async () => app.callsOf("update_workflow").length, 0);
    },
  },
  {
    name: "the documents panel",
    opener: "#documents-button",
    dialog: "#documents-dialog",
    project: true,
    open: (app) => openWithKeyboard(app, "#documents-button"),
    first: "#documents-filter",
  },
  {
    name: "the documents panel, its list redrawn after a document was unticked with Space",
    opener: "#documents-button",
    dialog: "#documents-dialog",
    project: true,
    open: async (app) => {
      await openWithKeyboard(app, "#documents-button");
      await app.locator("#documents-list .document-box").focus();
      app.once("list_project_files", [{ path: "contrat.pdf", size: 1536, mtime: T, status: "excluded", chunks: 0, error: null }]);
      await app.page.keyboard.press("Space");
      await app.waitForCall("set_project_file_excluded");
      await app.until(async () => !(await app.locator("#documents-list .document-box").isChecked()), "la liste redessinée");
    },
  },
  {
    name: "« Mes données »",
    opener: "#my-data-button",
    dialog: "#my-data-dialog",
    open: async (app) => {
      await openWithKeyboard(app, "#my-data-button");
      await app.waitVisible(".tr-tab-stored");
    },
  },
  {
    name: "the problem report, with a comment typed",
    opener: "#chat-log .msg-error .report-button",
    dialog: "#bug-dialog",
    project: true,
    open: (app) => openWithKeyboard(app, "#chat-log .msg-error .report-button"),
    first: "#bug-comment",
    type: (app) => app.page.keyboard.type("je demandais un résumé"),
    afterEscape: async (app) => {
      await eventually(async () => app.callsOf("report_bug").length, 0);
    },
  },
  {
    name: "the project deletion",
    opener: `${sessionRow("q")} .session-delete`,
    dialog: "#delete-dialog",
    project: true,
    open: (app) => openWithKeyboard(app, `${sessionRow("q")} .session-delete`),
    first: "#delete-no",
    afterEscape: async (app) => {
      await eventually(async () => app.callsOf("delete_work_session").length, 0);
    },
  },
];

for (const modal of MODALS) {
  pageTest(`${modal.name}: focus in on opening, Tab kept inside, Escape closes and gives the focus back`, { answers: answers() }, async (app) => {
    if (modal.project) await openProject(app, "p");
    else await signInToApp(app);
    const panel = `${modal.dialog} .modal-panel`;

    await modal.open(app);
    await app.waitVisible(modal.dialog);
    await app.settle();
    if (modal.first) assert.equal(await focused(app), modal.first, "the dialog's own first field");
    else assert.ok(await focusInside(app, panel), `the focus is in the dialog (${await focused(app)})`);

    const forward = await tabCycle(app, panel, "Tab");
    const backward = await tabCycle(app, panel, "Shift+Tab");
    assert.ok(forward.length >= 2, `Tab moves between the dialog's controls: ${forward.join(", ")}`);
    assert.deepEqual(new Set(backward), new Set(forward), "Shift+Tab goes through the same controls");

    if (modal.first) await app.locator(modal.first).focus();
    if (modal.type) await modal.type(app);
    for (const check of modal.escapes ?? []) {
      await app.page.keyboard.press("Escape");
      await check(app);
    }
    await app.page.keyboard.press("Escape");
    await app.waitHidden(modal.dialog);
    await eventuallyOk(() => app.locator(modal.opener).evaluate((node) => node === document.activeElement), `the focus is back on ${modal.opener} (${await focused(app)})`);
    if (modal.afterEscape) await modal.afterEscape(app);
  });
}

const POPUPS = [
  {
    name: "a source's bubble",
    opener: "#chat-log .source-chip",
    popup: ".source-popover",
    open: (app) => openWithKeyboard(app, "#chat-log .source-chip"),
  },
  {
    name: "the workflow menu",
    opener: "#workflow-button",
    popup: "#workflow-menu",
    open: async (app) => {
      await openWithKeyboard(app, "#workflow-button");
      await app.waitVisible("#workflow-menu .wf-menu-item");
      // The menu's item is where the keyboard goes next.
      await app.locator("#workflow-menu .wf-menu-item").focus();
    },
  },
  {
    name: "the workflow menu, redrawn while one of its items had the focus",
    opener: "#workflow-button",
    popup: "#workflow-menu",
    open: async (app) => {
      const reload = app.hold("list_workflows");
      await openWithKeyboard(app, "#workflow-button");
      await reload.called;
      await app.locator("#workflow-menu .wf-menu-manage").focus();
      reload.resolve([WORKFLOW]);
      await app.waitVisible("#workflow-menu .wf-menu-item");
      await app.settle();
      await eventually(() => focused(app), "body", "the redraw took the focused item away");
    },
  },
];

for (const popup of POPUPS) {
  pageTest(`${popup.name}: Escape closes it and gives the focus back to its button`, { answers: answers() }, async (app) => {
    await openProject(app, "p");
    await popup.open(app);
    await app.waitVisible(popup.popup);
    await app.page.keyboard.press("Escape");
    await app.waitHidden(popup.popup);
    await eventuallyOk(() => app.locator(popup.opener).evaluate((node) => node === document.activeElement), `the focus is back on ${popup.opener} (${await focused(app)})`);
  });
}
