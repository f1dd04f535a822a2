// The page for keyboard users: the two selectors of the project header, where an arrow key only
// shows a choice and Enter, a choice in the opened list or leaving the selector commits it, with
// the focus kept where the user put it; the rows of the sidebar, reached by Tab and opened by
// Enter, in the sidebar's order; and the open project's row, which opens the project again.
import assert from "node:assert/strict";
import { refuse, usePage } from "../support/page.mjs";
import {
  DEFAULT_MODEL,
  MODELS,
  conversation,
  conversationRow,
  openProject,
  project,
  projectAnswers,
  sessionRow,
  user,
} from "../support/projects.mjs";
import { eventually } from "../../support/eventually.mjs";

const pageTest = usePage();

/** Where the focus is: the element's id, else its classes and the project or conversation it is for. */
function focused(app) {
  return app.page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return "body";
    if (active.id) return `#${active.id}`;
    const keys = ["sessionId", "conversationId"].filter((k) => k in active.dataset).map((k) => `[${k}=${active.dataset[k]}]`).join("");
    return `${active.tagName.toLowerCase()}.${[...active.classList].join(".")}${keys}`;
  });
}

/** Sends a message whose answer is held: an answer is being written until the test settles it. */
async function startAnswer(app) {
  const reply = app.hold("send_message");
  await app.fill("#chat-input", "Bonjour");
  await app.page.press("#chat-input", "Enter");
  await reply.called;
  return reply;
}

/** Waits for the focus to come to `expected`; when it does not, the assertion says where it is. */
async function focusComesTo(app, expected) {
  try {
    await app.until(async () => (await focused(app)) === expected, `le focus sur ${expected}`);
  } catch {
    await eventually(() => focused(app), expected, "où est le focus");
  }
}

// ---- The header's selectors

const SELECTORS = {
  storage: {
    id: "#storage-select",
    shown: "local", // the choice after one arrow key down from "server"
    sent: [["set_project_storage", { sessionId: "p", storage: "local" }], ["switch_work_session", { sessionId: "p" }]],
    next: "#model-select",
  },
  model: {
    id: "#model-select",
    shown: "mistral-large", // the catalogue's second model
    sent: [["set_session_model", { sessionId: "p", model: "mistral-large" }]],
    next: "#documents-button",
  },
};

// What the user does on the focused selector, what it commits and where the focus ends.
const GESTURES = [
  { name: "Down", keys: ["ArrowDown"], commits: false, focus: "self" },
  { name: "Down+Enter", keys: ["ArrowDown", "Enter"], commits: true, focus: "self" },
  { name: "Down+Tab", keys: ["ArrowDown", "Tab"], commits: true, focus: "next" },
  // A click opens the list; the keys then move and choose inside it (the page sees no key).
  { name: "a click in the list", click: true, keys: ["ArrowDown", "Enter"], commits: true, focus: "self" },
];

const HEADER_COMMANDS = new Set(["set_project_storage", "set_session_model", "switch_work_session"]);

const selectorAnswers = () =>
  projectAnswers([project("p")], {}, {
    set_project_storage: project("p", { storage: "local" }),
    set_session_model: project("p", { model: "mistral-large" }),
  });

for (const [which, selector] of Object.entries(SELECTORS)) {
  for (const gesture of GESTURES) {
    pageTest(`${which} selector, ${gesture.name}: ${gesture.commits ? "one change sent" : "nothing sent"}, the focus ${gesture.focus === "self" ? "stays on it" : "moves on"}`, { answers: selectorAnswers() }, async (app) => {
      await openProject(app, "p");
      await app.until(async () => !(await app.isDisabled("#model-select")), "catalogue chargé");
      const before = app.calls.length;
      const headerCalls = () => app.calls.slice(before).filter((c) => HEADER_COMMANDS.has(c.name)).map((c) => [c.name, c.args]);
      if (gesture.click) await app.click(selector.id);
      else await app.locator(selector.id).focus();
      for (const key of gesture.keys) await app.page.keyboard.press(key);

      const expectedFocus = gesture.focus === "self" ? selector.id : selector.next;
      if (gesture.commits) {
        await app.until(() => headerCalls().length === selector.sent.length, "la modification envoyée");
        await app.until(async () => !(await app.isDisabled(selector.id)), "le sélecteur rendu");
      }
      await focusComesTo(app, expectedFocus);
      await app.settle();
      assert.deepEqual(headerCalls(), gesture.commits ? selector.sent : [], "ce qui est envoyé");
      await eventually(() => app.locator(selector.id).inputValue(), selector.shown, "le choix montré");
      await eventually(() => focused(app), expectedFocus, "où est le focus");
    });
  }
}

pageTest(
  "model selector: a focus it had comes back once it has been reloaded, after a storage move made by Tab",
  { answers: { ...selectorAnswers(), list_models: refuse("catalogue : délai dépassé") } },
  async (app) => {
    await openProject(app, "p");
    await app.waitText("#model-status", "Catalogue de modèles indisponible pour le moment.");
    const catalogue = app.hold("list_models");
    await app.locator("#storage-select").focus();
    await app.page.keyboard.press("ArrowDown");
    await app.page.keyboard.press("Tab");
    await catalogue.called;
    await eventually(() => app.isDisabled("#model-select"), true, "disabled while it loads");
    catalogue.resolve(MODELS);
    await app.until(async () => !(await app.isDisabled("#model-select")), "le sélecteur rechargé");
    await focusComesTo(app, "#model-select");
  },
);

pageTest(
  "model selector: enabled and focused while its change is sent; a second choice waits for the first answer",
  { answers: selectorAnswers() },
  async (app) => {
    await openProject(app, "p");
    await app.until(async () => !(await app.isDisabled("#model-select")), "catalogue chargé");
    const first = app.hold("set_session_model");
    await app.locator("#model-select").focus();
    await app.page.keyboard.press("ArrowDown");
    await app.page.keyboard.press("Enter");
    await eventually(() => first.called, { sessionId: "p", model: "mistral-large" });
    await eventually(() => app.isDisabled("#model-select"), false);
    await eventually(() => focused(app), "#model-select");

    await app.page.keyboard.press("ArrowDown");
    await app.page.keyboard.press("Enter");
    await app.settle();
    await eventually(async () => app.callsOf("set_session_model").length, 1, "one change at a time");
    app.once("set_session_model", project("p", { model: "plain-model" }));
    first.resolve(project("p", { model: "mistral-large" }));
    assert.deepEqual(await app.waitForCall("set_session_model", 2), { sessionId: "p", model: "plain-model" });
    await app.settle();
    await eventually(() => app.locator("#model-select").inputValue(), "plain-model");
    await eventually(() => focused(app), "#model-select");
    await eventually(async () => app.callsOf("set_session_model").length, 2);
  },
);

const MODEL_DURING_TURN =
  "Le modèle ne change pas pendant que l'assistant répond : choisis-le de nouveau à la fin de sa réponse (ou après « ⏹ Arrêter »).";

pageTest(
  "model selector: no change is sent while an answer is written, and the page says why",
  { answers: selectorAnswers() },
  async (app) => {
    await openProject(app, "p");
    await app.until(async () => !(await app.isDisabled("#model-select")), "catalogue chargé");
    const reply = await startAnswer(app);

    // Committed by Enter, then by a choice in the opened list: both refused and put back.
    await app.locator("#model-select").focus();
    await app.page.keyboard.press("ArrowDown");
    await app.page.keyboard.press("Enter");
    await app.waitText("#model-status", MODEL_DURING_TURN);
    await eventually(() => app.locator("#model-select").inputValue(), DEFAULT_MODEL);
    await eventually(() => focused(app), "#model-select");
    // The line is hidden here so that the second refusal is seen showing it again.
    await app.page.evaluate(() => {
      document.getElementById("model-status").hidden = true;
    });
    await app.click("#model-select");
    await app.page.keyboard.press("ArrowDown");
    await app.page.keyboard.press("Enter");
    await app.waitVisible("#model-status");
    await eventually(() => app.locator("#model-select").inputValue(), DEFAULT_MODEL);
    await eventually(async () => app.callsOf("set_session_model").length, 0);

    reply.resolve([user("Bonjour")]);
    await app.waitHidden("#model-status");
    await app.page.selectOption("#model-select", "plain-model");
    assert.deepEqual(await app.waitForCall("set_session_model"), { sessionId: "p", model: "plain-model" });
  },
);

pageTest(
  "storage selector: a line says the conversations are moving while the move runs; the selector looks disabled",
  { answers: selectorAnswers() },
  async (app) => {
    await openProject(app, "p");
    await eventually(() => app.isVisible("#storage-moving"), false);
    const move = app.hold("set_project_storage");
    await app.page.selectOption("#storage-select", "local");
    await move.called;
    await app.waitVisible("#storage-moving");
    await eventually(() => app.text("#storage-moving"), "Déplacement des conversations…");
    await eventually(() => app.isDisabled("#storage-select"), true);
    const looks = await app.page.evaluate(() => {
      const probe = document.createElement("button");
      probe.disabled = true;
      document.body.append(probe);
      const button = getComputedStyle(probe).opacity;
      probe.remove();
      return { select: getComputedStyle(document.getElementById("storage-select")).opacity, button };
    });
    assert.equal(looks.select, looks.button, "the disabled selector looks as every disabled control");

    move.resolve(project("p", { storage: "local" }));
    await app.waitHidden("#storage-moving");
    await app.waitForCall("switch_work_session", 2);

    // A refused move takes the line away too.
    const refused = app.hold("set_project_storage");
    await app.page.selectOption("#storage-select", "none");
    await refused.called;
    await app.waitVisible("#storage-moving");
    refused.reject("serveur injoignable");
    await app.waitText("#header-error", "Erreur : serveur injoignable");
    await eventually(() => app.isVisible("#storage-moving"), false);
  },
);

// ---- The sidebar

const TWO_CONVERSATIONS = {
  conversations: [conversation("c1", "Premier"), conversation("c2", "Second")],
  conversation_id: "c1",
  messages: [user("Bonjour")],
};

const sidebarAnswers = () =>
  projectAnswers([project("p", { name: "Audit" }), project("q", { name: "Budget" })], { p: TWO_CONVERSATIONS }, {
    switch_conversation: [user("Deuxième conversation")],
    new_conversation: null,
    rename_conversation: null,
  });

/** Presses Tab until the focus is on `target`; answers the stops on the way. */
async function tabTo(app, target, limit = 30) {
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await app.page.keyboard.press("Tab");
    const now = await focused(app);
    stops.push(now);
    if (await app.page.evaluate((sel) => document.activeElement === document.querySelector(sel), target)) return stops;
  }
  assert.fail(`Tab n'atteint jamais ${target} : ${stops.join(", ")}`);
}

pageTest(
  "sidebar: Tab goes through the rows in the sidebar's order, each with a visible focus; Enter opens what they open",
  { answers: sidebarAnswers() },
  async (app) => {
    await openProject(app, "p");
    await app.page.evaluate(() => document.activeElement?.blur());
    const stops = await tabTo(app, sessionRow("q"));
    const rows = stops.filter((s) => /^li\.(session|conversation)-row/.test(s) || s.startsWith("button.session-delete"));
    assert.deepEqual(rows, [
      "li.session-row.active[sessionId=p]",
      "button.session-delete.label",
      "li.conversation-row.conversation-new",
      "li.conversation-row.active[conversationId=c1]",
      "li.conversation-row[conversationId=c2]",
      "li.session-row[sessionId=q]",
    ]);
    // The focus ring is drawn inside the row: the scrolling list would cut one drawn outside.
    for (const row of [sessionRow("p"), "#session-list .conversation-new", conversationRow("c2")]) {
      await app.locator(row).focus();
      const [style, width, offset] = await app.page.evaluate((sel) => {
        const computed = getComputedStyle(document.querySelector(sel));
        return [computed.outlineStyle, parseFloat(computed.outlineWidth), parseFloat(computed.outlineOffset)];
      }, row);
      assert.ok(style !== "none" && width > 0, `${row}: a visible focus (${style} ${width}px)`);
      assert.ok(offset + width <= 0, `${row}: the ring inside the row (offset ${offset}px, width ${width}px)`);
    }

    // Enter on a conversation row opens it; the focus stays on its row, drawn anew.
    await app.locator(conversationRow("c2")).focus();
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("switch_conversation"), { conversationId: "c2" });
    await app.waitText("#project-crumb", "› Second");
    await eventually(() => focused(app), "li.conversation-row.active[conversationId=c2]");

    // « ✎ » by keys: the title saved with Enter, the focus comes back to « ✎ ».
    await app.locator(`${conversationRow("c2")} .conversation-rename`).focus();
    await app.page.keyboard.press("Enter");
    await app.page.keyboard.press("Control+A");
    await app.page.keyboard.type("Renommée");
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("rename_conversation"), { conversationId: "c2", title: "Renommée" });
    await app.waitText(`${conversationRow("c2")} .conversation-title`, "Renommée");
    await eventually(() => app.page.evaluate(
      (sel) => document.activeElement === document.querySelector(sel),
      `${conversationRow("c2")} .conversation-rename`,
    ), true, `the focus on « ✎ » of c2, not ${await focused(app)}`);

    // Enter on « + Nouvelle conversation » starts one, and the message field takes the focus.
    await app.locator("#session-list .conversation-new").focus();
    await app.page.keyboard.press("Enter");
    await app.waitForCall("new_conversation");
    await app.waitText("#project-crumb", "› Nouvelle conversation");
    await eventually(() => focused(app), "#chat-input");

    // Enter on another project's row opens it; Enter on a button inside a row does its own thing.
    await app.locator(sessionRow("q")).focus();
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("switch_work_session", 2), { sessionId: "q" });
    await app.waitText("#project-name", "Budget");
    await eventually(() => focused(app), "#chat-input");
    await app.locator(`${sessionRow("p")} .session-delete`).focus();
    await app.page.keyboard.press("Enter");
    await app.waitVisible("#delete-dialog");
    await eventually(async () => app.callsOf("switch_work_session").length, 2);
  },
);

pageTest(
  "sidebar: Space opens a row as Enter does; the open project and the open conversation carry aria-current",
  { answers: sidebarAnswers() },
  async (app) => {
    await openProject(app, "p");
    const current = () =>
      app.page.evaluate(() => Array.from(document.querySelectorAll('#session-list [aria-current="true"]'), (n) => n.dataset.focusKey));
    await eventually(() => current(), ["project:p", "conversation:c1"]);

    await app.locator(conversationRow("c2")).focus();
    await app.page.keyboard.press("Space");
    assert.deepEqual(await app.waitForCall("switch_conversation"), { conversationId: "c2" });
    await app.until(async () => JSON.stringify(await current()) === JSON.stringify(["project:p", "conversation:c2"]), "c2 current");

    await app.locator("#session-list .conversation-new").focus();
    await app.page.keyboard.press("Space");
    await app.waitForCall("new_conversation");
    await app.until(async () => JSON.stringify(await current()) === JSON.stringify(["project:p", "new-conversation"]), "the new one current");

    await app.locator(sessionRow("q")).focus();
    await app.page.keyboard.press("Space");
    assert.deepEqual(await app.waitForCall("switch_work_session", 2), { sessionId: "q" });
    await app.until(async () => JSON.stringify(await current()) === JSON.stringify(["project:q", "new-conversation"]), "q current");
    assert.equal(await app.page.evaluate(() => window.scrollY), 0, "Space does not scroll the page");
  },
);

const UNSETTLED =
  "Le changement de mode de conservation de ce projet n'a pas pu être confirmé : rien n'a été enregistré. Rouvre le projet pour terminer ce changement, puis réessaie.";

pageTest(
  "the open project's row opens the project again, by click or Enter: its conversations reloaded, the text typed kept",
  { answers: sidebarAnswers() },
  async (app) => {
    await openProject(app, "p");
    // A message refused after a change of storage mode of unknown outcome goes back to the field.
    app.once("send_message", refuse(UNSETTLED));
    await app.fill("#chat-input", "Ma question");
    await app.page.press("#chat-input", "Enter");
    await app.waitText("#chat-log .busy-notice", `⏳ ${UNSETTLED}`);
    await eventually(() => app.locator("#chat-input").inputValue(), "Ma question");

    // The system now lists another conversation first: the opening finishes the change.
    app.once("switch_work_session", {
      conversations: [conversation("c3", "Nouvelle liste")],
      conversation_id: "c3",
      messages: [user("Depuis le nouveau stockage")],
    });
    await app.click(`${sessionRow("p")} .session-name`);
    assert.deepEqual(await app.waitForCall("switch_work_session", 2), { sessionId: "p" });
    await app.waitText("#project-crumb", "› Nouvelle liste");
    await eventually(() => app.text("#chat-log .msg-user .msg-text"), "Depuis le nouveau stockage");
    await eventually(() => app.isVisible(conversationRow("c1")), false);
    await eventually(() => app.locator("#chat-input").inputValue(), "Ma question", "the text typed stays");
    await eventually(() => focused(app), "#chat-input");

    await app.locator(sessionRow("p")).focus();
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("switch_work_session", 3), { sessionId: "p" });
  },
);

pageTest(
  "the open project's row during an answer: the busy notice, and nothing is opened",
  { answers: sidebarAnswers() },
  async (app) => {
    await openProject(app, "p");
    const reply = await startAnswer(app);
    await app.click(`${sessionRow("p")} .session-name`);
    await app.waitVisible("#chat-log .busy-notice");
    await eventually(async () => app.callsOf("switch_work_session").length, 1);
    reply.resolve([user("Bonjour")]);
  },
);
