// Pure helpers of the projects, composer and conversation parts of the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { actionLogSummary, bugExcerpt, callStatus, describeAction, passageIndex, replayConversation } from "../../../ui/src/actionlog.js";
import * as passages from "../../../ui/src/sources/passages.js";
import { costText, cutRaw, cutText, formatDuration } from "../../../ui/src/format.js";
import { imageSchedule, isSafeImageUrl, scaledSize } from "../../../ui/src/images.js";
import { kindInfo, modelOptionText, shownStorage } from "../../../ui/src/kinds.js";
import { progressLines } from "../../../ui/src/progress.js";
import { stripErrorPrefix } from "../../../ui/src/texts.js";

const NNBSP = "\u202f";

test("durations, cuts and costs", () => {
  const durations = [[0, ""], [-3, ""], [0.4, "0 s"], [59.4, "59 s"], [59.6, "1 min 00 s"], [75, "1 min 15 s"], [3605, "60 min 05 s"], ["x", ""]];
  for (const [seconds, text] of durations) assert.equal(formatDuration(seconds), text, String(seconds));
  assert.equal(cutText("  a \n\t b  ", 10), "a b");
  assert.equal(cutText("abcdef", 4), "abc…");
  assert.equal(cutText("😀😀😀😀", 3), "😀😀…", "cuts count characters");
  assert.equal(cutText("abcd", 4), "abcd");
  assert.equal(cutRaw("abc", 3), "abc");
  assert.equal(cutRaw("x".repeat(12005), 4), `xxxx\n… (12${NNBSP}001 caractères de plus)`);
  assert.equal(costText(0), null);
  assert.equal(costText(-1), null);
  assert.equal(costText("abc"), null);
  assert.equal(costText(1234.5), `1${NNBSP}234,50\u00a0€`);
  assert.equal(stripErrorPrefix("Erreur:Erreur : x"), "Erreur : x");
  assert.equal(stripErrorPrefix("  Erreur  :  x"), "x");
  assert.equal(stripErrorPrefix("Une Erreur : x"), "Une Erreur : x");
});

test("kinds, storage modes and model options", () => {
  assert.equal(kindInfo("uploaded_files").id, "read_write");
  assert.equal(kindInfo(undefined).badge, "Lecture/écriture");
  assert.deepEqual(["server", "local", "none", "plain", "", null].map(shownStorage), ["server", "local", "none", "server", "server", "server"]);
  assert.deepEqual(
    [{ id: "a", label: "A" }, { id: "b", owned_by: "o" }, { id: "c", owned_by: "", label: "" }].map(modelOptionText),
    ["A", "b (o)", "c"],
  );
});

test("images: the accepted inline types, the resize schedule and sizes", () => {
  const cases = [
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/jpeg;base64,/9j/4AAQ", true],
    ["data:image/webp;base64,UklGRg==", true],
    ["data:image/gif;base64,R0lG", true],
    ["data:image/bmp;base64,Qk0=", true],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["data:image/PNG;base64,AA==", false],
    ["data:image/png,<svg>", false],
    ["data:image/png;base64,AA==\" onerror=\"x", false],
    ["javascript:alert(1)", false],
    ["https://exemple.fr/a.png", false],
    [null, false],
  ];
  for (const [url, ok] of cases) assert.equal(isSafeImageUrl(url), ok, String(url));
  assert.deepEqual(imageSchedule(), [
    { side: 1600, quality: 0.85 },
    { side: 1280, quality: 0.75 },
    { side: 1024, quality: 0.65 },
    { side: 819, quality: 0.6 },
  ]);
  assert.deepEqual(scaledSize(6000, 4000, 1600), { width: 1600, height: 1067 });
  assert.deepEqual(scaledSize(300, 200, 1600), { width: 300, height: 200 }, "never enlarged");
  assert.deepEqual(scaledSize(10000, 1, 819), { width: 819, height: 1 }, "at least one pixel");
});

test("progress lines carry the step and total seconds on the last one", () => {
  const entries = [
    { stage: "model", detail: "Démarrage", startedAt: 0 },
    { stage: "tool", detail: "lecture", startedAt: 2500 },
    { stage: "bizarre", detail: "", startedAt: 4000 },
  ];
  assert.deepEqual(progressLines(entries, 0, 9999), [
    "Le modèle réfléchit — Démarrage",
    "Traitement d’un outil — lecture",
    "Traitement en cours —  (étape 5s, total 9s)",
  ]);
  assert.deepEqual(progressLines([{ stage: "constructor", detail: "x", startedAt: 10 }], 0, 10), ["Traitement en cours — x (étape 0s, total 0s)"]);
});

test("tool labels and summaries", () => {
  const heading = "[S3] contrat.pdf · page 4 — pertinence 0.82, termes 2/3\ntexte\n[S4] annexe.pdf · page 1 — pertinence 0.5, termes 1/3";
  const cases = [
    ["search_project_documents", { query: "préavis" }, heading, "🔎", "Recherche dans les documents : « préavis »", "2 passage(s) — meilleur : contrat.pdf, page 4 (0.82)"],
    ["search_project_documents", { query: "x" }, "Aucun passage.", "🔎", "Recherche dans les documents : « x »", "Aucun passage."],
    ["update_plan", { steps: [{ status: "done" }, { status: "skipped" }, { status: "pending" }] }, "Plan mis à jour\nsuite", "📋", "Avancement du workflow : 2/3 étape(s)", "Plan mis à jour"],
    ["search_web", { query: "q" }, "- a\n- b", "🌐", "Recherche web : « q »", "2 résultat(s)"],
    ["search_web", { query: "q" }, "Rien trouvé", "🌐", "Recherche web : « q »", "Rien trouvé"],
    ["read_web_page", { url: "https://e.fr/p", start: 5000 }, "[S2] https://e.fr/p · Titre de page\ncorps", "📄", "Lecture de la page https://e.fr/p (à partir du caractère 5000)", "« Titre de page » — 41 caractères"],
    ["read_web_page", { url: "https://e.fr/p" }, "page vide", "📄", "Lecture de la page https://e.fr/p", "page vide"],
    ["read_files_batch", { paths: ["a.txt", "b.txt"] }, "x".repeat(1500), "📚", "Lecture de 2 fichier(s) : a.txt, b.txt", `1${NNBSP}500 caractères lus`],
    ["read_office_file", { path: "a.docx" }, "abc", "📄", "Lecture de a.docx", "3 caractères lus"],
    ["read_multiple_files", { paths: ["a", "b", "c"] }, "", "📚", "Lecture de 3 fichier(s)", "0 caractères lus"],
    ["list_directory", {}, "a\n\n b\n", "📁", "Contenu du dossier .", "2 élément(s)"],
    ["directory_tree", { path: "docs" }, "a", "📁", "Contenu du dossier docs", "1 élément(s)"],
    ["search_files", { pattern: "*.pdf" }, "a.pdf", "🔍", "Recherche de fichiers « *.pdf » dans .", "a.pdf"],
    ["get_file_info", { path: "a" }, "taille 3", "ℹ️", "Informations sur a", null],
    ["write_office_file", { path: "r.docx" }, "écrit", "✏️", "Écriture de r.docx", "écrit"],
    ["edit_file", { source: "s.md" }, "ok", "✏️", "Modification de s.md", "ok"],
    ["create_directory", { path: "d" }, "créé", "📁", "Création du dossier d", "créé"],
    ["move_file", { source: "a", destination: "b" }, "déplacé", "↪️", "Déplacement de a vers b", "déplacé"],
    ["mystere", { a: 1 }, "r".repeat(100), "🔧", 'mystere {"a":1}', `${"r".repeat(79)}…`],
  ];
  for (const [name, args, result, icon, label, summary] of cases) {
    assert.deepEqual(describeAction(name, args, result), { icon, label, summary }, `${name} ${JSON.stringify(args)}`);
  }
  assert.equal(describeAction("read_file", { path: "a" }, null).summary, null, "no summary without a result");
  assert.equal(describeAction("search_web", "pas un objet", null).label, "Recherche web : «  »", "a missing query leaves the quotes empty");
});

test("call statuses: interrupted, repeated, failed, summarised, plain", () => {
  const call = (fields) => ({ name: "search_web", args: {}, ...fields });
  assert.equal(callStatus(call({ result: null })).text, "⏳ sans résultat (tour interrompu)");
  assert.equal(callStatus(call({ result: "La lecture a déjà été lue à cette position dans ce tour.", isError: true })).kind, "repeat");
  assert.equal(callStatus(call({ result: "échec\n\nréseau", isError: true })).text, "✗ échec réseau");
  assert.equal(callStatus(call({ result: "- a" })).text, "→ 1 résultat(s)");
  assert.equal(callStatus({ name: "get_file_info", args: {}, result: "x" }).text, "✓");
});

test("replaying a stored conversation: turns, iterations, counts and the consulted results", () => {
  const seen = [];
  const turns = [];
  const msgs = [
    { role: "assistant", content: "avant tout message", created_at: 5 },
    { role: "user", content: "q", created_at: 10 },
    { role: "approval", content: "ok", approved: true, created_at: 11 },
    { role: "assistant", content: "", created_at: 12, tool_calls: [{ id: "a", function: { name: "read_file", arguments: "{pas du json" } }] },
    { role: "tool", tool_call_id: "a", content: "[S1] f\nx", created_at: 13 },
    { role: "tool", tool_call_id: "inconnu", content: "échec", is_error: true, created_at: 14 },
    { role: "error", content: "coupé", created_at: 20 },
    { role: "assistant", content: " fin ", created_at: 30 },
    null,
    { role: "user", content: "q2", created_at: 40 },
  ];
  replayConversation(msgs, (m, turn, ctx) => seen.push([m.role, turn ? turn.start : null, ctx.allResults.length, ctx.turnResults.length]), (t) => turns.push(t));
  assert.deepEqual(seen, [
    ["assistant", 5, 0, 0],
    ["user", null, 0, 0],
    ["approval", 10, 0, 0],
    ["assistant", 10, 0, 0],
    ["tool", 10, 1, 1],
    ["tool", 10, 1, 1],
    ["error", 10, 1, 1],
    ["assistant", 10, 1, 1],
    ["user", null, 1, 0],
  ]);
  assert.equal(turns.length, 3);
  const turn = turns[1];
  assert.deepEqual(turn.iterations.map((it) => [it.type, it.thinking ?? null, it.final ?? null]), [
    ["model", 0, false],
    ["model", 2, false],
    ["error", null, null],
    ["model", 10, true],
  ]);
  assert.deepEqual(turn.iterations[1].entries[0].args, {}, "unparsable arguments become an empty object");
  assert.equal(turn.iterations[3].text, "fin");
  assert.equal(actionLogSummary(turn), "🧭 Cheminement : 3 itération(s), 1 appel(s) d'outils, 1 erreur(s) · 20 s");
  assert.equal(actionLogSummary(turns[2]), "🧭 Cheminement : 0 itération(s), 0 appel(s) d'outils");
});

test("the problem report's excerpt keeps the last 40 messages and the known fields only", () => {
  const list = Array.from({ length: 45 }, (_, i) => ({ role: "user", content: `m${i}`, created_at: i, secret: "x" }));
  list.push({ role: "assistant", content: null, tool_calls: [{ id: "c", function: { name: "f", arguments: "{}" } }], reasoning_content: "r" });
  list.push({ role: "tool", content: ["part"], tool_call_id: "c", is_error: true, name: "f" });
  const excerpt = bugExcerpt(list);
  assert.equal(excerpt.length, 40);
  assert.deepEqual(excerpt[0], { role: "user", content: "m7", created_at: 7 });
  assert.deepEqual(excerpt.at(-2), { role: "assistant", content: "null", tool_calls: [{ name: "f", arguments: "{}" }] });
  assert.deepEqual(excerpt.at(-1), { role: "tool", content: '["part"]', tool_call_id: "c", is_error: true, name: "f" });
});

test("each answer sees the passages that had arrived before it, also after later results reuse its markers", () => {
  const index = passageIndex(passages);
  const seen = [];
  const view = (what) => {
    const sources = index.sources();
    seen.push([what, sources, index.consulted()]);
  };
  view("before any result");
  index.add("[S1] a.txt\nun\n[S2] x.txt\n[S2] b.txt\ndeux");
  index.add("aucun passage");
  view("first answer");
  index.newTurn();
  index.add("[S2] c.txt\ntrois");
  index.add("[S3] d.txt\nquatre");
  view("second answer");
  index.newTurn();
  view("third answer, no result in its turn");
  const read = (sources) => [1, 2, 3, 4].map((id) => (sources.has(id) ? `${id}:${sources.get(id).target}` : `${id}:-`));
  assert.deepEqual(
    seen.map(([what, sources, consulted]) => [what, read(sources), consulted]),
    [
      ["before any result", ["1:-", "2:-", "3:-", "4:-"], []],
      ["first answer", ["1:a.txt", "2:b.txt", "3:-", "4:-"], [1, 2]],
      ["second answer", ["1:a.txt", "2:c.txt", "3:d.txt", "4:-"], [2, 3]],
      ["third answer, no result in its turn", ["1:a.txt", "2:c.txt", "3:d.txt", "4:-"], []],
    ],
  );
  assert.equal(seen[1][1].get(2).text, "deux", "the first answer keeps the passage it saw");
});
