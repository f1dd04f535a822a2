// The real window at its size at start (800 × 600): the dialogs users meet first, after the way
// in, neither scroll sideways nor cut a select's text in this web engine either, real key
// presses stay in the dialog they are typed in, and an arrow key on the project's storage
// selector moves nothing until the choice is confirmed. A screenshot of each dialog is kept in
// test-artifacts/ for a look by eye.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ARTIFACTS, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { layoutFaults } from "../ui/support/layout.mjs";

const KEY = { tab: "\uE004", enter: "\uE007", escape: "\uE00C", shift: "\uE008", down: "\uE015" };

describe("the window at its size at start", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-layout-", folderName: "Contrats", files: { "notes.txt": "Préavis : trois mois.\n" } });
    await road.run("layout-enter", () => road.enter());
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("the wizard, Réglages and « Mes données » fit in 800 × 600", async () => {
    await road.run("layout", async () => {
      const { page } = road;
      assert.deepEqual(
        await page.execute("return [document.documentElement.clientWidth, document.documentElement.clientHeight]"),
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
      assert.equal((await where()).inWizard, true, "the focus is in the wizard");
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
      assert.deepEqual(await where(), { id: "new-project-button", inWizard: false });
    });
  });

  test("the storage selector: an arrow key only changes the choice, Enter or leaving it makes the move", async () => {
    await road.run("layout-storage-keys", async () => {
      const { page, platform } = road;
      await page.clickOn("#new-project-button");
      await page.waitShown("#wizard-step-type");
      await page.clickOn('#wizard-kinds .kind-card[data-kind="discussion"]');
      await page.waitShown("#wizard-step-name");
      await road.type("#wizard-name", "Au clavier");
      await page.clickOn("#wizard-create");
      await page.waitShown("#workspace");
      const id = await page.execute("return document.querySelector('#session-list .session-row.active').dataset.sessionId");
      const moves = async () => (await platform.requests("PATCH", `/sessions/${id}/storage`)).length;
      const selector = () =>
        page.execute(`
          const select = document.getElementById("storage-select");
          return { value: select.value, disabled: select.disabled, focused: document.activeElement === select };`);
      assert.deepEqual(await selector(), { value: "server", disabled: false, focused: false });

      await page.execute("document.getElementById('storage-select').focus();");
      await page.press(KEY.down);
      // The key changed the choice shown and nothing else: no move started, the focus stayed.
      assert.deepEqual(await selector(), { value: "local", disabled: false, focused: true });
      assert.equal(await moves(), 0);

      await page.press(KEY.enter);
      await waitFor(async () => (await moves()) === 1, { what: "le déplacement des conversations" });
      await waitFor(async () => !(await selector()).disabled, { what: "le sélecteur rendu" });
      assert.equal((await selector()).value, "local");
      assert.equal(await moves(), 1);

      // Leaving the selector commits a choice made by key too.
      await page.execute("document.getElementById('storage-select').focus();");
      await page.press(KEY.down);
      assert.deepEqual(await selector(), { value: "none", disabled: false, focused: true });
      assert.equal(await moves(), 1);
      await page.press(KEY.tab);
      await waitFor(async () => (await moves()) === 2, { what: "le second déplacement" });
      await waitFor(async () => !(await selector()).disabled, { what: "le sélecteur rendu" });
      assert.equal((await selector()).value, "none");
    });
  });
});
