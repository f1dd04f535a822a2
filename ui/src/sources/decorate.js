// Source chips, lists and the passage bubble in the page. Every value that comes from a tool
// result or an answer is put into the page as text, never as markup.
import { el, foldedBlock } from "../dom.js";
import { MARKER_RE, MISSING_TITLE, citationOrder, fullLabel, isLookup } from "./passages.js";

const POPOVER_WIDTH = 400;
const EDGE = 8;
const GAP = 10;
const ARROW_INSET = 16;


let popover = null;
let popoverAnchor = null;
let listenersInstalled = false;


export function closePopover() {
  if (popover) popover.remove();
  popover = null;
  popoverAnchor = null;
}

function anchorVisible(anchor) {
  if (!anchor.isConnected) return false;
  const r = anchor.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  return r.bottom > 0 && r.top < window.innerHeight && r.right > 0 && r.left < window.innerWidth;
}

function placePopover() {
  if (!popover || !popoverAnchor) return;
  if (!anchorVisible(popoverAnchor)) {
    closePopover();
    return;
  }
  const r = popoverAnchor.getBoundingClientRect();
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const width = Math.max(0, Math.min(POPOVER_WIDTH, vw - 2 * EDGE));
  popover.style.width = `${width}px`;
  const centre = r.left + r.width / 2;
  const left = Math.max(EDGE, Math.min(centre - width / 2, vw - EDGE - width));
  const height = popover.offsetHeight;
  let top = r.bottom + GAP;
  let above = false;
  if (top + height > vh - EDGE && r.top - GAP - height >= EDGE) {
    top = r.top - GAP - height;
    above = true;
  }
  popover.style.left = `${Math.round(left)}px`;
  popover.style.top = `${Math.round(top)}px`;
  popover.classList.toggle("above", above);
  const arrow = popover.querySelector(".source-popover-arrow");
  if (arrow) {
    const x = Math.max(ARROW_INSET, Math.min(centre - left, width - ARROW_INSET));
    arrow.style.left = `${Math.round(x)}px`;
  }
}

function installListeners() {
  if (listenersInstalled) return;
  listenersInstalled = true;
  document.addEventListener(
    "scroll",
    (event) => {
      if (popover && event.target instanceof Node && popover.contains(event.target)) return;
      placePopover();
    },
    true,
  );
  window.addEventListener("resize", placePopover);
  document.addEventListener(
    "click",
    (event) => {
      if (!popover) return;
      const target = event.target;
      if (target instanceof Node && popover.contains(target)) return;
      if (target instanceof Element && target.closest(".source-chip, .source-entry")) return;
      closePopover();
    },
    true,
  );
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !popover) return;
    const anchor = popoverAnchor;
    closePopover();
    if (anchor && anchor.isConnected) anchor.focus();
  });
}

function openPopover(anchor, source, id, openFile) {
  installListeners();
  if (popoverAnchor === anchor) {
    closePopover();
    return;
  }
  closePopover();
  const box = el("div", "source-popover");
  box.setAttribute("role", "dialog");
  box.append(el("div", "source-popover-arrow"));
  const header = el("div", "source-popover-header");
  const title = el("span", "source-popover-title", source ? fullLabel(source) : MISSING_TITLE);
  const close = el("button", "source-popover-close", "✕");
  close.type = "button";
  close.title = "Fermer";
  close.setAttribute("aria-label", "Fermer");
  close.addEventListener("click", () => {
    const back = popoverAnchor;
    closePopover();
    if (back && back.isConnected) back.focus();
  });
  header.append(title, close);
  box.append(header);
  if (!source) {
    box.append(
      el(
        "p",
        "source-popover-warning",
        `L’assistant cite un repère (S${id}) qui ne correspond à aucun passage qu’il a consulté : cette information n’est pas vérifiable. Demandez-lui sa source.`,
      ),
    );
  } else {
    if (source.meta) box.append(el("p", "source-popover-meta", source.meta));
    box.append(el("blockquote", "source-popover-text", source.text === "" ? "(passage vide)" : source.text));
    const actions = el("div", "source-popover-actions");
    if (source.url) {
      const link = el("a", "source-open-page", "Ouvrir la page ↗");
      link.href = source.url;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      actions.append(link);
    } else if (typeof openFile === "function") {
      const button = el("button", "source-open-file", "Ouvrir le fichier");
      button.type = "button";
      button.addEventListener("click", () => openFile(source.target));
      actions.append(button);
      if (source.location && source.location !== "suite") {
        actions.append(el("span", "source-open-hint", `s’ouvre au début : allez à la ${source.location}`));
      }
    }
    if (actions.childNodes.length > 0) box.append(actions);
  }
  document.body.append(box);
  popover = box;
  popoverAnchor = anchor;
  placePopover();
}

function markerNodes(bubble) {
  const nodes = [];
  const walker = document.createTreeWalker(bubble, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      const parent = node.parentElement;
      if (parent && parent.closest("code, pre, .sources-list, .msg-actions, .action-log, .katex")) {
        return NodeFilter.FILTER_REJECT;
      }
      MARKER_RE.lastIndex = 0;
      return MARKER_RE.test(node.data) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
    },
  });
  while (walker.nextNode()) nodes.push(walker.currentNode);
  MARKER_RE.lastIndex = 0;
  return nodes;
}

function chipFor(id, k, source, openFile) {
  const chip = el("button", "source-chip");
  chip.type = "button";
  if (source) {
    chip.textContent = String(k);
    chip.title = `Source ${k} : ${fullLabel(source)}`;
  } else {
    chip.textContent = "?";
    chip.classList.add("missing");
    chip.title = MISSING_TITLE;
  }
  chip.setAttribute("aria-label", chip.title);
  chip.dataset.marker = String(id);
  chip.addEventListener("click", (event) => {
    event.preventDefault();
    openPopover(chip, source, id, openFile);
  });
  return chip;
}

function entryFor(source, k, openFile) {
  const item = el("li");
  const entry = el("button", "source-entry");
  entry.type = "button";
  if (k !== null) entry.append(el("span", "source-entry-number", `${k}`));
  entry.append(el("span", "source-entry-label", fullLabel(source)));
  entry.addEventListener("click", () => openPopover(entry, source, source.id, openFile));
  item.append(entry);
  return item;
}

// The list is folded: its entries are made when the user unfolds it.
function sourcesList(title, makeEntries, numbered) {
  return foldedBlock("sources-list", title, () => {
    const list = el(numbered ? "ol" : "ul", "sources-entries");
    list.append(...makeEntries());
    return list;
  });
}

/**
 * Turns the markers of an answer bubble into chips and adds the list of cited sources.
 * options.consulted: markers received during the turn; options.openFile(path): opens a file.
 */
export function decorate(bubble, sources, options = {}) {
  const map = isLookup(sources) ? sources : new Map();
  const openFile = options.openFile;
  const nodes = markerNodes(bubble);
  const order = citationOrder(nodes.map((node) => node.data).join("\n"));
  const cited = order.filter((id) => map.has(id));
  const missing = order.filter((id) => !map.has(id));

  for (const node of nodes) {
    const text = node.data;
    const parts = [];
    let last = 0;
    for (const m of text.matchAll(MARKER_RE)) {
      if (m.index > last) parts.push(document.createTextNode(text.slice(last, m.index)));
      const id = Number(m[1]);
      parts.push(chipFor(id, order.indexOf(id) + 1, map.get(id), openFile));
      last = m.index + m[0].length;
    }
    if (last < text.length) parts.push(document.createTextNode(text.slice(last)));
    node.replaceWith(...parts);
  }

  const extra = [];
  if (cited.length > 0) {
    const entries = () => cited.map((id) => entryFor(map.get(id), order.indexOf(id) + 1, openFile));
    extra.push(sourcesList(cited.length === 1 ? "1 source" : `${cited.length} sources`, entries, true));
    if (missing.length > 0) {
      const head = missing.length > 1 ? `${missing.length} citations ne correspondent` : "Une citation ne correspond";
      extra.push(el("p", "sources-warning", `${head} à aucun passage consulté.`));
    }
  } else {
    const consulted = [];
    for (const id of options.consulted ?? []) {
      const n = Number(id);
      if (map.has(n) && !consulted.includes(n)) consulted.push(n);
    }
    if (consulted.length > 0) {
      const entries = () => consulted.map((id) => entryFor(map.get(id), null, openFile));
      extra.push(
        sourcesList(`Passages consultés (${consulted.length}) — non cités dans la réponse`, entries, false),
      );
    }
    if (missing.length > 0) {
      extra.push(
        el("p", "sources-warning", "Les citations de cette réponse ne correspondent à aucun passage consulté."),
      );
    }
  }
  if (extra.length > 0) {
    const bar = Array.from(bubble.children).find((child) => child.classList.contains("msg-actions"));
    for (const node of extra) bubble.insertBefore(node, bar ?? null);
  }
  return { cited, missing };
}
