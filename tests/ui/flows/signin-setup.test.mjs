// The sign-in screen when this computer is not set up yet or not as it should be: the enrolment
// card's way back, the placeholder address, the set-up error, the first focus, the status line
// after an enrolment; and the keyring: the line shown while it waits for the user, and what the
// page says when « Se souvenir » could not be kept.
import assert from "node:assert/strict";
import { DEFAULT_ANSWERS, refuse, signInWithPassword, startedUp, usePage } from "../support/page.mjs";
import { eventually, eventuallyMatches } from "../../support/eventually.mjs";

const pageTest = usePage();

const FORMS = ["#enroll-form", "#login-form", "#portal-form", "#email-form"];
const NOT_ENROLLED = { ...DEFAULT_ANSWERS.get_status, enrolled: false };
const WAITING =
  "Le trousseau du système attend ta réponse dans sa propre fenêtre (peut-être cachée derrière celle-ci) : réponds-y pour continuer.";

pageTest("the enrolment card goes back to the sign-in form with « Annuler » and with Escape", async (app) => {
  await startedUp(app);
  const ways = [
    ["« Annuler »", () => app.click("#enroll-cancel")],
    ["Escape", () => app.page.keyboard.press("Escape")],
  ];
  for (const [what, back] of ways) {
    await app.click("#change-server-link");
    await app.waitVisible("#enroll-form");
    await app.fill("#enroll-url", "https://ailleurs.exemple.fr:8446");
    await back();
    await app.waitVisible("#login-form");
    await eventually(() => app.visibleOf(FORMS), ["#login-form"], what);
    await eventually(() => app.isVisible("#change-server-link"), true, what);
    await eventually(async () => app.callsOf("enroll").length, 0, what);
  }
  await eventually(() => app.shownText("#enroll-cancel"), "Annuler");
  // Escape on the sign-in form itself changes nothing.
  await app.page.keyboard.press("Escape");
  await eventually(() => app.visibleOf(FORMS), ["#login-form"]);
});

pageTest(
  "a computer that is not enrolled can leave the enrolment card too",
  { answers: { get_status: NOT_ENROLLED } },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#enroll-form"]);
    await app.click("#enroll-cancel");
    await eventually(() => app.visibleOf(FORMS), ["#login-form"]);
    await eventually(() => app.focusedId(), "login-username");
  },
);

pageTest(
  "the built-in placeholder address is a hint, never a value of the field",
  { answers: { get_status: { ...NOT_ENROLLED, auth_proxy_url: "https://auth.telva.invalid:8446" } } },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#enroll-form"]);
    await eventually(() => app.locator("#enroll-url").inputValue(), "");
    await eventuallyMatches(() => app.locator("#enroll-url").getAttribute("placeholder"), /^https:\/\/\S+:8446$/);
    await eventually(() => app.focusedId(), "enroll-url");

    // Through « Modifier l'adresse du serveur » as well.
    await app.click("#enroll-cancel");
    await app.click("#change-server-link");
    await app.waitVisible("#enroll-form");
    await eventually(() => app.locator("#enroll-url").inputValue(), "");
  },
);

pageTest(
  "what is wrong with this computer's set-up is shown on the enrolment card, with the address kept",
  {
    answers: {
      get_status: {
        ...NOT_ENROLLED,
        setup_error: "lecture de la clé du poste : auth_proxy_key : /home/moi/poste.key introuvable",
      },
    },
  },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#enroll-form"]);
    await eventually(() => app.text("#enroll-error"), "lecture de la clé du poste : auth_proxy_key : /home/moi/poste.key introuvable");
    await eventually(() => app.locator("#enroll-url").inputValue(), "https://plateforme.exemple.fr:8446");
    // The address is known: the card does not ask for it, it says a file is to be mended.
    await eventually(() => app.isVisible("#enroll-intro"), false);
    await eventually(() => app.isVisible("#enroll-setup-intro"), true);

    // Through « Modifier l'adresse du serveur » as well.
    await app.click("#enroll-cancel");
    await app.click("#change-server-link");
    await app.waitVisible("#enroll-form");
    await eventually(() => app.text("#enroll-error"), "lecture de la clé du poste : auth_proxy_key : /home/moi/poste.key introuvable");
    await eventually(() => app.isVisible("#enroll-intro"), false);

    // Mended and enrolled: the error goes.
    app.once("enroll", null);
    await app.click("#enroll-button");
    await app.waitText("#login-status", "Poste configuré.");
    await eventually(() => app.isVisible("#enroll-error"), false);
  },
);

pageTest(
  "with no address yet, the card with a set-up error still asks for the address",
  {
    answers: {
      get_status: { ...NOT_ENROLLED, auth_proxy_url: "https://auth.telva.invalid:8446", setup_error: "lecture de la CA : auth_proxy_ca : /ca.pem introuvable" },
    },
  },
  async (app) => {
    await startedUp(app);
    await eventually(() => app.visibleOf(FORMS), ["#enroll-form"]);
    await eventually(() => app.text("#enroll-error"), "lecture de la CA : auth_proxy_ca : /ca.pem introuvable");
    await eventually(() => app.isVisible("#enroll-intro"), true);
    await eventually(() => app.isVisible("#enroll-setup-intro"), false);
  },
);

const FIRST_FOCUS = [
  ["no last user: the user name", null, "login-username"],
  ["a last user: the password", "bruno", "login-password"],
];
for (const [what, last, focused] of FIRST_FOCUS) {
  pageTest(`at start the focus goes to the first empty field (${what})`, { answers: { get_last_username: last } }, async (app) => {
    await startedUp(app);
    await app.until(async () => (await app.focusedId()) === focused, `focus on ${focused}`);
  });
}

pageTest("back on the sign-in form after a sign-out, the focus goes to the first empty field", async (app) => {
  await startedUp(app);
  await signInWithPassword(app);
  await app.waitVisible("#app-screen");
  await app.waitForCall("list_work_sessions");
  await app.page.evaluate(() => { document.getElementById("login-username").value = ""; });
  await app.click("#logout-button");
  await app.waitVisible("#login-form");
  await app.until(async () => (await app.focusedId()) === "login-username", "focus on the user name");
});

pageTest("« Poste configuré. » does not outlive the next sign-in attempt", async (app) => {
  await startedUp(app);
  await app.click("#change-server-link");
  await app.waitVisible("#enroll-form");
  app.once("enroll", null);
  await app.click("#enroll-button");
  await app.waitText("#login-status", "Poste configuré.");

  app.once("login", refuse("connexion à la gateway : échec — le certificat de ce poste manque ou a été refusé par la plateforme"));
  await signInWithPassword(app);
  await app.waitText("#login-error", "Échec de connexion : connexion à la gateway : échec — le certificat de ce poste manque ou a été refusé par la plateforme");
  await eventually(() => app.text("#login-status"), "Version 0.0.62.");
});

pageTest("while the keyring waits for the user, the sign-in card says what to do, in view at 800 × 600, and « Se connecter » waits", async (app) => {
  await app.page.setViewportSize({ width: 800, height: 600 });
  await startedUp(app);
  await eventually(() => app.isVisible("#keychain-wait"), false);
  assert.equal(app.subscribed("keychain-wait").active, 1);
  const held = app.hold("vault_status");
  await signInWithPassword(app);
  await app.waitForCall("vault_status");
  await app.emit("keychain-wait", { waiting: true });
  await app.waitVisible("#keychain-wait");
  await eventually(() => app.shownText("#keychain-wait"), WAITING);
  await eventually(() => app.isVisible("#keychain-wait-app"), false, "one line, on the card");
  const box = await app.locator("#keychain-wait").boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= 600 && box.x >= 0 && box.x + box.width <= 800, `in view: ${JSON.stringify(box)}`);
  await app.until(() => app.isDisabled("#login-button"), "« Se connecter » disabled");
  await app.emit("keychain-wait", { waiting: false });
  await app.waitHidden("#keychain-wait");
  await eventually(() => app.isDisabled("#login-button"), false);
  held.resolve(DEFAULT_ANSWERS.vault_status);
  await app.waitVisible("#app-screen");
});

const NOT_KEPT = "« Se souvenir » n'a pas pu être gardé (trousseau du système verrouillé) : ta phrase secrète sera redemandée au prochain lancement.";

pageTest(
  "when « Se souvenir » could not be kept at the unlock, the application says so",
  { answers: { vault_status: { migration_needed: false, state: "locked" } } },
  async (app) => {
    await startedUp(app);
    await signInWithPassword(app);
    await app.waitVisible("#vault-unlock-form");
    app.once("vault_status", DEFAULT_ANSWERS.vault_status);
    app.once("vault_unlock", { keychain_warning: NOT_KEPT });
    await app.fill("#vault-unlock-passphrase", "une phrase assez longue");
    await app.click("#vault-unlock-button");
    await app.waitVisible("#app-screen");
    await app.waitVisible("#keychain-notice");
    await eventually(() => app.text("#keychain-notice-text"), NOT_KEPT);
    await app.click("#keychain-notice-close");
    await app.waitHidden("#keychain-notice");
  },
);

pageTest(
  "when « Se souvenir » could not be kept at the set-up, the application says so",
  { answers: { vault_status: { migration_needed: false, state: "setup" } } },
  async (app) => {
    await startedUp(app);
    await signInWithPassword(app);
    await app.waitVisible("#vault-setup-form");
    app.once("vault_prepare_setup", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ");
    await app.fill("#vault-setup-passphrase", "une phrase assez longue");
    await app.fill("#vault-setup-confirmation", "une phrase assez longue");
    await app.click("#vault-setup-button");
    await app.waitVisible("#vault-code-card");
    await app.click("#vault-code-noted");
    app.once("vault_status", DEFAULT_ANSWERS.vault_status);
    app.once("vault_confirm", { keychain_warning: NOT_KEPT });
    await app.click("#vault-code-finish");
    await app.waitVisible("#app-screen");
    await eventually(() => app.text("#keychain-notice-text"), NOT_KEPT);
    // A sign-out takes the notice away.
    await app.click("#logout-button");
    await app.waitVisible("#login-form");
    await eventually(() => app.isVisible("#keychain-notice"), false);
  },
);
