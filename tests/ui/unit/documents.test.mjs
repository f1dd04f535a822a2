// The pure parts of the documents panel: states, sizes, the summary of a run and what a problem
// report about failed files may carry.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileSizeText } from "../../../ui/src/format.js";
import { fileStatusChip, indexFailureDetails, indexingJob, indexStatusText, indexSummary } from "../../../ui/src/indexing.js";

test("sizes: octets, whole Ko, then Mo with at most one decimal in French", () => {
  const cases = [
    [undefined, "0 o"],
    [0, "0 o"],
    [1023, "1023 o"],
    [1024, "1 Ko"],
    [1536, "2 Ko"],
    [1024 * 1024 - 1, "1024 Ko"],
    [1024 * 1024, "1 Mo"],
    [1572864, "1,5 Mo"],
    [3 * 1024 * 1024 + 1, "3 Mo"],
  ];
  for (const [bytes, expected] of cases) assert.equal(fileSizeText(bytes), expected, String(bytes));
});

test("header state: indexed among the included files, excluded ones counted apart", () => {
  const files = (...states) => states.map((status, i) => ({ path: `f${i}`, status }));
  const cases = [
    [[], "Aucun document indexable dans le dossier"],
    [null, "Aucun document indexable dans le dossier"],
    [files("indexed", "pending", "failed"), "1 sur 3 indexé(s)"],
    [files("indexed", "indexed", "excluded", "outdated", "mystery"), "2 sur 4 indexé(s) · 1 exclu(s)"],
  ];
  for (const [list, expected] of cases) assert.equal(indexStatusText(list), expected);
});

test("summary chips: the count and the state, agreeing with the count", () => {
  const cases = [
    ["indexed", 1, "1 indexé"],
    ["indexed", 7, "7 indexés"],
    ["pending", 7, "7 à indexer"],
    ["outdated", 1, "1 modifié depuis"],
    ["outdated", 2, "2 modifiés depuis"],
    ["failed", 1, "1 échec"],
    ["failed", 3, "3 échecs"],
    ["empty", 4, "4 aucun texte"],
    ["excluded", 1, "1 exclu"],
    ["excluded", 5, "5 exclus"],
  ];
  for (const [status, count, expected] of cases) assert.equal(fileStatusChip(status, count), expected);
});

test("running job: the project id as text, counters that are not numbers as 0, no step as empty", () => {
  const cases = [
    [[7, 3, 10, "a.pdf"], { session_id: "7", done: 3, total: 10, detail: "a.pdf" }],
    [["p", "4", "12", 5], { session_id: "p", done: 4, total: 12, detail: "5" }],
    [["p", undefined, null, null], { session_id: "p", done: 0, total: 0, detail: "" }],
    [["p", "beaucoup", Infinity, undefined], { session_id: "p", done: 0, total: 0, detail: "" }],
    [["p", { n: 1 }, NaN, ""], { session_id: "p", done: 0, total: 0, detail: "" }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(indexingJob(...args), expected, JSON.stringify(args));
});

test("run summary: indexed minus empty, then each counter above 0", () => {
  const cases = [
    [{ indexed: 5, empty: 2, skipped: 3, failed: [], excluded: 0 }, "Terminé : 3 indexé(s), 3 déjà à jour, 2 sans texte."],
    [{ indexed: 0, failed: ["a : x", "b : y"], excluded: 1, cancelled: true }, "Interrompu : 0 indexé(s), 2 en échec, 1 exclu(s)."],
    [{}, "Terminé : 0 indexé(s)."],
  ];
  for (const [report, expected] of cases) assert.equal(indexSummary(report), expected);
});

test("failure details keep the extension and the reason, never the file's name or path", () => {
  assert.equal(indexFailureDetails([]), null);
  assert.equal(indexFailureDetails(undefined), null);
  const cases = [
    ["Clients/Dupont SARL.PDF : Dupont SARL.PDF est protégé par mot de passe", ".pdf — <fichier> est protégé par mot de passe"],
    ["Clients\\Secret.docx : lecture de Clients\\Secret.docx impossible", ".docx — lecture de <fichier> impossible"],
    ["LISEZMOI : vide", "(sans extension) — vide"],
    [".env : refusé : droits", "(sans extension) — refusé : droits"],
    [`a.txt : ${"é".repeat(400)}`, `.txt — ${"é".repeat(300)}`],
  ];
  for (const [failure, expected] of cases) {
    assert.deepEqual(indexFailureDetails([failure]), { index_failures: expected }, failure);
  }
  const twelve = Array.from({ length: 12 }, (_, i) => `dossier/confidentiel-${i}.pdf : confidentiel-${i}.pdf illisible`);
  const { index_failures: text } = indexFailureDetails(twelve);
  const pieces = text.split(" ; ");
  assert.equal(pieces.length, 11);
  assert.equal(pieces[10], "… et 2 autre(s)");
  assert.ok(pieces.slice(0, 10).every((p) => p === ".pdf — <fichier> illisible"), text);
  assert.ok(!text.includes("confidentiel"));
});
