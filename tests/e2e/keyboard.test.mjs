// The real window for a keyboard user, with real key presses: from the top of the page, Tab
// reaches a project's row, « + Nouvelle conversation » and a conversation's row, each with a
// visible focus, and Enter opens what the row opens; at the window's size at start (800 × 600)
// and at a common larger one (1280 × 900). A screenshot of each focused row is kept in
// test-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ARTIFACTS, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { eventually } from "../support/eventually.mjs";

const KEY = { tab: "\uE004", enter: "\uE007" };

const SIZES = [
  { width: 800, height: 600 },
  { width: 1280, height: 900 },
];

describe("the sidebar with the keyboard", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-keys-", folderName: "Clavier", files: {}, screen: "1280x900x24" });
    await road.run("keyboard-enter", async () => {
      await road.enter();
      // Alpha with one conversation, then Beta, which stays open.
      await road.createDiscussion("Alpha");
      await road.platform.control("POST", "/control/queue/chat", { items: [{ content: "Bonjour à toi." }] });
      await road.type("#chat-input", "Bonjour");
      await road.page.clickOn("#send-button");
      await waitFor(() => road.page.execute("return !!document.querySelector('#chat-log .msg-assistant')"), {
        timeout: 60000,
        what: "la réponse",
      });
      await waitFor(() => road.page.execute("return document.querySelectorAll('#session-list .conversation-row[data-conversation-id]').length === 1"), {
        what: "la conversation listée",
      });
      await road.createDiscussion("Beta");
    });
  });

  after(async () => {
    if (road) await road.stop();
  });

  /** What has the focus: its id, or the kind of row and what it is for. */
  const focused = () =>
    road.page.execute(`
      const a = document.activeElement;
      if (!a || a === document.body) return "body";
      if (a.id) return "#" + a.id;
      const row = a.dataset.sessionId !== undefined ? "projet " + a.querySelector(".session-name")?.textContent
        : a.dataset.conversationId !== undefined ? "conversation " + a.querySelector(".conversation-title")?.textContent
        : a.classList.contains("conversation-new") ? "nouvelle conversation" : null;
      return row ?? a.tagName.toLowerCase() + "." + a.className + " « " + a.textContent.trim() + " »";`);

  /**
   * From the top of the page (nothing focused), presses Tab until `wanted` has the focus;
   * checks the first stop is the first control of the sidebar and the row shows its focus.
   */
  async function tabFromTop(wanted, shot) {
    const { page } = road;
    await page.execute("document.activeElement?.blur(); window.scrollTo(0, 0);");
    const stops = [];
    for (let i = 0; i < 40; i++) {
      await page.press(KEY.tab);
      stops.push(await focused());
      if (stops.at(-1) === wanted) break;
    }
    assert.equal(stops[0], "#sidebar-toggle", "the first stop is the top of the sidebar");
    assert.equal(stops.at(-1), wanted, `Tab reaches ${wanted}: ${stops.join(", ")}`);
    // A ring drawn inside the row: the scrolling list would cut one drawn outside.
    const [style, width, offset] = await page.execute(`
      const s = getComputedStyle(document.activeElement);
      return [s.outlineStyle, parseFloat(s.outlineWidth), parseFloat(s.outlineOffset)];`);
    assert.ok(style !== "none" && width > 0 && offset + width <= 0, `${wanted}: a visible focus (${style} ${width}px, offset ${offset}px)`);
    await page.screenshot(path.join(ARTIFACTS, `keyboard-${shot}.png`));
    return stops;
  }

  for (const size of SIZES) {
    test(`at ${size.width} × ${size.height}: Tab reaches a project, « + Nouvelle conversation » and a conversation; Enter opens each`, async () => {
      await road.run(`keyboard-${size.width}`, async () => {
        const { page } = road;
        await page.ok("POST", "/window/rect", { width: size.width, height: size.height });
        await waitFor(async () => {
          const [w, h] = await page.execute("return [document.documentElement.clientWidth, document.documentElement.clientHeight]");
          return w === size.width && h === size.height;
        }, { what: `la fenêtre en ${size.width} × ${size.height}` });
        const shot = (what) => `${size.width}x${size.height}-${what}`;
        if ((await road.text("#project-name")) !== "Beta") {
          await page.clickOn('#session-list .session-row:not(.active)');
          await waitFor(async () => (await road.text("#project-name")) === "Beta", { what: "Beta ouvert" });
        }

        // A project's row: Enter opens the project.
        await tabFromTop("projet Alpha", shot("project"));
        await page.press(KEY.enter);
        await waitFor(async () => (await road.text("#project-name")) === "Alpha", { what: "Alpha ouvert par Entrée" });

        // « + Nouvelle conversation »: Enter starts a new conversation.
        await tabFromTop("nouvelle conversation", shot("new-conversation"));
        await page.press(KEY.enter);
        await waitFor(async () => (await road.text("#project-crumb")) === "› Nouvelle conversation", {
          what: "une nouvelle conversation",
        });
        await eventually(() => page.execute("return document.querySelectorAll('#chat-log .msg').length"), 0);

        // A conversation's row: Enter opens it, with its messages.
        const title = await waitFor(() => road.text("#session-list .conversation-row[data-conversation-id] .conversation-title"), {
          what: "une conversation dans la liste",
        });
        await tabFromTop(`conversation ${title}`, shot("conversation"));
        await page.press(KEY.enter);
        await waitFor(async () => (await road.text("#project-crumb")) === `› ${title}`, { what: "la conversation ouverte" });
        await waitFor(() => page.execute("return document.querySelector('#chat-log .msg-assistant .md')?.textContent === 'Bonjour à toi.'"), {
          what: "ses messages",
        });
      });
    });
  }
});
