// The page's small pure helpers: escaping, recognising failures, progress and password texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { codePointLength } from "../../../ui/src/format.js";
import { escapeHtml } from "../../../ui/src/markdown.js";
import { errorText, isAuthError, migrationProgressText, passwordChangeProblem, storageDropQuestion } from "../../../ui/src/texts.js";

test("escapeHtml replaces the five characters and nothing else", () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&amp;</a>`), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  assert.equal(escapeHtml("é ’ « » — \u00a0"), "é ’ « » — \u00a0");
  assert.equal(escapeHtml(null), "");
  assert.equal(escapeHtml(42), "42");
});

test("expired sign-ins are recognised inside any message", () => {
  const cases = [
    ["non authentifié", true],
    ["sessions : non authentifié", true],
    ["Non authentifié", false],
    ["non authentifie", false],
    ["conversations verrouillées", false],
    ["", false],
  ];
  for (const [message, expected] of cases) assert.equal(isAuthError(message), expected, message);
  assert.equal(isAuthError(undefined), false);
  assert.equal(errorText(new Error("x")), "Error: x", "plain string conversion");
  assert.equal(errorText(null), "");
});

test("migration progress text", () => {
  const cases = [
    [{ done: 0, total: 3, label: "Projets" }, "Projets… (1/3)"],
    [{ done: 2, total: 3, label: "Projets" }, "Projets… (3/3)"],
    [{ done: 3, total: 3, label: "Projets" }, "Projets… (3/3)"],
    [{ done: 9, total: 3, label: "Projets" }, "Projets… (3/3)"],
    [{ done: 4, total: 0, label: "Nettoyage" }, "Nettoyage…"],
    [{ label: "Workflows" }, "Workflows…"],
    [{ done: 0, total: 2 }, "… (1/2)"],
  ];
  for (const [payload, expected] of cases) assert.equal(migrationProgressText(payload), expected, JSON.stringify(payload));
});

test("password change checks, in order", () => {
  const cases = [
    [["", "", ""], "Remplis les trois champs."],
    [["a", "", "x"], "Remplis les trois champs."],
    [["a", "1234567", ""], "Remplis les trois champs."],
    [["a", "1234567", "1234568"], "Le nouveau mot de passe doit contenir au moins 8 caractères."],
    [["a", "😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀"], "Le nouveau mot de passe doit contenir au moins 8 caractères."],
    [["a", "12345678", "12345679"], "Le nouveau mot de passe et sa confirmation ne correspondent pas."],
    [["a", "12345678", "12345678"], null],
    [["a", "😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀"], null],
    [[" ", "        ", "        "], null],
  ];
  for (const [[current, next, confirmation], expected] of cases) {
    assert.equal(passwordChangeProblem(current, next, confirmation), expected, JSON.stringify([current, next, confirmation]));
  }
  assert.equal(codePointLength("a😀é"), 3);
});

test("the question before conversations are dropped agrees with their number", () => {
  const cases = [
    [1, "La conversation de « Contrats » sera supprimée définitivement, et les suivantes ne seront plus conservées. Continuer ?"],
    [2, "Les 2 conversations de « Contrats » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?"],
    [12, "Les 12 conversations de « Contrats » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?"],
  ];
  for (const [count, expected] of cases) assert.equal(storageDropQuestion(count, "Contrats"), expected);
});

test("the gateway has one name in every text of the page and of the system", async () => {
  const { readdir, readFile } = await import("node:fs/promises");
  const root = new URL("../../../", import.meta.url);
  const files = [];
  for (const dir of ["ui/src", "src"]) {
    for (const entry of await readdir(new URL(dir, root), { recursive: true })) {
      if (/\.(js|cpp|hpp)$/.test(entry)) files.push(`${dir}/${entry}`);
    }
  }
  files.push("ui/index.html");
  const other = [];
  for (const file of files) if (/passerelle/i.test(await readFile(new URL(file, root), "utf8"))) other.push(file);
  assert.deepEqual(other, [], "« gateway », as the system's messages say it");
});
