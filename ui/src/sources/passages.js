// Passages and markers of the assistant's answers, without the page: the passages found in the
// tool results ("[S{n}] {reference}" headings and their bodies), the markers an answer cites and
// the text "Copier" gives.
import { firstChars } from "../format.js";

const BODY_MAX = 1500;
export const MARKER_RE = /\[S(\d+)\]/g;
const WEB_RE = /^https?:\/\//;

export const MISSING_TITLE = "Source introuvable";
const MISSING_COPY = "source introuvable (aucun passage consulté ne correspond)";

// A result is read as lines split at line feeds (after carriage returns become line feeds). A
// heading line is "[S{n}] {reference}"; a passage's body runs up to the next boundary line: a
// heading (even with a blank reference), "[Suite…", "[Fin du fichier…", "[contenu tronqué…" or a
// section line "=== … ===". Results are kilobytes each and a conversation holds hundreds, so a
// line is looked at only by its first characters, and the bodies' long lines are skipped by
// looking for their line feed. A U+2028 or U+2029 inside a line ends nothing: such a line is
// neither a heading nor a section line.
const HEADING_LINE_RE = /^\[S(\d+)\] (.+)$/;
const HEADING_START_RE = /\[S\d+\] /y;
const SECTION_LINE_RE = /^={3,} .* ={3,}$/;
const BOUNDARY_PREFIXES = ["[Suite", "[Fin du fichier", "[contenu tronqué"];
const LINE_FEED = 10;
const OPEN_BRACKET = 91;
const EQUALS = 61;

function startsLine(text, at) {
  return at === 0 || text.charCodeAt(at - 1) === LINE_FEED;
}

/** Where the line that starts at `at` ends: at its line feed, or at the end of the text. */
function lineEnd(text, at) {
  const feed = text.indexOf("\n", at);
  return feed < 0 ? text.length : feed;
}

function normalisedText(content) {
  if (typeof content !== "string") return "";
  return content.includes("\r") ? content.replace(/\r\n?/g, "\n") : content;
}

/** Whether the line from `at` to `end` is a boundary line. */
function isBoundaryLine(text, at, end) {
  const first = text.charCodeAt(at);
  if (first === EQUALS) return SECTION_LINE_RE.test(text.slice(at, end));
  if (first !== OPEN_BRACKET) return false;
  if (BOUNDARY_PREFIXES.some((prefix) => text.startsWith(prefix, at))) return true;
  HEADING_START_RE.lastIndex = at;
  return HEADING_START_RE.test(text);
}

/** Where the line that starts the next boundary at or after `from` begins; the end when none. */
function nextBoundary(text, from) {
  let at = startsLine(text, from) ? from : lineEnd(text, from) + 1;
  while (at < text.length) {
    const end = lineEnd(text, at);
    if (isBoundaryLine(text, at, end)) return at;
    at = end + 1;
  }
  return text.length;
}

/**
 * Calls `found(id, ref, bodyStart, bodyEnd)` for each heading of `text` in order, with the span
 * of its body (up to the next boundary line).
 */
function eachPassage(text, found) {
  let at = 0;
  while (at < text.length) {
    const end = lineEnd(text, at);
    const m = text.charCodeAt(at) === OPEN_BRACKET ? HEADING_LINE_RE.exec(text.slice(at, end)) : null;
    if (!m || m[2].trim() === "") {
      at = end + 1;
      continue;
    }
    const bodyStart = Math.min(end + 1, text.length);
    const boundary = nextBoundary(text, bodyStart);
    found(Number(m[1]), m[2], bodyStart, Math.max(bodyStart, boundary === text.length ? boundary : boundary - 1));
    at = Math.max(boundary, end + 1);
  }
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

function cutBody(text) {
  const body = text.trim();
  const cut = firstChars(body, BODY_MAX);
  return cut.length < body.length ? `${cut}…` : body;
}

/**
 * The passages of one tool result in heading order, as [marker, read] pairs: read() gives the
 * passage's record (as collect has it), made the first time it is asked for. A conversation
 * holds thousands of passages and its answers cite a few.
 */
export function passagesOf(content) {
  const text = normalisedText(content);
  const found = [];
  eachPassage(text, (id, ref, bodyStart, bodyEnd) => {
    let record = null;
    const read = () => (record ??= { id, ref, ...parseReference(ref), text: cutBody(text.slice(bodyStart, bodyEnd)) });
    found.push([id, read]);
  });
  return found;
}

/** Source records by marker number; a number seen again later replaces the earlier passage. */
export function collect(toolContents) {
  const sources = new Map();
  for (const content of toolContents ?? []) {
    for (const [id, read] of passagesOf(content)) sources.set(id, read());
  }
  return sources;
}

/** Marker numbers of the heading lines of the tool results, in first-occurrence order. */
export function idsIn(toolContents) {
  const ids = new Set();
  for (const content of toolContents ?? []) eachPassage(normalisedText(content), (id) => ids.add(id));
  return [...ids];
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

/** Whether `sources` gives passages by marker: a Map, or a read-only view of one (get and has). */
export function isLookup(sources) {
  return sources != null && typeof sources.get === "function" && typeof sources.has === "function";
}

function lookup(sources, id) {
  return isLookup(sources) ? sources.get(id) : undefined;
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
