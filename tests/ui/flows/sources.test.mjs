// Source chips under the answers: citation order, the lists, missing markers, and the passage
// bubble with its actions, placement and keyboard behaviour.
import assert from "node:assert/strict";
import { signInToApp, usePage } from "../support/page.mjs";
import { assistant, messages, openProject, project, projectAnswers, toolCall, toolResult, user } from "../support/projects.mjs";
import { eventually, eventuallyMatches } from "../../support/eventually.mjs";

const pageTest = usePage();
const T = 1748849400;

const PASSAGES = [
  "[S3] contrat-maintenance.pdf · page 4 — pertinence 0.82, termes 2/3",
  "Le préavis est de trois mois.",
  "[S7] budget.xlsx · feuille « Synthèse » — pertinence 0.61, termes 1/3",
  "Total : 12 000 €",
  "[S5] https://exemple.fr/bail · Le bail commercial",
  "Un bail commercial dure neuf ans.",
].join("\n");

const CONVERSATION = messages(T, [
  user("Quel préavis ?"),
  assistant("", { tool_calls: [toolCall("r1", "search_project_documents", { query: "préavis" })] }),
  toolResult("r1", PASSAGES),
  assistant("Le total [S7] et le préavis [S3], déjà vu [S7]. Voir `[S3]` et [S5].\n\n```\n[S7] dans un bloc\n```"),
  user("Et la durée ?"),
  assistant("Neuf ans [S9] selon [S3]."),
  user("Résume"),
  assistant("", { tool_calls: [toolCall("r2", "read_text_file", { path: "a.txt" })] }),
  toolResult("r2", "[S11] a.txt\nun\n[S12] b.txt\ndeux\n[S13] c.txt · suite\ntrois"),
  assistant("Résumé sans citation."),
  user("Source ?"),
  assistant("Selon [S40]."),
]);

const answers = () => ({ ...projectAnswers([project("p")], { p: { conversations: [], conversation_id: "c", messages: CONVERSATION } }), open_project_file: null });

const bubble = (app, n) => app.locator("#chat-log .msg-assistant").nth(n);
const chips = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => [n.textContent, n.getAttribute("aria-label")]));

pageTest("chips follow the citation order; lists and warnings tell cited, consulted and missing passages apart", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await eventually(
    () => chips(bubble(app, 0).locator(".source-chip")),
    [
    ["1", "Source 1 : budget.xlsx — feuille Synthèse"],
    ["2", "Source 2 : contrat-maintenance.pdf — page 4"],
    ["1", "Source 1 : budget.xlsx — feuille Synthèse"],
    ["3", "Source 3 : https://exemple.fr/bail — Le bail commercial"],
  ],
  );
  await eventually(() => bubble(app, 0).locator("code").first().textContent(), "[S3]", "a marker in code stays text");
  await eventuallyMatches(() => bubble(app, 0).locator(".md pre").textContent(), /\[S7\] dans un bloc/);
  await eventually(() => bubble(app, 0).locator(".sources-list > summary").textContent(), "3 sources");
  await bubble(app, 0).locator(".sources-list > summary").click();
  await eventually(
    () => bubble(app, 0).locator(".source-entry").evaluateAll((n) => n.map((e) => e.textContent)),
    ["1budget.xlsx — feuille Synthèse", "2contrat-maintenance.pdf — page 4", "3https://exemple.fr/bail — Le bail commercial"],
  );
  await eventually(() => bubble(app, 0).locator(".sources-warning").count(), 0);

  await eventually(() => chips(bubble(app, 1).locator(".source-chip")), [["?", "Source introuvable"], ["2", "Source 2 : contrat-maintenance.pdf — page 4"]]);
  await eventually(() => bubble(app, 1).locator(".sources-list > summary").textContent(), "1 source");
  await eventually(() => bubble(app, 1).locator(".sources-warning").textContent(), "Une citation ne correspond à aucun passage consulté.");

  await eventually(() => bubble(app, 2).locator(".source-chip").count(), 0);
  await eventually(() => bubble(app, 2).locator(".sources-list > summary").textContent(), "Passages consultés (3) — non cités dans la réponse");

  await eventually(() => bubble(app, 3).locator(".sources-list").count(), 0, "nothing consulted in that turn");
  await eventually(() => bubble(app, 3).locator(".sources-warning").textContent(), "Les citations de cette réponse ne correspondent à aucun passage consulté.");

  await app.page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t) => void window.__copied.push(t) } });
  });
  await bubble(app, 0).locator(".msg-copy").click();
  await bubble(app, 1).locator(".msg-copy").click();
  await eventually(
    () => app.page.evaluate(() => window.__copied),
    [
    "Le total [1] et le préavis [2], déjà vu [1]. Voir `[2]` et [3].\n\n```\n[1] dans un bloc\n```\n\nSources :\n" +
      "[1] budget.xlsx — feuille Synthèse\n[2] contrat-maintenance.pdf — page 4\n[3] https://exemple.fr/bail — Le bail commercial",
    "Neuf ans [1] selon [2].\n\nSources :\n[1] source introuvable (aucun passage consulté ne correspond)\n[2] contrat-maintenance.pdf — page 4",
  ],
  );
});

pageTest("the passage bubble: file and web actions, one at a time, Escape gives the focus back, a click elsewhere closes", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  const first = bubble(app, 0).locator(".source-chip").nth(0);
  await first.click();
  await app.waitVisible(".source-popover");
  await eventually(() => app.text(".source-popover-title"), "budget.xlsx — feuille Synthèse");
  await eventually(() => app.text(".source-popover-meta"), "pertinence 0.61, termes 1/3");
  await eventually(() => app.text(".source-popover-text"), "Total : 12 000 €");
  await eventually(() => app.text(".source-open-hint"), "s’ouvre au début : allez à la feuille Synthèse");
  await eventually(() => app.locator(".source-open-page").count(), 0);
  await app.click(".source-open-file");
  assert.deepEqual(await app.waitForCall("open_project_file"), { path: "budget.xlsx" });

  const geometry = await app.page.evaluate(() => {
    const chip = document.querySelectorAll("#chat-log .source-chip")[0].getBoundingClientRect();
    const box = document.querySelector(".source-popover").getBoundingClientRect();
    const arrow = document.querySelector(".source-popover-arrow").getBoundingClientRect();
    return { width: box.width, gapBelow: Math.round(box.top - chip.bottom), gapAbove: Math.round(chip.top - box.bottom), arrow: Math.round(arrow.left + arrow.width / 2 - (chip.left + chip.width / 2)), inside: box.left >= 8 && box.right <= window.innerWidth - 8 };
  });
  assert.equal(geometry.width, 400);
  assert.ok(geometry.gapBelow === 10 || geometry.gapAbove === 10, JSON.stringify(geometry));
  assert.ok(Math.abs(geometry.arrow) <= 1, "the arrow points at the chip");
  assert.ok(geometry.inside);

  await bubble(app, 0).locator(".source-chip").nth(3).click();
  await eventually(() => app.locator(".source-popover").count(), 1, "one bubble at a time");
  await eventually(() => app.text(".source-popover-title"), "https://exemple.fr/bail — Le bail commercial");
  const link = app.locator(".source-open-page");
  await eventually(() => link.textContent(), "Ouvrir la page ↗");
  assert.deepEqual(
    [await link.getAttribute("href"), await link.getAttribute("target"), await link.getAttribute("rel")],
    ["https://exemple.fr/bail", "_blank", "noopener noreferrer"],
  );
  await eventually(() => app.locator(".source-open-file").count(), 0, "a web source never offers the file");

  await app.page.keyboard.press("Escape");
  await app.waitHidden(".source-popover");
  await eventually(() => app.page.evaluate(() => document.activeElement.textContent), "3", "the focus is back on the chip");

  const missing = bubble(app, 1).locator(".source-chip.missing");
  await missing.click();
  await eventually(() => app.text(".source-popover-title"), "Source introuvable");
  await eventually(
    () => app.text(".source-popover-warning"),
    "L’assistant cite un repère (S9) qui ne correspond à aucun passage qu’il a consulté : cette information n’est pas vérifiable. Demandez-lui sa source.",
  );
  await missing.click();
  await app.waitHidden(".source-popover");

  await bubble(app, 2).locator(".sources-list > summary").click();
  await bubble(app, 2).locator(".source-entry").nth(2).click();
  await eventually(() => app.text(".source-popover-title"), "c.txt — suite");
  await eventually(() => app.locator(".source-open-hint").count(), 0, "no hint for a continued passage");
  await app.click("#project-name");
  await app.waitHidden(".source-popover");
});

// Six turns of five searches each; the number 1 is given again in every turn, to another file.
function longConversation(turns = 6, searches = 5) {
  const list = [];
  let n = 0;
  for (let t = 0; t < turns; t++) {
    list.push(user(`Question ${t}`));
    for (let s = 0; s < searches; s++) {
      const id = `t${t}s${s}`;
      list.push(assistant("", { tool_calls: [toolCall(id, "search_project_documents", { query: id })] }));
      const first = s === 0 ? `[S1] tour-${t}.txt\npassage repris\n` : "";
      list.push(toolResult(id, `${first}[S${100 + ++n}] f${n}.txt · page ${s}\npassage ${n}`));
    }
    list.push(assistant(`Réponse ${t} [S1] [S${100 + n}]`));
  }
  return messages(T, list);
}

pageTest(
  "a redraw reads each tool result once, and every answer keeps the passages it had seen",
  { answers: projectAnswers([project("p")], { p: { conversations: [], conversation_id: "c", messages: longConversation() } }) },
  async (app) => {
    await signInToApp(app);
    await app.page.evaluate(() => {
      const real = window.TelvaSources;
      window.__read = { collect: 0, passagesOf: 0, idsIn: 0 };
      window.TelvaSources = {
        ...real,
        collect: (list) => ((window.__read.collect += list.length), real.collect(list)),
        passagesOf: (content) => (window.__read.passagesOf++, real.passagesOf(content)),
        idsIn: (list) => ((window.__read.idsIn += list.length), real.idsIn(list)),
      };
    });
    await openProject(app, "p", { signIn: false });
    const read = await app.page.evaluate(() => window.__read);
    assert.equal(read.collect + read.passagesOf, 30, "each tool result is read once per redraw");
    assert.ok(read.idsIn <= 30, `markers looked up ${read.idsIn} times`);

    const labels = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll("#chat-log .msg-assistant"), (b) => Array.from(b.querySelectorAll(".source-chip"), (c) => c.title)),
    );
    assert.equal(labels.length, 6);
    labels.forEach((chipsOfAnswer, t) =>
      assert.deepEqual(chipsOfAnswer, [`Source 1 : tour-${t}.txt`, `Source 2 : f${5 * t + 5}.txt — page 4`], `answer ${t}`),
    );
    await eventually(
      () => bubble(app, 5).locator(".sources-list > summary").textContent(),
      "2 sources",
    );
  },
);
