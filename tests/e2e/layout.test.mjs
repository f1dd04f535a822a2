// The real window at its size at start (800 × 600): the dialogs users meet first, after the way
// in, neither scroll sideways nor cut a select's text in this web engine either, real key
// presses stay in the dialog they are typed in, and an arrow key on the project's storage or
// model selector changes nothing until the choice is confirmed. A screenshot of each dialog is
// kept in test-artifacts/ for a look by eye.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ARTIFACTS, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { layoutFaults } from "../ui/support/layout.mjs";
import { eventually } from "../support/eventually.mjs";

const KEY = { tab: "\uE004", enter: "\uE007", escape: "\uE00C", shift: "\uE008", down: "\uE015" };

const MODELS = [
  { id: "deepseek-v4.1-flash", owned_by: "deepseek", label: "DeepSeek Flash" },
  { id: "mistral-large", owned_by: "mistral", label: "Mistral Large" },
  { id: "plain-model", owned_by: "", label: "" },
];

// The header's selectors: the route of a change, and the three choices in the order of the list.
const SELECTORS = [
  { id: "storage-select", route: "storage", what: "le déplacement des conversations", values: ["server", "local", "none"] },
  { id: "model-select", route: "model", what: "le changement de modèle", values: MODELS.map((m) => m.id) },
];

describe("the window at its size at start", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-layout-", folderName: "Contrats", files: { "notes.txt": "Préavis : trois mois.\n" } });
    await road.platform.control("PATCH", "/control/state", { models: MODELS });
    await road.run("layout-enter", () => road.enter());
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("the wizard, Réglages and « Mes données » fit in 800 × 600", async () => {
    await road.run("layout", async () => {
      const { page } = road;
      await eventually(
        () => page.execute("return [document.documentElement.clientWidth, document.documentElement.clientHeight]"),
        [800, 600],
      );
      const seen = [];
      const look = async (name) => {
        for (const fault of await page.execute(`return (${layoutFaults})();`)) seen.push(`${name} : ${fault}`);
        await page.screenshot(path.join(ARTIFACTS, `layout-800x600-${name}.png`));
      };

      await page.clickOn("#new-project-button");
      await page.waitShown("#wizard-step-type");
      await page.clickOn('#wizard-kinds .kind-card[data-kind="discussion"]');
      await page.waitShown("#wizard-step-name");
      await waitFor(() => page.execute("return document.querySelectorAll('#wizard-model option').length > 0"), {
        what: "le modèle proposé",
      });
      await look("wizard");
      await page.clickOn("#wizard-close");

      await page.clickOn("#settings-button");
      await page.waitShown("#settings-dialog");
      await look("settings");
      await page.clickOn("#settings-close");

      await page.clickOn("#my-data-button");
      await page.waitShown("#my-data-dialog .tr-row");
      await look("my-data");
      await page.clickOn("#my-data-dialog .tr-tab-stored");
      await page.waitShown("#my-data-dialog .tr-card");
      await look("my-data-stored");
      await page.clickOn("#my-data-close");

      assert.deepEqual(seen, []);
    });
  });

  test("key presses in the wizard: the focus goes in, Tab stays in, Escape closes it and the focus comes back", async () => {
    await road.run("layout-keys", async () => {
      const { page } = road;
      const where = () =>
        page.execute(`
          const active = document.activeElement;
          return { id: active?.id ?? "", inWizard: !!active && document.getElementById("project-wizard").contains(active) };`);

      await page.execute("document.getElementById('new-project-button').focus();");
      await page.press(KEY.enter);
      await page.waitShown("#wizard-step-type");
      await eventually(async () => (await where()).inWizard, true, "the focus is in the wizard");
      // More presses than the wizard has controls, both ways: none reaches the page behind it.
      for (const keys of [[KEY.tab], [KEY.shift, KEY.tab]]) {
        for (let i = 0; i < 8; i++) {
          await page.press(...keys);
          const now = await where();
          assert.equal(now.inWizard, true, `after ${i + 1} × ${keys.length > 1 ? "Shift+Tab" : "Tab"}: ${now.id}`);
        }
      }
      await page.press(KEY.escape);
      await waitFor(() => page.execute("return document.getElementById('project-wizard').hidden"), { what: "l'assistant fermé" });
      await eventually(() => where(), { id: "new-project-button", inWizard: false });
    });
  });

  test("the header's selectors: an arrow key only changes the choice; Enter or leaving it sends it, and Enter keeps the focus", async () => {
    await road.run("layout-selector-keys", async () => {
      const { page, platform } = road;
      await road.createDiscussion("Au clavier");
      const id = await waitFor(() => page.execute("return document.querySelector('#session-list .session-row.active')?.dataset.sessionId ?? null"), {
        what: "le projet actif dans la liste",
      });
      for (const { id: select, route, what, values } of SELECTORS) {
        const sent = async () => (await platform.requests("PATCH", `/sessions/${id}/${route}`)).length;
        const selector = () =>
          page.execute(`
            const select = document.getElementById(arguments[0]);
            return { value: select.value, disabled: select.disabled, focused: document.activeElement === select };`, select);
        await waitFor(async () => !(await selector()).disabled, { what: `${select} prêt` });
        await eventually(async () => (await selector()).value, values[0], select);

        await page.execute("document.getElementById(arguments[0]).focus();", select);
        await page.press(KEY.down);
        // The key changed the choice shown and nothing else: nothing sent, the focus stayed.
        await eventually(() => selector(), { value: values[1], disabled: false, focused: true }, select);
        await eventually(() => sent(), 0, select);

        await page.press(KEY.enter);
        await waitFor(async () => (await sent()) === 1, { what });
        await waitFor(async () => {
          const now = await selector();
          return !now.disabled && now.focused;
        }, { what: `${select} rendu, avec le focus` });
        await eventually(async () => (await selector()).value, values[1], select);
        await eventually(() => sent(), 1, select);

        // Leaving the selector commits a choice made by key too.
        await page.press(KEY.down);
        await eventually(() => selector(), { value: values[2], disabled: false, focused: true }, select);
        await eventually(() => sent(), 1, select);
        await page.press(KEY.tab);
        await waitFor(async () => (await sent()) === 2, { what: `${what}, le second` });
        await waitFor(async () => !(await selector()).disabled, { what: `${select} rendu` });
        await eventually(async () => (await selector()).value, values[2], select);
      }
      const stored = (await platform.control("GET", "/control/state")).sessions[id];
      assert.deepEqual([stored.storage, stored.model], ["none", "plain-model"]);
    });
  });
});
