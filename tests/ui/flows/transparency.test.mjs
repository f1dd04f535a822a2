// « Mes données »: the exchange log polled live, its rows and details, the filters, emptying the
// log, the inventory tab, and the life of the view (closing, reopening, expired sign-in).
import assert from "node:assert/strict";
import { refuse, signInToApp, usePage } from "../support/page.mjs";
import { pauseClock } from "../support/projects.mjs";
import { eventually } from "../../support/eventually.mjs";

const pageTest = usePage();

const AT = Date.parse("2025-06-02T09:31:05+02:00");

function exchange(id, fields = {}) {
  return {
    id,
    version: 1,
    at: AT,
    method: "POST",
    path: "/v1/chat/completions",
    request: { body: '{"messages":[]}', bytes: 15 },
    response: { status: 200, body: '{"ok":true}', bytes: 11, duration_ms: 1234 },
    error: null,
    trace: {
      kind: "chat",
      title: "Appel au modèle",
      hops: [{ to: "Scaleway Generative APIs", what: "la conversation" }],
      stored: [],
      memory: null,
    },
    ...fields,
  };
}

const CHAT = exchange("chat");
const SEALED = exchange("sealed", {
  at: AT + 1000,
  path: "/sessions/p1/messages",
  request: { body: '{"content":"telv1:QUJD"}', bytes: 24 },
  trace: { kind: "message", title: "Message enregistré", hops: [], stored: [{ where: "platform.db", what: "le message", form: "chiffré" }] },
});
const SEARCH = exchange("search", {
  at: AT + 2000,
  method: "GET",
  path: "/search?q=tarifs%20%C3%A9t%C3%A9&lang=fr",
  request: { body: null, bytes: 0 },
  trace: { kind: "search", title: "Recherche web", hops: [{ to: "Linkup", what: "la requête" }], stored: [] },
});
const FAILED = exchange("failed", {
  at: AT + 3000,
  response: null,
  error: "plateforme injoignable",
  trace: null,
});
const LOCAL = {
  id: "local",
  version: 1,
  at: AT + 4000,
  local: {
    title: "Conversation gardée sur ce poste",
    where: "history.db",
    detail: "le message, chiffré",
    stored: [{ where: "history.db", what: "le message", form: "" }],
  },
};
const LOG = [CHAT, SEALED, SEARCH, FAILED, LOCAL];

const INVENTORY = {
  server: {
    projects: [
      {
        id: "p1",
        storage: "server",
        conversations: 3,
        messages: 12,
        messages_bytes: 1536,
        files: 2,
        files_bytes: 2048,
        files_sealed_on_disk: true,
        name_stored: "telv1:TkFNRQ==",
        name_sealed: true,
      },
      {
        id: "gone",
        storage: "plain",
        conversations: 0,
        messages: 0,
        messages_bytes: 0,
        files: 0,
        files_bytes: 0,
        files_sealed_on_disk: false,
        name_stored: "Ancien",
        name_sealed: false,
      },
    ],
    sample: { created_at: 1748849400, stored: "telv1:U0VDUkVU", sealed: true, length: 12345 },
    username: "alice",
    account: { email: "alice@exemple.fr", created_at: 1748849400, active_sessions: 2 },
    key: { kdf: "PBKDF2-SHA256", iterations: 600000, wrapped: "telv1:S0VZ" },
    workflows: { count: 4, sealed: 3 },
    bug_reports: [
      { id: 7, created_at: 1748849400, has_excerpt: true },
      { id: 9, created_at: 1748849400, has_excerpt: false },
    ],
    usage: [
      { kind: "chat", count: 10, first: 1748849400, last: 1748849400 },
      { kind: "quota", count: 1, first: null, last: null },
    ],
    retention: "Les messages sont gardés tant que le projet existe.",
  },
  error: "",
  names: { p1: "Budget 2025" },
  local: [{ where: "history.db", what: "conversations « sur ce poste »", form: "chiffrées" }],
  localTitle: "Sur ce poste",
};

const answers = (extra = {}) => ({ exchange_log_entries: LOG, clear_exchange_log: null, data_inventory: INVENTORY, ...extra });

async function openMyData(app) {
  await app.click("#my-data-button");
  await app.waitVisible("#my-data-dialog");
  await app.until(async () => (await app.text(".tr-count")) !== "", "count line");
}

const rowIds = (app) => app.page.evaluate(() => Array.from(document.querySelectorAll(".tr-row"), (r) => r.dataset.entryId));
const row = (id) => `.tr-row[data-entry-id="${id}"]`;
const pills = (app, id) => app.page.evaluate((sel) => Array.from(document.querySelectorAll(`${sel} .tr-pill`), (p) => p.textContent), row(id));

/** The text as drawn, one line per block (the blank lines between paragraphs dropped). */
async function drawn(app, selector) {
  return (await app.shownText(selector)).replace(/\n\s*\n/g, "\n");
}

async function unfold(app, id) {
  await app.click(`${row(id)} .tr-head`);
  await app.waitVisible(`${row(id)} .tr-details`);
  return drawn(app, `${row(id)} .tr-details`);
}

pageTest("the log is listed newest first with its pills, and polled every 1500 ms", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await pauseClock(app);
  await openMyData(app);
  await eventually(
    () => app.text(".tr-intro"),
    "Tout ce que l'application échange avec la gateway pendant cette session, tel quel, avec ce que la gateway dit en avoir fait : à qui elle l'a transmis, ce qu'elle a enregistré, où et sous quelle forme. Ce journal reste en mémoire : il disparaît à la déconnexion ou à la fermeture de l'application. (Les pages scannées envoyées à l'OCR par l'outil bureautique n'y figurent pas.)",
  );
  await eventually(() => app.text(".tr-tab-exchanges"), "Échanges de cette session");
  await eventually(() => app.text(".tr-tab-stored"), "Ce qui est conservé, et où");
  await eventually(() => app.text(".tr-count"), "5 échange(s) affiché(s) sur 5");
  await eventually(() => rowIds(app), ["local", "failed", "search", "sealed", "chat"]);
  await eventually(() => app.isVisible(".tr-empty"), false);

  await eventually(() => app.text(`${row("chat")} .tr-time`), "09:31:05");
  await eventually(() => app.text(`${row("chat")} .tr-icon`), "🧠");
  await eventually(() => app.text(`${row("chat")} .tr-title`), "Appel au modèle");
  await eventually(() => app.text(`${row("chat")} .tr-route`), "POST /v1/chat/completions");
  await eventually(() => app.text(`${row("failed")} .tr-icon`), "↔️");
  await eventually(() => app.text(`${row("failed")} .tr-title`), "Échange avec la gateway");
  await eventually(() => app.text(`${row("local")} .tr-icon`), "💻");
  await eventually(() => app.text(`${row("local")} .tr-route`), "history.db");

  const cases = [
    ["chat", ["texte lisible par la gateway (en mémoire)", "↑ 15 o · ↓ 11 o", "1.2 s"]],
    ["sealed", ["🔒 contenu chiffré", "↑ 24 o · ↓ 11 o", "1.2 s"]],
    ["search", ["↑ 0 o · ↓ 11 o", "1.2 s"]],
    ["failed", ["échec", "↑ 15 o · ↓ 0 o"]],
    ["local", []],
  ];
  for (const [id, expected] of cases) assert.deepEqual(await pills(app, id), expected, id);

  // The next poll: an entry still waiting for its reply, then its reply with a failure status.
  const pending = exchange("chat", { version: 2, response: null });
  const answered = exchange("chat", { version: 3, response: { status: 502, body: "", bytes: 2048, duration_ms: 800 } });
  const before = app.callsOf("exchange_log_entries").length;
  await unfold(app, "sealed");
  app.answer("exchange_log_entries", [pending, SEALED]);
  await app.page.clock.runFor(1500);
  await app.waitForCall("exchange_log_entries", before + 1);
  await app.until(async () => (await app.text(".tr-count")) === "2 échange(s) affiché(s) sur 2", "second poll");
  await eventually(() => pills(app, "chat"), ["texte lisible par la gateway (en mémoire)", "↑ 15 o · ↓ 0 o"]);
  await eventually(() => app.isVisible(`${row("sealed")} .tr-details`), true, "an unchanged row keeps its unfolded state");

  await unfold(app, "chat");
  app.answer("exchange_log_entries", [answered, SEALED]);
  await app.page.clock.runFor(1500);
  await app.until(async () => (await pills(app, "chat")).includes("HTTP 502"), "rebuilt row");
  await eventually(() => pills(app, "chat"), ["HTTP 502", "texte lisible par la gateway (en mémoire)", "↑ 15 o · ↓ 2.0 Ko", "0.8 s"]);
  await eventually(() => app.isVisible(`${row("chat")} .tr-details`), false, "a changed entry comes back folded");
  await eventually(() => app.isVisible(`${row("sealed")} .tr-details`), true);
  await eventually(async () => app.callsOf("exchange_log_entries").length, before + 2, "one read per period");
});

pageTest("the details of each kind of entry", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await pauseClock(app);
  await openMyData(app);

  const search = await unfold(app, "search");
  assert.ok(
    search.includes("Ce poste (application)\nenvoie « tarifs été » dans l'adresse (chiffré pendant le transport : HTTPS)"),
    search,
  );
  assert.ok(search.includes("Gateway telva-studio\nScaleway, Paris"), search);
  assert.ok(search.includes("Linkup\nla requête"), search);
  await eventually(
    () => app.page.evaluate(() => Array.from(document.querySelectorAll('[data-entry-id="search"] .tr-query'), (q) => q.textContent)),
    ["q = tarifs été", "lang = fr"],
  );
  assert.ok(search.includes("Dans l'adresse de la requête"));
  assert.ok(search.includes("Envoyé par votre appareil\nAucun corps de requête."), search);
  assert.ok(search.includes("Enregistré par la gateway\nRien n'est enregistré."), search);

  const chat = await unfold(app, "chat");
  assert.ok(chat.includes("envoie 15 o (chiffré pendant le transport : HTTPS)"), chat);
  assert.ok(!chat.includes("Dans l'adresse de la requête"), "no query, no section");
  await eventually(() => app.text(`${row("chat")} .tr-body >> nth=0`), '{\n  "messages": []\n}', "JSON bodies are indented");

  const failed = await unfold(app, "failed");
  assert.ok(failed.includes("Reçu\nÉchec : plateforme injoignable"), failed);
  assert.ok(failed.includes("La gateway n'a pas décrit cette requête (version plus ancienne)."), failed);

  const sealed = await unfold(app, "sealed");
  assert.ok(sealed.includes("Enregistré par la gateway\nplatform.db : le message — chiffré"), sealed);
  await eventually(() => app.text(`${row("sealed")} .tr-stored em`), "chiffré");

  const local = await unfold(app, "local");
  assert.equal(local, "Trajet\nCe poste (application)\nle message, chiffré\nConservé\nhistory.db : le message");
});

pageTest("long bodies are cut at 6000 characters until « Tout afficher »; files are not shown", { answers: answers() }, async (app) => {
  // Indented, this reply is exactly 10,000 characters long.
  const big = JSON.stringify({ text: "x".repeat(9984) });
  const shown = JSON.stringify(JSON.parse(big), null, 2);
  assert.equal(shown.length, 10000);
  const upload = exchange("upload", {
    path: "/files",
    request: { body: null, bytes: 1536 },
    response: { status: 200, body: big, bytes: big.length, duration_ms: 10 },
  });
  app.answer("exchange_log_entries", [upload]);
  await signInToApp(app);
  await pauseClock(app);
  await openMyData(app);
  const details = await unfold(app, "upload");
  assert.ok(details.includes("Envoyé par votre appareil\n1.5 Ko de données (fichier) — contenu non affiché."), details);
  await eventually(() => app.text(`${row("upload")} .tr-body`), `${shown.slice(0, 6000)}…`);
  await eventually(() => app.text(`${row("upload")} .tr-more`), `Tout afficher (${new Intl.NumberFormat("fr-FR").format(10000)} caractères)`);
  await app.click(`${row("upload")} .tr-more`);
  await eventually(() => app.text(`${row("upload")} .tr-body`), shown);
  await eventually(() => app.locator(`${row("upload")} .tr-more`).count(), 0);
});

pageTest("filters keep the matching entries; emptying the log asks the system then redraws", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await pauseClock(app);
  await openMyData(app);
  const cases = [
    ["outside", ["search", "chat"]],
    ["stored", ["local", "sealed"]],
    ["sealed", ["sealed"]],
    ["all", ["local", "failed", "search", "sealed", "chat"]],
  ];
  for (const [filter, expected] of cases) {
    const before = app.callsOf("exchange_log_entries").length;
    await app.page.selectOption(".tr-filter", filter);
    await app.waitForCall("exchange_log_entries", before + 1);
    await app.until(async () => (await app.text(".tr-count")) === `${expected.length} échange(s) affiché(s) sur 5`, filter);
    await eventually(() => rowIds(app), expected, filter);
  }

  app.answer("exchange_log_entries", []);
  await app.click(".tr-clear");
  await app.waitForCall("clear_exchange_log");
  await app.waitVisible(".tr-empty");
  await eventually(() => app.text(".tr-empty"), "Aucun échange pour l'instant : posez une question, l'échange apparaîtra ici.");
  await eventually(() => app.text(".tr-count"), "0 échange(s) affiché(s) sur 0");
  await eventually(() => rowIds(app), []);

  // A failed read writes its error in the count line and counts as an empty log.
  app.answer("exchange_log_entries", refuse("journal indisponible"));
  await app.page.clock.runFor(1500);
  await app.waitText(".tr-count", "journal indisponible");
  app.answer("exchange_log_entries", [CHAT]);
  await app.page.clock.runFor(1500);
  await app.waitText(".tr-count", "1 échange(s) affiché(s) sur 1");
  await eventually(() => app.isVisible(".tr-empty"), false);
});

pageTest("the inventory: the platform's tables, the device and the providers", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await pauseClock(app);
  await openMyData(app);
  await app.click(".tr-tab-stored");
  await app.waitForCall("data_inventory");
  await app.waitVisible(".tr-server");
  await eventually(() => app.isVisible(".tr-exchanges"), false);
  await eventually(() => app.page.evaluate(() =>
    Array.from(document.querySelectorAll(".tr-server table:first-of-type tbody tr"), (tr) =>
      Array.from(tr.children, (td) => td.innerText.trim()),
    ),
  ), [
    ["Budget 2025\n🔒 sur le serveur, chiffrées", "3", "12 (1.5 Ko)", "2 (2.0 Ko) 🔒", "telv1:TkFNRQ==\nnom chiffré : la gateway ne le connaît pas"],
    ["(projet)\n⚠ en clair (pas encore chiffré)", "0", "0", "—", "Ancien\nnom en clair"],
  ]);
  const card = await drawn(app, ".tr-server");
  const date = new Date(1748849400 * 1000).toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short", timeZone: "Europe/Paris" });
  for (const line of [
    `Votre dernier message enregistré (${date}), exactement tel que la base le contient :`,
    "telv1:U0VDUkVU",
    `${new Intl.NumberFormat("fr-FR").format(12345)} caractères chiffrés : seul votre appareil, avec votre phrase secrète, peut les lire.`,
    `Compte : identifiant alice, adresse alice@exemple.fr, créé le ${date} ; 2 session(s) de connexion active(s)`,
    "Clé de votre compte : enveloppée par votre phrase secrète (PBKDF2-SHA256, 600000 itérations) et par votre code de récupération — stockée ainsi : telv1:S0VZ",
    "Workflows : 4, dont 3 chiffré(s)",
    `Signalements : n°7 (${date}, avec extrait d'échanges), n°9 (${date}) — en clair, lisibles par l'administrateur`,
    `Appels au modèle de langage\t10\t${date}\t${date}`,
    "quota\t1\t—\t—",
    "Les messages sont gardés tant que le projet existe.",
  ]) {
    assert.ok(card.includes(line), `${line}\n---\n${card}`);
  }
  await eventually(() => drawn(app, ".tr-device"), "Sur ce poste\nhistory.db : conversations « sur ce poste » — chiffrées");
  const providers = await drawn(app, ".tr-providers");
  assert.ok(providers.startsWith("Chez les prestataires\nScaleway Generative APIs (Paris) : reçoit, pour chaque appel au modèle"), providers);
  await eventually(() => app.locator(".tr-providers li").count(), 4);

  // The tab reloads each time it is shown; a platform that cannot be reached leaves the other cards.
  app.answer("data_inventory", { server: null, error: "inventaire : plateforme injoignable", names: {}, local: [], localTitle: null });
  await app.click(".tr-tab-exchanges");
  await app.click(".tr-tab-stored");
  await app.waitText(".tr-server-error", "inventaire : plateforme injoignable");
  await eventually(() => app.locator(".tr-server").count(), 0);
  await eventually(() => drawn(app, ".tr-device"), "Sur votre appareil\nRien n'est enregistré.");
  await eventually(() => app.isVisible(".tr-providers"), true);

  app.answer("data_inventory", refuse("data_inventory : délai dépassé"));
  await app.click(".tr-tab-exchanges");
  await app.click(".tr-tab-stored");
  await app.waitText(".tr-server-error", "data_inventory : délai dépassé");
});

pageTest("at 800 × 600 a long log leaves a close control in view at the top of the dialog", { answers: answers() }, async (app) => {
  await app.page.setViewportSize({ width: 800, height: 600 });
  const many = Array.from({ length: 40 }, (_, i) => exchange(`e${i}`, { at: AT + i * 1000 }));
  app.answer("exchange_log_entries", many);
  await signInToApp(app);
  await pauseClock(app);
  await openMyData(app);
  await app.until(async () => (await rowIds(app)).length === 40, "40 rows");
  await app.page.evaluate(() => {
    const panel = document.querySelector("#my-data-dialog .modal-panel");
    panel.scrollTop = panel.scrollHeight;
  });
  const inView = () =>
    app.page.evaluate(() => {
      const close = document.getElementById("my-data-close-top");
      if (!close) return "none";
      const r = close.getBoundingClientRect();
      const panel = document.querySelector("#my-data-dialog .modal-panel").getBoundingClientRect();
      return r.height > 0 && r.top >= Math.max(0, panel.top) && r.bottom <= Math.min(innerHeight, panel.bottom) ? true : JSON.stringify(r);
    });
  await app.until(async () => (await inView()) === true, "the close control in view, the log scrolled to its end");
  await eventually(() => app.locator("#my-data-close-top").getAttribute("aria-label"), "Fermer");
  const reads = app.callsOf("exchange_log_entries").length;
  await app.click("#my-data-close-top");
  await app.waitHidden("#my-data-dialog");
  await app.page.clock.runFor(6000);
  await app.settle();
  await eventually(async () => app.callsOf("exchange_log_entries").length, reads, "closed: no read any more");
});

pageTest("closing stops the polling; reopening starts it once; an expired sign-in ends it", { answers: answers() }, async (app) => {
  await signInToApp(app);
  await pauseClock(app);
  const reads = () => app.callsOf("exchange_log_entries").length;

  await openMyData(app);
  await app.page.keyboard.press("Escape");
  await app.waitHidden("#my-data-dialog");
  const afterEscape = reads();
  await app.page.clock.runFor(6000);
  await app.settle();
  assert.equal(reads(), afterEscape, "no read once closed");
  await eventually(() => app.locator("#my-data-view").innerHTML(), "", "the view is emptied");

  await openMyData(app);
  await app.click("#my-data-close");
  await openMyData(app);
  const start = reads();
  for (const n of [1, 2]) {
    await app.page.clock.runFor(1500);
    await app.until(() => reads() === start + n, `${n} read(s) in ${n} period(s)`);
  }
  await app.settle();
  assert.equal(reads(), start + 2, "a single polling after reopening");
  await app.page.mouse.click(5, 5);
  await app.waitHidden("#my-data-dialog");

  await openMyData(app);
  app.answer("exchange_log_entries", refuse("journal : non authentifié"));
  await app.page.clock.runFor(1500);
  await app.waitVisible("#login-screen");
  await eventually(() => app.text("#login-error"), "Session expirée, reconnecte-toi.");
  await eventually(() => app.isVisible("#my-data-dialog"), false);
  const atExpiry = reads();
  await app.page.clock.runFor(6000);
  await app.settle();
  assert.equal(reads(), atExpiry, "no read after the expired sign-in");
});
