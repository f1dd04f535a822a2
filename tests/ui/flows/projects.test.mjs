// Projects and conversations: the wizard, the header and its selectors, the lists in the sidebar,
// renaming and the deletions that take a second click.
import assert from "node:assert/strict";
import { DEFAULT_ANSWERS, refuse, signInToApp, usePage } from "../support/page.mjs";
import {
  DEFAULT_MODEL,
  MODELS,
  conversation,
  conversationRow,
  openProject,
  pauseClock,
  project,
  projectAnswers,
  recordDialogs,
  sessionRow,
} from "../support/projects.mjs";
import { eventually, eventuallyMatches, eventuallyOk } from "../../support/eventually.mjs";

const pageTest = usePage();

async function optionsOf(app, selector) {
  return app.page.evaluate((sel) => {
    const select = document.querySelector(sel);
    return { value: select.value, options: Array.from(select.options, (o) => [o.value, o.textContent]) };
  }, selector);
}

const account = (storage) => ({ ...DEFAULT_ANSWERS.get_account, encryption: { default_storage: storage } });

pageTest(
  "wizard: choosing « Discussion » after a folder forgets it; a failed catalogue falls back to the default model",
  { answers: { ...projectAnswers([]), get_account: account("local"), list_models: refuse("catalogue : délai dépassé") } },
  async (app) => {
    await signInToApp(app);
    app.answer("pick_project_folder", { path: "/home/alice/Rapports 2025", suggested_name: "Rapports 2025" });
    await app.click('#welcome-kinds .kind-card[data-kind="read_only"]');
    await app.waitVisible("#wizard-step-folder");
    await eventually(
      () => app.text("#wizard-folder-text"),
      "Choisis le dossier à analyser. L'assistant pourra lire les fichiers qu'il contient, mais ne pourra rien modifier ni créer.",
    );
    await eventually(() => app.isDisabled("#wizard-folder-next"), true);
    await app.click("#wizard-pick-folder");
    await app.waitText("#wizard-folder-chosen", "Dossier choisi : /home/alice/Rapports 2025");
    await eventually(() => app.isDisabled("#wizard-folder-next"), false);

    await app.click("#wizard-folder-back");
    await app.click('#wizard-kinds .kind-card[data-kind="discussion"]');
    await app.waitVisible("#wizard-step-name");
    await app.waitText("#wizard-model-status", "Catalogue de modèles indisponible, modèle par défaut utilisé.");
    await eventually(() => optionsOf(app, "#wizard-model"), { value: DEFAULT_MODEL, options: [[DEFAULT_MODEL, DEFAULT_MODEL]] });
    await eventually(() => app.locator("#wizard-name").inputValue(), "", "the folder's name is forgotten too");
    await eventually(() => app.locator("#wizard-storage").inputValue(), "local", "the account's default storage");

    await app.click("#wizard-create");
    await eventually(() => app.text("#wizard-name-error"), "Indique un nom pour ce projet.");
    await eventually(async () => app.callsOf("create_work_session").length, 0);

    const created = project("new", { name: "Idées", kind: "discussion", working_dir: "", storage: "local" });
    app.answer("create_work_session", created);
    await app.fill("#wizard-name", "  Idées  ");
    await app.click("#wizard-create");
    assert.deepEqual(await app.waitForCall("create_work_session"), {
      kind: "discussion",
      name: "Idées",
      workingDir: null,
      model: DEFAULT_MODEL,
      storage: "local",
    });
    await app.waitHidden("#project-wizard");
    await eventually(() => app.text("#project-name"), "Idées");
    await eventually(() => app.focusedId(), "chat-input");
    assert.deepEqual(await app.waitForCall("set_auto_approve_writes"), { enabled: false });
    await eventually(() => app.isVisible("#auto-approve-label"), false, "a discussion never writes");
    await eventually(() => app.text("#storage-notice"), "💻 Conversations conservées sur ce poste seulement, chiffrées : elles ne sont pas accessibles depuis le web ni depuis un autre poste.");
    await eventually(() => app.text(`${sessionRow("new")} .session-name`), "Idées");
    await eventually(async () => app.callsOf("list_models").length, 2, "a failed catalogue is asked again by the header");
  },
);

pageTest(
  "wizard with a folder: dismissed picker, suggested name, catalogue options, a refused creation then success",
  { answers: { ...projectAnswers([project("old")]) } },
  async (app) => {
    await signInToApp(app);
    await app.click("#new-project-button");
    await app.waitVisible("#wizard-step-type");
    await eventually(() => app.locator("#wizard-storage").inputValue(), "server");
    await app.click('#wizard-kinds .kind-card[data-kind="unrestricted"]');
    app.once("pick_project_folder", null);
    await app.click("#wizard-pick-folder");
    await app.waitForCall("pick_project_folder");
    await app.settle();
    await eventually(() => app.isVisible("#wizard-folder-chosen"), false);
    await eventually(() => app.isDisabled("#wizard-folder-next"), true, "a dismissed picker changes nothing");

    app.once("pick_project_folder", refuse("sélecteur indisponible"));
    await app.click("#wizard-pick-folder");
    await app.waitText("#wizard-folder-error", "Erreur : sélecteur indisponible");

    app.once("pick_project_folder", { path: "/srv/<b>données</b>", suggested_name: "données" });
    await app.click("#wizard-pick-folder");
    await app.waitText("#wizard-folder-chosen", "Dossier choisi : /srv/<b>données</b>");
    await app.click("#wizard-folder-next");
    await app.waitVisible("#wizard-step-name");
    await eventually(() => app.locator("#wizard-name").inputValue(), "données");
    await eventually(() => app.focusedId(), "wizard-name");
    await app.until(async () => (await optionsOf(app, "#wizard-model")).options.length === 3, "catalogue");
    await eventually(
      () => optionsOf(app, "#wizard-model"),
      {
      value: DEFAULT_MODEL,
      options: [
        [DEFAULT_MODEL, "DeepSeek Flash"],
        ["mistral-large", "mistral-large (mistral)"],
        ["plain-model", "plain-model"],
      ],
    },
    );
    await app.page.selectOption("#wizard-model", "mistral-large");
    await app.page.selectOption("#wizard-storage", "none");

    app.once("create_work_session", refuse("Nom déjà utilisé"));
    await app.click("#wizard-create");
    await app.waitText("#wizard-name-error", "Erreur : Nom déjà utilisé");
    await eventually(() => app.isDisabled("#wizard-create"), false);

    const created = project("new", { name: "données", kind: "unrestricted", working_dir: "/srv/<b>données</b>", model: "mistral-large", storage: "none" });
    app.once("create_work_session", created);
    // The platform lists the new project from now on (the indexing run that follows reloads the list).
    app.answer("list_work_sessions", [created, project("old")]);
    await app.click("#wizard-create");
    assert.deepEqual(await app.waitForCall("create_work_session", 2), {
      kind: "unrestricted",
      name: "données",
      workingDir: "/srv/<b>données</b>",
      model: "mistral-large",
      storage: "none",
    });
    await app.waitHidden("#project-wizard");
    await eventually(() => app.page.evaluate(() => Array.from(document.querySelectorAll("#session-list .session-row"), (r) => r.dataset.sessionId)), ["new", "old"], "the new project comes first");
    await eventually(async () => app.callsOf("set_auto_approve_writes").at(-1), { enabled: true });
    await eventually(() => app.locator("#auto-approve").isChecked(), true);
    await eventually(async () => app.callsOf("list_models").length, 1, "the catalogue is asked once per page life");
    await eventually(async () => app.callsOf("switch_work_session").length, 0, "a created project is already open");

    await app.click("#new-project-button");
    await app.click('#wizard-kinds .kind-card[data-kind="read_write"]');
    await eventually(() => app.isVisible("#wizard-folder-chosen"), false, "the wizard starts afresh");
    await app.page.mouse.click(5, 5);
    await app.waitHidden("#project-wizard");
  },
);

pageTest(
  "header: kind badge, menu, missing model shown first, cost, folder link failure and the write-approval default per kind",
  {
    answers: projectAnswers([
      project("ro", { kind: "read_only", model: "retired-model", estimated_cost_eur: 1.5 }),
      project("free", { kind: "unrestricted", working_dir: "" }),
      project("rw", { kind: "uploaded_files", estimated_cost_eur: 0 }),
    ]),
  },
  async (app) => {
    await openProject(app, "ro");
    await eventually(() => app.text("#project-badge"), "🔍 Lecture seule");
    await eventually(() => app.text("#project-crumb"), "› Nouvelle conversation");
    await app.until(async () => !(await app.isDisabled("#model-select")), "model selector loaded");
    const models = await optionsOf(app, "#model-select");
    assert.deepEqual(models.options[0], ["retired-model", "retired-model"]);
    assert.equal(models.value, "retired-model");
    assert.equal(models.options.length, 4);
    await eventually(() => app.isVisible("#readonly-notice"), true);
    await eventually(() => app.isVisible("#auto-approve-label"), false);
    await eventually(() => app.text(`${sessionRow("ro")} .session-cost`), "1,50\u00a0€");
    await eventually(() => app.locator(`${sessionRow("ro")} .session-cost`).getAttribute("title"), "Coût estimé de ce projet : 1,50\u00a0€");

    await app.click("#project-menu-button");
    await eventually(() => app.text("#project-folder-link"), "📂 /home/alice/ro");
    await eventually(() => app.text("#project-cost"), "Coût estimé de ce projet : 1,50\u00a0€");
    await app.click("#project-name");
    await eventually(() => app.isVisible("#project-menu"), false, "a click outside closes the menu");

    await app.click("#project-menu-button");
    app.once("open_project_folder", refuse("dossier introuvable"));
    await app.click("#project-folder-link");
    await app.waitVisible("#chat-log .msg-error");
    await eventually(() => app.text("#chat-log .msg-error .msg-text"), "dossier introuvable");
    app.answer("report_bug", 17);
    await app.click("#chat-log .msg-error .report-button");
    await app.waitVisible("#bug-dialog");
    await app.click("#bug-send");
    assert.equal((await app.waitForCall("report_bug")).source, "folder");

    await app.click("#bug-cancel");
    await openProject(app, "free", { signIn: false });
    await eventually(() => app.isVisible("#readonly-notice"), false);
    await eventually(() => app.locator("#auto-approve").isChecked(), true);
    await app.click("#project-menu-button");
    await eventually(() => app.shownText("#project-menu"), "Renommer le projet\nAucun dossier utilisable sur ce poste");
    await app.click("#project-menu-button");

    await openProject(app, "rw", { signIn: false });
    await eventually(() => app.text("#project-badge"), "✍️ Lecture/écriture", "an unknown kind shows as read and write");
    await eventually(() => app.isVisible("#auto-approve-label"), true);
    await eventually(() => app.locator("#auto-approve").isChecked(), false);
    await eventually(() => app.isVisible(`${sessionRow("rw")} .session-cost`), false, "a zero cost is never shown");
    await eventually(async () => app.callsOf("set_auto_approve_writes"), [{ enabled: false }, { enabled: true }, { enabled: false }]);
  },
);

pageTest(
  "header: a stale catalogue reply is dropped; choosing a model, and a refused choice put back",
  { answers: projectAnswers([project("a", { model: "mistral-large" }), project("b", { model: "plain-model" })]) },
  async (app) => {
    await signInToApp(app);
    const catalogue = app.hold("list_models");
    await openProject(app, "a", { signIn: false });
    await catalogue.called;
    await eventually(() => app.isDisabled("#model-select"), true, "disabled while loading");
    await openProject(app, "b", { signIn: false });
    catalogue.resolve([...MODELS, { id: "new-model", owned_by: "x", label: "Nouveau" }]);
    await app.until(async () => !(await app.isDisabled("#model-select")), "model selector loaded");
    const models = await optionsOf(app, "#model-select");
    assert.equal(models.value, "plain-model");
    assert.equal(models.options.length, 4);

    app.once("set_session_model", refuse("modèle refusé"));
    await app.page.selectOption("#model-select", "mistral-large");
    await app.waitText("#header-error", "Erreur : modèle refusé");
    await eventually(() => app.locator("#model-select").inputValue(), "plain-model");

    app.once("set_session_model", project("b", { model: "new-model", estimated_cost_eur: 0.25 }));
    await app.page.selectOption("#model-select", "new-model");
    assert.deepEqual(await app.waitForCall("set_session_model", 2), { sessionId: "b", model: "new-model" });
    await app.waitText(`${sessionRow("b")} .session-cost`, "0,25\u00a0€");
    await eventually(() => app.text("#project-cost"), "Coût estimé de ce projet : 0,25\u00a0€");
  },
);

pageTest(
  "storage: « none » asks to confirm with the number of conversations; Cancel reverts; a plain project shows the server mode",
  {
    answers: projectAnswers(
      [project("s", { name: "Contrats", storage: "plain" }), project("e", { storage: "local" })],
      { s: { conversations: [conversation("c1", "Un"), conversation("c2", "Deux")], conversation_id: "c1", messages: [] } },
    ),
  },
  async (app) => {
    const dialogs = recordDialogs(app, [false, true]);
    await openProject(app, "s");
    await eventually(() => app.locator("#storage-select").inputValue(), "server");
    await eventually(() => app.isVisible("#storage-notice"), false);

    await app.page.selectOption("#storage-select", "none");
    await app.until(() => dialogs.length === 1, "confirmation");
    assert.deepEqual(dialogs[0], {
      type: "confirm",
      message: "Les 2 conversations de « Contrats » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?",
    });
    await app.until(async () => (await app.locator("#storage-select").inputValue()) === "server", "selector reverted");
    await eventually(async () => app.callsOf("set_project_storage").length, 0);

    app.once("set_project_storage", project("s", { name: "Contrats", storage: "none" }));
    app.once("switch_work_session", { conversations: [], conversation_id: null, messages: [] });
    await app.page.selectOption("#storage-select", "none");
    assert.deepEqual(await app.waitForCall("set_project_storage"), { sessionId: "s", storage: "none" });
    await app.waitForCall("switch_work_session", 2);
    await app.waitText("#storage-notice", "⏳ Conversations non conservées : elles disparaîtront à la fermeture de l'application.");
    await eventually(() => app.isVisible(conversationRow("c1")), false, "the conversations come from the new store");

    await openProject(app, "e", { signIn: false });
    app.once("set_project_storage", refuse("serveur injoignable"));
    await app.page.selectOption("#storage-select", "none");
    await app.waitText("#header-error", "Erreur : serveur injoignable");
    await eventually(() => app.locator("#storage-select").inputValue(), "local");
    assert.equal(dialogs.length, 2, "a project without conversations is not asked");
  },
);

pageTest(
  "storage: after a failed move the project shows the store it is in now, with the line about the conversations kept here",
  {
    answers: projectAnswers([project("p", { storage: "local" }), project("q")], {
      p: { conversations: [conversation("c1", "Un"), conversation("c2", "Deux")], conversation_id: "c1", messages: [] },
    }),
  },
  async (app) => {
    await openProject(app, "p");
    await eventually(() => app.isVisible("#kept-here-line"), false);
    const FAILED =
      "réponse perdue — Le changement n’a pas pu aller jusqu’au bout : il se terminera à la réouverture du projet, rien n’est perdu.";
    const KEPT =
      "Le mode de conservation de ce projet a été changé ailleurs : 2 conversations gardées sur ce poste y sont toujours, sans s’afficher ici. Pour les retrouver, choisis « 💻 Ce poste (chiffrées) » : rien ne sera mis en double.";
    const lists = app.callsOf("list_work_sessions").length;
    const opens = app.callsOf("switch_work_session").length;
    app.once("set_project_storage", refuse(FAILED));
    app.answer("list_work_sessions", [project("p", { storage: "server" }), project("q")]);
    app.once("switch_work_session", {
      conversations: [conversation("c3", "Trois")],
      conversation_id: "c3",
      messages: [],
      kept_here: KEPT,
    });
    await app.page.selectOption("#storage-select", "server");
    await app.waitText("#header-error", `Erreur : ${FAILED}`);
    await eventuallyOk(async () => app.callsOf("list_work_sessions").length > lists, "the project list read again");
    await eventually(async () => app.callsOf("switch_work_session").slice(opens), [{ sessionId: "p" }]);
    await eventually(() => app.locator("#storage-select").inputValue(), "server", "the mode it is in now");
    await app.waitText("#kept-here-line", KEPT);
    await eventually(() => app.isVisible(conversationRow("c3")), true);
    await eventually(() => app.isVisible(conversationRow("c1")), false, "not the older copy");
    assert.equal(await app.isVisible("#kept-here-send"), false, "no button without the system's step");

    await openProject(app, "q", { signIn: false });
    await eventually(() => app.isVisible("#kept-here-line"), false, "another project: no line");
  },
);

pageTest(
  "storage: opening a project shows the mode the platform records now, and the system's line about where its conversations are",
  {
    answers: projectAnswers([project("p", { storage: "server" }), project("q")], {
      p: {
        conversations: [],
        conversation_id: null,
        messages: [],
        session: project("p", { storage: "local" }),
        kept_here: "Ailleurs.",
      },
    }),
  },
  async (app) => {
    await openProject(app, "q");
    assert.equal(await app.locator("#storage-select").inputValue(), "server");
    await openProject(app, "p", { signIn: false });
    await app.waitText("#kept-here-line", "Ailleurs.");
    assert.equal(await app.locator("#storage-select").inputValue(), "local", "the platform's mode, not the list's");
    assert.equal(await app.isVisible("#kept-here-send"), false);
  },
);

pageTest(
  "storage: the line about the conversations kept here offers one step, the move asked for the mode the project has",
  {
    answers: projectAnswers([project("p", { storage: "server" })], {
      p: {
        conversations: [conversation("c3", "Trois")],
        conversation_id: "c3",
        messages: [],
        kept_here: "2 conversations ici.",
        kept_here_action: "Envoyer sur le serveur",
      },
    }),
  },
  async (app) => {
    await openProject(app, "p");
    await app.waitText("#kept-here-send", "Envoyer sur le serveur");
    const opens = app.callsOf("switch_work_session").length;
    const moving = app.hold("set_project_storage");
    await app.page.click("#kept-here-send");
    await app.waitForCall("set_project_storage");
    assert.equal(await app.locator("#kept-here-send").isDisabled(), true, "once at a time");
    assert.deepEqual(app.callsOf("set_project_storage"), [{ sessionId: "p", storage: "server" }]);
    app.once("switch_work_session", {
      conversations: [conversation("c3", "Trois"), conversation("c1", "Un"), conversation("c2", "Deux")],
      conversation_id: "c3",
      messages: [],
    });
    moving.resolve(project("p", { storage: "server" }));
    await app.waitHidden("#kept-here-line");
    assert.equal(await app.isVisible("#kept-here-send"), false);
    assert.equal(await app.isVisible(conversationRow("c1")), true, "what was kept here shows");
    assert.deepEqual(app.callsOf("switch_work_session").slice(opens), [{ sessionId: "p" }]);
  },
);

pageTest(
  "conversations: open, new, rename, and deletions that need a second click within 4 s",
  {
    answers: projectAnswers([project("p")], {
      p: {
        conversations: [conversation("c1", "Premier"), conversation("c2", "Second"), conversation("c3", "Troisième")],
        conversation_id: "c1",
        messages: [],
      },
    }, { switch_conversation: [], delete_conversation: null, new_conversation: null, rename_conversation: null }),
  },
  async (app) => {
    await openProject(app, "p");
    await eventually(() => app.text("#project-crumb"), "› Premier");
    await pauseClock(app);

    const bin = `${conversationRow("c2")} .conversation-delete`;
    await app.click(bin);
    await eventually(() => app.text(bin), "Supprimer ?");
    await app.page.clock.runFor(3999);
    await eventually(() => app.text(bin), "Supprimer ?");
    await app.page.clock.runFor(2);
    await eventually(() => app.text(bin), "🗑", "disarmed after 4 s");
    await app.click(bin);
    await eventually(async () => app.callsOf("delete_conversation").length, 0, "a click after 4 s only arms again");
    await app.click(bin);
    assert.deepEqual(await app.waitForCall("delete_conversation"), { conversationId: "c2" });
    await app.waitHidden(conversationRow("c2"));
    await eventually(async () => app.callsOf("switch_conversation").length, 0, "deleting another conversation keeps the open one");

    await app.click(`${conversationRow("c1")} .conversation-delete`);
    await app.click(`${conversationRow("c1")} .conversation-delete`);
    assert.deepEqual(await app.waitForCall("switch_conversation"), { conversationId: "c3" }, "the next one opens");
    await app.waitText("#project-crumb", "› Troisième");

    await app.click(`${conversationRow("c3")} .conversation-rename`);
    await app.page.keyboard.press("Control+A");
    await app.page.keyboard.type("  Nouveau titre ");
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("rename_conversation"), { conversationId: "c3", title: "Nouveau titre" });
    await app.waitText(`${conversationRow("c3")} .conversation-title`, "Nouveau titre");
    await app.click(`${conversationRow("c3")} .conversation-rename`);
    await app.page.keyboard.type("abandon");
    await app.page.keyboard.press("Escape");
    await app.waitText(`${conversationRow("c3")} .conversation-title`, "Nouveau titre");
    await eventually(async () => app.callsOf("rename_conversation").length, 1, "Escape cancels");

    await app.click(`${conversationRow("c3")} .conversation-delete`);
    await app.click(`${conversationRow("c3")} .conversation-delete`);
    await app.waitForCall("new_conversation");
    await app.waitText("#project-crumb", "› Nouvelle conversation");
    await eventually(() => app.locator("#session-list .conversation-new").getAttribute("class"), "conversation-row conversation-new active");
  },
);

pageTest(
  "project deletion: the dialog names the project, keeps the files, shows a failure, and closes the open project",
  { answers: projectAnswers([project("p", { name: "Audit" }), project("d", { name: "Bavardage", working_dir: "", kind: "discussion" })]) },
  async (app) => {
    await openProject(app, "p");
    await app.page.hover(sessionRow("d"));
    await app.click(`${sessionRow("d")} .session-delete`);
    await app.waitVisible("#delete-dialog");
    await eventually(() => app.text("#delete-text"), "Le projet « Bavardage » et tout son historique seront supprimés définitivement.");
    await eventually(() => app.focusedId(), "delete-no");
    await app.click("#delete-no");
    await app.waitHidden("#delete-dialog");

    await app.page.hover(sessionRow("p"));
    await app.click(`${sessionRow("p")} .session-delete`);
    await eventually(
      () => app.text("#delete-text"),
      "Le projet « Audit » et tout son historique seront supprimés définitivement. Les fichiers du dossier ne seront pas supprimés.",
    );
    app.once("delete_work_session", refuse("suppression refusée"));
    await app.click("#delete-yes");
    await app.waitText("#delete-error", "Erreur : suppression refusée");
    app.once("delete_work_session", null);
    await app.click("#delete-yes");
    await app.waitHidden("#delete-dialog");
    await eventually(async () => app.callsOf("delete_work_session"), [{ sessionId: "p" }, { sessionId: "p" }]);
    await eventually(() => app.isVisible("#welcome"), true);
    await eventually(() => app.text("#project-name"), "Aucun projet sélectionné");
    await eventually(() => app.isVisible(sessionRow("p")), false);
    await eventually(() => app.isDisabled("#chat-input"), true);
  },
);

// The reply of a deletion whose dialog was closed meanwhile leaves alone the dialog opened since
// for another project; the project it deleted still leaves the list.
for (const { close, reply, deleted } of [
  { close: (app) => app.click("#delete-no"), reply: (held) => held.resolve(null), deleted: true },
  { close: (app) => app.page.keyboard.press("Escape"), reply: (held) => held.reject("suppression refusée"), deleted: false },
]) {
  pageTest(
    `project deletion: a late ${deleted ? "success" : "refusal"} leaves the dialog of another project alone`,
    { answers: projectAnswers([project("a", { name: "Alpha" }), project("b", { name: "Beta", working_dir: "" })], {}, { delete_work_session: null }) },
    async (app) => {
      await signInToApp(app);
      const askDeletion = async (id) => {
        await app.page.hover(sessionRow(id));
        await app.click(`${sessionRow(id)} .session-delete`);
        await app.waitVisible("#delete-dialog");
      };
      await askDeletion("a");
      const held = app.hold("delete_work_session");
      await app.click("#delete-yes");
      await eventually(() => held.called, { sessionId: "a" });
      await close(app);
      await app.waitHidden("#delete-dialog");

      await askDeletion("b");
      const betaText = "Le projet « Beta » et tout son historique seront supprimés définitivement.";
      await eventually(() => app.text("#delete-text"), betaText);
      reply(held);
      await app.until(async () => (await app.locator(sessionRow("a")).count()) === (deleted ? 0 : 1), "the list after the reply");
      await app.settle();
      await eventually(() => app.isVisible("#delete-dialog"), true, "the dialog of « Beta » stays open");
      await eventually(() => app.text("#delete-text"), betaText);
      await eventually(() => app.isVisible("#delete-error"), false);
      await eventually(() => app.isDisabled("#delete-yes"), false);

      await app.click("#delete-yes");
      await app.waitHidden("#delete-dialog");
      await eventually(async () => app.callsOf("delete_work_session"), [{ sessionId: "a" }, { sessionId: "b" }]);
      await eventually(() => app.locator(sessionRow("b")).count(), 0);
    },
  );
}

pageTest(
  "renaming a project: OK saves the trimmed name, a failure shows under the header, Annuler restores",
  { answers: projectAnswers([project("p", { name: "Ancien" })]) },
  async (app) => {
    await openProject(app, "p");
    await app.click("#project-menu-button");
    await app.click("#project-rename-button");
    await eventually(() => app.isVisible("#project-crumb"), false);
    await eventually(() => app.locator("#project-rename-input").inputValue(), "Ancien");
    app.once("rename_work_session", refuse("nom refusé"));
    await app.fill("#project-rename-input", "  Nouveau  ");
    await app.click("#project-rename-ok");
    await app.waitText("#header-error", "Erreur : nom refusé");
    app.once("rename_work_session", project("p", { name: "Nouveau" }));
    await app.click("#project-rename-ok");
    await app.waitText("#project-name", "Nouveau");
    await eventually(async () => app.callsOf("rename_work_session")[1], { sessionId: "p", name: "Nouveau" });
    await eventually(() => app.text(`${sessionRow("p")} .session-name`), "Nouveau");
    await eventually(() => app.isVisible("#project-rename-form"), false);

    await app.click("#project-menu-button");
    await app.click("#project-rename-button");
    await app.click("#project-rename-cancel");
    await eventually(() => app.isVisible("#project-name"), true);
    await eventually(async () => app.callsOf("rename_work_session").length, 2);
  },
);

pageTest(
  "the user's own choice of « Écritures sans confirmation » outlives renaming the project, OK or Annuler",
  { answers: projectAnswers([project("free", { name: "Libre", kind: "unrestricted" }), project("rw", { kind: "read_write" })]) },
  async (app) => {
    const dialogs = recordDialogs(app);
    await openProject(app, "free");
    await eventually(() => app.locator("#auto-approve").isChecked(), true, "the kind's default");
    await eventually(async () => app.callsOf("set_auto_approve_writes"), [{ enabled: true }]);

    // The user's own changes go to the system; a refused change puts the box back and alerts.
    const changes = [
      [null, false, { enabled: false }],
      [refuse("réglage refusé"), false, { enabled: true }],
      [null, true, { enabled: true }],
      [null, false, { enabled: false }],
    ];
    for (const [answer, shown, sent] of changes) {
      const before = app.callsOf("set_auto_approve_writes").length;
      app.once("set_auto_approve_writes", answer);
      await app.click("#auto-approve");
      assert.deepEqual(await app.waitForCall("set_auto_approve_writes", before + 1), sent);
      await app.until(async () => (await app.locator("#auto-approve").isChecked()) === shown, `box ${shown}`);
    }
    assert.deepEqual(dialogs, [{ type: "alert", message: "réglage refusé" }]);

    // Renaming, saved or cancelled, leaves the user's choice alone and tells the system nothing.
    const calls = app.callsOf("set_auto_approve_writes").length;
    app.once("rename_work_session", project("free", { name: "Libre 2", kind: "unrestricted" }));
    await app.click("#project-menu-button");
    await app.click("#project-rename-button");
    await app.fill("#project-rename-input", "Libre 2");
    await app.click("#project-rename-ok");
    await app.waitText("#project-name", "Libre 2");
    await app.click("#project-menu-button");
    await app.click("#project-rename-button");
    await app.click("#project-rename-cancel");
    await app.settle();
    await eventually(() => app.locator("#auto-approve").isChecked(), false);
    await eventually(async () => app.callsOf("set_auto_approve_writes").length, calls);

    // Another project, then back: each opening applies the kind's default again.
    await openProject(app, "rw", { signIn: false });
    await openProject(app, "free", { signIn: false });
    await eventually(() => app.locator("#auto-approve").isChecked(), true);
    await eventually(async () => app.callsOf("set_auto_approve_writes").slice(calls), [{ enabled: false }, { enabled: true }]);
  },
);

pageTest(
  "length limits of the fields count characters, not UTF-16 units",
  {
    answers: projectAnswers([project("p")], {
      p: { conversations: [conversation("c1", "Premier")], conversation_id: "c1", messages: [] },
    }, { rename_conversation: null, list_workflows: [], workflow_sharing_status: null }),
  },
  async (app) => {
    await openProject(app, "p");
    const fields = [
      ["a conversation title", 200, async () => {
        await app.click(`${conversationRow("c1")} .conversation-rename`);
        return ".conversation-title-input";
      }],
      ["a workflow name", 120, async () => {
        await app.click("#workflows-button");
        await app.waitVisible("#workflows-dialog");
        await app.click("#wf-new");
        await app.click("#wf-write");
        return "#wf-name";
      }],
    ];
    for (const [what, max, open] of fields) {
      const field = await open();
      const cases = [
        ["😀".repeat(max + 10), "😀".repeat(max)],
        [`${"a".repeat(max - 1)}😀`, `${"a".repeat(max - 1)}😀`],
        [`${"é".repeat(max)}z`, "é".repeat(max)],
      ];
      for (const [typed, kept] of cases) {
        await app.page.fill(field, "");
        await app.page.focus(field);
        await app.page.keyboard.insertText(typed);
        await eventually(() => app.locator(field).inputValue(), kept, `${what}: ${typed.slice(0, 4)}…`);
      }
    }
  },
);

pageTest(
  "a project opened without its folder says why in one line, in view, and is not shown as a discussion",
  {
    answers: projectAnswers(
      [project("p", { working_dir: "/home/alice/.ssh" }), project("q"), project("d", { kind: "discussion", working_dir: "" })],
      {
        p: {
          conversations: [conversation("c1", "Premier")],
          conversation_id: "c1",
          messages: [{ id: 1, role: "user", content: "Bonjour", created_at: 1748849400 }],
          folder_notice: "Dossier de projet refusé : la plateforme envoie le dossier de ce projet en clair. Le projet s'ouvre sans dossier.",
        },
      },
    ),
  },
  async (app) => {
    for (const size of [{ width: 800, height: 600 }, { width: 1280, height: 900 }]) {
      await app.page.setViewportSize(size);
      await openProject(app, "p", { signIn: size.width === 800 });
      const notice = app.locator("#folder-notice");
      await eventually(
        () => app.text("#folder-notice"),
        "Dossier de projet refusé : la plateforme envoie le dossier de ce projet en clair. Le projet s'ouvre sans dossier.",
      );
      const box = await notice.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= size.height, `${size.width}: ${JSON.stringify(box)}`);
      await eventually(() => app.text("#chat-log .msg-user .msg-text"), "Bonjour", "its conversation reads");
      await app.click("#project-menu-button");
      await eventually(() => app.text("#project-no-folder"), "Aucun dossier utilisable sur ce poste");
      await eventually(() => app.isVisible("#project-folder-link"), false, "the folder it was refused is not offered");
      await eventuallyMatches(() => app.locator(sessionRow("p")).getAttribute("title"), /\nAucun dossier utilisable sur ce poste$/);
      await app.click("#project-menu-button");

      // Another project opens with its folder: the line goes.
      await app.click(sessionRow("q"));
      await app.waitHidden("#folder-notice");
      await app.click("#project-menu-button");
      await eventually(() => app.text("#project-folder-link"), "📂 /home/alice/q");
      await app.click("#project-menu-button");
    }
    await app.click(sessionRow("d"));
    await app.waitHidden("#folder-notice");
    await app.click("#project-menu-button");
    await eventually(() => app.text("#project-no-folder"), "Aucun dossier associé (discussion)");
  },
);
