// Changes of storage mode in the real window against the fake platform.
//
// A change whose outcome is unknown: the platform records "local" but its answer is lost, and its project list cannot be
// read just then. A message sent afterwards is refused before anything is stored (it goes back
// to the composer, with the system's text); a click on the open project's row opens it again,
// which finishes the change, and the message then goes to the project's new store.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { freePort, waitFor } from "./support/window.mjs";
import { FakePlatform } from "./support/platform.mjs";
import { PASSWORD, Road } from "./support/road.mjs";
import { eventually } from "../support/eventually.mjs";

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
    // move before, fails four times after it: for the move, for what it left, and for the
    // window's reload of the project after the failure.
    await platform.control("POST", "/control/rules", { match: { method: "GET", path: "/sessions" }, action: { kind: "pass" } });
    await platform.control("POST", "/control/rules", {
      match: { method: "PATCH", path: `/sessions/${id}/storage` },
      action: { kind: "partial", partial_bytes: 0 },
    });
    await platform.control("POST", "/control/rules", {
      match: { method: "GET", path: "/sessions" },
      action: { status: 503, json: { error: "occupé" } },
      times: 4,
    });
    await chooseLocal();
    await waitFor(async () => /^Erreur : .* il se terminera à la réouverture du projet, rien n’est perdu\.$/.test((await road.text("#header-error")) ?? ""), {
      what: "l'échec du changement de mode",
    });
    await eventually(async () => (await platform.control("GET", "/control/state")).sessions[id].storage, "local");

    const storedBefore = await platformMessages();
    await platform.control("POST", "/control/queue/chat", { items: [{ content: "Réponse à ne pas perdre." }] });
    await road.type("#chat-input", "Un message écrit sans savoir où");
    await page.clickOn("#send-button");
    await page.waitShown("#chat-log .busy-notice");
    await eventually(() => road.text("#chat-log .busy-notice"), `⏳ ${UNSETTLED}`);
    await eventually(() => page.execute("return document.getElementById('chat-input').value"), "Un message écrit sans savoir où");
    await eventually(() => userMessages(), 0);
    await eventually(async () => (await platform.requests("POST", "/v1/chat/completions")).length, 0);
    await eventually(() => platformMessages(), storedBefore, "nothing stored on the platform");

    // A click on the open project's row opens it again, which reads the platform's record and
    // finishes the change (the conversation area is drawn anew); the message then goes through
    // and stays in the project's new store on this computer.
    await page.clickOn("#session-list .session-row.active .session-name");
    await waitFor(() => page.execute("return !document.querySelector('#chat-log .busy-notice')"), { what: "le projet rouvert" });
    await eventually(() => page.execute("return document.getElementById('chat-input').value"), "Un message écrit sans savoir où");
    await page.clickOn("#send-button");
    await waitFor(() => page.execute("return !!document.querySelector('#chat-log .msg-assistant')"), {
      timeout: 60000,
      what: "la réponse",
    });
    await eventually(() => platformMessages(), storedBefore, "the message went to this computer, not to the platform");
    const listed = await page.invoke("list_conversations");
    assert.equal(listed.ok?.length, 1, JSON.stringify(listed));
    const opened = await page.invoke("switch_work_session", { sessionId: id });
    const contents = (opened.ok?.messages ?? []).map((m) => m.content);
    assert.deepEqual(contents, ["Un message écrit sans savoir où", "Réponse à ne pas perdre."]);
  }
});

const KEPT_ELSEWHERE =
  "Les conversations de ce projet sont gardées sur le poste où elles ont été écrites : celles d’un autre poste ne s’affichent pas ici.";

/** What the platform sent or was asked since the `from`-th recorded request, other than reads. */
async function writesSince(platform, from) {
  const { requests } = await platform.control("GET", "/control/requests");
  return requests.slice(from).filter((r) => r.method !== "GET").map((r) => `${r.method} ${r.path}`);
}

/** Opens the conversation titled `title` from the sidebar of the open project. */
async function openConversation(road, title) {
  const row = await waitFor(
    () =>
      road.page.execute(
        "const row = [...document.querySelectorAll('#session-list .conversation-row[data-conversation-id]')].find((r) => r.querySelector('.conversation-title')?.textContent === arguments[0]); return row ? row.dataset.conversationId : null;",
        title,
      ),
    { what: `la conversation « ${title} »` },
  );
  await road.page.clickOn(`#session-list .conversation-row[data-conversation-id="${row}"] .conversation-title`);
  await waitFor(async () => (await road.text("#project-crumb")) === `› ${title}`, { what: `la conversation « ${title} » ouverte` });
}

async function platformMessages(platform) {
  const state = await platform.control("GET", "/control/state");
  return Object.values(state.messages ?? {}).reduce((n, list) => n + list.length, 0);
}

async function requestCount(platform) {
  return (await platform.control("GET", "/control/requests")).requests.length;
}

const userMessages = (page) => page.execute("return document.querySelectorAll('#chat-log .msg-user').length");

// The platform's record of a project whose conversations this computer keeps says another mode,
// with no move of this computer behind it (another computer's move, or the platform's word):
// opening the project erases nothing and sends nothing, and the window says that its conversation
// kept on this computer is still here; moving it back to « Ce poste » shows it again.
describe("a storage mode that this computer did not set", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-kept-", folderName: "Dossier", files: {} });
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("« server », then « none », on the platform's word alone: nothing erased or sent, the line shown, the conversation back with « Ce poste »", async () => {
    await road.run("storage-kept-here", async () => {
      const { page, platform } = road;
      await road.enter();
      await road.createDiscussion("Autre");
      await road.createDiscussion("Carnet", "local");
      const sessions = (await platform.control("GET", "/control/state")).sessions;
      const id = Object.keys(sessions).find((k) => sessions[k].storage === "local");
      assert.ok(id, "the project kept on this computer");
      await road.send("Première question", "Première réponse.");
      await road.send("Deuxième question", "Deuxième réponse.");
      const CHANGED =
        "Le mode de conservation de ce projet a été changé ailleurs : 1 conversation gardée sur ce poste y est toujours, sans s’afficher ici. Pour la retrouver, ";
      const BACK = {
        server: "envoie-la sur le serveur : rien n’y sera supprimé ni mis en double.",
        none: "choisis « 💻 Ce poste (chiffrées) » : rien ne sera mis en double.",
      };

      // The selector lists « server », « local », « none »: « local » is one arrow down from
      // « server », one up from « none ».
      for (const [mode, steps] of [["server", 1], ["none", -1]]) {
        const KEPT = CHANGED + BACK[mode];
        const from = await requestCount(platform);
        await platform.control("PATCH", "/control/state", { sessions: { [id]: { storage: mode } } });
        await road.open("Autre");
        await road.open("Carnet");
        await waitFor(async () => (await road.text("#kept-here-line")) === KEPT, { what: `la ligne (${mode})` });
        await eventually(() => page.execute("return document.getElementById('kept-here-line').hidden"), false);
        await eventually(() => page.execute("return document.getElementById('storage-select').value"), mode);
        await eventually(() => userMessages(page), 0, "the store of the platform's mode holds nothing");
        await eventually(() => writesSince(platform, from), [], `nothing sent or deleted (${mode})`);

        await road.chooseStorage(id, steps, "local");
        await waitFor(async () => (await userMessages(page)) === 2, { what: `la conversation revenue (${mode})` });
        await waitFor(() => page.execute("return document.getElementById('kept-here-line').hidden"), {
          what: "la ligne retirée",
        });
      }
    });
  });
});

// Two computers of one account (two application folders, one platform). A moves a project from
// the platform to « Ce poste »; B, still showing it kept on the platform, continues its
// conversation there and starts another one; A moves it back to the platform. Nothing B wrote is
// deleted or replaced: the platform holds A's conversation with B's messages, and B's new one.
describe("two computers of one account", () => {
  let base;
  let platform;
  let a;
  let b;

  before(async () => {
    base = await fs.mkdtemp(path.join(process.env.TELVA_TEST_TMP || os.tmpdir(), "telva-two-"));
    platform = await FakePlatform.start(base);
    await platform.control("POST", "/control/reset");
    await platform.control("PATCH", "/control/state", { users: { alice: { password: PASSWORD } } });
    const computer = async (prefix) =>
      Road.start({ prefix, folderName: "Dossier", files: {}, platform, env: { TELVA_AUTOMATION_LOCAL_PORT: String(await freePort()) } });
    a = await computer("telva-computer-a-");
    b = await computer("telva-computer-b-");
  });

  after(async () => {
    if (a) await a.stop();
    if (b) await b.stop();
    if (platform) await platform.stop();
    if (base) await fs.rm(base, { recursive: true, force: true });
  });

  test("a move back to the platform keeps what another computer wrote there meanwhile", async () => {
    await a.run("storage-two-computers", async () => {
      await a.enter();
      await a.createDiscussion("Commun");
      const [id] = Object.keys((await platform.control("GET", "/control/state")).sessions);
      await a.send("Question de A", "Réponse à A.");

      await b.run("storage-two-computers-b", async () => {
        await b.enterAgain();
        await b.open("Commun");
        await waitFor(async () => (await userMessages(b.page)) === 1, { what: "la conversation de A chez B" });
      });

      await a.chooseStorage(id, 1, "local");

      await b.run("storage-two-computers-b", async () => {
        await eventually(() => b.page.execute("return document.getElementById('storage-select').value"), "server");
        await b.send("Suite écrite par B", "Réponse à B.");
        await b.page.clickOn("#session-list .conversation-new");
        await waitFor(async () => (await b.text("#project-crumb")) === "› Nouvelle conversation", { what: "la nouvelle conversation chez B" });
        await b.send("Nouveau sujet de B", "Réponse au nouveau sujet.");
      });

      const from = await requestCount(platform);
      await a.chooseStorage(id, -1, "server");
      const state = await platform.control("GET", "/control/state");
      const held = (state.conversations[id] ?? []).map((c) => (state.messages[c.id] ?? []).length).sort();
      assert.deepEqual(held, [2, 4], "B's new conversation, and A's with B's messages");
      await eventually(
        async () => (await writesSince(platform, from)).filter((w) => w.startsWith("DELETE")),
        [],
        "nothing deleted on the platform",
      );
      await waitFor(
        () => a.page.execute("return document.querySelectorAll('#session-list .conversation-row[data-conversation-id]').length"),
        { what: "les deux conversations chez A" },
      );
      await eventually(
        () => a.page.execute("return document.querySelectorAll('#session-list .conversation-row[data-conversation-id]').length"),
        2,
      );
    });
  });

  // Both computers continue one conversation while A keeps the project: A's move back sets its
  // version aside under a title that names the computer and the time, read alike on both. Then B
  // keeps the project; A, opening it, sees it kept elsewhere and gives it back to the platform;
  // B's line about what it keeps offers the one step that sends it, and nothing is deleted.
  test("a copy set aside names the computer and the time on both computers; what is kept here goes in one step", async () => {
    const titles = (road) =>
      road.page.execute("return [...document.querySelectorAll('#session-list .conversation-row[data-conversation-id] .conversation-title')].map((t) => t.title)");
    await a.run("storage-two-copies", async () => {
      const open = "Nouveau sujet de B";
      const id = await a.open("Commun");
      await b.run("storage-two-copies-b", async () => {
        await b.open("Commun");
      });

      await a.chooseStorage(id, 1, "local");
      await openConversation(a, open);
      await a.send("Suite écrite par A", "Réponse à la suite de A.");
      await b.run("storage-two-copies-b", async () => {
        await openConversation(b, open);
        await b.send("Suite écrite par B", "Réponse à la suite de B.");
      });

      const from = await requestCount(platform);
      await a.chooseStorage(id, -1, "server");
      const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      const copy = new RegExp(`^${literal(open)} \\(version de ${literal(os.hostname())}, \\d\\d/\\d\\d \\d\\d:\\d\\d\\)$`);
      await waitFor(async () => (await titles(a)).some((t) => copy.test(t)), { what: "la copie chez A" });
      const onA = (await titles(a)).find((t) => copy.test(t));
      assert.deepEqual((await writesSince(platform, from)).filter((w) => w.startsWith("DELETE")), []);
      await b.run("storage-two-copies-b", async () => {
        await b.page.clickOn("#session-list .session-row.active .session-name");
        await waitFor(async () => (await titles(b)).includes(onA), { what: "la copie chez B, sous le même titre" });
      });

      // B keeps the project now, and writes in it.
      await b.run("storage-two-copies-b", async () => {
        await b.chooseStorage(id, 1, "local");
        await b.send("Écrit sur B seulement", "Réponse gardée sur B.");
      });
      // A opens it: the platform's mode, and the line saying where its conversations are.
      await a.page.clickOn("#session-list .session-row.active .session-name");
      await waitFor(async () => (await a.text("#kept-here-line")) === KEPT_ELSEWHERE, { what: "la ligne chez A" });
      assert.equal(await a.page.execute("return document.getElementById('storage-select').value"), "local");
      assert.equal(await a.page.execute("return document.getElementById('kept-here-send').hidden"), true);
      await a.chooseStorage(id, -1, "server");

      await b.run("storage-two-copies-b", async () => {
        const before = await requestCount(platform);
        const storedBefore = await platformMessages(platform);
        await b.page.clickOn("#session-list .session-row.active .session-name");
        await waitFor(async () => (await b.text("#kept-here-send")) === "Envoyer sur le serveur", { what: "le bouton chez B" });
        assert.equal(await b.page.execute("return document.getElementById('storage-select').value"), "server");
        await b.page.clickOn("#kept-here-send");
        await waitFor(() => b.page.execute("return document.getElementById('kept-here-line').hidden"), { what: "la ligne retirée chez B" });
        assert.deepEqual((await writesSince(platform, before)).filter((w) => w.startsWith("DELETE")), [], "nothing deleted");
        assert.equal(await platformMessages(platform), storedBefore + 2, "B's message and its answer sent, once");
        assert.equal(await b.page.execute("return document.getElementById('storage-select').value"), "server");
      });
    });
  });
});
