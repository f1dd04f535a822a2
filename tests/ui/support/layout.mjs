// What a user trips over in the page's layout at a given window size, measured in the page
// itself, so the same check runs in Chromium (the page flows) and in the real window (e2e).
//
// `layoutFaults` must stay self-contained: it is sent to the page as source text.

/**
 * Runs in the page. Answers one line per fault among the elements shown: the page, or any
 * element of it, that can be scrolled sideways; and a select whose options do not all fit in
 * it, so that the chosen one would be cut.
 */
export function layoutFaults() {
  const faults = [];
  const label = (node) => {
    const parts = [];
    for (let n = node; n && n !== document.body && parts.length < 4; n = n.parentElement) {
      const classes = typeof n.className === "string" ? n.className.trim().split(/\s+/).filter(Boolean) : [];
      parts.unshift(n.id ? `#${n.id}` : `${n.tagName.toLowerCase()}${classes.map((c) => `.${c}`).join("")}`);
      if (n.id) break;
    }
    return parts.join(" > ");
  };
  const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";

  const root = document.scrollingElement ?? document.documentElement;
  if (root.scrollWidth > root.clientWidth) {
    faults.push(`la page défile de côté : ${root.scrollWidth} px dans ${root.clientWidth} px`);
  }
  for (const node of document.body.querySelectorAll("*")) {
    if (node instanceof HTMLSelectElement || !shown(node)) continue;
    const overflow = getComputedStyle(node).overflowX;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollWidth > node.clientWidth) {
      faults.push(`${label(node)} défile de côté : ${node.scrollWidth} px dans ${node.clientWidth} px`);
    }
  }

  // A select laid out with only one option and no width of its own is as wide as that option
  // needs, arrow and padding included, whatever the engine draws them like.
  for (const select of document.body.querySelectorAll("select")) {
    if (!shown(select)) continue;
    const width = select.getBoundingClientRect().width;
    for (const option of select.options) {
      const probe = select.cloneNode(false);
      probe.append(new Option(option.text));
      probe.style.cssText = "position:absolute;left:0;top:0;visibility:hidden;width:auto;min-width:0;max-width:none";
      select.after(probe);
      const needed = probe.getBoundingClientRect().width;
      probe.remove();
      if (needed > width + 0.5) {
        faults.push(`${label(select)} coupe « ${option.text} » : ${Math.ceil(needed)} px dans ${Math.floor(width)} px`);
      }
    }
  }
  return faults;
}

/** The two window sizes the page must hold at: the window's size at start, and a common one. */
export const WINDOW_SIZES = [
  { width: 800, height: 600 },
  { width: 1280, height: 860 },
];
