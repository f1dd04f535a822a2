// Formatting shared by the page, the source list and « Mes données »: characters counted as code
// points, counts, costs, clocks, durations, cuts and sizes. Pure: no DOM.
function isPairAt(s, i) {
  const c = s.charCodeAt(i);
  return c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
}

const SURROGATE_RE = /[\ud800-\udfff]/;

/** Number of Unicode characters (code points), not UTF-16 units. */
export function codePointLength(text) {
  const s = String(text);
  if (!SURROGATE_RE.test(s)) return s.length;
  let pairs = 0;
  for (let i = 0; i < s.length; i++) {
    if (isPairAt(s, i)) {
      pairs++;
      i++;
    }
  }
  return s.length - pairs;
}

/** The first `n` characters (code points) of a text; a pair is never halved. */
export function firstChars(text, n) {
  const s = String(text);
  if (s.length <= n) return s;
  if (!SURROGATE_RE.test(s.slice(0, 2 * n))) return s.slice(0, n);
  let i = 0;
  for (let count = 0; count < n && i < s.length; count++) i += isPairAt(s, i) ? 2 : 1;
  return s.slice(0, i);
}

const EURO_FORMAT = new Intl.NumberFormat("fr-FR", { style: "currency", currency: "EUR" });

const COUNT_FORMAT = new Intl.NumberFormat("fr-FR");

/** An estimated cost in French euro format, or null when there is nothing to show (0 or less). */
export function costText(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? EURO_FORMAT.format(n) : null;
}

/** A count with French digit grouping (0 for what is not a number). */
export function frenchCount(n) {
  const value = Number(n);
  return COUNT_FORMAT.format(Number.isFinite(value) ? value : 0);
}

const CLOCK_FORMAT = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const DATE_TIME_FORMAT = new Intl.DateTimeFormat("fr-FR", { dateStyle: "short", timeStyle: "short" });

/** Local time of an epoch-seconds value as hh:mm:ss; empty for 0 or a missing value. */
export function formatClock(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n === 0) return "";
  return CLOCK_FORMAT.format(new Date(n * 1000));
}

/** "{s} s" below a minute, else "{m} min {ss} s"; empty for 0 or less. */
export function formatDuration(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return "";
  const total = Math.round(n);
  if (total < 60) return `${total} s`;
  return `${Math.floor(total / 60)} min ${String(total % 60).padStart(2, "0")} s`;
}

/** Whitespace runs collapsed, trimmed, and cut to `n` characters with "…". */
export function cutText(text, n) {
  const chars = Array.from(String(text ?? "").replace(/\s+/g, " ").trim());
  return chars.length > n ? `${chars.slice(0, n - 1).join("")}…` : chars.join("");
}

/** The first `n` characters of a raw text, followed by how many were left out. */
export function cutRaw(text, n) {
  const all = String(text ?? "");
  const head = firstChars(all, n);
  if (head.length === all.length) return all;
  return `${head}\n… (${frenchCount(codePointLength(all.slice(head.length)))} caractères de plus)`;
}

export function charCount(text) {
  return frenchCount(codePointLength(String(text ?? "")));
}

const FILE_SIZE_FORMAT = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });

/** A file size in the documents panel: "{n} o", whole "Ko", then "Mo" with at most one decimal. */
export function fileSizeText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return `${Math.round(n)} o`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} Ko`;
  return `${FILE_SIZE_FORMAT.format(n / (1024 * 1024))} Mo`;
}

/** A byte count in « Mes données »: "{n} o", then Ko and Mo with one decimal and a decimal point. */
export function describeSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return "0 o";
  if (n < 1024) return `${Math.round(n)} o`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} Ko`;
  return `${(n / (1024 * 1024)).toFixed(1)} Mo`;
}

/** Local time of an epoch-milliseconds value as hh:mm:ss. */
export function formatClockMs(ms) {
  const n = Number(ms);
  const date = new Date(Number.isFinite(n) ? n : 0);
  return Number.isNaN(date.getTime()) ? "" : CLOCK_FORMAT.format(date);
}

/** French short date and time of an epoch-seconds value; "—" when missing. */
export function shortDate(epochSeconds) {
  if (epochSeconds == null || epochSeconds === "") return "—";
  const n = Number(epochSeconds);
  if (!Number.isFinite(n)) return "—";
  const date = new Date(n * 1000);
  if (Number.isNaN(date.getTime())) return "—";
  return DATE_TIME_FORMAT.format(date);
}
