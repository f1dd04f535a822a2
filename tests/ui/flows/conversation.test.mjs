// The conversation area: bubbles of every kind, the per-turn action log, ratings, copying and
// problem reports.
import assert from "node:assert/strict";
import { refuse, usePage } from "../support/page.mjs";
import {
  assistant,
  messages,
  openProject,
  project,
  projectAnswers,
  toolCall,
  toolResult,
  user,
} from "../support/projects.mjs";
import { eventually, eventuallyMatches } from "../../support/eventually.mjs";

const pageTest = usePage();
const T = 1748849400; // 09:30:00 in Paris, the page's clock start

function opened(list, id = "p", fields = {}) {
  return projectAnswers([project(id, fields)], { [id]: { conversations: [], conversation_id: "c1", messages: list } });
}

/** Replaces the clipboard by a recorder, so "Copier" can be read back. */
function recordClipboard(app) {
  return app.page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text) => void window.__copied.push(text) },
    });
  });
}

const TURN = messages(T, [
  user("Analyse le dossier", { at: T }),
  assistant("Je regarde d'abord.", {
    at: T + 5,
    reasoning_content: "Il faut chercher.",
    tool_calls: [
      toolCall("c1", "search_web", { query: "préavis   bail\ncommercial" }),
      toolCall("c2", "read_text_file", { path: "notes.txt" }),
      toolCall("c3", "search_web", { query: "préavis bail" }),
      toolCall("c4", "write_file", { path: "rapport.md", content: "x" }),
      toolCall("c5", "edit_file", { path: "vieux.md" }),
    ],
  }),
  toolResult("c1", "- a\n- b\n- c", { at: T + 7 }),
  toolResult("c2", "[S1] notes.txt\nbonjour", { at: T + 8 }),
  toolResult("c3", "La recherche « préavis bail » a déjà été effectuée dans ce tour.", { at: T + 8, is_error: true }),
  toolResult("c5", "fichier   introuvable", { at: T + 9, is_error: true }),
  { role: "approval", content: "écriture de rapport.md", approved: false, at: T + 9 },
  { role: "error", content: "Erreur : Erreur : délai du modèle dépassé", at: T + 10 },
  assistant("Voici la réponse [S1].", { at: T + 75 }),
  user("Merci", { at: T + 100 }),
  assistant("De rien.", { at: T + 102 }),
]);

pageTest("the action log replays a turn: counts, statuses, clock, duration; a plain answer gets none", { answers: opened(TURN) }, async (app) => {
  await openProject(app, "p");
  const logs = app.locator("#chat-log .action-log");
  await eventually(() => logs.count(), 1, "the second turn, a final answer only, has no log");
  await eventually(
    () => app.text("#chat-log .action-log > summary"),
    "🧭 Cheminement : 2 itération(s), 5 appel(s) d'outils, 2 erreur(s) · 1 min 15 s",
  );
  const final = app.locator("#chat-log .msg-assistant", { hasText: "Voici la réponse" });
  await eventually(() => final.locator(".action-log").count(), 1, "inside the turn's last bubble");
  assert.equal(await app.unfold("#chat-log"), 8, "the sources, the log, the reasoning and the five calls");
  const items = await app.page.evaluate(() =>
    Array.from(document.querySelectorAll(".action-items > .action-item"), (item) => ({
      head: (item.firstElementChild ?? item).textContent,
      calls: Array.from(item.querySelectorAll(".action-call > summary"), (s) => s.textContent),
      approvals: Array.from(item.querySelectorAll(".action-approval"), (a) => a.textContent),
      said: item.querySelector(".action-said")?.textContent ?? null,
      reasoning: item.querySelector(".action-reasoning > summary")?.textContent ?? null,
    })),
  );
  assert.deepEqual(items, [
    {
      head: "Itération 1 · 09:30:05 · réflexion du modèle 5 s → 5 outil(s) demandé(s)",
      calls: [
        "09:30:07 🌐 Recherche web : « préavis bail commercial »  → 3 résultat(s)",
        "09:30:08 📄 Lecture de notes.txt  → 22 caractères lus",
        "09:30:08 🌐 Recherche web : « préavis bail »  ↺ déjà faite dans cette réponse : résultat précédent réutilisé",
        "09:30:05 ✏️ Écriture de rapport.md  ⏳ sans résultat (tour interrompu)",
        "09:30:09 ✏️ Modification de vieux.md  ✗ fichier introuvable",
      ],
      approvals: ["⛔ Refusé : écriture de rapport.md"],
      said: "💬 « Je regarde d'abord. »",
      reasoning: "💭 Raisonnement du modèle (17 caractères)",
    },
    { head: "⚠️ 09:30:10 · Erreur : Erreur : Erreur : délai du modèle dépassé", calls: [], approvals: [], said: null, reasoning: null },
    { head: "Itération 2 · 09:31:15 · réflexion du modèle 1 min 05 s → réponse finale (22 caractères)", calls: [], approvals: [], said: null, reasoning: null },
  ]);
  const raw = await app.page.evaluate(() => Array.from(document.querySelectorAll(".action-call .action-raw"), (p) => p.textContent));
  assert.equal(raw[0], 'Outil demandé : search_web\nArguments : {\n  "query": "préavis   bail\\ncommercial"\n}\n\nRésultat fourni au modèle :\n- a\n- b\n- c');
  assert.match(raw[3], /Résultat fourni au modèle :\n\(aucun résultat enregistré\)$/);
  await eventuallyMatches(() => app.locator(".action-call").nth(2).getAttribute("class"), /action-repeat/);
  await app.click("#chat-log .action-log > summary");
  await app.click("#chat-log .action-log > summary");
  await app.click(".action-call >> nth=0 >> summary");
  await app.click(".action-call >> nth=0 >> summary");
  await eventually(
    () => app.page.evaluate(() => [document.querySelectorAll(".action-items > .action-item").length, document.querySelectorAll(".action-raw").length]),
    [3, 6],
    "folded and unfolded again, the log shows each item and each raw block once",
  );

  await eventually(() => app.page.evaluate(() => Array.from(document.querySelectorAll("#chat-log > .msg-error .msg-text"), (e) => e.textContent)), ["Erreur : délai du modèle dépassé"], "only the first « Erreur : » is removed");
});

pageTest(
  "advice is drawn without a report button, live and stored; approvals read Autorisé or Refusé; images only when safe",
  {
    answers: opened(
      messages(T, [
        user("Vois ces images", {
          images: ["data:image/png;base64,iVBORw0KGgo=", "data:image/svg+xml;base64,PHN2Zz4=", "javascript:alert(1)", "data:image/gifx;base64,AA=="],
        }),
        { role: "approval", content: "écrire a.txt", approved: true },
        { role: "error", content: "Erreur : Vous avez utilisé tout le temps de réponse disponible." },
        assistant(null, { tool_calls: [toolCall("x", "list_directory", {})] }),
      ]),
    ),
  },
  async (app) => {
    await openProject(app, "p");
    await eventually(() => app.page.evaluate(() => Array.from(document.querySelectorAll("#chat-log img"), (i) => i.getAttribute("src"))), ["data:image/png;base64,iVBORw0KGgo="]);
    await eventually(() => app.locator("#chat-log .msg-image").getAttribute("title"), "Cliquer pour agrandir");
    await app.click("#chat-log .msg-image");
    await eventuallyMatches(() => app.locator("#chat-log .msg-image").getAttribute("class"), /enlarged/);
    await eventually(() => app.text("#chat-log .msg-assistant .md"), "Autorisé : écrire a.txt");
    await eventually(() => app.text("#chat-log .msg-advice .msg-title"), "💡 Demande trop vaste pour une seule réponse");
    await eventually(() => app.text("#chat-log .msg-advice .msg-text"), "Vous avez utilisé tout le temps de réponse disponible.");
    await eventually(() => app.locator("#chat-log .msg-advice .report-button").count(), 0);
    await eventually(() => app.locator("#chat-log .msg-assistant").count(), 1, "tool calls without text draw no bubble");

    app.once("send_message", refuse("Erreur : il faudrait tout le temps de réponse disponible"));
    await app.fill("#chat-input", "Encore");
    await app.page.press("#chat-input", "Enter");
    await app.until(async () => (await app.locator("#chat-log .msg-advice").count()) === 2, "live advice");
    await eventually(() => app.locator("#chat-log .report-button").count(), 0);
  },
);

pageTest("ratings toggle on answers kept on the platform and are absent elsewhere; copy gives the text", {
  answers: {
    ...opened(messages(T, [user("Q"), assistant("Réponse A", { feedback: "down" }), user("Q2"), assistant("Réponse B")]), "p", { storage: "plain" }),
    rate_message: null,
  },
}, async (app) => {
  await openProject(app, "p");
  await recordClipboard(app);
  const [a, b] = [app.locator("#chat-log .msg-assistant").nth(0), app.locator("#chat-log .msg-assistant").nth(1)];
  await eventually(() => a.locator(".msg-rate-down").getAttribute("aria-pressed"), "true");
  await eventually(() => a.locator(".msg-rate-up").getAttribute("aria-pressed"), "false");

  await b.locator(".msg-rate-up").click();
  const first = await app.waitForCall("rate_message");
  assert.equal(first.sessionId, "p");
  assert.equal(first.rating, "up");
  assert.ok(Number.isInteger(first.messageId));
  await app.until(async () => (await b.locator(".msg-rate-up").getAttribute("aria-pressed")) === "true", "up pressed");
  await b.locator(".msg-rate-up").click();
  const second = await app.waitForCall("rate_message", 2);
  assert.deepEqual(second, { ...first, rating: null }, "a second click withdraws the opinion");
  await app.until(async () => (await b.locator(".msg-rate-up").getAttribute("aria-pressed")) === "false", "up released");
  await eventually(() => b.locator(".msg-rate-down").getAttribute("aria-pressed"), "false");

  app.once("rate_message", refuse("note refusée"));
  await a.locator(".msg-rate-up").click();
  await app.waitVisible("#chat-log .msg-error");
  await eventually(() => app.text("#chat-log .msg-error .msg-text"), "note refusée");
  await eventually(() => a.locator(".msg-rate-down").getAttribute("aria-pressed"), "true", "a failure changes nothing");
  await eventually(() => a.locator(".msg-rate-up").isDisabled(), false);

  await a.locator(".msg-copy").click();
  await app.until(async () => (await a.locator(".msg-copy").textContent()) === "Copié !", "copied");
  await app.locator("#chat-log .msg-user .msg-copy").first().click();
  await eventually(() => app.page.evaluate(() => window.__copied), ["Réponse A", "Q"]);
});

pageTest("no rating buttons for a project kept on this computer", { answers: opened(messages(T, [user("Q"), assistant("R")]), "p", { storage: "local" }) }, async (app) => {
  await openProject(app, "p");
  await eventually(() => app.locator("#chat-log .msg-assistant .msg-copy").count(), 1);
  await eventually(() => app.locator("#chat-log .msg-rate").count(), 0);
});

const REPORTED = messages(T, [
  user("Lis le fichier"),
  assistant("", { tool_calls: [toolCall("t1", "read_text_file", { path: "a.txt" })] }),
  toolResult("t1", "contenu", { is_error: false, name: "read_text_file" }),
  { role: "error", content: "Erreur : le modèle a coupé la connexion" },
]);

pageTest("a problem report carries the error, the comment and, when ticked, the last exchanges", { answers: opened(REPORTED) }, async (app) => {
  await openProject(app, "p");
  await app.click("#chat-log .msg-error .report-button");
  await app.waitVisible("#bug-dialog");
  await eventually(() => app.text("#bug-error"), "le modèle a coupé la connexion");
  await eventually(() => app.focusedId(), "bug-comment");
  await eventually(() => app.isVisible("#bug-share-line"), true);
  await eventually(() => app.locator("#bug-share").isChecked(), false);

  app.once("report_bug", refuse("plateforme injoignable"));
  await app.fill("#bug-comment", "  je demandais un résumé  ");
  await app.click("#bug-share");
  await app.click("#bug-send");
  await app.waitText("#bug-status", "Le signalement n'a pas pu être envoyé : plateforme injoignable");
  await eventually(() => app.isDisabled("#bug-send"), false);
  await eventually(() => app.isDisabled("#bug-comment"), false);

  app.once("report_bug", 42);
  await app.click("#bug-send");
  const sent = await app.waitForCall("report_bug", 2);
  assert.equal(sent.error, "le modèle a coupé la connexion");
  assert.equal(sent.comment, "je demandais un résumé");
  assert.equal(sent.source, "chat");
  assert.equal(sent.details, null);
  assert.deepEqual(
    sent.excerpt.map(({ created_at, ...rest }) => (assert.equal(typeof created_at, "number"), rest)),
    [
      { role: "user", content: "Lis le fichier" },
      { role: "assistant", content: "", tool_calls: [{ name: "read_text_file", arguments: '{"path":"a.txt"}' }] },
      { role: "tool", content: "contenu", tool_call_id: "t1", is_error: false, name: "read_text_file" },
      { role: "error", content: "Erreur : le modèle a coupé la connexion" },
    ],
  );
  await app.waitText("#bug-status", "Merci ! Signalement n°42 envoyé à l'administrateur.");
  await eventually(() => app.isVisible("#bug-send"), false);
  await eventually(() => app.text("#bug-cancel"), "Fermer");
  await eventually(() => app.text("#chat-log .msg-error .report-button"), "✓ Signalé (n°42)");
  await eventually(() => app.isDisabled("#chat-log .msg-error .report-button"), true);
  await app.page.keyboard.press("Escape");
  await app.waitHidden("#bug-dialog");
});

pageTest("in a new, empty conversation the report has no share box and sends no excerpt", { answers: { ...opened([]), report_bug: 7 } }, async (app) => {
  await openProject(app, "p");
  app.once("send_message", refuse("quota dépassé"));
  await app.page.evaluate(() => {
    // A live error before any stored message: the conversation's messages are still empty.
    document.getElementById("chat-input").value = "x";
  });
  await app.page.press("#chat-input", "Enter");
  await app.waitVisible("#chat-log .msg-error");
  await app.click("#chat-log .msg-error .report-button");
  await eventually(() => app.isVisible("#bug-share-line"), false);
  await app.click("#bug-send");
  const sent = await app.waitForCall("report_bug");
  assert.deepEqual(sent, { error: "quota dépassé", comment: null, source: "chat", messageId: null, details: null, excerpt: null });
});
