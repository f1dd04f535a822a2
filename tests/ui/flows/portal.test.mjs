// Portal sign-in, its cancellation and the e-mail step that may follow it.
import assert from "node:assert/strict";
import { DEFAULT_ANSWERS, refuse, signInWithPassword, startedUp, usePage } from "../support/page.mjs";
import { eventually } from "../../support/eventually.mjs";

const pageTest = usePage();

const PORTAL = {
  auth_config: { desktop_start_url: null, legacy_password: false, oidc: true },
  portal_login: { expires_at: 1767225600, username: "alice" },
};
const { email: _unused, ...ACCOUNT_WITHOUT_EMAIL } = DEFAULT_ANSWERS.get_account;
const NEEDS_EMAIL = { ...ACCOUNT_WITHOUT_EMAIL, needs_email: true, mail_enabled: true };
const FORMS = ["#enroll-form", "#login-form", "#portal-form", "#email-form"];

async function portalSignIn(app) {
  const count = app.callsOf("portal_login").length + 1;
  await app.click("#portal-button");
  await app.waitForCall("portal_login", count);
}

pageTest("a cancelled portal sign-in leaves no error text and the button usable", { answers: PORTAL }, async (app) => {
  await startedUp(app);
  const held = app.hold("portal_login");
  await app.click("#portal-button");
  await held.called;
  await app.waitVisible("#portal-waiting");
  await eventually(() => app.shownText("#portal-waiting"), "Termine la connexion dans la fenêtre de ton navigateur… Annuler");
  await eventually(() => app.isDisabled("#portal-button"), true);

  app.answer("cancel_portal_login", null);
  await app.click("#portal-cancel");
  await app.waitForCall("cancel_portal_login");
  held.reject("Connexion annulée.");
  await app.waitHidden("#portal-waiting");
  await eventually(() => app.isDisabled("#portal-button"), false);
  await eventually(() => app.isVisible("#login-error"), false);
  await eventually(async () => app.callsOf("get_account").length, 0);
});

pageTest("a portal sign-in that fails otherwise shows the system's message", { answers: PORTAL }, async (app) => {
  await startedUp(app);
  app.once("portal_login", refuse("Délai dépassé : le portail n'a pas rappelé l'application en 600 s."));
  await app.click("#portal-button");
  await app.waitText("#login-error", "Échec de connexion : Délai dépassé : le portail n'a pas rappelé l'application en 600 s.");
  await eventually(() => app.isVisible("#portal-waiting"), false);
  await eventually(() => app.isDisabled("#portal-button"), false);
});

pageTest(
  "the e-mail step after a portal sign-in: address, code, a failed check, then the entry step",
  { answers: { ...PORTAL, get_account: { ...NEEDS_EMAIL, email: "bob@exemple.fr" } } },
  async (app) => {
    await startedUp(app);
    await portalSignIn(app);
    await app.waitVisible("#email-form");
    await eventually(() => app.visibleOf([...FORMS, "#change-server-link"]), ["#email-form"]);
    await eventually(() => app.locator("#email-address").inputValue(), "bob@exemple.fr");
    await eventually(() => app.text("#email-button"), "Envoyer le code");
    await eventually(() => app.isVisible("#email-code-field"), false);
    await eventually(async () => app.callsOf("vault_status").length, 0, "the entry step waits for the e-mail step");

    app.once("start_email_verification", refuse("Adresse refusée par le serveur."));
    await app.fill("#email-address", "  bob.martin@exemple.fr ");
    await app.click("#email-button");
    await app.waitText("#email-feedback", "Adresse refusée par le serveur.");
    await eventually(() => app.isDisabled("#email-button"), false);

    app.once("start_email_verification", { sent: true });
    await app.click("#email-button");
    await app.waitText("#email-button", "Vérifier");
    await eventually(async () => app.callsOf("start_email_verification")[1], { email: "bob.martin@exemple.fr" });
    await eventually(() => app.text("#email-feedback"), "Code envoyé. Pense à regarder dans les indésirables.");
    await eventually(() => app.locator("#email-address").getAttribute("readonly"), "");
    await eventually(() => app.focusedId(), "email-code");

    await app.click("#email-change");
    await eventually(() => app.text("#email-button"), "Envoyer le code");
    await eventually(() => app.isVisible("#email-feedback"), false, "a step change clears the feedback line");
    await eventually(() => app.locator("#email-address").getAttribute("readonly"), null);
    app.once("start_email_verification", { sent: true });
    await app.click("#email-button");
    await app.waitText("#email-button", "Vérifier");

    app.once("verify_email", refuse("Code incorrect ou expiré."));
    await app.fill("#email-code", " 12345");
    await app.click("#email-button");
    await app.waitText("#email-feedback", "Code incorrect ou expiré.");
    await eventually(async () => app.callsOf("verify_email")[0], { code: "12345" });
    await eventually(() => app.isDisabled("#email-button"), false);

    app.once("verify_email", { verified: true });
    await app.fill("#email-code", "1234567");
    await app.click("#email-button");
    await app.waitVisible("#app-screen");
    await eventually(async () => app.callsOf("verify_email")[1], { code: "123456" }, "at most 6 characters");
    await eventually(async () => app.callsOf("vault_status").length, 1);
    await eventually(() => app.text("#sidebar-username"), "alice");
  },
);

pageTest("a malformed address is refused by the form before any command", { answers: { ...PORTAL, get_account: NEEDS_EMAIL } }, async (app) => {
  await startedUp(app);
  await portalSignIn(app);
  await app.waitVisible("#email-form");
  await eventually(() => app.locator("#email-address").inputValue(), "", "no address known: the field is empty");
  for (const bad of ["", "pas-une-adresse", "a@"]) {
    await app.fill("#email-address", bad);
    await app.click("#email-button");
  }
  await app.settle();
  await eventually(async () => app.callsOf("start_email_verification").length, 0);
});

pageTest(
  "'Plus tard' opens the application and the step does not come back until the page is reloaded",
  { answers: { ...PORTAL, get_account: NEEDS_EMAIL } },
  async (app) => {
    await startedUp(app);
    await portalSignIn(app);
    await app.waitVisible("#email-form");
    await app.click("#email-later");
    await app.waitVisible("#app-screen");

    await app.click("#logout-button");
    await app.waitVisible("#login-screen");
    await eventually(() => app.visibleOf(FORMS), ["#portal-form"]);
    await portalSignIn(app);
    await app.waitVisible("#app-screen");
    await eventually(() => app.isVisible("#email-form"), false);

    await app.page.reload();
    await app.waitForCall("device_key_remembered", 2);
    await app.waitVisible("#portal-button");
    await portalSignIn(app);
    await app.waitVisible("#email-form");
  },
);

pageTest("the e-mail step needs both flags, and a failing account check counts as none", { answers: PORTAL }, async (app) => {
  await startedUp(app);
  const cases = [
    [{ ...NEEDS_EMAIL, mail_enabled: false }, false],
    [{ ...NEEDS_EMAIL, needs_email: false }, false],
    [{ ...NEEDS_EMAIL, needs_email: "true" }, false],
    [refuse("compte indisponible"), false],
    [NEEDS_EMAIL, true],
  ];
  for (const [account, expectEmail] of cases) {
    app.answer("get_account", account);
    await portalSignIn(app);
    await app.waitVisible(expectEmail ? "#email-form" : "#app-screen");
    await eventually(() => app.isVisible("#app-screen"), !expectEmail, JSON.stringify(account));
    if (!expectEmail) {
      await app.click("#logout-button");
      await app.waitVisible("#portal-button");
    }
  }
});

pageTest("a password sign-in never shows the e-mail step", { answers: { get_account: NEEDS_EMAIL } }, async (app) => {
  await startedUp(app);
  await signInWithPassword(app);
  await app.waitVisible("#app-screen");
  await app.waitForCall("get_account");
  await app.settle();
  await eventually(() => app.isVisible("#email-form"), false);
  await eventually(() => app.isVisible("#app-screen"), true);
});
