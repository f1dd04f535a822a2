// The passages and markers of the source list (TelvaSources), read from their module.
import { test } from "node:test";
import assert from "node:assert/strict";
import { citationOrder, collect, idsIn, plainText } from "../../../ui/src/sources/passages.js";

const plain = (map) => Object.fromEntries([...map].map(([k, v]) => [k, { ...v }]));

test("passages: heading, reference parts, normalised locations, body up to the next boundary", () => {
  const result = [
    "En-tête ignoré",
    "[S12] contrat-maintenance.pdf · page 4 — pertinence 0.82, termes 2/3",
    "  Le préavis est de 3 mois.  ",
    "",
    "[S2] budget.xlsx · Feuille « Synthèse 2025 »",
    "ligne",
    "=== fin de section ===",
    "hors passage",
    "[S3] deck.pptx · SLIDE 7",
    "diapo",
    "[Suite du fichier : appelez encore]",
    "[S4] https://exemple.fr/a · Titre — avec — tirets",
    "[Fin du fichier]",
    "[S5] notes.txt · Chapitre 2",
    "[contenu tronqué]",
    "[S6] ",
    "[S7] x.txt",
  ].join("\n");
  assert.deepEqual(plain(collect([result])), {
    12: { id: 12, ref: "contrat-maintenance.pdf · page 4 — pertinence 0.82, termes 2/3", target: "contrat-maintenance.pdf", location: "page 4", meta: "pertinence 0.82, termes 2/3", url: null, text: "Le préavis est de 3 mois." },
    2: { id: 2, ref: "budget.xlsx · Feuille « Synthèse 2025 »", target: "budget.xlsx", location: "feuille Synthèse 2025", meta: "", url: null, text: "ligne" },
    3: { id: 3, ref: "deck.pptx · SLIDE 7", target: "deck.pptx", location: "diapositive 7", meta: "", url: null, text: "diapo" },
    4: { id: 4, ref: "https://exemple.fr/a · Titre — avec — tirets", target: "https://exemple.fr/a", location: "Titre", meta: "avec — tirets", url: "https://exemple.fr/a", text: "" },
    5: { id: 5, ref: "notes.txt · Chapitre 2", target: "notes.txt", location: "Chapitre 2", meta: "", url: null, text: "" },
    7: { id: 7, ref: "x.txt", target: "x.txt", location: "", meta: "", url: null, text: "" },
  });
  assert.deepEqual([...idsIn([result])], [12, 2, 3, 4, 5, 7]);
});

test("a marker seen again in a later result replaces the earlier passage; bodies are cut at 1500 characters", () => {
  const long = "é".repeat(1499) + "😀" + "x";
  const map = collect(["[S4] a.txt\nancien", null, 42, `[S4] b.txt\n${long}`, "[S1] c.txt\r\nfenêtres\r\n"]);
  assert.equal(map.get(4).target, "b.txt");
  assert.equal(map.get(4).text, "é".repeat(1499) + "😀…");
  assert.equal(map.get(1).text, "fenêtres");
  assert.deepEqual([...idsIn(["[S4] a\n[S1] b", "[S4] c\n[S2] d"])], [4, 1, 2]);
});

test("passages at the edges of lines: only a line feed (or a carriage return) starts a line", () => {
  const bodies = (content) => Object.fromEntries([...collect([content])].map(([id, source]) => [id, `${source.target}|${source.text}`]));
  const cases = [
    ["heading with a line separator inside", "[S1] x\nun\n[S2] a\u2028b\ndeux", { 1: "x|un" }],
    ["heading with a paragraph separator at its end", "[S5] a\u2029\nz", {}],
    ["heading after a line separator", "[S1] x\ncorps\u2028[S2] y\nz", { 1: "x|corps\u2028[S2] y\nz" }],
    ["heading after a line separator, no heading before", "intro\u2028[S2] y\nz", {}],
    ["section line with a line separator", "[S1] x\nb\n=== a ===\u2028b\nc", { 1: "x|b\n=== a ===\u2028b\nc" }],
    ["section line followed by a space", "[S1] x\nb\n=== a === \nc", { 1: "x|b\n=== a === \nc" }],
    ["lone carriage returns", "[S1] x\rcorps\r[S2] y", { 1: "x|corps", 2: "y|" }],
    ["heading on the last line, heading right after a heading", "[S1] x\n[S2] y", { 1: "x|", 2: "y|" }],
    ["blank heading ends a passage, its lines belong to none", "[S1] a\nx\n[S3]  \ny\n[S4] b\nz", { 1: "a|x", 4: "b|z" }],
    ["boundaries only at the start of a line", "[S1] a\nvoir [Suite] et [S2] b\n [Fin du fichier]", { 1: "a|voir [Suite] et [S2] b\n [Fin du fichier]" }],
    ["not a heading without the space", "[S1] a\n[S2]b\n[S2]\u00a0c", { 1: "a|[S2]b\n[S2]\u00a0c" }],
    ["leading zeros, empty lines first", "\n\n[S007] a\n\n  corps  \n\n", { 7: "a|corps" }],
  ];
  for (const [what, content, expected] of cases) assert.deepEqual(bodies(content), expected, what);
  assert.deepEqual([...collect(["[S2] a\n[S1] b\n[S2] c"])].map(([id, s]) => `${id}:${s.target}`), ["2:c", "1:b"], "a repeated marker keeps its first place");
});

test("citation order and the copied text", () => {
  assert.deepEqual([...citationOrder("a [S7] b [S3] c [S7] [S03] [S] [Sx]")], [7, 3]);
  const sources = collect(["[S7] budget.xlsx · feuille « A »\nx\n[S3] https://exemple.fr"]);
  const cases = [
    ["Sans repère.", "Sans repère."],
    ["Total [S7], voir [S3] puis [S7].", "Total [1], voir [2] puis [1].\n\nSources :\n[1] budget.xlsx — feuille A\n[2] https://exemple.fr"],
    ["Selon [S9].", "Selon [1].\n\nSources :\n[1] source introuvable (aucun passage consulté ne correspond)"],
  ];
  for (const [text, copied] of cases) assert.equal(plainText(text, sources), copied, text);
  assert.equal(plainText("[S1]", undefined), "[1]\n\nSources :\n[1] source introuvable (aucun passage consulté ne correspond)");
});
