// The vault cards shown on the way in: set-up, recovery code, unlock, recovery and migration.
import assert from "node:assert/strict";
import { ORIGIN, START_TIME, refuse, signInWithPassword, startedUp, usePage } from "../support/page.mjs";
import { eventually, eventuallyMatches } from "../../support/eventually.mjs";

const pageTest = usePage();

const CARDS = ["#vault-setup-form", "#vault-code-card", "#vault-unlock-form", "#vault-recover-form", "#vault-migrate-card"];
const SIGN_IN_PARTS = ["#enroll-form", "#login-form", "#portal-form", "#email-form", "#change-server-link", "#login-subtitle", "#forget-device-line"];
const CODE_1 = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ";
const CODE_2 = "2345-6789-ABCD-EFGH-JKLM-NPQR";
const SETUP = { migration_needed: false, state: "setup" };
const LOCKED = { migration_needed: false, state: "locked" };
const UNLOCKED = { migration_needed: false, state: "unlocked" };
const MIGRATE = { migration_needed: true, state: "unlocked" };

async function expectOnlyCard(app, card) {
  await eventually(() => app.visibleOf(CARDS), [card]);
  await eventually(() => app.visibleOf(SIGN_IN_PARTS), [], "the sign-in forms are hidden under a card");
  await eventually(() => app.isVisible("#app-screen"), false);
}

pageTest(
  "set-up, recovery code and confirmation on a first sign-in",
  { answers: { device_key_remembered: true }, beforeLoad: (app) => app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN }) },
  async (app) => {
    await startedUp(app);
    app.once("vault_status", SETUP);
    await signInWithPassword(app);
    await app.waitVisible("#vault-setup-form");
    await expectOnlyCard(app, "#vault-setup-form");
    await eventually(() => app.locator("#vault-setup-remember").isChecked(), true);
    await eventually(() => app.focusedId(), "vault-setup-passphrase");

    // The page checks nothing itself: the command's message is shown as returned.
    app.once("vault_prepare_setup", refuse("Les deux phrases ne sont pas identiques."));
    await app.fill("#vault-setup-passphrase", "une phrase assez longue");
    await app.fill("#vault-setup-confirmation", "une autre phrase");
    await app.locator("#vault-setup-remember").uncheck();
    await app.click("#vault-setup-button");
    await app.waitText("#vault-setup-error", "Les deux phrases ne sont pas identiques.");
    await eventually(
      async () => app.callsOf("vault_prepare_setup")[0],
      {
      passphrase: "une phrase assez longue",
      confirmation: "une autre phrase",
      remember: false,
    },
    );
    await eventually(() => app.isDisabled("#vault-setup-button"), false);
    await eventually(() => app.locator("#vault-setup-passphrase").inputValue(), "une phrase assez longue", "fields kept on failure");

    app.once("vault_prepare_setup", CODE_1);
    await app.fill("#vault-setup-passphrase", "court");
    await app.fill("#vault-setup-confirmation", "court");
    await app.click("#vault-setup-button");
    await app.waitVisible("#vault-code-card");
    await expectOnlyCard(app, "#vault-code-card");
    await eventually(() => app.text("#vault-code-box"), CODE_1);
    await eventuallyMatches(() => app.shownText("#vault-code-card"), /Note-le et range-le en lieu sûr : il ne sera plus affiché\./);
    await eventually(() => app.locator("#vault-setup-passphrase").inputValue(), "", "the set-up form is emptied");
    await eventually(() => app.isDisabled("#vault-code-finish"), true);
    await app.locator("#vault-code-noted").check();
    await eventually(() => app.isDisabled("#vault-code-finish"), false);
    await app.locator("#vault-code-noted").uncheck();
    await eventually(() => app.isDisabled("#vault-code-finish"), true);
    await app.locator("#vault-code-noted").check();

    // Time stands still until the test moves it.
    await app.page.clock.pauseAt(new Date(START_TIME.getTime() + 3_600_000));
    await app.click("#vault-code-copy");
    await app.waitText("#vault-code-copy", "Copié !");
    await eventually(() => app.page.evaluate(() => navigator.clipboard.readText()), CODE_1);
    await app.page.clock.runFor(1999);
    await eventually(() => app.text("#vault-code-copy"), "Copié !");
    await app.page.clock.runFor(1);
    await app.waitText("#vault-code-copy", "Copier le code");
    await app.page.clock.resume();

    await app.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("refusé"));
    });
    await app.click("#vault-code-copy");
    await app.waitText("#vault-code-copy", "Copie impossible : recopie-le à la main");

    // A failed confirmation keeps the code on screen so the user can retry.
    app.once("vault_confirm", refuse("Le serveur n'a pas répondu à temps."));
    await app.click("#vault-code-finish");
    await app.waitText("#vault-code-error", "Le serveur n'a pas répondu à temps.");
    await eventually(() => app.text("#vault-code-box"), CODE_1);
    await eventually(() => app.isDisabled("#vault-code-finish"), false);

    app.once("vault_confirm", null);
    app.once("vault_status", UNLOCKED);
    await app.click("#vault-code-finish");
    await app.waitVisible("#app-screen");
    await eventually(() => app.text("#vault-code-box"), "", "the code leaves the page once confirmed");
    await eventually(async () => app.callsOf("vault_status").length, 2, "the entry step runs again after the confirmation");
  },
);

pageTest("unlock: a wrong passphrase keeps the card as it was; success enters the application", async (app) => {
  await startedUp(app);
  app.once("vault_status", LOCKED);
  await signInWithPassword(app);
  await app.waitVisible("#vault-unlock-form");
  await expectOnlyCard(app, "#vault-unlock-form");
  await eventually(() => app.locator("#vault-unlock-remember").isChecked(), true);
  await eventually(() => app.focusedId(), "vault-unlock-passphrase");

  const held = app.hold("vault_unlock");
  await app.fill("#vault-unlock-passphrase", "mauvaise phrase");
  await app.locator("#vault-unlock-remember").uncheck();
  await app.click("#vault-unlock-button");
  await eventually(() => held.called, { passphrase: "mauvaise phrase", remember: false });
  await eventually(() => app.isDisabled("#vault-unlock-button"), true, "no second attempt while one runs");
  held.reject("Phrase secrète incorrecte.");
  await app.waitText("#vault-unlock-error", "Phrase secrète incorrecte.");
  await eventually(() => app.isDisabled("#vault-unlock-button"), false);
  await eventually(() => app.locator("#vault-unlock-remember").isChecked(), false, "the box keeps its state");
  await eventually(() => app.locator("#vault-unlock-passphrase").inputValue(), "mauvaise phrase");
  await expectOnlyCard(app, "#vault-unlock-form");

  app.once("vault_unlock", null);
  app.once("vault_status", UNLOCKED);
  await app.fill("#vault-unlock-passphrase", "la bonne phrase secrète");
  await app.click("#vault-unlock-button");
  await app.waitVisible("#app-screen");
  await eventually(() => app.locator("#vault-unlock-passphrase").inputValue(), "", "emptied on success");
});

for (const next of [UNLOCKED, MIGRATE]) {
  pageTest(`a passphrase change made earlier that succeeded shows its new code after the unlock until it is noted (migration ${next.migration_needed})`, async (app) => {
    await startedUp(app);
    app.once("vault_status", LOCKED);
    await signInWithPassword(app);
    await app.waitVisible("#vault-unlock-form");
    app.once("vault_unlock", null);
    app.once("vault_status", { ...next, recovery_code: CODE_2 });
    await app.fill("#vault-unlock-passphrase", "la nouvelle phrase secrète");
    await app.click("#vault-unlock-button");
    await app.waitVisible("#vault-code-card");
    await expectOnlyCard(app, "#vault-code-card");
    await eventually(() => app.isVisible("#vault-code-changed"), true);
    // Until it is noted this code comes back at each sign-in: the card does not say otherwise.
    await eventuallyMatches(() => app.shownText("#vault-code-card"), /Note-le et range-le en lieu sûr\.\n/);
    await eventuallyMatches(() => app.text("#vault-code-changed"), /changement de phrase secrète que tu avais lancé a bien abouti/);
    await eventually(() => app.text("#vault-code-box"), CODE_2);
    await eventually(() => app.isDisabled("#vault-code-finish"), true);
    await app.locator("#vault-code-noted").check();
    const before = app.calls.length;
    if (next === MIGRATE) app.once("migrate_existing", null);
    // Whatever the system answers, the user goes on: a code it could not be told about is shown
    // again at the next sign-in.
    app.once("vault_confirm", refuse("Rien à confirmer."));
    await app.click("#vault-code-finish");
    await app.waitVisible("#app-screen");
    await eventually(() => app.text("#vault-code-box"), "", "the code leaves the page");
    await eventually(() => app.isVisible("#vault-code-changed"), false);
    const sent = app.calls.slice(before).map((c) => c.name);
    assert.equal(sent.filter((name) => name === "vault_confirm").length, 1, "the system hears that the code is noted");
    assert.equal(sent.includes("vault_status"), false, "the status already answered is followed");
    assert.equal(sent.includes("migrate_existing"), next === MIGRATE);
  });
}

pageTest("recovery: 'Retour' sends nothing; a failure stays on the card; success shows the new code", async (app) => {
  await startedUp(app);
  app.once("vault_status", LOCKED);
  await signInWithPassword(app);
  await app.waitVisible("#vault-unlock-form");

  await app.click("#vault-unlock-forgot");
  await expectOnlyCard(app, "#vault-recover-form");
  await eventually(() => app.focusedId(), "vault-recover-code");
  await eventually(() => app.locator("#vault-recover-code").getAttribute("placeholder"), "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX");
  await eventually(() => app.locator("#vault-recover-code").getAttribute("spellcheck"), "false");

  const before = app.calls.length;
  await app.fill("#vault-recover-code", "abcd");
  await app.click("#vault-recover-back");
  await expectOnlyCard(app, "#vault-unlock-form");
  await app.settle();
  assert.equal(app.calls.length, before, "'Retour' calls no command");

  await app.click("#vault-unlock-forgot");
  await eventually(() => app.locator("#vault-recover-code").inputValue(), "", "the recovery form starts empty");
  app.once("vault_prepare_recovery", refuse("Code de récupération incorrect."));
  await app.fill("#vault-recover-code", " abcd efgh ");
  await app.fill("#vault-recover-passphrase", "nouvelle phrase secrète");
  await app.fill("#vault-recover-confirmation", "nouvelle phrase secrète");
  await app.click("#vault-recover-button");
  await app.waitText("#vault-recover-error", "Code de récupération incorrect.");
  await eventually(
    async () => app.callsOf("vault_prepare_recovery")[0],
    {
    code: " abcd efgh ",
    passphrase: "nouvelle phrase secrète",
    confirmation: "nouvelle phrase secrète",
  },
  );
  await eventually(() => app.isDisabled("#vault-recover-button"), false);
  await eventually(() => app.locator("#vault-recover-code").inputValue(), " abcd efgh ");

  app.once("vault_prepare_recovery", CODE_2);
  await app.click("#vault-recover-button");
  await app.waitVisible("#vault-code-card");
  await eventually(() => app.text("#vault-code-box"), CODE_2);
  await eventually(() => app.locator("#vault-code-noted").isChecked(), false);
  await app.locator("#vault-code-noted").check();
  app.once("vault_confirm", null);
  app.once("vault_status", MIGRATE);
  app.once("migrate_existing", null);
  await app.click("#vault-code-finish");
  await app.waitVisible("#app-screen");
  await eventually(
    async () => app.callNames().filter((n) => n.startsWith("vault_") || n === "migrate_existing"),
    [
    "vault_status",
    "vault_prepare_recovery",
    "vault_prepare_recovery",
    "vault_confirm",
    "vault_status",
    "migrate_existing",
  ],
  );
});

pageTest("migration: live progress, failure and retry, one subscription per run", async (app) => {
  await startedUp(app);
  app.once("vault_status", MIGRATE);
  const first = app.hold("migrate_existing");
  await signInWithPassword(app);
  await first.called;
  await expectOnlyCard(app, "#vault-migrate-card");
  await eventually(() => app.text("#vault-migrate-progress"), "Préparation…");
  assert.deepEqual(app.subscribed("vault-migrate"), { active: 1, total: 1 });

  const events = [
    [{ done: 0, total: 3, label: "Projets" }, "Projets… (1/3)"],
    [{ done: 2, total: 3, label: "Conversations" }, "Conversations… (3/3)"],
    [{ done: 3, total: 3, label: "Workflows" }, "Workflows… (3/3)"],
    [{ done: 7, total: 0, label: "Nettoyage" }, "Nettoyage…"],
  ];
  for (const [payload, text] of events) {
    assert.equal(await app.emit("vault-migrate", payload), 1);
    await eventually(() => app.text("#vault-migrate-progress"), text);
  }

  first.reject("Serveur indisponible.");
  await app.waitVisible("#vault-migrate-retry");
  await eventually(() => app.text("#vault-migrate-error"), "Serveur indisponible. — rien n'est perdu : réessaie.");
  await eventually(() => app.text("#vault-migrate-progress"), "");
  assert.deepEqual(app.subscribed("vault-migrate"), { active: 0, total: 1 }, "unsubscribed when the run ends");
  assert.equal(await app.emit("vault-migrate", { done: 1, total: 2, label: "Projets" }), 0);

  const second = app.hold("migrate_existing");
  await app.click("#vault-migrate-retry");
  await second.called;
  await eventually(() => app.text("#vault-migrate-progress"), "Préparation…");
  await eventually(() => app.isVisible("#vault-migrate-error"), false);
  await eventually(() => app.isVisible("#vault-migrate-retry"), false);
  assert.deepEqual(app.subscribed("vault-migrate"), { active: 1, total: 2 });
  second.reject("Délai dépassé.");
  await app.waitText("#vault-migrate-error", "Délai dépassé. — rien n'est perdu : réessaie.");
  assert.deepEqual(app.subscribed("vault-migrate"), { active: 0, total: 2 });

  app.once("migrate_existing", null);
  await app.click("#vault-migrate-retry");
  await app.waitVisible("#app-screen");
  assert.deepEqual(app.subscribed("vault-migrate"), { active: 0, total: 3 });
  await eventually(async () => app.callsOf("vault_status").length, 1, "the entry step is not repeated after the migration");
  await eventually(() => app.text("#sidebar-username"), "alice");
});

pageTest("migration: the folders of plain projects are kept only when ticked, and the card says which go", async (app) => {
  const HOME_REFUSED = "Dossier de projet refusé : « /home/alice » est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le projet.";
  await app.page.setViewportSize({ width: 800, height: 600 });
  await startedUp(app);
  app.once("vault_status", {
    ...MIGRATE,
    migration_folders: [
      { id: "a", name: "Alpha", working_dir: "/home/alice/Documents/Alpha 2025", sealed_folder: "/home/alice/Documents/Alpha 2025" },
      // a link: the card shows where it leads, which is what keeping it seals
      { id: "b", name: "Bêta", working_dir: "/home/alice/Bêta", sealed_folder: "/home/alice/Documents/Bêta réel" },
      { id: "m", name: "Maison", working_dir: "/home/alice", refusal: HOME_REFUSED },
    ],
  });
  await signInWithPassword(app);
  await app.waitVisible("#vault-migrate-choice");
  await expectOnlyCard(app, "#vault-migrate-card");
  await eventually(async () => app.callsOf("migrate_existing").length, 0, "nothing runs before the user chooses");
  const rows = await app.page.$$eval("#vault-migrate-folders li", (items) =>
    items.map((li) => ({
      text: Array.from(li.querySelectorAll(".migrate-folder-text > span"), (s) => s.textContent),
      checked: li.querySelector("input").checked,
      disabled: li.querySelector("input").disabled,
    })),
  );
  assert.deepEqual(rows, [
    { text: ["Alpha", "/home/alice/Documents/Alpha 2025"], checked: false, disabled: false },
    { text: ["Bêta", "/home/alice/Documents/Bêta réel", "indiqué par la plateforme : /home/alice/Bêta"], checked: false, disabled: false },
    { text: ["Maison", "/home/alice", HOME_REFUSED], checked: false, disabled: true },
  ]);
  const dropped = (names) =>
    `Ces projets n'auront plus de dossier : ${names}. Leurs conversations restent lisibles ; pour travailler de nouveau sur leurs fichiers, il faudra créer un projet sur leur dossier.`;
  await eventually(() => app.text("#vault-migrate-dropped"), dropped("« Alpha », « Bêta », « Maison »"));
  const box = await app.locator("#vault-migrate-start").boundingBox();
  assert.ok(box && box.y + box.height <= 600, `the button is in view: ${JSON.stringify(box)}`);

  await app.locator('#vault-migrate-folders input[data-index="0"]').check();
  await eventually(() => app.text("#vault-migrate-dropped"), dropped("« Bêta », « Maison »"));
  const first = app.hold("migrate_existing");
  await app.click("#vault-migrate-start");
  await eventually(() => first.called, { keepFolders: { a: "/home/alice/Documents/Alpha 2025" } });
  await eventually(() => app.text("#vault-migrate-progress"), "Préparation…");
  await eventually(() => app.isDisabled('#vault-migrate-folders input[data-index="1"]'), true, "no change while it runs");
  await eventually(() => app.isDisabled("#vault-migrate-start"), true);

  first.reject("Serveur indisponible.");
  await app.waitVisible("#vault-migrate-retry");
  await eventually(() => app.isVisible("#vault-migrate-start"), false);
  await app.locator('#vault-migrate-folders input[data-index="1"]').check();
  await eventually(() => app.text("#vault-migrate-dropped"), dropped("« Maison »"));
  app.once("migrate_existing", null);
  await app.click("#vault-migrate-retry");
  await app.waitVisible("#app-screen");
  await eventually(
    async () => app.callsOf("migrate_existing")[1],
    {
    keepFolders: { a: "/home/alice/Documents/Alpha 2025", b: "/home/alice/Bêta" },
  },
  );
});

pageTest("migration: at 800 × 600 « Chiffrer » is in view however many folders are listed, and the heading says nothing runs yet", async (app) => {
  await app.page.setViewportSize({ width: 800, height: 600 });
  await startedUp(app);
  const folders = Array.from({ length: 9 }, (_, i) => ({
    id: `p${i}`,
    name: `Projet numéro ${i} au nom plutôt long`,
    working_dir: `/home/alice/Documents/Clients/Dossiers en cours/Projet numéro ${i}`,
    ...(i % 3 === 0 ? { refusal: "Dossier de projet refusé : « /home/alice » est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le projet." } : {}),
  }));
  app.once("vault_status", { ...MIGRATE, migration_folders: folders });
  await signInWithPassword(app);
  await app.waitVisible("#vault-migrate-choice");
  await eventually(() => app.text("#vault-migrate-card h2"), "🔒 Chiffrer tes données existantes");
  const inView = async () => {
    const box = await app.locator("#vault-migrate-start").boundingBox();
    return box && box.y >= 0 && box.y + box.height <= 600 ? true : JSON.stringify(box);
  };
  // Wherever the page is scrolled: the card read from its top, or from its end.
  for (const to of ["top", "end"]) {
    await app.page.evaluate((end) => window.scrollTo(0, end ? document.documentElement.scrollHeight : 0), to === "end");
    await app.until(async () => (await inView()) === true, `« Chiffrer » in view, the page scrolled to its ${to}`);
  }
  const held = app.hold("migrate_existing");
  await app.click("#vault-migrate-start");
  await held.called;
  await app.waitText("#vault-migrate-card h2", "🔒 Chiffrement en cours");
  held.resolve(null);
  await app.waitVisible("#app-screen");
});

pageTest("migration: with every folder unticked, no folder is sent", async (app) => {
  await startedUp(app);
  app.once("vault_status", { ...MIGRATE, migration_folders: [{ id: "a", name: "Alpha", working_dir: "/srv/alpha" }] });
  await signInWithPassword(app);
  await app.waitVisible("#vault-migrate-choice");
  app.once("migrate_existing", null);
  await app.click("#vault-migrate-start");
  await app.waitVisible("#app-screen");
  await eventually(async () => app.callsOf("migrate_existing"), [{ keepFolders: {} }]);
});

pageTest("without the event facility the migration still runs", { withEvents: false }, async (app) => {
  await startedUp(app);
  app.once("vault_status", MIGRATE);
  const held = app.hold("migrate_existing");
  await signInWithPassword(app);
  await held.called;
  await eventually(() => app.text("#vault-migrate-progress"), "Préparation…");
  held.resolve(null);
  await app.waitVisible("#app-screen");
});

pageTest("a failing vault state returns to the sign-in screen with the error", async (app) => {
  await startedUp(app);
  app.once("vault_status", refuse("Le serveur est injoignable."));
  await signInWithPassword(app);
  await app.waitText("#login-error", "Erreur : Le serveur est injoignable.");
  await eventually(() => app.visibleOf(["#login-form", ...CARDS, "#app-screen"]), ["#login-form"]);
  await eventually(() => app.locator("#login-password").inputValue(), "");
});

pageTest("an expired sign-in on the code card returns to sign-in and clears the code", async (app) => {
  await startedUp(app);
  app.once("vault_status", SETUP);
  app.once("vault_prepare_setup", CODE_1);
  await signInWithPassword(app);
  await app.waitVisible("#vault-setup-form");
  await app.fill("#vault-setup-passphrase", "une phrase assez longue");
  await app.fill("#vault-setup-confirmation", "une phrase assez longue");
  await app.click("#vault-setup-button");
  await app.waitText("#vault-code-box", CODE_1);
  await app.locator("#vault-code-noted").check();
  app.once("vault_confirm", refuse("vault : non authentifié"));
  await app.click("#vault-code-finish");
  await app.waitText("#login-error", "Session expirée, reconnecte-toi.");
  await eventually(() => app.visibleOf(["#login-form", ...CARDS]), ["#login-form"]);
  await eventually(() => app.page.evaluate(() => document.body.textContent.includes("ABCD-EFGH")), false);
});
