// The first whole road, in the real window against the fake platform: enrol the computer, sign
// in, set up the vault, create a project on a folder, ask a question; the scripted model reads a
// file of the folder and answers citing it, and the answer's source chip opens that passage and
// the file; the answer is rated, the stored conversation replays it, and a slow answer is stopped.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { ARTIFACTS, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { eventually, eventuallyMatches } from "../support/eventually.mjs";

const NOTE = "Le préavis de résiliation du contrat est de trois mois.";
// The fake model cites the marker that the file read really received ("{latest_source}"): the
// agent numbers markers on from the highest one already in the turn's messages.
const ANSWER = "Le préavis est de trois mois [{latest_source}].";

describe("the first road", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-road-", folderName: "Dossier client", files: { "notes.txt": `${NOTE}\n` } });
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("enrol, sign in, set up the vault, create a project, ask, follow the cited source, rate, reopen, stop", async () => {
    await road.run("road", steps);
  });

  async function steps() {
    const { page, platform, folder, openerLog } = road;
    const text = (css) => road.text(css);
    const type = (css, value) => road.type(css, value);
    await road.enter();
    await road.createReadOnlyProject();

    // The model first reads the file, then answers citing the passage it received.
    await road.ask("Quel est le préavis ?", [
      { tool_calls: [{ id: "call_1", name: "read_text_file", arguments: { path: "notes.txt" } }] },
      { content: ANSWER },
    ]);

    await waitFor(() => page.execute(
      "const b = document.querySelector('#chat-log .msg-assistant'); return !!b?.querySelector('.sources-list > summary') && !!b.querySelector('.action-log > summary')",
    ), { what: "la réponse, ses sources et son cheminement" });
    const answer = await page.execute(`
      const bubble = document.querySelector("#chat-log .msg-assistant");
      const chip = bubble.querySelector(".source-chip");
      return {
        text: bubble.querySelector(".md").textContent,
        chip: chip.textContent,
        label: chip.getAttribute("aria-label"),
        list: bubble.querySelector(".sources-list > summary")?.textContent ?? null,
        log: bubble.querySelector(".action-log > summary")?.textContent ?? null,
      };`);
    assert.equal(answer.text, "Le préavis est de trois mois 1.");
    assert.equal(answer.chip, "1");
    assert.match(answer.label, /^Source 1 : notes\.txt/);
    assert.equal(answer.list, "1 source");
    assert.match(answer.log, /^🧭 Cheminement : 2 itération\(s\), 1 appel\(s\) d'outils/);

    // The chip opens the passage the model really read, and the file itself.
    await page.clickOn("#chat-log .msg-assistant .source-chip");
    await page.waitShown(".source-popover");
    await eventuallyMatches(() => text(".source-popover-text"), new RegExp(NOTE.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    await page.screenshot(path.join(ARTIFACTS, "road.png"));
    await page.clickOn(".source-open-file");
    const opened = await waitFor(async () => {
      const log = await fs.readFile(openerLog, "utf8").catch(() => "");
      return log.split("\n").find((line) => line.startsWith("path ")) ?? null;
    }, { what: "le fichier ouvert" });
    assert.equal(opened, `path ${path.join(folder, "notes.txt")}`);

    // What the platform saw: two model calls, the second carrying the file's passage.
    await eventually(async () => (await platform.requests("POST", "/v1/chat/completions")).length, 2);
    const calls = await platform.requests("POST", "/v1/chat/completions");
    const second = JSON.parse(Buffer.from(calls[1].body_b64, "base64").toString("utf8"));
    const toolMessage = second.messages.find((m) => m.role === "tool");
    const marker = /^\[S(\d+)\] notes\.txt/m.exec(toolMessage.content);
    assert.ok(marker, toolMessage.content);
    assert.ok(toolMessage.content.includes(NOTE));
    const stored = await page.execute(
      "return document.querySelector('#chat-log .msg-assistant .source-chip').dataset.marker",
    );
    assert.equal(stored, marker[1], "the chip stands for the marker the file read received");

    // The answer is rated on the platform; the stored conversation, opened again, replays the
    // same answer, source chip, action log and rating.
    await page.execute("TelvaSources.closePopover()");
    await page.clickOn("#chat-log .msg-assistant .msg-rate-up");
    await waitFor(() => page.execute(
      "return document.querySelector('#chat-log .msg-assistant .msg-rate-up').getAttribute('aria-pressed') === 'true'",
    ), { what: "le vote enregistré" });
    const { requests } = await platform.control("GET", "/control/requests");
    const votes = requests.filter((r) => r.method === "PATCH" && r.path.endsWith("/feedback"));
    assert.equal(votes.length, 1);
    assert.deepEqual(JSON.parse(Buffer.from(votes[0].body_b64, "base64").toString("utf8")), { rating: "up" });

    await page.clickOn("#session-list .conversation-new");
    await waitFor(() => page.execute("return document.querySelectorAll('#chat-log .msg').length === 0"), {
      what: "la nouvelle conversation vide",
    });
    await page.clickOn("#session-list .conversation-row[data-conversation-id]");
    await waitFor(() => page.execute("return !!document.querySelector('#chat-log .msg-assistant .source-chip')"), {
      what: "la conversation rechargée",
    });
    await waitFor(() => page.execute(
      "const b = document.querySelector('#chat-log .msg-assistant'); return !!document.querySelector('#chat-log .msg-user') && !!b?.querySelector('.sources-list > summary') && !!b.querySelector('.action-log > summary') && b.querySelector('.msg-rate-up').getAttribute('aria-pressed') === 'true'",
    ), { what: "la conversation rechargée en entier" });
    const replayed = await page.execute(`
      const bubble = document.querySelector("#chat-log .msg-assistant");
      return {
        question: document.querySelector("#chat-log .msg-user")?.textContent ?? null,
        text: bubble.querySelector(".md").textContent,
        chip: bubble.querySelector(".source-chip").dataset.marker,
        list: bubble.querySelector(".sources-list > summary")?.textContent ?? null,
        log: bubble.querySelector(".action-log > summary")?.textContent ?? null,
        up: bubble.querySelector(".msg-rate-up").getAttribute("aria-pressed"),
      };`);
    assert.match(replayed.question, /^Quel est le préavis \?/);
    assert.equal(replayed.text, answer.text);
    assert.equal(replayed.chip, marker[1]);
    assert.equal(replayed.list, answer.list);
    assert.equal(replayed.log, answer.log);
    assert.equal(replayed.up, "true");

    // Stopping a slow answer: the page stays busy until the turn has ended on its own.
    await platform.control("POST", "/control/queue/chat", { items: [{ content: "Trop tard.", delay_head_ms: 1500 }] });
    await type("#chat-input", "Et la durée du contrat ?");
    await page.clickOn("#send-button");
    await page.waitShown("#stop-button");
    await page.clickOn("#stop-button");
    await eventually(() => text("#stop-button"), "⏳ Arrêt demandé…");
    await eventually(() => page.execute("return document.getElementById('chat-input').disabled"), true);
    await waitFor(() => page.execute("return document.getElementById('stop-button').hidden && !document.getElementById('chat-input').disabled"), {
      timeout: 20000,
      what: "la fin du tour arrêté",
    });
    await eventually(() => page.execute(`
      const all = Array.from(document.querySelectorAll("#chat-log .msg"));
      const bubble = all[all.length - 1];
      return { kind: bubble.className, text: bubble.querySelector(".msg-text")?.textContent ?? null,
               late: all.some((m) => m.textContent.includes("Trop tard")) };`), { kind: "msg msg-error", text: "Traitement annulé.", late: false });
  }
});

