// The page's served scripts are built from their modules: the same sources give the same bytes,
// wherever the repository lies, and the build leaves no trace of the machine that made it.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { PAGE_SCRIPTS, bundlePage } from "../../../scripts/bundle-page.mjs";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));

test("the same modules give the same three scripts, byte for byte, from another folder", async () => {
  const copy = await fs.mkdtemp(path.join(os.tmpdir(), "telva-bundle-"));
  try {
    await fs.cp(path.join(ROOT, "ui", "src"), path.join(copy, "deeper", "ui", "src"), { recursive: true });
    const here = await bundlePage();
    const there = await bundlePage(path.join(copy, "deeper"));
    assert.deepEqual([...here.keys()], Object.keys(PAGE_SCRIPTS));
    for (const [name, bytes] of here) {
      assert.ok(bytes.length > 1000, name);
      assert.ok(bytes.equals(there.get(name)), `${name} depends on where it was built`);
      assert.ok(bytes.equals((await bundlePage()).get(name)), `${name} differs between two builds`);
      const text = bytes.toString("utf8");
      for (const trace of [ROOT, copy, os.homedir()]) assert.ok(!text.includes(trace), `${name} names ${trace}`);
    }
    // The classic scripts publish their object and nothing else; the module exports nothing.
    assert.doesNotMatch(here.get("main.js").toString("utf8"), /^export\s/m);
    assert.match(here.get("sources.js").toString("utf8"), /globalThis\.TelvaSources = /);
    assert.match(here.get("transparency.js").toString("utf8"), /globalThis\.TelvaTransparency = /);
  } finally {
    await fs.rm(copy, { recursive: true, force: true });
  }
});
