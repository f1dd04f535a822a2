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
// section line "=== … ===". Results are kilobytes each and a conversation holds hundreds, so
// they are scanned whole with multi-line expressions rather than line by line. Those also see a
// line start after U+2028 or U+2029 and a line end before them: such matches are not lines here
// and are skipped.
const HEADING_LINE_RE = /^\[S(\d+)\] (.+)$/gm;
const BOUNDARY_LINE_RE = /^(?:\[S\d+\] |\[Suite|\[Fin du fichier|\[contenu tronqué|={3,} .* ={3,}$)/gm;
const LINE_FEED = 10;
const EQUALS = 61;

function startsLine(text, at) {
  return at === 0 || text.charCodeAt(at - 1) === LINE_FEED;
}

function endsLine(text, at) {
  return at === text.length || text.charCodeAt(at) === LINE_FEED;
}

function normalisedText(content) {
  if (typeof content !== "string") return "";
  return content.includes("\r") ? content.replace(/\r\n?/g, "\n") : content;
}

/** Where the line that starts the next boundary at or after `from` begins; the end when none. */
function nextBoundary(text, from) {
  BOUNDARY_LINE_RE.lastIndex = from;
  for (let m; (m = BOUNDARY_LINE_RE.exec(text)) !== null; ) {
    const at = m.index;
    const section = text.charCodeAt(at) === EQUALS;
    if (startsLine(text, at) && (!section || endsLine(text, at + m[0].length))) return at;
    BOUNDARY_LINE_RE.lastIndex = at + 1;
  }
  return text.length;
}

/**
 * Calls `found(id, ref, bodyStart, bodyEnd)` for each heading of `text` in order, with the span
 * of its body (up to the next boundary line).
 */
function eachPassage(text, found) {
  HEADING_LINE_RE.lastIndex = 0;
  for (let m; (m = HEADING_LINE_RE.exec(text)) !== null; ) {
    const end = m.index + m[0].length;
    if (!startsLine(text, m.index) || !endsLine(text, end) || m[2].trim() === "") continue;
    const bodyStart = Math.min(end + 1, text.length);
    const boundary = nextBoundary(text, bodyStart);
    found(Number(m[1]), m[2], bodyStart, Math.max(bodyStart, boundary === text.length ? boundary : boundary - 1));
    HEADING_LINE_RE.lastIndex = Math.max(boundary, end);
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
