// Passages and markers of the assistant's answers, without the page: the passages found in the
// tool results ("[S{n}] {reference}" headings and their bodies), the markers an answer cites and
// the text "Copier" gives.
import { firstChars } from "../format.js";

const BODY_MAX = 1500;
const HEADING_RE = /^\[S(\d+)\] (.+)$/;
export const MARKER_RE = /\[S(\d+)\]/g;
const SECTION_RE = /^={3,} .* ={3,}$/;
const WEB_RE = /^https?:\/\//;

export const MISSING_TITLE = "Source introuvable";
const MISSING_COPY = "source introuvable (aucun passage consulté ne correspond)";

function endsPassage(line) {
  return (
    /^\[S\d+\] /.test(line) ||
    line.startsWith("[Suite") ||
    line.startsWith("[Fin du fichier") ||
    line.startsWith("[contenu tronqué") ||
    SECTION_RE.test(line)
  );
}

function normaliseLocation(location) {
  const trimmed = location.trim();
  let m;
  if ((m = /^page\s+(\d+)$/i.exec(trimmed))) return `page ${m[1]}`;
  if ((m = /^feuille\s+«\s*(.*?)\s*»$/i.exec(trimmed))) return `feuille ${m[1]}`;
  if ((m = /^(?:diapositive|slide)\s+(\d+)$/i.exec(trimmed))) return `diapositive ${m[1]}`;
  return trimmed;
}

/** Reads "{target} · {location} — {meta}" (location and meta optional). */
function parseReference(ref) {
  let head = ref;
  let meta = "";
  const dash = ref.indexOf(" — ");
  if (dash >= 0) {
    head = ref.slice(0, dash);
    meta = ref.slice(dash + 3).trim();
  }
  let target = head;
  let location = "";
  const dot = head.indexOf(" · ");
  if (dot >= 0) {
    target = head.slice(0, dot);
    location = normaliseLocation(head.slice(dot + 3));
  }
  target = target.trim();
  return { target, location, meta, url: WEB_RE.test(target) ? target : null };
}

function cutBody(lines) {
  const body = lines.join("\n").trim();
  const cut = firstChars(body, BODY_MAX);
  return cut.length < body.length ? `${cut}…` : body;
}

function linesOf(content) {
  if (typeof content !== "string") return [];
  return (content.includes("\r") ? content.replace(/\r\n?/g, "\n") : content).split("\n");
}

/** Source records by marker number; a number seen again later replaces the earlier passage. */
export function collect(toolContents) {
  const sources = new Map();
  for (const content of toolContents ?? []) {
    const lines = linesOf(content);
    for (let i = 0; i < lines.length; i++) {
      const m = HEADING_RE.exec(lines[i]);
      if (!m || m[2].trim() === "") continue;
      const id = Number(m[1]);
      const body = [];
      let j = i + 1;
      while (j < lines.length && !endsPassage(lines[j])) body.push(lines[j++]);
      sources.set(id, { id, ref: m[2], ...parseReference(m[2]), text: cutBody(body) });
      i = j - 1;
    }
  }
  return sources;
}

/** Marker numbers of the heading lines of the tool results, in first-occurrence order. */
export function idsIn(toolContents) {
  const ids = [];
  for (const content of toolContents ?? []) {
    for (const line of linesOf(content)) {
      const m = HEADING_RE.exec(line);
      if (m && m[2].trim() !== "" && !ids.includes(Number(m[1]))) ids.push(Number(m[1]));
    }
  }
  return ids;
}

/** Marker numbers of an answer in the order in which they first occur. */
export function citationOrder(text) {
  const order = [];
  for (const m of String(text ?? "").matchAll(MARKER_RE)) {
    const id = Number(m[1]);
    if (!order.includes(id)) order.push(id);
  }
  return order;
}

export function fullLabel(source) {
  return source.location ? `${source.target} — ${source.location}` : source.target;
}

function lookup(sources, id) {
  return sources instanceof Map ? sources.get(id) : undefined;
}

/** The answer as "Copier" gives it: markers renumbered, the sources listed at the end. */
export function plainText(text, sources) {
  const source = String(text ?? "");
  const order = citationOrder(source);
  if (order.length === 0) return source;
  const body = source.replace(MARKER_RE, (_, n) => `[${order.indexOf(Number(n)) + 1}]`);
  const lines = order.map((id, i) => {
    const found = lookup(sources, id);
    return `[${i + 1}] ${found ? fullLabel(found) : MISSING_COPY}`;
  });
  return `${body}\n\nSources :\n${lines.join("\n")}`;
}
