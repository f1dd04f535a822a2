// Builds the page's three scripts from their modules under ui/src/ with esbuild (pinned in
// package-lock.json): main.js (an ES module, loaded last by index.html), sources.js and
// transparency.js (classic scripts that publish TelvaSources and TelvaTransparency). The same
// sources give the same bytes, wherever the repository lies.
//
// Usage: node scripts/bundle-page.mjs <output folder>
//   Writes the three scripts there, each only when its bytes changed. The page's tests call
//   bundlePage() instead and serve the result from memory.
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const ROOT = fileURLToPath(new URL("..", import.meta.url));

/** The served scripts: name → entry module and format. */
export const PAGE_SCRIPTS = {
  "main.js": { entry: "ui/src/main.js", format: "esm" },
  "sources.js": { entry: "ui/src/sources/publish.js", format: "iife" },
  "transparency.js": { entry: "ui/src/transparency/publish.js", format: "iife" },
};

/** Bundles the three scripts from the modules under `root`; resolves to a Map name → bytes. */
export async function bundlePage(root = ROOT) {
  const out = new Map();
  for (const [name, { entry, format }] of Object.entries(PAGE_SCRIPTS)) {
    const result = await esbuild.build({
      absWorkingDir: root,
      entryPoints: [entry],
      bundle: true,
      format,
      platform: "browser",
      target: "es2022",
      charset: "utf8",
      legalComments: "inline",
      write: false,
      logLevel: "silent",
    });
    out.set(name, Buffer.from(result.outputFiles[0].contents));
  }
  return out;
}

async function writeIfChanged(file, bytes) {
  try {
    if ((await fs.readFile(file)).equals(bytes)) return;
  } catch {
    // Not there yet.
  }
  const tmp = `${file}.tmp`;
  await fs.writeFile(tmp, bytes);
  await fs.rename(tmp, file);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2];
  if (!dir) {
    console.error("usage: node scripts/bundle-page.mjs <output folder>");
    process.exit(2);
  }
  try {
    await fs.mkdir(dir, { recursive: true });
    for (const [name, bytes] of await bundlePage()) await writeIfChanged(path.join(dir, name), bytes);
  } catch (error) {
    console.error(`bundle-page: ${error?.message ?? error}`);
    process.exit(1);
  }
}
