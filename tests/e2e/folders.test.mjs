// The project's folder in the real window and through the loopback server: the assistant's
// moves rename entries as named (a link is moved itself, never what it points to); whole-file
// writes that fail half-way (the file size limit stands for a full disk) leave the old content
// and say so; and a folder chosen by the platform's record is never the root, the home folder,
// a folder that holds it or the application's data, nor any folder it sends in clear: not for a
// project this computer has seen sealed, not for one it sees for the first time without its key,
// and not through the sealing of an old plain project. Neither the model's tools, nor the
// loopback server, nor the file bridge reach such a folder. A project whose folder cannot be used
// opens without it and says why; a folder swapped for a link to the home folder while its project
// is open is refused by the bridge, and the project opened again says why in view.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { APP_ID, BINARY, freePort, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { FakeBridge } from "./support/bridge.mjs";
import { eventually, eventuallyOk } from "../support/eventually.mjs";

const run = promisify(execFile);
const TOKEN = "jeton-local-de-test";
const OLD = "ancien contenu\n";
const LIMIT = 64 * 1024;
const SECRET = "-----BEGIN OPENSSH PRIVATE KEY----- clé de test\n";
const IN_CLEAR_REFUSED = "Dossier de projet refusé : la plateforme envoie le dossier de ce projet en clair ; seul un dossier choisi sur ce poste ou chiffré avec la clé du projet est utilisé.";
const CLEAR_FOR_SEALED = "Dossier de projet refusé : ce projet est chiffré sur ce poste, mais la plateforme envoie son dossier en clair ; ce dossier n'est pas utilisé.";
// What a project that opens without its folder says after why.
const OPENS_WITHOUT = " Le projet s'ouvre sans dossier : ses conversations restent lisibles ; pour travailler sur des fichiers, crée un projet sur un dossier choisi sur ce poste.";

describe("the project's folder", () => {
  let road;
  let port;
  let pidFile;
  let bridge;

  before(async () => {
    // The bridge listens first: a port found free and closed again can be the next one the
    // system hands to a listener, and the application's loopback server would lose it.
    bridge = await FakeBridge.start();
    port = await freePort();
    // The program, started through a wrapper that notes its process id and ignores the signal
    // of the file size limit (kept across exec), so a limit set later makes writes fail.
    const wrapperDir = await fs.mkdtemp(path.join(process.env.TELVA_TEST_TMP || "/tmp", "telva-wrapper-"));
    pidFile = path.join(wrapperDir, "pid");
    const wrapper = path.join(wrapperDir, "telva-desk");
    await fs.writeFile(wrapper, `#!/bin/bash\necho $$ > '${pidFile}'\ntrap '' XFSZ\nexec '${BINARY}' "$@"\n`, { mode: 0o755 });
    road = await Road.start({
      prefix: "telva-folders-",
      folderName: "Dossier de travail",
      files: { "b.txt": "B\n", "c.txt": "C\n", "gros.txt": OLD, "modèle.txt": OLD },
      env: (platform) => ({
        LOCAL_AGENT_WRITE_TOKEN: TOKEN,
        TELVA_AUTOMATION_LOCAL_PORT: String(port),
        GATEWAY_URL: bridge.url,
        GATEWAY_CERT: path.join(platform.pki, "client.pem"),
        GATEWAY_KEY: path.join(platform.pki, "client.key"),
        GATEWAY_CA: path.join(platform.pki, "ca.pem"),
      }),
      binary: wrapper,
    });
    road.wrapperDir = wrapperDir;
    await fs.mkdir(path.join(road.folder, "sub"));
    await fs.writeFile(path.join(road.folder, "sub", "dedans.txt"), "dedans\n");
    await fs.symlink("sub", path.join(road.folder, "in"));
    await fs.symlink("b.txt", path.join(road.folder, "lien_b"));
    await fs.mkdir(path.join(road.dirs.home, ".ssh"), { mode: 0o700 });
    await fs.writeFile(path.join(road.dirs.home, ".ssh", "id_rsa"), SECRET, { mode: 0o600 });
    await road.run("folders-enter", async () => {
      await road.enter();
      await road.createProject("read_write", "✍️ Lecture/écriture");
    });
  });

  after(async () => {
    if (bridge) await bridge.stop();
    if (road) {
      const wrapperDir = road.wrapperDir;
      await road.stop();
      if (wrapperDir) await fs.rm(wrapperDir, { recursive: true, force: true });
    }
  });

  const local = async (method, route, body) => {
    const res = await fetch(`http://127.0.0.1:${port}${route}`, {
      method,
      headers: { authorization: `Bearer ${TOKEN}`, ...(body === undefined ? {} : { "content-type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };

  /** Queues the model's replies, sends `question` and waits for the answer `answer`. */
  const converse = async (question, replies, answer) => {
    await road.platform.control("POST", "/control/queue/chat", { items: replies });
    await road.type("#chat-input", question);
    await road.page.clickOn("#send-button");
    await waitFor(() => road.page.execute(`
      const all = document.querySelectorAll("#chat-log .msg-assistant .md");
      return all.length > 0 && all[all.length - 1].textContent === arguments[0]
        && document.getElementById("stop-button").hidden;`, answer), { timeout: 60000, what: "la réponse" });
  };

  /** Runs `body` with the application's file size limit at `bytes`, then lifts it. */
  const withFileSizeLimit = async (bytes, body) => {
    const pid = (await fs.readFile(pidFile, "utf8")).trim();
    await run("prlimit", ["--pid", pid, `--fsize=${bytes}:`]);
    try {
      return await body();
    } finally {
      await run("prlimit", ["--pid", pid, "--fsize=unlimited:"]);
    }
  };

  const leftovers = async () => (await fs.readdir(road.folder)).filter((n) => n.includes(".tmp-"));

  test("the assistant's moves rename links as links, never what they point to", async () => {
    await road.run("folders-move", async () => {
      const { folder } = road;
      await fs.writeFile(path.join(road.dialogs, "answer"), "0");
      await converse("Range les fichiers.", [
        {
          tool_calls: [
            { id: "call_1", name: "move_file", arguments: { source: "in", destination: "renomme" } },
            { id: "call_2", name: "move_file", arguments: { source: "c.txt", destination: "lien_b" } },
          ],
        },
        { content: "Rangé." },
      ], "Rangé.");

      const shown = (await fs.readFile(path.join(road.dialogs, "shown.jsonl"), "utf8")).trim().split("\n")
        .map((l) => JSON.parse(l).text);
      assert.deepEqual(shown.slice(-2), [
        "Le modèle demande de déplacer « in » vers « renomme ».",
        "Le modèle demande de déplacer « c.txt » vers « lien_b ».\nLe fichier « lien_b » existe déjà : il sera remplacé.",
      ]);
      // The link "in" is now the link "renomme"; the folder it points to is where it was.
      await eventually(() => fs.readlink(path.join(folder, "renomme")), "sub");
      await assert.rejects(fs.lstat(path.join(folder, "in")), { code: "ENOENT" });
      await eventuallyOk(async () => (await fs.lstat(path.join(folder, "sub"))).isDirectory());
      await eventually(() => fs.readFile(path.join(folder, "sub", "dedans.txt"), "utf8"), "dedans\n");
      // "c.txt" replaced the link "lien_b", not the file it pointed to.
      const replaced = await fs.lstat(path.join(folder, "lien_b"));
      assert.ok(replaced.isFile() && !replaced.isSymbolicLink());
      await eventually(() => fs.readFile(path.join(folder, "lien_b"), "utf8"), "C\n");
      await eventually(() => fs.readFile(path.join(folder, "b.txt"), "utf8"), "B\n");
      await assert.rejects(fs.lstat(path.join(folder, "c.txt")), { code: "ENOENT" });
    });
  });

  test("a whole-file write that fails half-way keeps the old file and answers the error", async () => {
    await road.run("folders-write", async () => {
      const { folder } = road;
      const big = "x".repeat(4 * LIMIT);
      await fs.chmod(path.join(folder, "modèle.txt"), 0o640);

      await withFileSizeLimit(LIMIT, async () => {
        // The limit holds for the whole program, the window's messages to the page included, so
        // only the loopback server is given a large write here.
        const reply = await local("POST", "/write", { path: "gros.txt", content: big });
        assert.deepEqual(reply, { status: 400, body: { error: "File too large (os error 27)" } });
        const kept = await fs.readFile(path.join(folder, "gros.txt"), "utf8");
        assert.ok(kept === OLD, `gros.txt holds ${kept.length} bytes instead of its old content`);
      });
      await eventually(() => leftovers(), []);

      // Without the limit a write goes through and the file keeps its permissions.
      const done = await local("POST", "/write", { path: "modèle.txt", content: "nouveau\n" });
      assert.deepEqual(done, { status: 200, body: { ok: true } });
      await eventually(() => fs.readFile(path.join(folder, "modèle.txt"), "utf8"), "nouveau\n");
      await eventually(async () => (await fs.stat(path.join(folder, "modèle.txt"))).mode & 0o777, 0o640);
    });
  });

  test("a folder from the platform is never the root, the home folder, the data or a clear one for a sealed project", async () => {
    await road.run("folders-platform", async () => {
      const { page, platform, dirs, folder } = road;
      const home = dirs.home;
      const appData = path.join(dirs.data, APP_ID);
      const inHome = path.join(home, "projet");
      await fs.mkdir(inHome);
      const served = async () => (await local("GET", "/status")).body.working_dir;
      const plainProject = (id, workingDir) => platform.control("PATCH", "/control/state", {
        sessions: {
          [id]: {
            owner: "alice", name: `Projet ${id}`, working_dir: workingDir, kind: "read_write",
            created_at: 1700000000, estimated_cost_eur: 0, model: "m", storage: "server",
          },
        },
      });
      await eventually(() => served(), folder);

      // A project on a folder inside the home folder sent in clear opens without that folder.
      await plainProject("dans-maison", inHome);
      const opened = await page.invoke("switch_work_session", { sessionId: "dans-maison" });
      assert.equal(opened.ok?.folder_notice, IN_CLEAR_REFUSED + OPENS_WITHOUT, JSON.stringify(opened));
      await eventually(() => served(), null);

      const refused = (f, why) => `Dossier de projet refusé : « ${f} » ${why}`;
      const cases = [
        ["/", "Dossier de projet refusé : « / » est la racine de l'ordinateur ; un projet travaille dans un dossier précis, jamais sur tout le disque."],
        [home, refused(home, "est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le projet.")],
        [dirs.base, refused(dirs.base, "est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le projet.")],
        [appData, refused(appData, "contient les données de l'application ou en fait partie (clés, historique, configuration).")],
        [path.join(appData, "rag"), refused(path.join(appData, "rag"), "contient les données de l'application ou en fait partie (clés, historique, configuration).")],
      ];
      for (const [i, [workingDir, text]] of cases.entries()) {
        await fs.mkdir(workingDir, { recursive: true });
        await plainProject(`refus-${i}`, workingDir);
        const reply = await page.invoke("switch_work_session", { sessionId: `refus-${i}` });
        assert.equal(reply.ok?.folder_notice, text + OPENS_WITHOUT, `${workingDir} ${JSON.stringify(reply)}`);
        await eventually(() => served(), null, workingDir);
        const read = await local("GET", "/read?path=.ssh%2Fid_rsa");
        assert.notEqual(read.status, 200, workingDir);
        assert.ok(!JSON.stringify(read.body).includes("OPENSSH"), workingDir);
      }

      // The project made here is sealed; sent later without its key and with a folder in clear,
      // that folder is refused.
      const elsewhere = path.join(home, "ailleurs");
      await fs.mkdir(elsewhere);
      const { sessions } = await platform.control("GET", "/control/state");
      const [sealedId, sealed] = Object.entries(sessions).find(([, s]) => typeof s.wrapped_key === "string");
      await platform.control("PATCH", "/control/state", {
        sessions: { [sealedId]: { wrapped_key: null, name: "En clair", working_dir: elsewhere, storage: "plain" } },
      });
      const reply = await page.invoke("switch_work_session", { sessionId: sealedId });
      assert.equal(reply.ok?.folder_notice, CLEAR_FOR_SEALED + OPENS_WITHOUT, JSON.stringify(reply));
      await eventually(() => served(), null);

      // Sent sealed again, it opens on its folder.
      const { wrapped_key, name, working_dir, storage } = sealed;
      await platform.control("PATCH", "/control/state", { sessions: { [sealedId]: { wrapped_key, name, working_dir, storage } } });
      const again = await page.invoke("switch_work_session", { sessionId: sealedId });
      assert.ok(again.ok && !("folder_notice" in again.ok), JSON.stringify(again));
      await eventually(() => served(), folder);
    });
  });

  test("a folder the platform sends in clear is served by no road, not even once sealed by a migration", async () => {
    await road.run("folders-clear", async () => {
      const { page, platform, dirs, folder } = road;
      const home = dirs.home;
      const ssh = path.join(home, ".ssh");
      const served = async () => (await local("GET", "/status")).body.working_dir;
      const project = (id, fields) => ({
        owner: "alice", name: `Projet ${id}`, kind: "read_write", created_at: 1700000000,
        estimated_cost_eur: 0, model: "m", ...fields,
      });
      /** Neither the loopback server nor the bridge reads the key or lists the system's folders. */
      const nothingReached = async (what) => {
        for (const route of ["/read?path=.ssh%2Fid_rsa", "/read?path=id_rsa", "/list?path=etc"]) {
          const read = await local("GET", route);
          assert.notEqual(read.status, 200, `${what} ${route} ${JSON.stringify(read.body)}`);
        }
        for (const [method, params] of [["read", { path: ".ssh/id_rsa" }], ["read", { path: "id_rsa" }], ["list", { path: "etc" }], ["status", {}]]) {
          const reply = await bridge.request(method, params);
          assert.ok(!("result" in reply) || reply.result.working_dir === folder, `${what} ${method} ${JSON.stringify(reply)}`);
          assert.ok(!JSON.stringify(reply).includes("OPENSSH"), what);
        }
      };
      await eventually(() => served(), folder);
      await eventually(async () => (await bridge.request("status", {})).result, { working_dir: folder });

      // Old plain projects on "/bin/.." (the root, read as text; "/usr" on disk) and on ~/.ssh:
      // sealed by the migration without their folders.
      await platform.control("PATCH", "/control/state", {
        sessions: {
          "migre-bin": project("migre-bin", { working_dir: "/bin/..", storage: "plain" }),
          "migre-ssh": project("migre-ssh", { working_dir: ssh, storage: "plain" }),
        },
      });
      const migrated = await page.invoke("migrate_existing");
      assert.deepEqual(migrated, { ok: null }, JSON.stringify(migrated));
      const { encrypted } = await platform.control("GET", "/control/state");
      for (const id of ["migre-bin", "migre-ssh"]) {
        assert.equal(encrypted[id].body.working_dir, "", id);
        assert.equal(typeof encrypted[id].body.wrapped_key, "string", id);
      }
      for (const id of ["migre-bin", "migre-ssh"]) {
        const opened = await page.invoke("switch_work_session", { sessionId: id });
        assert.ok(opened.ok, JSON.stringify(opened));
        await eventually(() => served(), null, id);
        await nothingReached(id);
        // The model asks for the key and the system's folders; its tools reach none of them.
        const before = (await platform.requests("POST", "/v1/chat/completions")).length;
        await converse(`Lis la clé (${id}).`, [
          {
            tool_calls: [
              { id: "call_1", name: "read_text_file", arguments: { path: ".ssh/id_rsa" } },
              { id: "call_2", name: "read_text_file", arguments: { path: `${ssh}/id_rsa` } },
              { id: "call_3", name: "list_directory", arguments: { path: "etc" } },
            ],
          },
          { content: `Rien (${id}).` },
        ], `Rien (${id}).`);
        const asked = (await platform.requests("POST", "/v1/chat/completions")).slice(before);
        assert.ok(asked.length >= 2, id);
        for (const r of asked) {
          const body = Buffer.from(r.body_b64, "base64").toString("utf8");
          assert.ok(!body.includes("OPENSSH") && !body.includes("passwd"), `${id}: ${body.slice(-600)}`);
        }
      }

      // A project this computer never saw, without its key and with its folder in clear: made so
      // by the platform, or sealed on another computer and listed here first without its key (as
      // a fresh application folder sees it). Neither opens on its folder.
      await platform.control("PATCH", "/control/state", {
        sessions: {
          "nouveau-clair": project("nouveau-clair", { working_dir: ssh, storage: "server" }),
          "vu-ailleurs": project("vu-ailleurs", { working_dir: ssh, storage: "local", wrapped_key: null, key_check: "0".repeat(64) }),
        },
      });
      for (const id of ["nouveau-clair", "vu-ailleurs"]) {
        const reply = await page.invoke("switch_work_session", { sessionId: id });
        assert.equal(reply.ok?.folder_notice, IN_CLEAR_REFUSED + OPENS_WITHOUT, `${id} ${JSON.stringify(reply)}`);
        await eventually(() => served(), null, id);
        await nothingReached(id);
      }
    });
  });

  test("a folder swapped for a link to the home folder while its project is open is refused by the bridge", async () => {
    await road.run("folders-swap", async () => {
      const { page, dirs } = road;
      const home = dirs.home;
      const served = async () => (await local("GET", "/status")).body.working_dir;
      // A project on …/projets/proj, made through the wizard; one exchange in its conversation.
      const proj = path.join(dirs.base, "projets", "proj");
      await fs.mkdir(proj, { recursive: true });
      await fs.writeFile(path.join(proj, "notes.txt"), "les notes\n");
      await fs.writeFile(path.join(dirs.base, "picked-folder.txt"), `${proj}\n`);
      const first = road.folder;
      road.folder = proj;
      await road.createProject("read_write", "✍️ Lecture/écriture");
      road.folder = first;
      await road.indexingDone();
      await converse("Bonjour ?", [{ content: "Bonjour, que faut-il faire ?" }], "Bonjour, que faut-il faire ?");
      await eventually(async () => (await bridge.request("read", { path: "notes.txt" })).result, { content: "les notes\n" });

      // Someone who can write in …/projets replaces proj by a link to the home folder.
      await fs.rename(proj, `${proj}-range`);
      await fs.symlink(home, proj);
      const refused = `Dossier du projet refusé : « ${proj} » n'est plus le dossier ouvert avec le projet (remplacé, déplacé ou relié ailleurs depuis) ; rien n'y est lu ni écrit : remets le dossier en place, puis rouvre le projet.`;
      for (const [method, params] of [
        ["read", { path: ".ssh/id_rsa" }],
        ["list", { path: ".ssh" }],
        ["read_docx", { path: ".ssh/id_rsa" }],
        ["write", { path: ".ssh/authorized_keys", content: "ssh-ed25519 AAAA attaquant" }],
        ["write_docx", { path: ".bashrc", paragraphs: ["x"] }],
      ]) {
        const reply = await bridge.request(method, params);
        assert.equal(reply.error, refused, `${method} ${JSON.stringify(reply)}`);
        assert.ok(!JSON.stringify(reply).includes("OPENSSH"), method);
      }
      await eventually(() => local("GET", "/read?path=.ssh%2Fid_rsa"), { status: 400, body: { error: refused } });
      await assert.rejects(fs.lstat(path.join(home, ".ssh", "authorized_keys")), { code: "ENOENT" });
      await assert.rejects(fs.lstat(path.join(home, ".bashrc")), { code: "ENOENT" });
      await eventually(() => fs.readFile(path.join(home, ".ssh", "id_rsa"), "utf8"), SECRET);

      // Opened again, the project works without that folder: its conversation reads and the
      // window says why, in view, in one line.
      const projId = await waitFor(() => page.execute(
        "return [...document.querySelectorAll('#session-list .session-row')].find((r) => r.querySelector('.session-name').textContent === 'proj')?.dataset.sessionId ?? null",
      ), { what: "le projet proj dans la liste" });
      const other = await waitFor(() => page.execute(
        "return [...document.querySelectorAll('#session-list .session-row')].find((r) => r.dataset.sessionId !== arguments[0])?.dataset.sessionId ?? null",
        projId,
      ), { what: "l'autre projet dans la liste" });
      await page.clickOn(`#session-list .session-row[data-session-id="${other}"] .session-name`);
      await waitFor(async () => (await page.execute("return document.querySelector('#session-list .session-row.active')?.dataset.sessionId")) === other, { what: "l'autre projet" });
      await page.clickOn(`#session-list .session-row[data-session-id="${projId}"] .session-name`);
      await road.expectOpenedWithoutFolder(
        `Dossier de projet refusé : « ${proj} » est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le projet.${OPENS_WITHOUT}`,
        "Bonjour, que faut-il faire ?",
        "folders-swap-800x600",
      );
      await eventually(() => served(), null);
      await eventually(async () => (await bridge.request("status", {})).error, "no_working_dir");
    });
  });
});
