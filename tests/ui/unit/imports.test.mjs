// The checker of the page's imports (scripts/check-page-imports.mjs), on small trees made here,
// then on the page itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { importFaults } from "../../../scripts/check-page-imports.mjs";

async function tree(files) {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), "telva-imports-"));
  for (const [name, text] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(root, name)), { recursive: true });
    await fs.writeFile(path.join(root, name), text);
  }
  return root;
}

test("cycles and screens importing screens are faults; shared modules and comments are not", async () => {
  const cases = [
    [
      "a clean tree",
      {
        "main.js": 'import { wireA } from "./screens/a.js";\nimport "./screens/b.js";',
        "state.js": 'import { $ } from "./dom.js";',
        "dom.js": "export const $ = 1;",
        "screens/a.js": 'import { state } from "../state.js";\n// import { b } from "./b.js";\n/* import "./b.js"; */',
        "screens/b.js": 'export { $ } from "../dom.js";\nimport { state } from "../state.js";',
      },
      [],
    ],
    [
      "a screen importing a screen",
      { "screens/a.js": 'import {\n  b,\n} from "./b.js";', "screens/b.js": "export const b = 1;" },
      ["screens/a.js is a screen and imports the screen screens/b.js"],
    ],
    [
      "a cycle of shared modules, through a re-export and a dynamic import",
      {
        "a.js": 'export * from "./b.js";',
        "b.js": 'const c = import("./c.js");',
        "c.js": 'import { a } from "./a.js";',
      },
      ["import cycle: a.js → b.js → c.js → a.js"],
    ],
    [
      "a shared module and a screen importing each other",
      { "state.js": 'import { x } from "./screens/a.js";', "screens/a.js": 'import { state } from "../state.js";' },
      ["import cycle: screens/a.js → state.js → screens/a.js"],
    ],
    ["an import of a missing module", { "a.js": 'import { x } from "./gone.js";' }, ["a.js imports gone.js, which is not a module of the page"]],
  ];
  for (const [what, files, faults] of cases) {
    const root = await tree(files);
    try {
      assert.deepEqual(importFaults(root), faults, what);
    } finally {
      await fs.rm(root, { recursive: true, force: true });
    }
  }
});

test("the page's modules have no import cycle and no screen imports a screen", () => {
  assert.deepEqual(importFaults(), []);
});
