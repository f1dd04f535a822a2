// The page for keyboard users: the rows of the sidebar, reached by Tab and opened by Enter, in the
// sidebar's order; and the open project's row, which opens the project again.
import assert from "node:assert/strict";
import { refuse, usePage } from "../support/page.mjs";
import {
  conversation,
  conversationRow,
  openProject,
  project,
  projectAnswers,
  sessionRow,
  user,
} from "../support/projects.mjs";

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
    assert.equal(await focused(app), "li.conversation-row.active[conversationId=c2]");

    // « ✎ » by keys: the title saved with Enter, the focus comes back to « ✎ ».
    await app.locator(`${conversationRow("c2")} .conversation-rename`).focus();
    await app.page.keyboard.press("Enter");
    await app.page.keyboard.press("Control+A");
    await app.page.keyboard.type("Renommée");
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("rename_conversation"), { conversationId: "c2", title: "Renommée" });
    await app.waitText(`${conversationRow("c2")} .conversation-title`, "Renommée");
    const renameFocused = await app.page.evaluate(
      (sel) => document.activeElement === document.querySelector(sel),
      `${conversationRow("c2")} .conversation-rename`,
    );
    assert.equal(renameFocused, true, `the focus on « ✎ » of c2, not ${await focused(app)}`);

    // Enter on « + Nouvelle conversation » starts one, and the message field takes the focus.
    await app.locator("#session-list .conversation-new").focus();
    await app.page.keyboard.press("Enter");
    await app.waitForCall("new_conversation");
    await app.waitText("#project-crumb", "› Nouvelle conversation");
    assert.equal(await focused(app), "#chat-input");

    // Enter on another project's row opens it; Enter on a button inside a row does its own thing.
    await app.locator(sessionRow("q")).focus();
    await app.page.keyboard.press("Enter");
    assert.deepEqual(await app.waitForCall("switch_work_session", 2), { sessionId: "q" });
    await app.waitText("#project-name", "Budget");
    assert.equal(await focused(app), "#chat-input");
    await app.locator(`${sessionRow("p")} .session-delete`).focus();
    await app.page.keyboard.press("Enter");
    await app.waitVisible("#delete-dialog");
    assert.equal(app.callsOf("switch_work_session").length, 2);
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
    assert.equal(await app.locator("#chat-input").inputValue(), "Ma question");

    // The system now lists another conversation first: the opening finishes the change.
    app.once("switch_work_session", {
      conversations: [conversation("c3", "Nouvelle liste")],
      conversation_id: "c3",
      messages: [user("Depuis le nouveau stockage")],
    });
    await app.click(`${sessionRow("p")} .session-name`);
    assert.deepEqual(await app.waitForCall("switch_work_session", 2), { sessionId: "p" });
    await app.waitText("#project-crumb", "› Nouvelle liste");
    assert.equal(await app.text("#chat-log .msg-user .msg-text"), "Depuis le nouveau stockage");
    assert.equal(await app.isVisible(conversationRow("c1")), false);
    assert.equal(await app.locator("#chat-input").inputValue(), "Ma question", "the text typed stays");
    assert.equal(await focused(app), "#chat-input");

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
    const reply = app.hold("send_message");
    await app.fill("#chat-input", "Bonjour");
    await app.page.press("#chat-input", "Enter");
    await reply.called;
    await app.click(`${sessionRow("p")} .session-name`);
    await app.waitVisible("#chat-log .busy-notice");
    assert.equal(app.callsOf("switch_work_session").length, 1);
    reply.resolve([user("Bonjour")]);
  },
);
