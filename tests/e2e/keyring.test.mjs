// The system keyring locked, as after an automatic log-in: in the real window, on a private
// desktop with gnome-keyring and its own prompter. The start never waits for the keyring; the
// sign-in's silent unlock is the one prompt of the run, the page says it is waiting, other
// commands answer meanwhile; once the user cancels it nothing asks again, and the page says
// that « Se souvenir » could not be kept.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { ARTIFACTS, Driver, ROOT, makeHome, privateEnv, waitFor } from "./support/window.mjs";
import { FakePlatform } from "./support/platform.mjs";
import { eventually } from "../support/eventually.mjs";

const run = promisify(execFile);
const PASSWORD = "mot-de-passe-1";
const PASSPHRASE = "une phrase secrète assez longue";
const WAITING =
  "Le trousseau du système attend ta réponse dans sa propre fenêtre (peut-être cachée derrière celle-ci) : réponds-y pour continuer.";
const NOT_KEPT =
  "« Se souvenir » n'a pas pu être gardé (trousseau du système verrouillé) : ta phrase secrète sera redemandée au prochain lancement.";
const SLOW = { timeout: 30000 };

/** The private desktop's keyring, seen from the test: locking it, its prompts, the keyboard. */
class Desktop {
  constructor(dirs, state) {
    this.dirs = dirs;
    this.state = state;
    this.env = null;
    this.monitor = null;
    this.monitorOut = "";
  }

  /** Reads the session's bus and display once the wrapper has written them. */
  async connect() {
    const file = path.join(this.state, "session.env");
    const text = await waitFor(() => fs.readFile(file, "utf8").catch(() => null), { ...SLOW, what: "session.env" });
    const vars = Object.fromEntries(text.trim().split("\n").map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
    this.env = privateEnv(this.dirs, vars);
  }

  /** Starts counting the prompts that the keyring asks its prompter to show. */
  async watchPrompts() {
    this.monitor = spawn(
      "dbus-monitor",
      ["--session", "type='method_call',interface='org.gnome.keyring.internal.Prompter',member='BeginPrompting'"],
      { env: this.env, stdio: ["ignore", "pipe", "pipe"] },
    );
    this.monitor.stdout.on("data", (chunk) => { this.monitorOut += chunk.toString(); });
    // dbus-monitor gives up its name when it becomes a monitor: from then on it sees every call.
    await waitFor(() => this.monitorOut.includes("member=NameLost"), { ...SLOW, what: "dbus-monitor" });
  }

  prompts() {
    return this.monitorOut.split("member=BeginPrompting").length - 1;
  }

  /** Whether the keyring's prompt window is on the screen. */
  async promptShown() {
    try {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "Keyring"], { env: this.env });
      return stdout.trim() !== "";
    } catch {
      return false; // xdotool exits 1 when no window matches
    }
  }

  /** The user presses Escape in the prompt, which holds the keyboard while it is shown. */
  cancelPrompt() {
    return run("xdotool", ["key", "Escape"], { env: this.env });
  }

  lockKeyring() {
    return run(
      "gdbus",
      ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
        "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"],
      { env: this.env },
    );
  }

  stop() {
    if (this.monitor && this.monitor.exitCode === null) this.monitor.kill("SIGTERM");
  }
}

describe("a locked system keyring", () => {
  let dirs;
  let platform;
  let driver;
  let desktop;
  let page;

  before(async () => {
    dirs = await makeHome("telva-keyring-");
    const state = path.join(dirs.base, "desktop");
    await fs.mkdir(state);
    platform = await FakePlatform.start(dirs.base);
    await platform.control("POST", "/control/reset");
    await platform.control("PATCH", "/control/state", { users: { alice: { password: PASSWORD } } });
    driver = await new Driver(dirs, {
      env: platform.clientEnv(),
      wrapper: ["bash", path.join(ROOT, "tests", "e2e", "support", "keyring_desktop.sh"), state],
    }).start();
    desktop = new Desktop(dirs, state);
    await desktop.connect();
    await desktop.watchPrompts();
  });

  after(async () => {
    if (page) await page.close().catch(() => {});
    if (desktop) desktop.stop();
    if (driver) await driver.stop();
    if (platform) await platform.stop();
    if (dirs) await fs.rm(dirs.base, { recursive: true, force: true });
  });

  const text = (css) => page.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css);
  const shown = (css) => page.execute("const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;", css);
  const type = async (css, value) => page.type(await page.find(css), value);

  async function failWithContext(name, error) {
    if (page) await page.screenshot(path.join(ARTIFACTS, `${name}-failure.png`)).catch(() => {});
    const body = page ? await page.execute("return document.body.innerText").catch(() => "") : "";
    error.message += `\n--- prompts: ${desktop?.prompts()}\n--- page:\n${body}\n--- application:\n${driver?.log.slice(-4000)}`;
    throw error;
  }

  test("a first run remembers the key in the open keyring without any prompt", async () => {
    try {
      page = await driver.newSession();
      await page.waitShown("#login-form");
      await page.clickOn("#change-server-link");
      await page.waitShown("#enroll-form");
      await page.clear(await page.find("#enroll-url"));
      await type("#enroll-url", platform.url);
      await page.clickOn("#enroll-button");
      await page.waitShown("#login-form");
      await type("#login-username", "alice");
      await type("#login-password", PASSWORD);
      await page.clickOn("#login-button");
      await page.waitShown("#vault-setup-form", SLOW.timeout);
      await eventually(() => page.execute("return document.getElementById('vault-setup-remember').checked"), true);
      await type("#vault-setup-passphrase", PASSPHRASE);
      await type("#vault-setup-confirmation", PASSPHRASE);
      await page.clickOn("#vault-setup-button");
      await page.waitShown("#vault-code-card", SLOW.timeout);
      await page.clickOn("#vault-code-noted");
      await page.clickOn("#vault-code-finish");
      await page.waitShown("#app-screen", SLOW.timeout);
      await eventually(() => shown("#keychain-notice"), false, "the key was kept");
      assert.deepEqual(await page.invoke("device_key_remembered"), { ok: true });
      assert.equal(desktop.prompts(), 0);
      await page.clickOn("#logout-button");
      await page.waitShown("#login-form");
    } catch (error) {
      await failWithContext("keyring-first-run", error);
    }
  });

  test("locked: the start waits for nothing, the sign-in asks once, and a cancel is the last prompt", async () => {
    try {
      await desktop.lockKeyring();
      await page.close();
      page = await driver.newSession();

      // The start: the version, the last user name and the remembered key, all without unlocking.
      await waitFor(async () => /^Version \S+\.$/.test((await text("#login-status")) ?? ""), { ...SLOW, what: "the version" });
      await waitFor(async () => (await page.execute("return document.getElementById('login-username').value")) === "alice", {
        ...SLOW,
        what: "the last user name",
      });
      await page.waitShown("#forget-device-line", SLOW.timeout);
      assert.equal(desktop.prompts(), 0, "nothing on the start path asks for the keyring");
      await eventually(() => desktop.promptShown(), false);

      // The sign-in's silent unlock: the one prompt. While it is open the page says why it
      // waits, and the other commands still answer.
      await type("#login-password", PASSWORD);
      await page.clickOn("#login-button");
      await waitFor(() => desktop.promptShown(), { ...SLOW, what: "the keyring's prompt" });
      await page.waitShown("#keychain-wait", SLOW.timeout);
      await eventually(() => text("#keychain-wait"), WAITING);
      await eventually(() => page.execute("return document.getElementById('login-button').disabled"), true);
      const line = await page.execute(
        "const r = document.getElementById('keychain-wait').getBoundingClientRect(); return [r.top, r.bottom, innerHeight];",
      );
      assert.ok(line[0] >= 0 && line[1] <= line[2], `the line in view: ${line}`);
      const status = await page.invoke("get_status");
      assert.equal(status.ok?.enrolled, true, JSON.stringify(status));
      assert.deepEqual(await page.invoke("device_key_remembered"), { ok: true });
      await eventually(() => desktop.promptShown(), true, "the prompt is still open");
      await page.screenshot(path.join(ARTIFACTS, "keyring-prompt.png"));
      assert.equal(desktop.prompts(), 1);

      // Cancelled: the vault asks for the passphrase; « Se souvenir » cannot be kept, and no
      // second prompt comes.
      await desktop.cancelPrompt();
      await page.waitShown("#vault-unlock-form", SLOW.timeout);
      await eventually(() => shown("#keychain-wait"), false);
      await eventually(() => page.execute("return document.getElementById('vault-unlock-remember').checked"), true);
      await type("#vault-unlock-passphrase", PASSPHRASE);
      await page.clickOn("#vault-unlock-button");
      await page.waitShown("#app-screen", SLOW.timeout);
      await page.waitShown("#keychain-notice", SLOW.timeout);
      await eventually(() => text("#keychain-notice-text"), NOT_KEPT);
      await eventually(() => desktop.promptShown(), false);
      assert.equal(desktop.prompts(), 1, "one prompt at most after a cancel");
    } catch (error) {
      await failWithContext("keyring-locked", error);
    }
  });
});
