// Typesetters for the renderer's tests: the real math library of the page, loaded as the page
// loads it (a classic script that sets `katex` on the global object), and a predictable stand-in.
import fs from "node:fs";
import vm from "node:vm";

const KATEX_URL = new URL("../../../ui/vendor/katex/katex.min.js", import.meta.url);
let realKatex = null;

export function loadRealKatex() {
  if (!realKatex) {
    const sandbox = {};
    vm.runInNewContext(fs.readFileSync(KATEX_URL, "utf8"), { self: sandbox, console });
    realKatex = sandbox.katex;
  }
  return realKatex;
}

/** A stand-in that shows what it was asked: "⟦D|latex⟧" for display, "⟦I|latex⟧" inline. */
export function stubTypesetter() {
  const calls = [];
  return {
    calls,
    renderToString(latex, options) {
      calls.push({ latex, options });
      const safe = latex.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
      return `<span class="tex">⟦${options.displayMode ? "D" : "I"}|${safe}⟧</span>`;
    },
  };
}

/** Runs `fn` with `typesetter` (or none) as the page's math library. */
export function withTypesetter(typesetter, fn) {
  const saved = globalThis.katex;
  if (typesetter) globalThis.katex = typesetter;
  else delete globalThis.katex;
  try {
    return fn();
  } finally {
    if (saved === undefined) delete globalThis.katex;
    else globalThis.katex = saved;
  }
}
