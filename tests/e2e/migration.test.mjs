// Projects without a usable folder in the real window. A project whose folder comes back in clear
// opens without it, its conversation readable and one line in view at 800 × 600 saying why. The
// sealing of old plain projects, as a user with two of them meets it at sign-in: the card lists
// each project with its folder in full, none ticked, and says which will have no folder; the user
// keeps one. The kept project then opens on its folder; the other opens without one, the same
// way.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { ARTIFACTS, freePort, waitFor } from "./support/window.mjs";
import { PASSPHRASE, PASSWORD, Road } from "./support/road.mjs";

const TOKEN = "jeton-local-de-test";
const OPENS_WITHOUT = " Le projet s'ouvre sans dossier : ses conversations restent lisibles ; pour travailler sur des fichiers, crée un projet sur un dossier choisi sur ce poste.";

describe("the migration of plain projects and their folders", () => {
  let road;
  let port;

  before(async () => {
    port = await freePort();
    road = await Road.start({
      prefix: "telva-migration-",
      folderName: "Rapports",
      files: { "notes.txt": "Les notes du projet gardé.\n" },
      env: { LOCAL_AGENT_WRITE_TOKEN: TOKEN, TELVA_AUTOMATION_LOCAL_PORT: String(port) },
    });
    await road.run("migration-enter", () => road.enter());
  });

  after(async () => {
    if (road) await road.stop();
  });

  const served = async () => {
    const res = await fetch(`http://127.0.0.1:${port}/status`, { headers: { authorization: `Bearer ${TOKEN}` } });
    return (await res.json()).working_dir;
  };

  /** Opens the project named `name` from the sidebar, as a user does. */
  const openProject = async (name) => {
    const { page } = road;
    // The list is drawn again once the projects come back from the platform: waited for.
    const id = await waitFor(
      () =>
        page.execute(
          "return [...document.querySelectorAll('#session-list .session-row')].find((r) => r.querySelector('.session-name').textContent === arguments[0])?.dataset.sessionId ?? null",
          name,
        ),
      { what: `the project ${name} listed` },
    );
    await page.clickOn(`#session-list .session-row[data-session-id="${id}"] .session-name`);
    await waitFor(async () => (await road.text("#project-name")) === name, { what: `le projet ${name}` });
    return id;
  };

  test("a project whose folder comes back in clear opens without it, readable, saying why", async () => {
    await road.run("migration-clear-folder", async () => {
      const { page, platform } = road;
      const activeId = () => page.execute("return document.querySelector('#session-list .session-row.active')?.dataset.sessionId ?? null");
      await road.createProject("read_write", "✍️ Lecture/écriture");
      await road.indexingDone();
      await waitFor(async () => (await activeId()) !== null, { what: "le projet dans la liste" });
      const first = await activeId();
      await platform.control("POST", "/control/queue/chat", { items: [{ content: "Le dossier est prêt." }] });
      await road.type("#chat-input", "Où en est-on ?");
      await page.clickOn("#send-button");
      await waitFor(() => page.execute(
        "return [...document.querySelectorAll('#chat-log .msg-assistant .md')].some((m) => m.textContent === 'Le dossier est prêt.') && document.getElementById('stop-button').hidden",
      ), { timeout: 60000, what: "la réponse" });
      await road.createProject("read_write", "✍️ Lecture/écriture");
      await road.indexingDone();
      await waitFor(async () => ![null, first].includes(await activeId()), { what: "le second projet dans la liste" });

      // The platform now sends the first project's folder in clear, beside its key.
      await platform.control("PATCH", "/control/state", { sessions: { [first]: { working_dir: road.folder } } });
      await page.clickOn(`#session-list .session-row[data-session-id="${first}"] .session-name`);
      await road.expectOpenedWithoutFolder(
        `Dossier de projet refusé : ce projet est chiffré sur ce poste, mais la plateforme envoie son dossier en clair ; ce dossier n'est pas utilisé.${OPENS_WITHOUT}`,
        "Le dossier est prêt.",
        "migration-clear-folder-800x600",
      );
      assert.equal(await served(), null);
    });
  });

  test("one folder kept, one dropped: each project opens as the user chose", async () => {
    await road.run("migration-folders", async () => {
      const { page, platform, dirs } = road;
      const kept = road.folder;
      const dropped = path.join(dirs.base, "Archives");
      await fs.mkdir(dropped);
      const plain = (name, workingDir) => ({
        owner: "alice", name, working_dir: workingDir, kind: "read_write", created_at: 1700000000,
        estimated_cost_eur: 0, model: "m", storage: "plain",
      });
      await platform.control("PATCH", "/control/state", {
        sessions: { garde: plain("Gardé", kept), abandon: plain("Abandonné", dropped) },
        conversations: {
          abandon: [{ id: "c-ancienne", session_id: "abandon", title: "Ancienne discussion", created_at: 1700000000, updated_at: 1700000000, message_count: 1, estimated_cost_eur: 0 }],
        },
        messages: {
          "c-ancienne": [
            { id: 1, role: "user", content: "Où en est le classement ?", created_at: 1700000000 },
            { id: 2, role: "assistant", content: "Les archives 2019 sont classées.", created_at: 1700000001 },
          ],
        },
      });

      // Signed out and in again: the vault opens with the passphrase, then the card asks.
      await page.clickOn("#logout-button");
      await page.waitShown("#login-form");
      await road.type("#login-password", PASSWORD);
      await page.clickOn("#login-button");
      await page.waitShown("#vault-unlock-form");
      await road.type("#vault-unlock-passphrase", PASSPHRASE);
      await page.clickOn("#vault-unlock-remember");
      await page.clickOn("#vault-unlock-button");
      await page.waitShown("#vault-migrate-choice");
      const rows = await page.execute(
        "return [...document.querySelectorAll('#vault-migrate-folders li')].map((li) => [[...li.querySelectorAll('.migrate-folder-text > span')].map((s) => s.textContent), li.querySelector('input').checked])",
      );
      assert.deepEqual(rows, [[["Gardé", kept], false], [["Abandonné", dropped], false]]);
      assert.equal(
        await road.text("#vault-migrate-dropped"),
        "Ces projets n'auront plus de dossier : « Gardé », « Abandonné ». Leurs conversations restent lisibles ; pour travailler de nouveau sur leurs fichiers, il faudra créer un projet sur leur dossier.",
      );
      assert.equal((await platform.requests("POST", "/sessions/garde/encrypt")).length, 0, "nothing runs before the choice");
      await page.clickOn('#vault-migrate-folders input[data-index="0"]');
      assert.equal(
        await road.text("#vault-migrate-dropped"),
        "Ces projets n'auront plus de dossier : « Abandonné ». Leurs conversations restent lisibles ; pour travailler de nouveau sur leurs fichiers, il faudra créer un projet sur leur dossier.",
      );
      await page.screenshot(path.join(ARTIFACTS, "migration-folders-800x600.png"));
      await page.clickOn("#vault-migrate-start");
      await page.waitShown("#app-screen", 60000);

      const { encrypted } = await platform.control("GET", "/control/state");
      assert.match(encrypted.garde.body.working_dir, /^telv1:/, "the kept folder goes sealed");
      assert.equal(encrypted.abandon.body.working_dir, "", "the dropped folder goes as nothing");

      // The kept project works in its folder.
      await openProject("Gardé");
      assert.equal(await served(), kept);
      assert.equal(await page.execute("return document.getElementById('folder-notice').hidden"), true);

      // The dropped one opens without a folder: its conversation reads, and one line in view
      // says why and what to do.
      await openProject("Abandonné");
      await road.expectOpenedWithoutFolder(
        `Aucun dossier n'est associé à ce projet sur ce poste.${OPENS_WITHOUT}`,
        "Les archives 2019 sont classées.",
        "migration-dropped-800x600",
      );
      assert.equal(await served(), null);
    });
  });
});
