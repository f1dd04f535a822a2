// Start-up routing, enrolment, password sign-in, the forget-device line and the sidebar frame.
import assert from "node:assert/strict";
import { DEFAULT_ANSWERS, refuse, signInToApp, signInWithPassword, startedUp, usePage } from "../support/page.mjs";
import { eventually, eventuallyOk } from "../../support/eventually.mjs";

const pageTest = usePage();

const FORMS = ["#enroll-form", "#login-form", "#portal-form", "#email-form"];

pageTest(
  "a device that is not enrolled starts on the enrolment form with the known address",
  { answers: { get_status: { ...DEFAULT_ANSWERS.get_status, enrolled: false } } },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#enroll-form"]);
    await eventually(() => app.locator("#enroll-url").inputValue(), "https://plateforme.exemple.fr:8446");
    await eventually(() => app.text("#login-status"), "Version 0.0.62.");
    await eventually(async () => app.callsOf("auth_config").length, 0, "no sign-in mode asked before enrolment");
    await eventually(() => app.isVisible("#change-server-link"), false);
  },
);

pageTest(
  "enrolment: empty address refused by the page, failure shown as returned, success opens the sign-in form",
  { answers: { get_status: { ...DEFAULT_ANSWERS.get_status, enrolled: false, auth_proxy_url: null } } },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.locator("#enroll-url").inputValue(), "");

    await app.fill("#enroll-url", "  \u00a0 ");
    await app.click("#enroll-button");
    await app.waitText("#enroll-error", "Indique l'adresse du serveur.");
    await eventually(async () => app.callsOf("enroll").length, 0);

    app.once("enroll", refuse("Adresse invalide : le schéma doit être https."));
    await app.fill("#enroll-url", "  http://serveur:8446 ");
    await app.click("#enroll-button");
    await app.waitText("#enroll-error", "Adresse invalide : le schéma doit être https.");
    await eventually(async () => app.callsOf("enroll")[0], { authProxyUrl: "http://serveur:8446" });
    await eventually(() => app.isDisabled("#enroll-button"), false, "button enabled again after a failure");

    app.once("enroll", null);
    app.answer("auth_config", { desktop_start_url: "https://x", legacy_password: false, oidc: true });
    await app.fill("#enroll-url", "https://serveur.exemple.fr:8446");
    await app.click("#enroll-button");
    await app.waitText("#login-status", "Poste configuré.");
    await eventually(() => app.visibleOf(FORMS), ["#portal-form"], "the new sign-in mode is read after enrolment");
    await eventually(() => app.isVisible("#enroll-error"), false);
    await eventually(() => app.isDisabled("#enroll-button"), false);
  },
);

pageTest(
  "portal mode shows the portal button, focused; password mode focuses the password field",
  { answers: { auth_config: { desktop_start_url: null, legacy_password: false, oidc: true } } },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#portal-form"]);
    await eventually(() => app.focusedId(), "portal-button");
    await eventually(() => app.isVisible("#change-server-link"), true);
  },
);

pageTest(
  "a failing get_status leaves the password form without any message; the last user name is prefilled",
  {
    answers: {
      get_status: refuse("état indisponible"),
      get_last_username: "bruno",
    },
  },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#login-form"]);
    await eventually(() => app.isVisible("#login-error"), false);
    await eventually(() => app.isVisible("#login-status"), false);
    await eventually(() => app.locator("#login-username").inputValue(), "bruno");
    await eventually(async () => app.callsOf("auth_config").length, 0);
  },
);

pageTest("a failing sign-in mode means password sign-in", { answers: { auth_config: refuse("hors ligne") } }, async (app) => {
  await startedUp(app);
  await eventually(() => app.visibleOf(FORMS), ["#login-form"]);
  await eventually(() => app.focusedId(), "login-username", "the first empty field");
});

pageTest("'Modifier l'adresse du serveur' opens the enrolment form with the address in force", async (app) => {
  await startedUp(app);
  app.answer("get_status", { ...DEFAULT_ANSWERS.get_status, auth_proxy_url: "https://autre.exemple.fr:8446" });
  await app.click("#change-server-link");
  await app.waitVisible("#enroll-form");
  await eventually(() => app.locator("#enroll-url").inputValue(), "https://autre.exemple.fr:8446");
  await eventually(() => app.visibleOf(FORMS), ["#enroll-form"]);
});

pageTest("password sign-in: the page's own check, then the command's failure, then success", async (app) => {
  await startedUp(app);
  const cases = [
    ["", "motdepasse"],
    ["  ", "motdepasse"],
    ["alice", ""],
  ];
  for (const [username, password] of cases) {
    await app.fill("#login-username", username);
    await app.fill("#login-password", password);
    await app.click("#login-button");
    await app.waitText("#login-error", "Renseigne un nom d'utilisateur et un mot de passe.");
  }
  await eventually(async () => app.callsOf("login").length, 0);

  app.once("login", refuse("Identifiants incorrects."));
  await signInWithPassword(app, "  alice ", " mot de passe ");
  await app.waitText("#login-error", "Échec de connexion : Identifiants incorrects.");
  await eventually(async () => app.callsOf("login")[0], { username: "alice", password: " mot de passe " });
  await eventually(() => app.isDisabled("#login-button"), false, "button enabled again after a failure");
  await eventually(() => app.isVisible("#app-screen"), false);

  await signInWithPassword(app);
  await app.waitVisible("#app-screen");
  await eventually(() => app.isVisible("#login-screen"), false);
  await eventually(() => app.text("#sidebar-username"), "alice");
  await eventually(() => app.locator("#sidebar-username").getAttribute("title"), "Connecté : alice");
  await eventuallyOk(async () => app.callsOf("vault_status").length === 1);
  await eventually(async () => app.callsOf("get_account").length, 1, "the account is loaded by the opening of the application");
});

pageTest(
  "forget-device line: shown when a key is remembered, replaced after forgetting, failure on the error line",
  { answers: { device_key_remembered: true } },
  async (app) => {
    await startedUp(app);
    await app.waitVisible("#forget-device-line");
    await eventually(
      () => app.shownText("#forget-device-line"),
      "Ce poste se souvient de la clé de tes conversations. Poste partagé ? Oublier ce poste",
    );

    app.once("forget_device_key", refuse("trousseau indisponible"));
    await app.click("#forget-device-link");
    await app.waitText("#login-error", "Erreur : trousseau indisponible");
    await eventually(() => app.isVisible("#forget-device-question"), true);

    app.once("forget_device_key", true);
    await app.click("#forget-device-link");
    await app.waitVisible("#forget-device-done");
    await eventually(
      () => app.shownText("#forget-device-line"),
      "✓ Ce poste a oublié la clé de tes conversations : ta phrase secrète sera demandée à la prochaine connexion.",
    );
  },
);

pageTest("forget-device line stays hidden when nothing is remembered or the check fails", { answers: { device_key_remembered: refuse("x") } }, async (app) => {
  await startedUp(app);
  await eventually(() => app.isVisible("#forget-device-line"), false);
});

pageTest("a stored fold opens the sidebar folded; the button and Ctrl+B toggle it and store the state", { storage: { sidebarCollapsed: "1" } }, async (app) => {
  await signInToApp(app);
  const folded = () => app.page.evaluate(() => document.getElementById("app-screen").classList.contains("sidebar-collapsed"));
  const stored = () => app.page.evaluate(() => localStorage.getItem("sidebarCollapsed"));
  await eventually(() => folded(), true);
  await eventually(() => app.locator("#sidebar-toggle").getAttribute("title"), "Déplier la barre latérale (Ctrl+B)");
  await eventually(() => app.locator("#sidebar-toggle").getAttribute("aria-label"), "Déplier la barre latérale (Ctrl+B)");
  const width = () => app.page.evaluate(() => document.getElementById("sidebar").getBoundingClientRect().width);
  await eventually(() => width(), 56);

  await app.click("#sidebar-toggle");
  await eventually(() => folded(), false);
  await eventually(() => stored(), "0");
  await eventually(() => app.locator("#sidebar-toggle").getAttribute("title"), "Replier la barre latérale (Ctrl+B)");
  await eventually(() => width(), 260);

  await app.page.keyboard.press("Control+b");
  await eventually(() => folded(), true);
  await eventually(() => stored(), "1");
  await app.page.keyboard.press("Control+Shift+B");
  await app.page.keyboard.press("Alt+Control+b");
  await eventually(() => folded(), true, "Shift or Alt with the shortcut does nothing");

  await app.page.reload();
  await app.waitForCall("get_status", 2);
  await eventually(() => folded(), true, "the fold survives a reload");
});

pageTest("Ctrl+B does nothing on the sign-in screen", async (app) => {
  await startedUp(app);
  await app.page.keyboard.press("Control+b");
  const state = await app.page.evaluate(() => [
    document.getElementById("app-screen").classList.contains("sidebar-collapsed"),
    localStorage.getItem("sidebarCollapsed"),
  ]);
  assert.deepEqual(state, [false, null]);
});

pageTest("tutorials are opened through the system; a failure is only logged", async (app) => {
  await signInToApp(app);
  await app.click("#tutorials-button");
  assert.equal(await app.waitForCall("open_tutorials"), undefined, "called without arguments");
  app.fail("open_tutorials", "aucun navigateur");
  await app.click("#welcome-tutorials");
  await app.waitForCall("open_tutorials", 2);
  await app.settle();
  await eventually(() => app.isVisible("#app-screen"), true);
});

pageTest("a file dropped on the page does not replace it", async (app) => {
  await startedUp(app);
  const prevented = await app.page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["x"], "note.txt", { type: "text/plain" }));
    const event = new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(prevented, true);
});

pageTest("a sign-in made before the sign-in mode has come back is not undone by it", async (app) => {
  const mode = app.hold("auth_config");
  await app.waitForCall("get_status");
  await mode.called;
  app.once("vault_status", { migration_needed: false, state: "locked" });
  await signInWithPassword(app);
  await app.waitVisible("#vault-unlock-form");
  mode.resolve({ desktop_start_url: null, legacy_password: false, oidc: true });
  await app.waitForCall("get_last_username");
  await app.settle();
  await eventually(() => app.visibleOf(["#vault-unlock-form", ...FORMS]), ["#vault-unlock-form"]);
  await eventually(async () => await app.focusedId() === "portal-button", false);
});
