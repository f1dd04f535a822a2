// The real window at its size at start (800 × 600): the dialogs users meet first, after the way
// in, neither scroll sideways nor cut a select's text in this web engine either. A screenshot of
// each is kept in test-artifacts/ for a look by eye.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ARTIFACTS, waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { layoutFaults } from "../ui/support/layout.mjs";

describe("the window at its size at start", () => {
  let road;

  before(async () => {
    road = await Road.start({ prefix: "telva-layout-", folderName: "Contrats", files: { "notes.txt": "Préavis : trois mois.\n" } });
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("the wizard, Réglages and « Mes données » fit in 800 × 600", async () => {
    await road.run("layout", async () => {
      const { page } = road;
      await road.enter();
      assert.deepEqual(
        await page.execute("return [document.documentElement.clientWidth, document.documentElement.clientHeight]"),
        [800, 600],
      );
      const faults = () => page.execute(`return (${layoutFaults})();`);
      const seen = [];
      const look = async (name) => {
        for (const fault of await faults()) seen.push(`${name} : ${fault}`);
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
});
