// Expired sign-ins from any screen, sign-out, the project names in the frame, and the settings dialog.
import assert from "node:assert/strict";
import { DEFAULT_ANSWERS, ORIGIN, refuse, signInToApp, signInWithPassword, startedUp, usePage } from "../support/page.mjs";
import { pauseClock, recordDialogs } from "../support/projects.mjs";
import { eventually } from "../../support/eventually.mjs";

const pageTest = usePage();

const EXPIRED = "Session expirée, reconnecte-toi.";
const CODE = "QRST-2345-6789-ABCD-EFGH-JKLM";

async function expectSignInScreen(app, message) {
  await app.waitVisible("#login-screen");
  await eventually(() => app.isVisible("#app-screen"), false);
  await eventually(() => app.isVisible("#login-form"), true);
  if (message) assert.equal(await app.text("#login-error"), message);
  else assert.equal(await app.isVisible("#login-error"), false);
  await eventually(() => app.locator("#login-password").inputValue(), "");
  await eventually(() => app.visibleOf([".modal:not([hidden])"]), [], "no dialog left open");
}

async function openSettings(app) {
  await app.click("#settings-button");
  await app.waitVisible("#settings-dialog");
}

pageTest("an expired sign-in while the project list loads returns to the sign-in screen", async (app) => {
  await startedUp(app);
  app.once("list_work_sessions", refuse("sessions : non authentifié"));
  await signInWithPassword(app);
  await app.waitForCall("list_work_sessions");
  await expectSignInScreen(app, EXPIRED);
  await eventually(() => app.focusedId(), "login-password");
});

pageTest("an expired sign-in inside the settings dialog closes it and forgets what was typed", async (app) => {
  await signInToApp(app);
  await openSettings(app);
  await app.fill("#settings-passphrase-current", "phrase actuelle");
  await app.fill("#settings-password-current", "ancien-mdp");
  await app.fill("#settings-password-new", "nouveau-mdp");
  await app.fill("#settings-password-confirmation", "nouveau-mdp");
  app.once("change_password", refuse("non authentifié"));
  await app.click("#settings-password-button");
  await expectSignInScreen(app, EXPIRED);
  await eventually(() => app.isVisible("#settings-dialog"), false);

  await signInWithPassword(app);
  await app.waitVisible("#app-screen");
  await openSettings(app);
  for (const field of ["#settings-passphrase-current", "#settings-password-current", "#settings-password-new"]) {
    await eventually(() => app.locator(field).inputValue(), "", field);
  }
});

pageTest("'conversations verrouillées' after a sign-in brings back the unlock card", async (app) => {
  await startedUp(app);
  app.once("list_work_sessions", refuse("conversations verrouillées"));
  app.once("vault_status", { migration_needed: false, state: "unlocked" });
  app.once("vault_status", { migration_needed: false, state: "locked" });
  await signInWithPassword(app);
  await app.waitVisible("#vault-unlock-form");
  await eventually(() => app.isVisible("#app-screen"), false);
  await eventually(async () => app.callsOf("vault_status").length, 2);

  app.once("vault_unlock", null);
  await app.fill("#vault-unlock-passphrase", "ma phrase secrète");
  await app.click("#vault-unlock-button");
  await app.waitVisible("#app-screen");
  await eventually(() => app.text("#sidebar-username"), "alice", "the stored sign-in result is reused");
});

pageTest(
  "'conversations verrouillées' raised inside a dialog closes it before the unlock card, and « Mes données » stops polling",
  { answers: { exchange_log_entries: [], data_inventory: { error: "", local: [], names: {}, server: null } } },
  async (app) => {
    await signInToApp(app);
    await pauseClock(app);
    const locked = refuse("conversations verrouillées");
    const cases = [
      ["#settings-dialog", async () => {
        await openSettings(app);
        app.once("set_default_storage", locked);
        await app.page.selectOption("#settings-storage", "local");
      }],
      ["#my-data-dialog", async () => {
        await app.click("#my-data-button");
        await app.waitVisible("#my-data-dialog");
        app.once("data_inventory", locked);
        await app.click(".tr-tab-stored");
      }],
    ];
    for (const [dialog, raise] of cases) {
      app.once("vault_status", { migration_needed: false, state: "locked" });
      await raise();
      await app.waitVisible("#vault-unlock-form");
      await eventually(() => app.isVisible("#app-screen"), false, dialog);
      await eventually(() => app.visibleOf([".modal:not([hidden])"]), [], `${dialog}: no dialog left over the card`);
      const reads = app.callsOf("exchange_log_entries").length;
      await app.page.clock.runFor(6000);
      await app.settle();
      await eventually(async () => app.callsOf("exchange_log_entries").length, reads, `${dialog}: no read behind the card`);

      app.once("vault_unlock", null);
      await app.fill("#vault-unlock-passphrase", "ma phrase secrète");
      await app.click("#vault-unlock-button");
      await app.waitVisible("#app-screen");
    }
  },
);

pageTest("sign-out calls the system, forgets the projects and shows the sign-in form without a message", {
  answers: { list_work_sessions: [{ id: "p1", name: "Rapport annuel", working_dir: "/home/alice/rapport", kind: "read_only" }] },
}, async (app) => {
  await signInToApp(app);
  await app.waitText("#session-list .session-name", "Rapport annuel");
  await app.click("#logout-button");
  await expectSignInScreen(app);
  assert.equal(await app.waitForCall("logout"), undefined, "logout takes no arguments");
  await eventually(() => app.text("#session-list"), "");
  await eventually(async () => app.callsOf("device_key_remembered").length, 2, "the forget-device line is refreshed");
});

pageTest("a failing sign-out still returns to the sign-in screen", { answers: { logout: refuse("plateforme injoignable") } }, async (app) => {
  await signInToApp(app);
  await app.click("#logout-button");
  await expectSignInScreen(app);
});

pageTest(
  "names from the system are shown as text, never as markup",
  {
    answers: {
      login: { expires_at: 1, username: "<img src=x onerror=\"window.__pwned=1\">" },
      list_work_sessions: [{ id: "p1", name: "<b>gras</b><script>window.__pwned=2</script>", working_dir: "", kind: "discussion" }],
    },
  },
  async (app) => {
    await signInToApp(app);
    await app.waitText("#session-list .session-name", "<b>gras</b><script>window.__pwned=2</script>");
    await eventually(() => app.text("#sidebar-username"), "<img src=x onerror=\"window.__pwned=1\">");
    await eventually(() => app.locator("#session-list li").getAttribute("title"), "<b>gras</b><script>window.__pwned=2</script>\nDiscussion (sans dossier)");
    await eventually(() => app.page.evaluate(() => [
      document.querySelectorAll("#app-screen img, #app-screen b, #app-screen script").length,
      window.__pwned ?? null,
    ]), [0, null]);
  },
);

pageTest("settings before the account has loaded: server mode, empty forms, focus on the first section", async (app) => {
  await startedUp(app);
  const account = app.hold("get_account");
  await signInWithPassword(app);
  await app.waitVisible("#app-screen");
  await account.called;
  await openSettings(app);
  const selected = () => app.page.evaluate(() => {
    const select = document.getElementById("settings-storage");
    return [select.value, select.selectedOptions[0].textContent];
  });
  await eventually(() => selected(), ["server", "🔒 Sur le serveur, chiffrées"]);
  await eventually(() => app.focusedId(), "settings-storage");
  await eventually(() => app.isVisible("#settings-code-box"), false);

  account.resolve({ ...DEFAULT_ANSWERS.get_account, encryption: { default_storage: "local" } });
  await app.click("#settings-close");
  await app.until(async () => {
    await openSettings(app);
    const [value] = await selected();
    if (value !== "local") await app.click("#settings-close");
    return value === "local";
  }, "le mode du compte");
  await eventually(() => selected(), ["local", "💻 Sur ce poste, chiffrées"]);
});

pageTest("changing the default storage mode", async (app) => {
  await signInToApp(app);
  await openSettings(app);
  app.once("set_default_storage", refuse("Mode inconnu."));
  await app.page.selectOption("#settings-storage", "none");
  await app.waitText("#settings-storage-line", "Erreur : Mode inconnu.");
  await eventually(async () => app.callsOf("set_default_storage")[0], { storage: "none" });

  app.once("set_default_storage", { default_storage: "local", encrypted: true });
  await app.page.selectOption("#settings-storage", "local");
  await app.waitText("#settings-storage-line", "Enregistré ✓ (s'applique aux nouveaux projets)");

  await app.click("#settings-close");
  await openSettings(app);
  await eventually(() => app.locator("#settings-storage").inputValue(), "local", "the reply replaces the account's settings");
  await eventually(() => app.isVisible("#settings-storage-line"), false, "lines are cleared on opening");
});

pageTest("password change: the page's checks come before any command", async (app) => {
  await signInToApp(app);
  await openSettings(app);
  const cases = [
    [["", "nouveau-mdp", "nouveau-mdp"], "Remplis les trois champs."],
    [["actuel", "", ""], "Remplis les trois champs."],
    [["actuel", "1234567", "1234567"], "Le nouveau mot de passe doit contenir au moins 8 caractères."],
    [["actuel", "éééé😀😀😀", "éééé😀😀😀"], "Le nouveau mot de passe doit contenir au moins 8 caractères."],
    [["actuel", "nouveau-mdp", "nouveau-mdX"], "Le nouveau mot de passe et sa confirmation ne correspondent pas."],
  ];
  for (const [[current, next, confirmation], message] of cases) {
    await app.fill("#settings-password-current", current);
    await app.fill("#settings-password-new", next);
    await app.fill("#settings-password-confirmation", confirmation);
    await app.click("#settings-password-button");
    await app.waitText("#settings-password-line", message);
  }
  await eventually(async () => app.callsOf("change_password").length, 0);

  app.once("change_password", refuse("Mot de passe actuel incorrect."));
  await app.fill("#settings-password-current", "faux");
  await app.fill("#settings-password-new", "éééé😀😀😀😀");
  await app.fill("#settings-password-confirmation", "éééé😀😀😀😀");
  await app.click("#settings-password-button");
  await app.waitText("#settings-password-line", "Erreur : Mot de passe actuel incorrect.");
  await eventually(async () => app.callsOf("change_password")[0], { currentPassword: "faux", newPassword: "éééé😀😀😀😀" });
  await eventually(() => app.isDisabled("#settings-password-button"), false);
  await eventually(() => app.locator("#settings-password-current").inputValue(), "faux", "fields kept on failure");

  app.once("change_password", null);
  await app.fill("#settings-password-current", "bon");
  await app.click("#settings-password-button");
  await app.waitText("#settings-password-line", "Mot de passe changé.");
  await eventually(() => app.locator("#settings-password-new").inputValue(), "");
  await eventually(() => app.isDisabled("#settings-password-button"), false);
});

async function changePassphrase(app, current, next) {
  await app.fill("#settings-passphrase-current", current);
  await app.fill("#settings-passphrase-new", next);
  await app.fill("#settings-passphrase-confirmation", next);
  await app.click("#settings-passphrase-button");
}

pageTest(
  "passphrase change: failure shows no code; success shows the new code with « Copier » until it is noted, gone once the dialog closes",
  { beforeLoad: (app) => app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN }) },
  async (app) => {
    await signInToApp(app);
    await openSettings(app);
    app.once("vault_change_passphrase", refuse("Phrase secrète actuelle incorrecte."));
    await changePassphrase(app, "fausse", "nouvelle phrase");
    await app.waitText("#settings-passphrase-line", "Phrase secrète actuelle incorrecte.");
    await eventually(
      async () => app.callsOf("vault_change_passphrase")[0],
      {
      current: "fausse",
      passphrase: "nouvelle phrase",
      confirmation: "nouvelle phrase",
    },
    );
    await eventually(() => app.isVisible("#settings-code-card"), false);
    await eventually(() => app.isDisabled("#settings-passphrase-button"), false);

    app.once("vault_change_passphrase", CODE);
    await changePassphrase(app, "la bonne", "nouvelle phrase");
    await app.waitText("#settings-code-box", CODE);
    await eventually(() => app.isVisible("#settings-code-card"), true);
    await eventually(
      () => app.text("#settings-passphrase-line"),
      "Phrase secrète changée ✓ Voici ton nouveau code de récupération (l'ancien ne fonctionne plus) : note-le en lieu sûr.",
    );
    await eventually(() => app.locator("#settings-passphrase-current").inputValue(), "");
    await eventually(() => app.focusedId(), "settings-code-noted");

    // « Copier », as on the set-up card.
    await app.click("#settings-code-copy");
    await app.waitText("#settings-code-copy", "Copié !");
    await eventually(() => app.page.evaluate(() => navigator.clipboard.readText()), CODE);

    // Leaving before the code was noted asks first, whatever the way out; « Annuler » keeps the
    // dialog and the code. Closed anyway: the code leaves the page, and nothing tells the system
    // it was noted (it shows it again at the next sign-in).
    await app.click("#settings-title");
    await eventually(() => app.isVisible("#settings-dialog"), true, "a click on the panel keeps the dialog");
    const asked = recordDialogs(app, [false, false, false, true]);
    const question =
      "Tu n'as pas indiqué avoir noté ton nouveau code de récupération. Fermer quand même ? Il te sera montré de nouveau à ta prochaine connexion.";
    const ways = [
      ["Escape", () => app.page.keyboard.press("Escape")],
      ["« Fermer »", () => app.click("#settings-close")],
      ["the backdrop", () => app.page.mouse.click(5, 5)],
    ];
    for (const [way, leave] of ways) {
      const before = asked.length;
      await leave();
      await app.until(() => asked.length === before + 1, `${way}: the question`);
      await app.settle();
      assert.deepEqual(asked[before], { type: "confirm", message: question }, way);
      await eventually(() => app.isVisible("#settings-dialog"), true, `${way}: « Annuler » keeps the dialog`);
      await eventually(() => app.text("#settings-code-box"), CODE, `${way}: and the code`);
    }
    await app.click("#settings-close");
    await app.waitHidden("#settings-dialog");
    await eventually(() => app.page.evaluate((code) => document.body.innerHTML.includes(code), CODE), false);
    await eventually(async () => app.callsOf("vault_confirm").length, 0);
    await openSettings(app);
    await eventually(() => app.isVisible("#settings-code-card"), false);
    await eventually(() => app.isVisible("#settings-passphrase-line"), false);
    await eventually(() => app.text("#settings-code-copy"), "Copier le code");

    // Noted: « Terminer » tells the system, and the code leaves the page.
    app.once("vault_change_passphrase", CODE);
    await changePassphrase(app, "la nouvelle", "encore une phrase");
    await app.waitText("#settings-code-box", CODE);
    await eventually(() => app.isDisabled("#settings-code-finish"), true);
    await app.locator("#settings-code-noted").check();
    await eventually(() => app.isDisabled("#settings-code-finish"), false);
    app.once("vault_confirm", null);
    await app.click("#settings-code-finish");
    await app.waitText("#settings-passphrase-line", "Phrase secrète changée ✓ Nouveau code de récupération noté.");
    await eventually(() => app.focusedId(), "settings-close", "the focus stays in the dialog, not on the page body");
    await eventually(async () => app.callsOf("vault_confirm").length, 1);
    await eventually(() => app.isVisible("#settings-code-card"), false);
    await eventually(() => app.page.evaluate((code) => document.body.innerHTML.includes(code), CODE), false);
  },
);

pageTest("forgetting the device from the settings shows its own result, even for an expired sign-in", async (app) => {
  await signInToApp(app);
  await openSettings(app);
  app.once("forget_device_key", refuse("non authentifié"));
  await app.click("#settings-forget-button");
  await app.waitText("#settings-forget-line", "Erreur : non authentifié");
  await eventually(() => app.isVisible("#app-screen"), true);
  await eventually(() => app.isDisabled("#settings-forget-button"), false);

  app.once("forget_device_key", true);
  await app.click("#settings-forget-button");
  await app.waitText(
    "#settings-forget-line",
    "Fait ✓ La clé reste utilisable jusqu'à la déconnexion ; ta phrase secrète sera ensuite redemandée sur ce poste.",
  );
});

pageTest("settings: a failure reads in the colour of errors, a success in that of successes, in every section", async (app) => {
  await signInToApp(app);
  await openSettings(app);
  const colours = await app.page.evaluate(() => {
    const probe = (className) => {
      const p = document.createElement("p");
      p.className = className;
      document.body.append(p);
      const colour = getComputedStyle(p).color;
      p.remove();
      return colour;
    };
    return { error: probe("error-line"), success: probe("status-line success"), plain: probe("status-line") };
  });
  assert.notEqual(colours.error, colours.plain);
  const fillPassword = async (current, next, confirmation) => {
    await app.fill("#settings-password-current", current);
    await app.fill("#settings-password-new", next);
    await app.fill("#settings-password-confirmation", confirmation);
    await app.click("#settings-password-button");
  };
  const cases = [
    ["#settings-storage-line", "error", "Erreur : Mode inconnu.", async () => {
      app.once("set_default_storage", refuse("Mode inconnu."));
      await app.page.selectOption("#settings-storage", "none");
    }],
    ["#settings-storage-line", "success", "Enregistré ✓ (s'applique aux nouveaux projets)", async () => {
      app.once("set_default_storage", { default_storage: "local" });
      await app.page.selectOption("#settings-storage", "local");
    }],
    ["#settings-forget-line", "error", "Erreur : trousseau indisponible", async () => {
      app.once("forget_device_key", refuse("trousseau indisponible"));
      await app.click("#settings-forget-button");
    }],
    ["#settings-passphrase-line", "error", "Phrase secrète actuelle incorrecte.", async () => {
      app.once("vault_change_passphrase", refuse("Phrase secrète actuelle incorrecte."));
      await app.fill("#settings-passphrase-current", "fausse");
      await app.click("#settings-passphrase-button");
    }],
    ["#settings-password-line", "error", "Remplis les trois champs.", () => fillPassword("", "", "")],
    ["#settings-password-line", "error", "Erreur : Mot de passe actuel incorrect.", async () => {
      app.once("change_password", refuse("Mot de passe actuel incorrect."));
      await fillPassword("faux", "nouveau-mdp", "nouveau-mdp");
    }],
    ["#settings-password-line", "success", "Mot de passe changé.", async () => {
      app.once("change_password", null);
      await fillPassword("bon", "nouveau-mdp", "nouveau-mdp");
    }],
    // After a success, a failure on the same line reads as a failure again.
    ["#settings-password-line", "error", "Remplis les trois champs.", () => fillPassword("", "", "")],
  ];
  for (const [line, kind, text, act] of cases) {
    await act();
    await app.waitText(line, text);
    await eventually(() => app.page.evaluate((sel) => getComputedStyle(document.querySelector(sel)).color, line), colours[kind], `${line} « ${text} » reads as ${kind}`);
  }
});
