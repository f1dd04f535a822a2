// The installed application and its automatic update, end to end: the install step makes an
// installation folder under a temporary prefix, scripts/release makes and signs a release (a
// small stand-in program as the new version), the fake platform serves the manifest and the
// archive over HTTPS with the test CA, and the installed program, started under Xvfb, finds,
// verifies and installs the release, then asks whether to restart. Releases it must not take
// (made for another machine, older than it, or not matching their signature) are refused with
// one line and leave the installation as it was.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { FakePlatform } from "./support/platform.mjs";
import { ROOT, makeHome, privateEnv, waitFor } from "./support/window.mjs";
import { eventually, eventuallyOk } from "../support/eventually.mjs";

const run = promisify(execFile);
const MANIFEST = "/downloads/update/latest.json";
const UPDATE_WAIT_MS = 60000;  // the first attempt comes 5 s after start-up

async function listFiles(dir, base = dir) {
  const out = [];
  for (const e of await fs.readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...await listFiles(p, base));
    else out.push(path.relative(base, p));
  }
  return out.sort();
}

async function runningVersion() {
  const cache = await fs.readFile(path.join(ROOT, "build", "CMakeCache.txt"), "utf8");
  return cache.match(/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m)[1];
}

describe("the installed application", () => {
  let dirs;
  let platform;
  let prefix;
  let pubkey;
  let dist;
  let manifest;
  let archiveName;
  let standin;
  let standinLog;
  let releaseKeys;

  // The install step, run as the user would, with the private home as the user's.
  const install = () => run("cmake", ["--install", path.join(ROOT, "build"), "--prefix", prefix], {
    env: privateEnv(dirs),
  });

  // The fake platform publishes `published` and serves an archive of `from` (default: the
  // release's), as it is or as `bytes`.
  async function publish(published, { from = dist, name = archiveName, bytes } = {}) {
    await platform.control("POST", "/control/reset");
    await platform.control("POST", "/control/config", { client_cert: "off" });
    await platform.control("POST", "/control/rules", {
      match: { method: "GET", path: MANIFEST }, action: { status: 200, json: published }, times: null,
    });
    const archive = bytes ?? await fs.readFile(path.join(from, name));
    await platform.control("POST", "/control/rules", {
      match: { method: "GET", path: `/downloads/update/${name}` },
      action: {
        status: 200, body_b64: archive.toString("base64"),
        headers: [["Content-Type", "application/octet-stream"]],
      },
      times: null,
    });
  }

  // Starts the installed program under its own X server; `answer` is the button the restart
  // question gets ("0" the first, "1" the second).
  async function start(answer) {
    const dialogs = await fs.mkdtemp(path.join(dirs.base, "dialogs-"));
    await fs.writeFile(path.join(dialogs, "answer"), answer);
    const env = privateEnv(dirs, {
      TELVA_AUTOMATION_UPDATE_ENDPOINT: `${platform.url}${MANIFEST}`,
      TELVA_AUTOMATION_UPDATE_PUBKEY: pubkey,
      TELVA_AUTOMATION_UPDATE_CA: path.join(platform.pki, "ca.pem"),
      TELVA_AUTOMATION_DIALOGS: dialogs,
      TELVA_E2E_STANDIN_LOG: standinLog,
    });
    const child = spawn(
      "dbus-run-session",
      ["--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", path.join(prefix, "telva-desk"), "--automation"],
      { env, detached: true, stdio: ["ignore", "ignore", "pipe"] },
    );
    const app = { child, dialogs, stderr: "", exited: new Promise((r) => child.once("exit", r)) };
    child.stderr.on("data", (c) => { app.stderr += c; });
    app.shown = async () => {
      const text = await fs.readFile(path.join(dialogs, "shown.jsonl"), "utf8").catch(() => "");
      return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
    };
    app.stop = async () => {
      if (child.exitCode === null && child.signalCode === null) {
        try { process.kill(-child.pid, "SIGTERM"); } catch { /* gone */ }
      }
      await app.exited;
    };
    return app;
  }

  const question = (version) => ({
    title: "Mise à jour",
    text: `La version ${version} de l’application vient d’être installée.\n\nRedémarrer maintenant pour l’utiliser ? Sinon, elle sera active au prochain lancement.`,
    buttons: ["Redémarrer maintenant", "Plus tard"],
  });

  before(async () => {
    dirs = await makeHome("telva-update-");
    prefix = path.join(dirs.base, "opt", "telva-desk");
    standinLog = path.join(dirs.base, "standin.log");
    platform = await FakePlatform.start(dirs.base);

    // A key pair of the test's own, and a release signed with it: a stand-in program that
    // says it ran.
    const keys = path.join(dirs.base, "keys");
    await run(path.join(ROOT, "scripts", "release"), ["key", keys]);
    // The key file as the script wrote it, its line end included.
    pubkey = await fs.readFile(path.join(keys, "release.pub"), "utf8");
    assert.ok(pubkey.endsWith("\n"));
    standin = path.join(dirs.base, "standin");
    await fs.mkdir(standin);
    await fs.writeFile(path.join(standin, ".telva-bundle"), "telva-desk\n");
    await fs.writeFile(path.join(standin, "telva-desk"),
      '#!/bin/sh\necho "stand-in 99.0.0 $*" >>"$TELVA_E2E_STANDIN_LOG"\n', { mode: 0o755 });
    dist = path.join(dirs.base, "dist");
    await run(path.join(ROOT, "scripts", "release"), [
      "publish", "--key", path.join(keys, "release.key"), "--base-url", `${platform.url}/downloads/update`,
      "--out", dist, "--bundle", standin, "--version", "99.0.0",
    ]);
    manifest = JSON.parse(await fs.readFile(path.join(dist, "latest.json"), "utf8"));
    archiveName = (await fs.readdir(dist)).find((f) => f.endsWith(".tar.gz"));
    releaseKeys = keys;
  });

  after(async () => {
    if (platform) await platform.stop();
    if (dirs) await fs.rm(dirs.base, { recursive: true, force: true });
  });

  test("the install step makes the installation folder and the desktop entry", async () => {
    await install();
    await eventually(
      () => listFiles(prefix),
      [".telva-bundle", "icons/128x128.png", "icons/128x128@2x.png", "icons/32x32.png", "telva-desk"],
    );
    const entry = await fs.readFile(path.join(dirs.data, "applications", "org.telva.desk.desktop"), "utf8");
    assert.match(entry, /^\[Desktop Entry\]\n/);
    assert.ok(entry.split("\n").includes(`Exec="${path.join(prefix, "telva-desk")}"`), entry);
    assert.ok(entry.split("\n").includes("Icon=org.telva.desk"), entry);
    for (const [size, file] of [["32x32", "32x32.png"], ["128x128", "128x128.png"], ["256x256", "128x128@2x.png"]]) {
      const themed = await fs.readFile(path.join(dirs.data, "icons", "hicolor", size, "apps", "org.telva.desk.png"));
      assert.ok(themed.equals(await fs.readFile(path.join(ROOT, "build", "icons", file))), size);
    }
  });

  test("a manifest that publishes the running version downloads nothing", async () => {
    await install();
    const before = await fs.readFile(path.join(prefix, "telva-desk"));
    await publish({ ...manifest, version: await runningVersion() });
    const app = await start("1");
    try {
      await waitFor(async () => (await platform.requests("GET", MANIFEST)).length > 0,
        { timeout: UPDATE_WAIT_MS, interval: 200, what: "the manifest request" });
    } finally {
      await app.stop();
    }
    await eventually(async () => (await platform.requests("GET", `/downloads/update/${archiveName}`)).length, 0);
    await eventually(() => app.shown(), []);
    assert.doesNotMatch(app.stderr, /mise à jour automatique/);
    await eventuallyOk(async () => (await fs.readFile(path.join(prefix, "telva-desk"))).equals(before));
  });

  test("« Plus tard »: the release is installed, this process goes on, the next start runs it", async () => {
    await install();
    await fs.rm(standinLog, { force: true });
    await publish(manifest);
    const app = await start("1");
    try {
      await waitFor(async () => (await app.shown()).length > 0,
        { timeout: UPDATE_WAIT_MS, interval: 200, what: `the restart question (stderr: ${app.stderr})` });
      await eventually(() => app.shown(), [question("99.0.0")]);
      // Installed before the question: the folder is the release's, marker included.
      await eventually(() => listFiles(prefix), [".telva-bundle", "telva-desk"]);
      await eventuallyOk(
        async () => (await fs.readFile(path.join(prefix, "telva-desk")))
        .equals(await fs.readFile(path.join(standin, "telva-desk"))),
      );
      const [request] = await platform.requests("GET", MANIFEST);
      assert.equal(request.headers.find(([k]) => k.toLowerCase() === "accept")[1], "application/json");
      // The old program keeps running.
      assert.equal(app.child.exitCode, null);
      await assert.rejects(fs.access(standinLog));
    } finally {
      await app.stop();
    }
    await run(path.join(prefix, "telva-desk"), [], { env: privateEnv(dirs, { TELVA_E2E_STANDIN_LOG: standinLog }) });
    await eventually(() => fs.readFile(standinLog, "utf8"), "stand-in 99.0.0 \n");
  });

  test("« Redémarrer maintenant »: the application restarts into the release", async () => {
    await install();
    await fs.rm(standinLog, { force: true });
    await publish(manifest);
    const app = await start("0");
    try {
      const log = await waitFor(() => fs.readFile(standinLog, "utf8").catch(() => null),
        { timeout: UPDATE_WAIT_MS, interval: 200, what: `the new release's start (stderr: ${app.stderr})` });
      assert.equal(log, "stand-in 99.0.0 --automation\n");
      await eventually(() => app.shown(), [question("99.0.0")]);
      // The process became the new release, which ended: nothing of the old one is left.
      await app.exited;
    } finally {
      await app.stop();
    }
  });

  // A release made by scripts/release from the stand-in, as `version`, into its own folder;
  // `arch` stands for the machine the script runs on.
  async function release(version, arch) {
    const out = await fs.mkdtemp(path.join(dirs.base, "dist-"));
    let env = process.env;
    if (arch) {
      const bin = await fs.mkdtemp(path.join(dirs.base, "bin-"));
      await fs.writeFile(path.join(bin, "uname"), `#!/bin/sh\necho ${arch}\n`, { mode: 0o755 });
      env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
    }
    await run(path.join(ROOT, "scripts", "release"), [
      "publish", "--key", path.join(releaseKeys, "release.key"),
      "--base-url", `${platform.url}/downloads/update`,
      "--out", out, "--bundle", standin, "--version", version,
    ], { env });
    const published = JSON.parse(await fs.readFile(path.join(out, "latest.json"), "utf8"));
    const name = (await fs.readdir(out)).find((f) => f.endsWith(".tar.gz"));
    return { out, name, published };
  }

  // The server lists what it likes under this system's name: only the signature is the
  // publisher's word, and each of these is refused with one line, nothing changed.
  test("a release for another machine, an older release and a tampered archive are refused", async () => {
    const here = Object.keys(manifest.platforms)[0];
    const otherArch = here === "linux-aarch64" ? "x86_64" : "aarch64";
    const foreign = await release("99.0.0", otherArch);
    const old = await release("0.0.1");
    const archive = await fs.readFile(path.join(dist, archiveName));
    const tampered = Buffer.from(archive);
    tampered[tampered.length >> 1] ^= 0x01;
    const line = (text) => `[telva-desk] mise à jour automatique : téléchargement de la version 99.0.0 : ${text}`;
    const cases = [
      {
        name: "another machine's release listed under this one",
        published: { version: "99.0.0", platforms: { [here]: foreign.published.platforms[`linux-${otherArch}`] } },
        serve: { from: foreign.out, name: foreign.name },
        line: line(`la signature est celle de la plateforme linux-${otherArch}, pas de la plateforme ${here}`),
      },
      {
        name: "an older release announced as a newer one",
        published: { version: "99.0.0", platforms: { [here]: old.published.platforms[here] } },
        serve: { from: old.out, name: old.name },
        line: line("la signature est celle de la version 0.0.1, pas de la version 99.0.0"),
      },
      {
        name: "an archive that is not the signed one",
        published: manifest,
        serve: { bytes: tampered },
        line: line("signature invalide : la signature ne correspond pas au fichier"),
      },
    ];
    for (const c of cases) {
      await install();
      const before = await listFiles(prefix);
      const program = await fs.readFile(path.join(prefix, "telva-desk"));
      await publish(c.published, c.serve);
      const app = await start("0");
      try {
        await waitFor(() => /mise à jour automatique[^\n]*\n/.test(app.stderr),
          { timeout: UPDATE_WAIT_MS, interval: 200, what: `${c.name}: the update's line (stderr: ${app.stderr})` });
        const lines = app.stderr.split("\n").filter((l) => l.includes("mise à jour automatique"));
        assert.deepEqual(lines, [c.line], c.name);
        const served = `/downloads/update/${c.serve.name ?? archiveName}`;
        await eventually(async () => (await platform.requests("GET", served)).length, 1, c.name);
        await eventually(() => app.shown(), [], c.name);
        assert.equal(app.child.exitCode, null, c.name);
      } finally {
        await app.stop();
      }
      await eventually(() => listFiles(prefix), before, c.name);
      await eventuallyOk(async () => (await fs.readFile(path.join(prefix, "telva-desk"))).equals(program), c.name);
    }
  });
});
