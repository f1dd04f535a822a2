// Markup from outside, through the real application: a folder, a file, a question and a model
// answer that would run a script if any of them were ever inserted as HTML. The folder's and the
// file's names come back from the system (picker, project record, tool result, source chip), the
// answer goes through the text renderer; none of them may become markup.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ARTIFACTS, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";

const X = "<img src=x onerror=window.__pwned=(window.__pwned||0)+1>";
const Y = '"><svg onload=window.__pwned=(window.__pwned||0)+1>';
const H = `${X}${Y}`;
const FILE = `${X}.txt`;

describe("hostile names and texts in the real window", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-hostile-", folderName: H, files: { [FILE]: `${H}\n` } });
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("folder, file, question and answer with markup stay text", async () => {
    await road.run("hostile", async () => {
      const { page } = road;
      await road.enter();
      await road.createReadOnlyProject();
      await road.ask(H, [
        { tool_calls: [{ id: "call_1", name: "read_text_file", arguments: { path: FILE } }, { id: "call_2", name: H, arguments: { [H]: H } }] },
        { content: `${H} [{latest_source}] <script>window.__pwned=1</script> [lien](javascript:window.__pwned=1) \`${X}\`` },
      ]);
      await page.unfold("#chat-log");
      await page.clickOn("#chat-log .msg-assistant .source-chip");
      await page.waitShown(".source-popover");

      const state = await page.execute(`
        return {
          pwned: window.__pwned ?? null,
          injected: document.querySelectorAll('img[src="x"], svg[onload], script:not([src]), [onerror], [onload], a[href^="javascript"]').length,
          images: document.querySelectorAll("img").length,
        };`);
      assert.deepEqual(state, { pwned: null, injected: 0, images: 0 });
      await waitFor(() => page.execute(
        "return /^<img src=x/.test(document.querySelector('#session-list .conversation-row.active .conversation-title')?.textContent ?? '') && !!document.querySelector('.source-popover-text')",
      ), { what: "le titre de la conversation et le passage" });
      const shown = await page.execute(`
        const bubble = document.querySelector("#chat-log .msg-assistant:last-of-type");
        return {
          sidebar: document.querySelector("#session-list .session-row.active .session-name")?.textContent ?? null,
          conversation: document.querySelector("#session-list .conversation-row.active .conversation-title")?.textContent ?? null,
          question: document.querySelector("#chat-log .msg-user .msg-text")?.textContent ?? null,
          answer: bubble.querySelector(".md").textContent,
          popover: document.querySelector(".source-popover-title")?.textContent ?? null,
          passage: document.querySelector(".source-popover-text")?.textContent ?? null,
          log: document.querySelector("#chat-log .action-log")?.textContent ?? "",
        };`);
      assert.equal(shown.sidebar, H);
      assert.match(shown.conversation, /^<img src=x/, "the title the system cut from the question");
      assert.equal(shown.question, H);
      // Markdown emphasis may eat the double underscores; the markup itself stays text.
      for (const piece of ["<img src=x onerror=", '"><svg onload=', "<script>", "</script>", "[lien](javascript:"]) {
        assert.ok(shown.answer.includes(piece), `${piece} in ${shown.answer}`);
      }
      assert.equal(shown.popover, FILE);
      assert.equal(shown.passage, H);
      assert.ok(shown.log.includes(`Lecture de ${FILE}`), shown.log);
      await page.screenshot(path.join(ARTIFACTS, "hostile.png"));
    });
  });
});
