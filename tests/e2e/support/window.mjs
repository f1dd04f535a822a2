// Drives the real application window through WebKitWebDriver's HTTP API.
//
// Each Driver runs in a private D-Bus session under its own X server (xvfb-run -a) with a
// throw-away home folder, so tests never touch the user's data or each other. The driver
// listens on a free port and starts `build/telva-desk --automation` for every session; the
// application's data directory lives under that home and survives between sessions of the same
// driver (a restart).
import { spawn } from "node:child_process";
import fs from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
export const BINARY = path.join(ROOT, "build", "telva-desk");
/** Where the build puts the page's scripts, bundled from ui/src/; the rest of the page is ui/. */
export const BUILT_PAGE = path.join(ROOT, "build", "generated", "page");
export const ARTIFACTS = path.join(ROOT, "test-artifacts");
export const APP_ID = "org.telva.desk";
export const START_URL = "telva://app/index.html";

const STARTUP_MS = 30000;

const givenPorts = new Set();
// Ports handed out by any test process of this machine: copies of the suites run side by side
// must not give one port to two programs that will listen on it later.
const PORTS_DIR = path.join(os.tmpdir(), "telva-test-ports");
const PORT_HELD_MS = 60 * 60 * 1000;

/** Notes `port` as handed out; false when another process holds it already. */
async function reservePort(port) {
  await fs.mkdir(PORTS_DIR, { recursive: true });
  const file = path.join(PORTS_DIR, String(port));
  try {
    await fs.writeFile(file, String(process.pid), { flag: "wx" });
    return true;
  } catch (error) {
    if (error.code !== "EEXIST") throw error;
    const { mtimeMs } = await fs.stat(file).catch(() => ({ mtimeMs: 0 }));
    if (Date.now() - mtimeMs < PORT_HELD_MS) return false;
    await fs.writeFile(file, String(process.pid));
    return true;
  }
}

/**
 * A port free on 127.0.0.1 now, for a program started later to listen on; never one this process
 * has given before (the system may hand a closed port out again), nor one another test process
 * of this machine gave in the last hour.
 */
export async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const server = net.createServer();
      server.unref();
      server.on("error", reject);
      server.listen(0, "127.0.0.1", () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
    if (!givenPorts.has(port)) {
      givenPorts.add(port);
      if (await reservePort(port)) return port;
    }
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it answers a truthy value or the time runs out. */
export async function waitFor(check, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

/** A private home folder with the XDG folders inside it. */
export async function makeHome(prefix = "telva-e2e-") {
  const base = await fs.mkdtemp(path.join(process.env.TELVA_TEST_TMP || os.tmpdir(), prefix));
  const home = path.join(base, "home");
  const dirs = {
    base,
    home,
    data: path.join(home, ".local", "share"),
    config: path.join(home, ".config"),
    cache: path.join(home, ".cache"),
    runtime: path.join(base, "run"),
  };
  for (const d of [dirs.data, dirs.config, dirs.cache, dirs.runtime]) {
    await fs.mkdir(d, { recursive: true, mode: 0o700 });
  }
  return dirs;
}

/** The environment of the application: the machine's PATH and locale, the private home. */
export function privateEnv(dirs, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    LANG: process.env.LANG || "C.UTF-8",
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    NO_AT_BRIDGE: "1",
    ...extra,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  return env;
}

/** The X server's screen of a session: room for the window at its size at start and larger. */
const SCREEN = "1280x800x24";

export class Driver {
  /**
   * `screen`: another size of the X server's screen ("{width}x{height}x{depth}"). `wrapper`: a
   * command run inside the private session and X server, given the driver's command to run in
   * turn (tests/e2e/support/keyring_desktop.sh, for instance).
   */
  constructor(dirs, { env = {}, screen = SCREEN, wrapper = [] } = {}) {
    this.dirs = dirs;
    this.extraEnv = env;
    this.screen = screen;
    this.wrapper = wrapper;
    this.log = "";
    this.child = null;
    this.base = null;
  }

  async start() {
    const port = await freePort();
    this.base = `http://127.0.0.1:${port}`;
    this.child = spawn(
      "dbus-run-session",
      ["--", "xvfb-run", "-a", "-s", `-screen 0 ${this.screen}`, ...this.wrapper, "WebKitWebDriver", `--port=${port}`],
      { env: privateEnv(this.dirs, this.extraEnv), detached: true, stdio: ["ignore", "pipe", "pipe"] },
    );
    const collect = (chunk) => {
      this.log += chunk.toString();
      if (this.log.length > 200000) this.log = this.log.slice(-100000);
    };
    this.child.stdout.on("data", collect);
    this.child.stderr.on("data", collect);
    let exited = false;
    this.child.on("exit", () => { exited = true; });
    await waitFor(async () => {
      if (exited) throw new Error(`the driver ended at start:\n${this.log}`);
      const res = await fetch(`${this.base}/status`);
      const body = await res.json();
      return body.value && body.value.ready;
    }, { timeout: STARTUP_MS, interval: 100, what: "WebKitWebDriver" }).catch((err) => {
      if (exited) throw new Error(`the driver ended at start:\n${this.log}`);
      throw err;
    });
    return this;
  }

  async request(method, route, body) {
    const res = await fetch(`${this.base}${route}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { throw new Error(`${method} ${route}: ${res.status} ${text}`); }
    return { status: res.status, value: json.value };
  }

  /** Starts the application and answers a Session once the page is ready. */
  async newSession({ binary = BINARY, args = ["--automation"] } = {}) {
    const { status, value } = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    if (status !== 200) throw new Error(`new session: ${JSON.stringify(value)}\n${this.log}`);
    const session = new Session(this, value.sessionId);
    await session.request("POST", "/timeouts", { script: 15000, pageLoad: 2000, implicit: 0 });
    await waitFor(
      () => session.execute("return document.readyState === 'complete' && typeof window.telvaDesk === 'object'"),
      { timeout: 15000, what: "the page" },
    );
    return session;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once("exit", r));
    try { process.kill(-this.child.pid, "SIGTERM"); } catch { /* already gone */ }
    const timer = setTimeout(() => { try { process.kill(-this.child.pid, "SIGKILL"); } catch { /* gone */ } }, 5000);
    await exited;
    clearTimeout(timer);
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  async request(method, route, body) {
    return this.driver.request(method, `/session/${this.id}${route}`, body);
  }

  async ok(method, route, body) {
    const { status, value } = await this.request(method, route, body);
    if (status !== 200) throw new Error(`${method} ${route}: ${status} ${JSON.stringify(value)}`);
    return value;
  }

  /** Runs a function body in the page and answers its value. */
  execute(script, ...args) {
    return this.ok("POST", "/execute/sync", { script, args });
  }

  /** Runs an asynchronous script: the body calls `done(value)` (the last argument). */
  executeAsync(script, ...args) {
    return this.ok("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; ${script}`,
      args,
    });
  }

  /**
   * Calls telvaDesk.invoke in the page: {ok: value} when it resolves, {error, type} when it
   * rejects (type is the JavaScript type of the rejection).
   */
  invoke(name, args) {
    return this.executeAsync(
      `telvaDesk.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1]).then(
         (value) => done({ ok: value === undefined ? null : value }),
         (error) => done({ error: typeof error === "string" ? error : String(error), type: typeof error }));`,
      name, args === undefined ? null : args,
    );
  }

  url() {
    return this.ok("GET", "/url");
  }

  /**
   * Saves what the window shows once the page has painted its latest state: the driver's
   * snapshot is the last painted frame, which lags behind the document after a quick change.
   */
  async screenshot(file) {
    await this.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));").catch(() => {});
    const png = await this.ok("GET", "/screenshot");
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, Buffer.from(png, "base64"));
    return file;
  }

  async find(css) {
    const value = await this.ok("POST", "/element", { using: "css selector", value: css });
    return Object.values(value)[0];
  }

  click(element) {
    return this.ok("POST", `/element/${element}/click`, {});
  }

  /** Types `text` into an element, as the keyboard would. */
  type(element, text) {
    return this.ok("POST", `/element/${element}/value`, { text });
  }

  /**
   * Presses keys on whatever has the focus, as the keyboard would: `keys` are WebDriver key
   * values, pressed in order and released in the reverse order (["\uE008", "\uE004"] is Shift+Tab).
   */
  press(...keys) {
    const down = keys.map((value) => ({ type: "keyDown", value }));
    const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
    return this.ok("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  }

  clear(element) {
    return this.ok("POST", `/element/${element}/clear`, {});
  }

  /**
   * Finds `css` and clicks it. A list redrawn between the search and the click (a panel that
   * draws its rows, then again when its data arrives) leaves a stale element, and a control
   * found while its screen is still being laid out is not yet one the pointer can reach: the
   * search is made again until the click lands, as a user would click what is now on screen.
   */
  async clickOn(css, timeout = 15000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      try {
        return await this.click(await this.find(css));
      } catch (e) {
        if (Date.now() > deadline || !/stale element|not interactable/i.test(String(e.message))) throw e;
        await sleep(50);
      }
    }
  }

  /**
   * Unfolds every folded block (<details>) under `scope` as a user does, by clicking its summary,
   * also the blocks that unfolding shows.
   */
  async unfold(scope) {
    const folded = `${scope} details:not([open]) > summary`;
    while (await this.execute("return document.querySelector(arguments[0]) !== null", folded)) {
      await this.clickOn(folded);
    }
  }

  /** Waits until the element `css` is shown (present and not hidden by a [hidden] ancestor). */
  waitShown(css, timeout = 15000) {
    return waitFor(
      () => this.execute(
        "const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;",
        css,
      ),
      { timeout, what: css },
    );
  }

  async close() {
    await this.request("DELETE", "");
  }
}
