// A change of storage mode whose outcome is unknown, in the real window against the fake
// platform: the platform records "local" but its answer is lost, and its project list cannot be
// read just then. A message sent afterwards is refused before anything is stored (it goes back
// to the composer, with the system's text); a click on the open project's row opens it again,
// which finishes the change, and the message then goes to the project's new store.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";

const UNSETTLED =
  "Le changement de mode de conservation de ce projet n'a pas pu être confirmé : rien n'a été enregistré. Rouvre le projet pour terminer ce changement, puis réessaie.";

describe("a change of storage mode whose outcome is unknown", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-storage-", folderName: "Dossier conservé", files: { "notes.txt": "Rien.\n" } });
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("a lost answer to the mode change, then a send: refused, nothing lost; opening the project again settles it", async () => {
    await road.run("storage", steps);
  });

  async function steps() {
    const { page, platform } = road;
    await road.enter();
    await road.createReadOnlyProject();
    // The end of the project's first indexing reads the project list: it is over before the
    // list is made to fail.
    await waitFor(async () => (await road.text("#index-status")) === "1 sur 1 indexé(s)", {
      timeout: 60000,
      what: "le dossier indexé",
    });
    await waitFor(() => page.execute("return document.getElementById('indexing-indicator').hidden"), { what: "la fin de l'indexation" });
    const sessions = (await platform.control("GET", "/control/state")).sessions;
    const [id] = Object.keys(sessions);
    assert.equal(sessions[id].storage, "server");

    // The storage selector lists "server", then "local": one arrow key down, then Enter.
    const chooseLocal = async () => {
      await page.execute("document.getElementById('storage-select').focus();");
      await page.press("\uE015");
      await page.press("\uE007");
    };
    const userMessages = () => page.execute("return document.querySelectorAll('#chat-log .msg-user').length");
    const platformMessages = async () => {
      const state = await platform.control("GET", "/control/state");
      return Object.values(state.messages ?? {}).reduce((n, list) => n + list.length, 0);
    };

    // The platform takes "local" and its answer is lost; the project list, read once by the
    // move before, fails twice after it.
    await platform.control("POST", "/control/rules", { match: { method: "GET", path: "/sessions" }, action: { kind: "pass" } });
    await platform.control("POST", "/control/rules", {
      match: { method: "PATCH", path: `/sessions/${id}/storage` },
      action: { kind: "partial", partial_bytes: 0 },
    });
    await platform.control("POST", "/control/rules", {
      match: { method: "GET", path: "/sessions" },
      action: { status: 503, json: { error: "occupé" } },
      times: 2,
    });
    await chooseLocal();
    await waitFor(async () => /^Erreur : /.test((await road.text("#header-error")) ?? ""), { what: "l'échec du changement de mode" });
    assert.equal((await platform.control("GET", "/control/state")).sessions[id].storage, "local");

    const storedBefore = await platformMessages();
    await platform.control("POST", "/control/queue/chat", { items: [{ content: "Réponse à ne pas perdre." }] });
    await road.type("#chat-input", "Un message écrit sans savoir où");
    await page.clickOn("#send-button");
    await page.waitShown("#chat-log .busy-notice");
    assert.equal(await road.text("#chat-log .busy-notice"), `⏳ ${UNSETTLED}`);
    assert.equal(await page.execute("return document.getElementById('chat-input').value"), "Un message écrit sans savoir où");
    assert.equal(await userMessages(), 0);
    assert.equal((await platform.requests("POST", "/v1/chat/completions")).length, 0);
    assert.equal(await platformMessages(), storedBefore, "nothing stored on the platform");

    // A click on the open project's row opens it again, which reads the platform's record and
    // finishes the change (the conversation area is drawn anew); the message then goes through
    // and stays in the project's new store on this computer.
    await page.clickOn("#session-list .session-row.active .session-name");
    await waitFor(() => page.execute("return !document.querySelector('#chat-log .busy-notice')"), { what: "le projet rouvert" });
    assert.equal(await page.execute("return document.getElementById('chat-input').value"), "Un message écrit sans savoir où");
    await page.clickOn("#send-button");
    await waitFor(() => page.execute("return !!document.querySelector('#chat-log .msg-assistant')"), {
      timeout: 60000,
      what: "la réponse",
    });
    assert.equal(await platformMessages(), storedBefore, "the message went to this computer, not to the platform");
    const listed = await page.invoke("list_conversations");
    assert.equal(listed.ok?.length, 1, JSON.stringify(listed));
    const opened = await page.invoke("switch_work_session", { sessionId: id });
    const contents = (opened.ok?.messages ?? []).map((m) => m.content);
    assert.deepEqual(contents, ["Un message écrit sans savoir où", "Réponse à ne pas perdre."]);
  }
});
