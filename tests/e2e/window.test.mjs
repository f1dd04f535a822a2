// The real window: telva-desk under Xvfb in a private D-Bus session, driven through
// WebKitWebDriver. One application start serves the tests of the first group; the restart test
// starts it again on the same data.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import {
  APP_ID, ARTIFACTS, BINARY, BUILT_PAGE, Driver, ROOT, START_URL, makeHome, privateEnv, waitFor,
} from "./support/window.mjs";
import { decodeRgbaPng } from "./support/png.mjs";
import { eventually } from "../support/eventually.mjs";

const sha256 = (data) => createHash("sha256").update(data).digest("hex");

describe("the window", () => {
  let dirs;
  let driver;
  let page;
  let openerLog;
  let dialogs;

  before(async () => {
    dirs = await makeHome();
    openerLog = path.join(dirs.base, "opened.txt");
    dialogs = path.join(dirs.base, "dialogs");
    await fs.mkdir(dialogs);
    driver = await new Driver(dirs, {
      env: { TELVA_AUTOMATION_OPENER_LOG: openerLog, TELVA_AUTOMATION_DIALOGS: dialogs },
    }).start();
    page = await driver.newSession();
  });

  after(async () => {
    if (page) await page.close().catch(() => {});
    if (driver) await driver.stop();
    if (dirs) await fs.rm(dirs.base, { recursive: true, force: true });
  });

  test("shows the embedded page, byte for byte, with its media types and policy", async () => {
    await eventually(() => page.url(), START_URL);
    await eventually(() => page.execute("return document.title"), "telva-studio — Client local");
    // The page's module script ran and reached the application: it shows the version that
    // get_status answered.
    const status = await waitFor(() => page.execute(
      "const e = document.getElementById('login-status'); return e && !e.hidden && e.textContent",
    ), { what: "the version line" });
    assert.match(status, /^Version \d+\.\d+\.\d+\.$/);
    // The three classic scripts ran before it, under the same policy.
    await eventually(
      () => page.execute("return [typeof TelvaTransparency?.mount, typeof TelvaSources?.collect, typeof katex?.render]"),
      ["function", "function", "function"],
    );

    const files = ["main.js", "transparency.js", "styles.css", "vendor/katex/fonts/KaTeX_Main-Regular.woff2", "index.html"];
    const answers = await page.executeAsync(`
      Promise.all(arguments[0].map(async (p) => {
        const res = await fetch("/" + p);
        const bytes = new Uint8Array(await res.arrayBuffer());
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
        return {
          path: p, status: res.status, size: bytes.length,
          type: res.headers.get("content-type"),
          csp: res.headers.get("content-security-policy"),
          sha: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""),
        };
      })).then(done, (e) => done(String(e)));`, files);
    assert.ok(Array.isArray(answers), String(answers));
    const types = {
      "main.js": /^text\/javascript/,
      "transparency.js": /^text\/javascript/,
      "styles.css": /^text\/css/,
      "vendor/katex/fonts/KaTeX_Main-Regular.woff2": /^font\/woff2$/,
      "index.html": /^text\/html/,
    };
    for (const a of answers) {
      const built = path.join(BUILT_PAGE, a.path);
      const onDisk = await fs.readFile(await fs.access(built).then(() => built, () => path.join(ROOT, "ui", a.path)));
      assert.equal(a.status, 200, a.path);
      assert.equal(a.size, onDisk.length, a.path);
      assert.equal(a.sha, sha256(onDisk), a.path);
      assert.match(a.type, types[a.path], a.path);
      assert.match(a.csp, /script-src 'self'/, a.path);
      assert.match(a.csp, /object-src 'none'/, a.path);
    }

    // An unknown path falls back to the start page.
    const fallback = await page.executeAsync(
      "fetch('/no/such/page').then((r) => r.text()).then((t) => done(t.includes('<title>telva-studio')));",
    );
    assert.equal(fallback, true);
    // The modules the scripts are built from are not served.
    const modules = await page.executeAsync(
      "fetch('/src/main.js').then((r) => r.text()).then((t) => done(t.includes('<title>telva-studio')));",
    );
    assert.equal(modules, true);

    // The policy holds: an inline script inserted into the page does not run.
    const inline = await page.executeAsync(`
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      setTimeout(() => done(window.__inlineRan === true), 200);`);
    assert.equal(inline, false);

    await page.screenshot(path.join(ARTIFACTS, "window.png"));
  });

  test("the window carries the application's icon", async () => {
    const answer = await page.invoke("automation_window_icon");
    assert.ok(answer.ok, JSON.stringify(answer));
    const { width, height, rgba } = answer.ok;
    // The icon of the set rendered at build time, pixel for pixel.
    const png = decodeRgbaPng(await fs.readFile(path.join(ROOT, "build", "icons", "32x32.png")));
    assert.deepEqual([width, height], [32, 32]);
    assert.deepEqual([png.width, png.height], [32, 32]);
    assert.ok(Buffer.from(rgba, "base64").equals(png.rgba), "the window's icon differs from icons/32x32.png");
    assert.ok(png.rgba.some((v, i) => i % 4 === 3 && v === 255), "an opaque icon");
  });

  test("get_status round-trips through the bridge", async () => {
    const answer = await page.invoke("get_status");
    assert.ok(answer.ok, JSON.stringify(answer));
    assert.deepEqual(Object.keys(answer.ok).sort(), ["auth_proxy_url", "enrolled", "port", "version", "working_dir"]);
    assert.equal(typeof answer.ok.enrolled, "boolean");
    assert.equal(answer.ok.port, 8765);
    assert.equal(answer.ok.working_dir, null);
    assert.match(answer.ok.version, /^\d+\.\d+\.\d+/);
  });

  test("refusals reach the page as bare French strings", async () => {
    const cases = [
      { name: "no_such_command", args: undefined, error: "Commande inconnue : « no_such_command »." },
      {
        name: "set_auto_approve_writes", args: { enabled: "oui" },
        error: "Commande « set_auto_approve_writes » : argument « enabled » invalide (booléen attendu).",
      },
      {
        name: "rename_work_session", args: { sessionId: "s1" },
        error: "Commande « rename_work_session » : argument « name » manquant.",
      },
    ];
    for (const c of cases) {
      const answer = await page.invoke(c.name, c.args);
      assert.deepEqual(answer, { error: c.error, type: "string" }, c.name);
    }
  });

  test("an event emitted from a worker thread reaches the listeners until they unlisten", async () => {
    const payload = { stage: "outil", detail: "« guillemets » \u2028 </script> \"q\" \\ é", n: 3, list: [null, true] };
    const seen = await page.executeAsync(`
      const payload = arguments[0];
      const got = { a: [], b: [] };
      (async () => {
        const stopA = await telvaDesk.listen("agent-progress", (e) => got.a.push(e));
        let second;
        const twice = new Promise((resolve) => { second = resolve; });
        await telvaDesk.listen("agent-progress", (e) => { got.b.push(e); if (got.b.length === 2) second(); });
        await telvaDesk.listen("index-finished", () => got.a.push("wrong event"));
        await telvaDesk.invoke("automation_emit_from_worker", { event: "agent-progress", payload });
        await new Promise((r) => { const t = setInterval(() => { if (got.a.length) { clearInterval(t); r(); } }, 10); });
        stopA();
        await telvaDesk.invoke("automation_emit_from_worker", { event: "agent-progress", payload: 2 });
        await twice;
        done(got);
      })().catch((e) => done(String(e)));`, payload);
    assert.deepEqual(seen, { a: [{ payload }], b: [{ payload }, { payload: 2 }] });
  });

  test("external links go to the opener; the page stays", async () => {
    await fs.rm(openerLog, { force: true });
    await page.execute(`
      for (const [id, href, target] of arguments[0]) {
        const a = document.createElement("a");
        a.id = id; a.href = href; a.textContent = id;
        if (target) a.target = target;
        a.style.cssText = "position:fixed;left:10px;z-index:99999;display:block;padding:4px;background:#fff";
        a.style.top = (10 + 30 * document.querySelectorAll("a[id^=e2e-]").length) + "px";
        document.body.appendChild(a);
      }`, [
      ["e2e-web", "https://example.org/doc?q=1&r=é", "_blank"],
      ["e2e-ftp", "ftp://example.org/file", "_blank"],
      ["e2e-plain", "https://example.org/plain", null],
      ["e2e-mail", "mailto:someone@example.org", "_blank"],
    ]);
    for (const id of ["e2e-ftp", "e2e-plain", "e2e-web", "e2e-mail"]) {
      await page.click(await page.find(`#${id}`));
    }
    const lines = await waitFor(async () => {
      const text = await fs.readFile(openerLog, "utf8").catch(() => "");
      const got = text.split("\n").filter(Boolean);
      return got.length >= 2 ? got : null;
    }, { what: "the opener's log" });
    assert.deepEqual(lines, ["url https://example.org/doc?q=1&r=%C3%A9", "url mailto:someone@example.org"]);
    await eventually(() => page.url(), START_URL);
  });

  test("navigation to another origin and new windows are refused", async () => {
    await page.execute("location.href = 'https://example.invalid/elsewhere'");
    await page.request("POST", "/url", { url: "http://127.0.0.1:9/" });
    const opened = await page.execute("return window.open('https://example.invalid/') === null");
    assert.equal(opened, true);
    const frame = await page.executeAsync(`
      const f = document.createElement("iframe");
      f.src = "https://example.invalid/frame";
      document.body.appendChild(f);
      setTimeout(() => { let href = null; try { href = f.contentWindow.location.href; } catch { href = "cross-origin"; } done(href); }, 300);`);
    assert.notEqual(frame, "cross-origin");
    // Give a refused navigation the time it would need to happen, then check.
    await new Promise((r) => setTimeout(r, 300));
    await eventually(() => page.url(), START_URL);
    await eventually(() => page.execute("return typeof window.telvaDesk"), "object");
    const answer = await page.invoke("get_status");
    assert.ok(answer.ok);
  });

  test("alert does not hold the page; confirm waits for the native dialog's answer", async () => {
    const answerFile = path.join(dialogs, "answer");
    const shownFile = path.join(dialogs, "shown.jsonl");
    await fs.rm(answerFile, { force: true });
    await fs.rm(shownFile, { force: true });

    // No answer is given: the alert stays on screen, yet the page goes on at once.
    assert.equal(await page.execute("alert('Attention : « test »'); return 'suite'"), "suite");

    // Enter answers what the dialog offers by default: « Annuler », the choice that changes
    // nothing (the page asks confirm only before what cannot be undone).
    const cases = [["0", true], ["1", false], ["close", false], ["enter", false]];
    for (const [answer, expected] of cases) {
      await fs.writeFile(answerFile, answer);
      const got = await page.executeAsync(
        "setTimeout(() => done(window.confirm(arguments[0])), 0);", `Passer en mode ${answer} ?`);
      assert.equal(got, expected, answer);
    }
    const shown = (await fs.readFile(shownFile, "utf8")).trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(shown, [
      { title: "", text: "Attention : « test »", buttons: ["OK"] },
      { title: "", text: "Passer en mode 0 ?", buttons: ["OK", "Annuler"] },
      { title: "", text: "Passer en mode 1 ?", buttons: ["OK", "Annuler"] },
      { title: "", text: "Passer en mode close ?", buttons: ["OK", "Annuler"] },
      { title: "", text: "Passer en mode enter ?", buttons: ["OK", "Annuler"] },
    ]);
    await eventually(() => page.url(), START_URL);
  });
});

describe("restarting", () => {
  test("local storage survives a restart and stays in the application directory", async () => {
    const dirs = await makeHome();
    const driver = await new Driver(dirs).start();
    try {
      const first = await driver.newSession();
      await eventually(() => first.execute("return localStorage.getItem('e2e-key')"), null);
      await first.execute("localStorage.setItem('e2e-key', 'valeur é ' + arguments[0])", "1");
      await first.close();

      const second = await driver.newSession();
      await eventually(() => second.execute("return localStorage.getItem('e2e-key')"), "valeur é 1");
      await second.close();

      const appDir = path.join(dirs.data, APP_ID);
      const stored = await fs.readdir(path.join(appDir, "webview", "data", "localstorage"));
      assert.ok(stored.some((f) => f.endsWith(".localstorage")), stored.join(", "));
      // Nothing of the web view elsewhere in the home folder.
      await eventually(() => fs.readdir(dirs.data), [APP_ID]);
      const cache = await fs.readdir(dirs.cache).catch(() => []);
      assert.ok(!cache.some((f) => /webkit/i.test(f)), cache.join(", "));
    } finally {
      await driver.stop();
      await fs.rm(dirs.base, { recursive: true, force: true });
    }
  });
});

describe("starting", () => {
  test("without a display the application ends with a clear error", async () => {
    const dirs = await makeHome();
    try {
      const env = privateEnv(dirs, { DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
      const child = spawn(BINARY, [], { env, stdio: ["ignore", "ignore", "pipe"] });
      let stderr = "";
      child.stderr.on("data", (c) => { stderr += c; });
      const code = await new Promise((resolve) => child.on("exit", resolve));
      assert.equal(code, 1);
      assert.match(stderr, /\[telva-desk\] Impossible d'ouvrir la fenêtre : aucun affichage graphique/);
    } finally {
      await fs.rm(dirs.base, { recursive: true, force: true });
    }
  });

  test("an application folder that cannot be made: the window opens, history stays in memory", async () => {
    const dirs = await makeHome();
    // The data folder is a file: nothing can be made under it.
    await fs.rm(dirs.data, { recursive: true, force: true });
    await fs.writeFile(dirs.data, "");
    const driver = await new Driver(dirs).start();
    try {
      // An application that ends at start gives the driver no window, and no answer either.
      const page = await Promise.race([
        driver.newSession(),
        new Promise((resolve) => setTimeout(() => resolve(null), 30000)),
      ]);
      assert.ok(page, `no window:\n${driver.log.slice(-2000)}`);
      await page.waitShown("#login-form");
      const status = await page.invoke("get_status");
      assert.ok(status.ok, JSON.stringify(status));
      await waitFor(() => /\[telva-desk\] historique local : .* — conversations « sur ce poste » gardées en mémoire seulement/.test(driver.log), {
        what: "the line saying that history stays in memory",
      });
      await page.close();
    } finally {
      await driver.stop();
      await fs.rm(dirs.base, { recursive: true, force: true });
    }
  });

  test("automation is refused when the application is started without its test flag", async () => {
    const dirs = await makeHome();
    // The driver always passes --automation; this stand-in drops it.
    const wrapper = path.join(dirs.base, "without-flag.sh");
    await fs.writeFile(wrapper, `#!/bin/sh\nexec "${BINARY}"\n`, { mode: 0o700 });
    const driver = await new Driver(dirs).start();
    try {
      const started = driver.newSession({ binary: wrapper });
      const outcome = await Promise.race([
        started.then(() => "session", () => "refused"),
        new Promise((r) => setTimeout(() => r("no session"), 8000)),
      ]);
      assert.notEqual(outcome, "session");
    } finally {
      await driver.stop();
      await fs.rm(dirs.base, { recursive: true, force: true });
    }
  });
});
