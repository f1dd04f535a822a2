// The documents panel and « Mes données » in the real window against the fake platform: the
// project created on a folder is indexed at once, its file reads as indexed in the panel, and the
// exchange log shows the platform requests of this sign-in with their details.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./support/window.mjs";
import { Road } from "./support/road.mjs";
import { eventually, eventuallyMatches, eventuallyOk } from "../support/eventually.mjs";

describe("documents and « Mes données »", () => {
  let road;

  before(async () => {
    road = await Road.start({
      prefix: "telva-docs-",
      folderName: "Dossier indexé",
      files: { "notes.txt": "Le préavis de résiliation est de trois mois.\n", "brouillon.md": "# Brouillon\nÀ ne pas consulter.\n" },
    });
  });

  after(async () => {
    if (road) await road.stop();
  });

  test("indexing after the creation, a file excluded from the panel, the log of the exchanges", async () => {
    await road.run("documents", async () => {
      const { page } = road;
      await road.enter();
      await road.createReadOnlyProject();

      // The automatic run ends with both files indexed.
      await waitFor(async () => (await road.text("#index-status")) === "2 sur 2 indexé(s)", {
        timeout: 60000,
        what: "les deux fichiers indexés",
      });
      await eventually(() => page.execute("return document.getElementById('indexing-indicator').hidden"), true);

      // Excluding a file from the panel: the system keeps it out, the panel and header say so.
      await page.clickOn("#documents-button");
      await page.waitShown("#documents-dialog");
      await waitFor(() => page.execute("return document.querySelectorAll('#documents-list .document-row').length === 2"), {
        what: "les deux fichiers du panneau",
      });
      await eventually(() => page.execute(
        "return Array.from(document.querySelectorAll('#documents-list .document-row'), (r) => [r.dataset.path, r.querySelector('.document-state').textContent]).sort()",
      ), [["brouillon.md", "✓ Indexé"], ["notes.txt", "✓ Indexé"]]);
      await page.clickOn('#documents-list .document-row[data-path="brouillon.md"] .document-box');
      await waitFor(async () => (await road.text("#index-status")) === "1 sur 1 indexé(s) · 1 exclu(s)", {
        what: "le fichier exclu",
      });
      await eventually(
        () => page.execute("return document.querySelector('#documents-list .document-row[data-path=\"brouillon.md\"] .document-box').checked"),
        false,
      );
      await page.clickOn("#documents-close");

      // « Mes données »: the exchanges of this sign-in, newest first, each with its route.
      await page.clickOn("#my-data-button");
      await page.waitShown("#my-data-dialog");
      await waitFor(() => page.execute("return document.querySelectorAll('.tr-row').length > 0"), { what: "le journal" });
      await eventuallyMatches(() => road.text(".tr-count"), /^\d+ échange\(s\) affiché\(s\) sur \d+$/);
      await eventuallyOk(async () => {
        const routes = await page.execute("return Array.from(document.querySelectorAll('.tr-route'), (r) => r.textContent)");
        return routes.some((r) => /^POST \/.*embeddings/.test(r));
      }, "an embeddings exchange is listed");
      await page.clickOn(".tr-row .tr-head");
      await page.waitShown(".tr-row .tr-details");
      await eventuallyMatches(() => road.text(".tr-row .tr-details"), /^Trajet/);

      await page.clickOn(".tr-tab-stored");
      await waitFor(async () => (await road.text(".tr-stored-view")) !== "Chargement…", { timeout: 20000, what: "l'inventaire" });
      await eventually(() => road.text(".tr-providers h3"), "Chez les prestataires");
      await page.clickOn("#my-data-close");
      await eventually(() => page.execute("return document.getElementById('my-data-view').childElementCount"), 0);
    });
  });
});
