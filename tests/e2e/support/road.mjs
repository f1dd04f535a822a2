// A whole application against the fake platform for the real-window roads: a private home, a
// folder the scripted picker hands over, the platform, the window; and the way in (enrolment,
// sign-in, the vault's first set-up) and a read-only project on that folder.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { ARTIFACTS, Driver, makeHome, waitFor } from "./window.mjs";
import { FakePlatform } from "./platform.mjs";
import { eventually, eventuallyMatches } from "../../support/eventually.mjs";

export const PASSWORD = "mot-de-passe-1";
export const PASSPHRASE = "une phrase secrète assez longue";

export class Road {
  /**
   * Starts everything; `files` maps names to contents inside the folder `folderName`. `env` is
   * added to the application's environment (or made from the started platform when it is a
   * function); `binary` replaces the program the driver starts; `screen` sizes the X server's
   * screen (see Driver). `platform`: a platform already started (another computer of the same
   * account talks to it too), which this road neither resets nor stops.
   */
  static async start({ prefix, folderName, files, env = {}, binary, screen, platform }) {
    const road = new Road();
    road.dirs = await makeHome(prefix);
    road.folder = path.join(road.dirs.base, folderName);
    await fs.mkdir(road.folder);
    for (const [name, content] of Object.entries(files)) await fs.writeFile(path.join(road.folder, name), content);
    const picked = path.join(road.dirs.base, "picked-folder.txt");
    await fs.writeFile(picked, `${road.folder}\n`);
    road.openerLog = path.join(road.dirs.base, "opened.txt");
    const dialogs = path.join(road.dirs.base, "dialogs");
    await fs.mkdir(dialogs);

    road.ownsPlatform = !platform;
    road.platform = platform ?? (await FakePlatform.start(road.dirs.base));
    if (road.ownsPlatform) {
      await road.platform.control("POST", "/control/reset");
      await road.platform.control("PATCH", "/control/state", { users: { alice: { password: PASSWORD } } });
    }
    road.driver = await new Driver(road.dirs, {
      env: {
        ...road.platform.clientEnv(),
        TELVA_AUTOMATION_FOLDER: picked,
        TELVA_AUTOMATION_OPENER_LOG: road.openerLog,
        TELVA_AUTOMATION_DIALOGS: dialogs,
        ...(typeof env === "function" ? env(road.platform) : env),
      },
      screen,
    }).start();
    road.dialogs = dialogs;
    road.page = await road.driver.newSession(binary ? { binary } : undefined);
    return road;
  }

  async stop() {
    if (this.page) await this.page.close().catch(() => {});
    if (this.driver) await this.driver.stop();
    if (this.platform && this.ownsPlatform) await this.platform.stop();
    if (this.dirs) await fs.rm(this.dirs.base, { recursive: true, force: true });
  }

  text(css) {
    return this.page.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css);
  }

  async type(css, value) {
    return this.page.type(await this.page.find(css), value);
  }

  /**
   * Runs `steps`; when they fail, keeps a screenshot as `{name}-failure.png` and adds to the
   * error what the window showed and what the application and the platform said.
   */
  async run(name, steps) {
    try {
      await steps();
    } catch (error) {
      await this.page.screenshot(path.join(ARTIFACTS, `${name}-failure.png`)).catch(() => {});
      const shown = await this.page
        .execute(
          "for (let i = 0; i < 1000; i++) { const s = document.querySelector('details:not([open]) > summary'); if (!s) break; s.click(); } return document.body.innerText",
        )
        .catch(() => "");
      const asked = await this.platform.control("GET", "/control/requests").then(
        ({ requests }) => requests.slice(-12).map((r) => `${r.method} ${r.path}`).join("\n"),
        () => "",
      );
      error.message += `\n--- page:\n${shown}\n--- application:\n${this.driver.log.slice(-4000)}\n--- platform:\n${asked}\n${this.platform.log.slice(-2000)}`;
      throw error;
    }
  }

  /** Enrols the computer, signs alice in and sets up her vault, up to the application screen. */
  async enter() {
    await this.signIn();
    const { page } = this;
    await page.waitShown("#vault-setup-form");
    await this.type("#vault-setup-passphrase", PASSPHRASE);
    await this.type("#vault-setup-confirmation", PASSPHRASE);
    await page.clickOn("#vault-setup-remember"); // no keychain service in the test session
    await page.clickOn("#vault-setup-button");
    await page.waitShown("#vault-code-card");
    await eventuallyMatches(() => this.text("#vault-code-box"), /^[A-Z0-9]{4}(-[A-Z0-9]{4}){5}$/);
    await page.clickOn("#vault-code-noted");
    await page.clickOn("#vault-code-finish");
    await page.waitShown("#app-screen");
    await eventually(() => this.text("#sidebar-username"), "alice");
  }

  /** Another computer of alice's, whose vault is set up already: up to the application screen. */
  async enterAgain() {
    await this.signIn();
    const { page } = this;
    await page.waitShown("#vault-unlock-form");
    await this.type("#vault-unlock-passphrase", PASSPHRASE);
    await page.clickOn("#vault-unlock-remember"); // no keychain service in the test session
    await page.clickOn("#vault-unlock-button");
    await page.waitShown("#app-screen");
    await eventually(() => this.text("#sidebar-username"), "alice");
  }

  /** Enrols the computer and signs alice in with her password. */
  async signIn() {
    const { page } = this;
    // Enrolment: the computer has its certificate but not the platform's address yet.
    await page.waitShown("#login-form");
    await page.clickOn("#change-server-link");
    await page.waitShown("#enroll-form");
    await page.clear(await page.find("#enroll-url"));
    await this.type("#enroll-url", this.platform.url);
    await page.clickOn("#enroll-button");
    await page.waitShown("#login-form");
    await eventually(() => this.text("#login-status"), "Poste configuré.");

    await this.type("#login-username", "alice");
    await this.type("#login-password", PASSWORD);
    await page.clickOn("#login-button");
  }

  /**
   * Sends `text` in the open project; resolves once the model's `reply` shows. The answers are
   * counted by their text: a conversation just started may still show the previous one's
   * answers for a moment, and a count of every answer read then would never be passed.
   */
  async send(text, reply) {
    const { page } = this;
    const answers = () => page.execute(
      "return [...document.querySelectorAll('#chat-log .msg-assistant .md')].filter((m) => m.textContent === arguments[0]).length",
      reply,
    );
    const before = await answers();
    await this.platform.control("POST", "/control/queue/chat", { items: [{ content: reply }] });
    await this.type("#chat-input", text);
    await page.clickOn("#send-button");
    await waitFor(async () => (await answers()) > before, { timeout: 60000, what: `la réponse à « ${text} »` });
    // The turn ends a moment after its answer shows; until then the page takes no other project.
    await waitFor(() => page.execute("return document.getElementById('stop-button').hidden && !document.getElementById('chat-input').disabled"), {
      timeout: 60000,
      what: `la fin du tour de « ${text} »`,
    });
  }

  /** Opens the project named `name` from the sidebar. */
  async open(name) {
    const { page } = this;
    const id = await waitFor(
      () =>
        page.execute(
          "const row = [...document.querySelectorAll('#session-list .session-row')].find((r) => r.querySelector('.session-name')?.textContent === arguments[0]); return row ? row.dataset.sessionId : null;",
          name,
        ),
      { what: `le projet « ${name} » dans la liste` },
    );
    await page.clickOn(`#session-list .session-row[data-session-id="${id}"]`);
    await waitFor(async () => (await this.text("#project-name")) === name, { what: `le projet « ${name} » ouvert` });
    return id;
  }

  /**
   * Moves the open project `id`'s conversations to the mode `steps` arrow keys away on the
   * storage selector (server, local, none; negative: up), committed with Enter; resolves once the
   * platform records `mode` and the selector takes choices again.
   */
  async chooseStorage(id, steps, mode) {
    const { page } = this;
    const disabled = () => page.execute("return document.getElementById('storage-select').disabled");
    const recorded = async () => (await this.platform.control("GET", "/control/state")).sessions[id].storage === mode;
    await page.execute("document.getElementById('storage-select').focus();");
    for (let i = 0; i < Math.abs(steps); i++) await page.press(steps > 0 ? "\uE015" : "\uE013");
    await page.press("\uE007");
    await waitFor(async () => (await disabled()) || (await recorded()), { what: "le début du changement de mode" });
    await waitFor(async () => !(await disabled()) && (await recorded()), {
      timeout: 60000,
      what: "la fin du changement de mode",
    });
  }

  /** Creates a read-only project on the folder with the name the wizard suggests. */
  async createReadOnlyProject() {
    await this.createProject("read_only", "🔍 Lecture seule");
  }

  /** Creates a project of `kind` on the folder; the workspace then shows `badge`. */
  async createProject(kind, badge) {
    const { page } = this;
    await page.clickOn("#new-project-button");
    await page.waitShown("#wizard-step-type");
    await page.clickOn(`#wizard-kinds .kind-card[data-kind="${kind}"]`);
    await page.clickOn("#wizard-pick-folder");
    await waitFor(async () => (await this.text("#wizard-folder-chosen")) === `Dossier choisi : ${this.folder}`, {
      what: "le dossier choisi",
    });
    await page.clickOn("#wizard-folder-next");
    await page.waitShown("#wizard-step-name");
    await eventually(() => page.execute("return document.getElementById('wizard-name').value"), path.basename(this.folder));
    await page.clickOn("#wizard-create");
    await page.waitShown("#workspace");
    // Another project may be open already: the header shows the new one once it is made.
    await waitFor(async () => (await this.text("#project-name")) === path.basename(this.folder), {
      timeout: 30000,
      what: "le nouveau projet",
    });
    await eventually(() => this.text("#project-badge"), badge);
  }

  /**
   * Creates a project of the kind « Discussion » (no folder) named `name`; it is then open.
   * `storage`, when given, is the mode chosen for its conversations.
   */
  async createDiscussion(name, storage) {
    const { page } = this;
    await page.clickOn("#new-project-button");
    await page.waitShown("#wizard-step-type");
    await page.clickOn('#wizard-kinds .kind-card[data-kind="discussion"]');
    await page.waitShown("#wizard-step-name");
    await this.type("#wizard-name", name);
    if (storage) {
      await page.execute(
        "const s = document.getElementById('wizard-storage'); s.value = arguments[0]; s.dispatchEvent(new Event('change'));",
        storage,
      );
    }
    await page.clickOn("#wizard-create");
    await waitFor(async () => (await this.text("#project-name")) === name, { what: `le projet ${name} ouvert` });
  }

  /**
   * The open project works without a folder: its one folder line reads `notice`, in view in the
   * 800 × 600 window; its conversation shows the answer `answer`; its menu does not call it a
   * discussion. A screenshot is kept as `{shot}.png`.
   */
  async expectOpenedWithoutFolder(notice, answer, shot) {
    const { page } = this;
    await page.waitShown("#folder-notice", 60000);
    await eventually(() => this.text("#folder-notice"), notice);
    const [top, bottom, right, width, height] = await page.execute(
      "const r = document.getElementById('folder-notice').getBoundingClientRect(); return [r.top, r.bottom, r.right, innerWidth, innerHeight];",
    );
    assert.deepEqual([width, height], [800, 600]);
    assert.ok(top >= 0 && bottom <= height && right <= width, `in view: ${[top, bottom, right]}`);
    await waitFor(() => page.execute(
      "return [...document.querySelectorAll('#chat-log .msg-assistant .md')].some((m) => m.textContent === arguments[0])",
      answer,
    ), { what: "la conversation du projet" });
    await page.clickOn("#project-menu-button");
    await eventually(() => this.text("#project-no-folder"), "Aucun dossier utilisable sur ce poste");
    await page.screenshot(path.join(ARTIFACTS, `${shot}.png`));
    await page.clickOn("#project-menu-button");
  }

  /** Waits until no indexing runs (a project made on a folder with documents indexes it at once). */
  async indexingDone() {
    await waitFor(() => this.page.execute("return document.getElementById('indexing-indicator').hidden"), {
      timeout: 60000,
      what: "la fin de l'indexation",
    });
  }

  /** Queues the model's replies, types `question` and sends it; resolves once an answer shows a source chip. */
  async ask(question, replies) {
    await this.platform.control("POST", "/control/queue/chat", { items: replies });
    await this.type("#chat-input", question);
    await this.page.clickOn("#send-button");
    await waitFor(() => this.page.execute("return !!document.querySelector('#chat-log .msg-assistant .source-chip')"), {
      timeout: 60000,
      what: "la réponse avec sa source",
    });
  }
}
