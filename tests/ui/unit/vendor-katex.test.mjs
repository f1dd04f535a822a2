// ui/vendor/katex/ must be the pinned package's files (scripts/vendor-katex), with a style sheet
// that names only the WOFF2 fonts shipped beside it.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";

const VENDOR = new URL("../../../ui/vendor/katex/", import.meta.url);
const PACKAGE = new URL("../../../node_modules/katex/", import.meta.url);
const DIST = new URL("dist/", PACKAGE);

const read = (base, name) => fs.readFileSync(new URL(name, base));
const fontNames = (dir) => fs.readdirSync(new URL("fonts/", dir)).filter((n) => n.endsWith(".woff2")).sort();

test("the copy comes from the pinned version", () => {
  const lock = JSON.parse(fs.readFileSync(new URL("../../../package-lock.json", import.meta.url), "utf8"));
  const pinned = lock.packages["node_modules/katex"].version;
  assert.equal(JSON.parse(read(PACKAGE, "package.json")).version, pinned);
  assert.match(read(VENDOR, "katex.min.js").toString("utf8"), new RegExp(`version:"${pinned.replace(/\./g, "\\.")}"`));
  assert.ok(!/^0\.16\.(\d|10)$/.test(pinned), "a release with the known denial-of-service faults");
});

test("the script and the 20 WOFF2 fonts are byte for byte the package's", () => {
  assert.ok(read(VENDOR, "katex.min.js").equals(read(DIST, "katex.min.js")));
  const shipped = fontNames(VENDOR);
  assert.equal(shipped.length, 20);
  assert.deepEqual(shipped, fontNames(DIST));
  for (const name of shipped) assert.ok(read(VENDOR, `fonts/${name}`).equals(read(DIST, `fonts/${name}`)), name);
  assert.deepEqual(fs.readdirSync(VENDOR).sort(), ["fonts", "katex.min.css", "katex.min.js"]);
});

test("the style sheet is the package's, naming only the shipped WOFF2 fonts", () => {
  const css = read(VENDOR, "katex.min.css").toString("utf8");
  const original = read(DIST, "katex.min.css").toString("utf8");
  const urls = [...css.matchAll(/url\(([^)]*)\)/g)].map((m) => m[1]);
  assert.deepEqual([...new Set(urls)].sort(), fontNames(VENDOR).map((n) => `fonts/${n}`));
  assert.equal(urls.length, 20);
  // Putting the dropped fallbacks back gives the package's sheet exactly.
  const restored = css.replace(/url\(fonts\/([A-Za-z0-9_-]+)\.woff2\) format\("woff2"\)/g,
    (m, base) => `${m},url(fonts/${base}.woff) format("woff"),url(fonts/${base}.ttf) format("truetype")`);
  assert.equal(restored, original);
});
