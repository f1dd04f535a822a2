#!/usr/bin/env node
// Checks how the page's modules under ui/src/ import each other: no module may reach itself
// through its imports (a cycle), and a screen (ui/src/screens/) imports only shared modules,
// never another screen. Prints every fault and exits with 1 when there is one.
//
// Usage: node scripts/check-page-imports.mjs [folder]   (default: the repository's ui/src)
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const DEFAULT_ROOT = fileURLToPath(new URL("../ui/src/", import.meta.url));

// Static imports and re-exports: `import … from "x"`, `import "x"`, `export … from "x"`, and
// `import("x")` with a literal name.
const SPECIFIER = /(?:^|[\s;}])(?:import|export)\s*(?:[\w*${}\s,]+?\s*from\s*)?["']([^"']+)["']|\bimport\s*\(\s*["']([^"']+)["']\s*\)/g;

function modulesUnder(root) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && entry.name.endsWith(".js")) found.push(full);
    }
  };
  walk(root);
  return found.sort();
}

/**
 * Removes comments, so that imports written in them as examples never count. Only comments: a
 * string or a template literal that spells an import still counts, and a `//` right after a
 * colon, a quote or a backslash is kept (it is a URL or part of a string, not a comment).
 */
function codeOnly(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`\\])\/\/.*$/gm, "$1");
}

/** module → the page modules it imports (relative specifiers only; others are not ours). */
export function importGraph(root) {
  const graph = new Map();
  for (const file of modulesUnder(root)) {
    const imports = new Set();
    for (const match of codeOnly(fs.readFileSync(file, "utf8")).matchAll(SPECIFIER)) {
      const specifier = match[1] ?? match[2];
      if (!specifier.startsWith(".")) continue;
      imports.add(path.resolve(path.dirname(file), specifier));
    }
    graph.set(file, [...imports].sort());
  }
  return graph;
}

/**
 * A cycle for each back edge of a depth-first walk, as the list of its modules (the first one
 * repeated at the end): not every cycle of the graph, but none exactly when there is none.
 */
export function cyclesOf(graph) {
  const cycles = [];
  const state = new Map(); // module → "open" while on the path, "done" after
  const stack = [];
  const visit = (node) => {
    state.set(node, "open");
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (!graph.has(next)) continue;
      if (state.get(next) === "open") {
        cycles.push([...stack.slice(stack.indexOf(next)), next]);
      } else if (!state.has(next)) {
        visit(next);
      }
    }
    stack.pop();
    state.set(node, "done");
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return cycles;
}

/** The faults of the modules under `root`, as lines of text; empty when all is well. */
export function importFaults(root = DEFAULT_ROOT) {
  const graph = importGraph(root);
  const screens = path.join(root, "screens") + path.sep;
  const name = (file) => path.relative(root, file).split(path.sep).join("/");
  const faults = [];
  for (const [file, imports] of graph) {
    for (const target of imports) {
      if (!graph.has(target)) faults.push(`${name(file)} imports ${name(target)}, which is not a module of the page`);
      else if (file.startsWith(screens) && target.startsWith(screens)) faults.push(`${name(file)} is a screen and imports the screen ${name(target)}`);
    }
  }
  for (const cycle of cyclesOf(graph)) faults.push(`import cycle: ${cycle.map(name).join(" → ")}`);
  return faults;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ? path.resolve(process.argv[2]) : DEFAULT_ROOT;
  const faults = importFaults(root);
  for (const fault of faults) console.error(fault);
  if (faults.length > 0) {
    console.error(`${faults.length} fault(s) in the imports of ${root}`);
    process.exit(1);
  }
  console.log(`imports of ${root}: no cycle, no screen importing a screen`);
}
