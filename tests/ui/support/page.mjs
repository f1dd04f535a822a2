// Drives the page in headless Chromium against a scripted fake of the command layer.
//
// The page is served from ui/ on disk through request interception (its scripts bundled from
// ui/src/ as the build does); every other request is
// aborted and counted as a fault. The fake `window.telvaDesk` forwards each call to this process,
// which checks it against the command table, records it and answers from the test's script:
// a canned value, a refusal, or a held promise that the test settles later. Any call that breaks
// the table, any call that the script does not expect, any uncaught page error and any request
// outside the page's files fail the test.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { checkCall } from "./commands.mjs";
import { PAGE_SCRIPTS, bundlePage } from "../../../scripts/bundle-page.mjs";

export const UI_DIR = fileURLToPath(new URL("../../../ui/", import.meta.url));
export const ORIGIN = "https://telva-desk.test";
export const START_TIME = new Date("2025-06-02T09:30:00+02:00");
const WAIT_MS = 5000;

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

let bundle = null;

/**
 * A file of the page as the window serves it ({body, type}), or null when there is none. The
 * three scripts are bundled from their modules as the build does; the modules themselves are
 * served too, so a test may import one into the page.
 */
export async function pageFile(relative) {
  if (Object.hasOwn(PAGE_SCRIPTS, relative)) {
    bundle ??= bundlePage();
    return { body: (await bundle).get(relative), type: MEDIA_TYPES[".js"] };
  }
  const file = path.resolve(UI_DIR, relative);
  if (!file.startsWith(UI_DIR)) return null;
  try {
    return { body: await fs.readFile(file), type: MEDIA_TYPES[path.extname(file)] ?? "application/octet-stream" };
  } catch {
    return null;
  }
}

/** Answers every test of the page may rely on unless it says otherwise. */
export const DEFAULT_ANSWERS = {
  get_status: {
    auth_proxy_url: "https://plateforme.exemple.fr:8446",
    enrolled: true,
    port: 8765,
    version: "0.0.62",
    working_dir: null,
  },
  auth_config: { desktop_start_url: null, legacy_password: true, oidc: false },
  get_last_username: null,
  device_key_remembered: false,
  login: { expires_at: 1767225600, username: "alice" },
  logout: null,
  get_account: {
    email: "alice@exemple.fr",
    encryption: { default_storage: "server" },
    mail_enabled: true,
    needs_email: false,
    username: "alice",
  },
  vault_status: { migration_needed: false, state: "unlocked" },
  list_work_sessions: [],
  indexing_status: null,
  open_tutorials: null,
};

/** A refusal of a command: the page receives `message` as the rejection. */
export class Refusal {
  constructor(message) {
    this.message = message;
  }
}
export const refuse = (message) => new Refusal(message);

class Held {
  constructor(name) {
    this.name = name;
    this.called = new Promise((resolve) => (this.onCall = resolve));
    this.settled = new Promise((resolve) => (this.settle = resolve));
  }
  resolve(value = null) {
    this.settle({ ok: true, value });
  }
  reject(message) {
    this.settle({ ok: false, error: message });
  }
}

// Runs in the page before its own scripts: the fake object of the window.
function fakeDesk({ withEvents, storage }) {
  if (!sessionStorage.getItem("__seeded")) {
    for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    sessionStorage.setItem("__seeded", "1");
  }
  const handlers = new Map();
  const desk = {
    invoke(name, args) {
      return window.__telvaInvoke(name, args).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
  };
  if (withEvents) {
    desk.listen = (event, handler) => {
      const entry = { handler };
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(entry);
      window.__telvaListen(event, 1);
      return Promise.resolve(() => {
        if (handlers.get(event)?.delete(entry)) window.__telvaListen(event, -1);
      });
    };
  }
  window.__telvaEmit = (event, payload) => {
    const entries = [...(handlers.get(event) ?? [])];
    for (const entry of entries) entry.handler({ payload });
    return entries.length;
  };
  Object.defineProperty(window, "telvaDesk", { value: Object.freeze(desk), writable: false });
}

export class PageHarness {
  constructor(context, answers) {
    this.context = context;
    this.answers = new Map(Object.entries({ ...DEFAULT_ANSWERS, ...answers }));
    this.queued = new Map();
    this.calls = [];
    this.faults = [];
    this.subscriptions = new Map(); // event -> {active, total}
    this.page = null;
  }

  // ---- script of the fake command layer

  /** Every later call of `name` answers `value` (a value, a Refusal, or a function of the args). */
  answer(name, value) {
    this.answers.set(name, value);
  }

  /** Every later call of `name` is refused with `message`. */
  fail(name, message) {
    this.answers.set(name, refuse(message));
  }

  /** The next call of `name` answers `value` (queued before the lasting answer). */
  once(name, value) {
    if (!this.queued.has(name)) this.queued.set(name, []);
    this.queued.get(name).push(value);
  }

  /** The next call of `name` waits until the test settles the returned handle. */
  hold(name) {
    const held = new Held(name);
    this.once(name, held);
    return held;
  }

  async handleInvoke(name, args) {
    this.calls.push({ name, args });
    const problems = checkCall(name, args);
    if (problems.length > 0) {
      this.faults.push(...problems);
      return { ok: false, error: `argument invalide : ${problems.join(" ; ")}` };
    }
    const queue = this.queued.get(name);
    let script;
    if (queue && queue.length > 0) script = queue.shift();
    else if (this.answers.has(name)) script = this.answers.get(name);
    else {
      this.faults.push(`appel non prévu par le test : ${name}`);
      return { ok: false, error: "Cette fonction n'est pas encore disponible." };
    }
    try {
      if (script instanceof Held) {
        script.onCall(args);
        return await script.settled;
      }
      const value = typeof script === "function" ? await script(args) : script;
      if (value instanceof Refusal) return { ok: false, error: value.message };
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      if (error instanceof Refusal) return { ok: false, error: error.message };
      this.faults.push(`réponse scriptée en échec pour ${name} : ${error?.stack ?? error}`);
      return { ok: false, error: String(error) };
    }
  }

  handleListen(event, delta) {
    const entry = this.subscriptions.get(event) ?? { active: 0, total: 0 };
    entry.active += delta;
    if (delta > 0) entry.total += delta;
    this.subscriptions.set(event, entry);
  }

  /** {active, total} subscriptions of the page to `event`. */
  subscribed(event) {
    return { ...(this.subscriptions.get(event) ?? { active: 0, total: 0 }) };
  }

  /** Sends `event` with `payload` to the page's handlers; returns how many received it. */
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__telvaEmit(e, p), [event, payload]);
  }

  // ---- what the page did

  callsOf(name) {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  callNames() {
    return this.calls.map((call) => call.name);
  }

  /** Waits until `name` has been called `count` times; returns the arguments of that call. */
  async waitForCall(name, count = 1) {
    await this.until(() => this.callsOf(name).length >= count, `${count} appel(s) de ${name}`);
    return this.callsOf(name)[count - 1];
  }

  // ---- the page

  async serve(route) {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      this.faults.push(`requête hors de la page : ${url.href}`);
      return route.abort();
    }
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    const file = await pageFile(relative);
    if (!file) {
      this.faults.push(`fichier de la page introuvable : /${relative}`);
      return route.fulfill({ status: 404, body: "" });
    }
    this.served.push(`/${relative}`);
    return route.fulfill({ status: 200, contentType: file.type, body: file.body });
  }

  /** Polls `condition` (sync or async) until it holds. */
  async until(condition, what, timeout = WAIT_MS) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await condition();
        if (last) return last;
      } catch (error) {
        last = error;
      }
      if (Date.now() > deadline) {
        throw new Error(`délai dépassé en attendant : ${what} (dernier état : ${last})\nappels : ${this.callNames().join(", ")}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 15));
    }
  }

  locator(selector) {
    return this.page.locator(selector);
  }

  isVisible(selector) {
    return this.page.locator(selector).isVisible();
  }

  async text(selector) {
    return (await this.page.locator(selector).textContent()) ?? "";
  }

  /** The text as drawn (hidden parts left out). */
  async shownText(selector) {
    return (await this.page.locator(selector).innerText()).trim();
  }

  waitVisible(selector) {
    return this.until(() => this.isVisible(selector), `${selector} visible`);
  }

  waitHidden(selector) {
    return this.until(async () => !(await this.isVisible(selector)), `${selector} caché`);
  }

  waitText(selector, expected) {
    return this.until(async () => (await this.text(selector)) === expected, `${selector} = « ${expected} »`);
  }

  /** Elements of `selectors` that are currently visible. */
  async visibleOf(selectors) {
    const out = [];
    for (const selector of selectors) if (await this.isVisible(selector)) out.push(selector);
    return out;
  }

  async fill(selector, value) {
    await this.page.fill(selector, value);
  }

  async click(selector) {
    await this.page.click(selector);
  }

  /**
   * Unfolds every folded block (<details>) under `scope` as a user does, by clicking its summary,
   * also the blocks that unfolding shows; returns how many were unfolded.
   */
  async unfold(scope) {
    const folded = this.page.locator(`${scope} details:not([open]) > summary`).first();
    let n = 0;
    while ((await folded.count()) > 0) {
      await folded.click();
      n++;
    }
    return n;
  }

  async isDisabled(selector) {
    return this.page.locator(selector).isDisabled();
  }

  async focusedId() {
    return this.page.evaluate(() => document.activeElement?.id ?? "");
  }

  /** Lets the page run pending promise callbacks and a few turns of its event loop. */
  async settle() {
    for (let i = 0; i < 3; i++) await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  assertClean() {
    assert.deepEqual(this.faults, [], "écarts au contrat de la page");
    assert.deepEqual(this.pageErrors.map(String), [], "erreurs de la page");
  }
}

const BROWSER_DIR_PREFIX = path.join(os.tmpdir(), "telva-ui-");

/**
 * Registers one browser for the test file and returns `pageTest(name, options, body)`, which
 * opens the page with a fresh context, runs `body(app)` and checks the contract afterwards.
 * Options: `answers` (command → script), `storage` (localStorage seeded before the first load),
 * `withEvents` (false: the page has no event facility), `beforeLoad(app)`.
 */
export function usePage() {
  let browser;
  let profileDir;
  before(async () => {
    profileDir = await fs.mkdtemp(BROWSER_DIR_PREFIX);
    browser = await chromium.launch({
      executablePath: process.env.TELVA_CHROMIUM || "/usr/bin/chromium",
      args: CHROMIUM_ARGS,
      env: { ...process.env, HOME: profileDir, XDG_CONFIG_HOME: profileDir, XDG_CACHE_HOME: profileDir },
    });
  });
  after(async () => {
    await browser?.close();
    if (profileDir) await fs.rm(profileDir, { recursive: true, force: true });
  });

  async function open(options = {}) {
    const context = await browser.newContext({
      locale: "fr-FR",
      timezoneId: "Europe/Paris",
      viewport: { width: 1000, height: 720 },
    });
    const app = new PageHarness(context, options.answers ?? {});
    app.pageErrors = [];
    app.served = [];
    await context.route("**/*", (route) => app.serve(route));
    await context.clock.install({ time: START_TIME });
    await context.exposeBinding("__telvaInvoke", (_source, name, args) => app.handleInvoke(name, args));
    await context.exposeBinding("__telvaListen", (_source, event, delta) => app.handleListen(event, delta));
    await context.addInitScript(fakeDesk, {
      withEvents: options.withEvents !== false,
      storage: options.storage ?? {},
    });
    app.page = await context.newPage();
    app.page.on("pageerror", (error) => app.pageErrors.push(error));
    if (options.beforeLoad) await options.beforeLoad(app);
    await app.page.goto(`${ORIGIN}/index.html`);
    return app;
  }

  return function pageTest(name, options, body) {
    if (typeof options === "function") [options, body] = [{}, options];
    test(name, async () => {
      const app = await open(options);
      try {
        await body(app);
        app.assertClean();
      } finally {
        await app.context.close();
      }
    });
  };
}

/** Waits for the start-up calls, so a test starts from a settled sign-in screen. */
export async function startedUp(app) {
  await app.waitForCall("get_last_username");
  await app.waitForCall("device_key_remembered");
  await app.settle();
}

/** Signs in with a password from the settled sign-in screen. */
export async function signInWithPassword(app, username = "alice", password = "secret-1") {
  await app.fill("#login-username", username);
  await app.fill("#login-password", password);
  await app.click("#login-button");
}

/** Signs in and waits for the application screen with its project list loaded. */
export async function signInToApp(app) {
  await startedUp(app);
  await signInWithPassword(app);
  await app.waitVisible("#app-screen");
  await app.waitForCall("list_work_sessions");
  await app.waitForCall("get_account");
  await app.settle();
}
