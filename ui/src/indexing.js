// The project's files and their index: states, counts, the summary of a run and what a problem
// report about failed files may carry. Pure: no DOM.
/** File states of the index, in display order. */
export const FILE_STATUS = [
  ["indexed", "Indexé"],
  ["pending", "À indexer"],
  ["outdated", "Modifié depuis"],
  ["failed", "Échec"],
  ["empty", "Aucun texte"],
  ["excluded", "Exclu"],
];

export const FILE_STATUS_LABELS = new Map(FILE_STATUS);

// The states' names in a summary chip after a count above 1 (the others read the same).
const FILE_STATUS_PLURALS = new Map([
  ["indexed", "indexés"],
  ["outdated", "modifiés depuis"],
  ["failed", "échecs"],
  ["excluded", "exclus"],
]);

/** A summary chip: the count and the state's name in lower case, agreeing with the count. */
export function fileStatusChip(status, count) {
  const name = count > 1 ? FILE_STATUS_PLURALS.get(status) : undefined;
  return `${count} ${name ?? String(FILE_STATUS_LABELS.get(status) ?? "").toLowerCase()}`;
}

const TO_INDEX = new Set(["pending", "outdated", "failed"]);

export const INDEX_FAILURE_DETAILS_MAX = 10;

const INDEX_REASON_MAX = 300;

/** The state of a file entry; an unknown state counts as "pending". */
export function fileStatusOf(file) {
  const status = file?.status;
  return FILE_STATUS_LABELS.has(status) ? status : "pending";
}

/** Counts of a file list: {indexed, excluded, included, toIndex, byStatus}. */
export function fileCounts(files) {
  const byStatus = new Map();
  for (const file of Array.isArray(files) ? files : []) {
    const status = fileStatusOf(file);
    byStatus.set(status, (byStatus.get(status) ?? 0) + 1);
  }
  const count = (status) => byStatus.get(status) ?? 0;
  const total = Array.isArray(files) ? files.length : 0;
  return {
    indexed: count("indexed"),
    excluded: count("excluded"),
    included: total - count("excluded"),
    toIndex: count("pending") + count("outdated") + count("failed"),
    byStatus,
  };
}

/**
 * The running indexing job as the page keeps it, from the system's report of it: the project's
 * id as text, the counters as numbers (0 when not one) and the current step as text ("" when none).
 */
export function indexingJob(sessionId, done, total, detail) {
  const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);
  return {
    session_id: String(sessionId),
    done: count(done),
    total: count(total),
    detail: detail == null ? "" : String(detail),
  };
}

/** The index state of a project's files as the header reads it. */
export function indexStatusText(files) {
  if (!Array.isArray(files) || files.length === 0) return "Aucun document indexable dans le dossier";
  const { indexed, included, excluded } = fileCounts(files);
  let text = `${indexed} sur ${included} indexé(s)`;
  if (excluded > 0) text += ` · ${excluded} exclu(s)`;
  return text;
}

/** The summary of an indexing report. */
export function indexSummary(report) {
  const n = (value) => Math.max(0, Number(value) || 0);
  const failed = Array.isArray(report?.failed) ? report.failed.length : 0;
  let text = `${report?.cancelled === true ? "Interrompu" : "Terminé"} : ${Math.max(0, n(report?.indexed) - n(report?.empty))} indexé(s)`;
  if (n(report?.skipped) > 0) text += `, ${n(report.skipped)} déjà à jour`;
  if (failed > 0) text += `, ${failed} en échec`;
  if (n(report?.empty) > 0) text += `, ${n(report.empty)} sans texte`;
  if (n(report?.excluded) > 0) text += `, ${n(report.excluded)} exclu(s)`;
  return `${text}.`;
}

/**
 * What a problem report about failed files may carry: for each of the first ten "{path} :
 * {error}" texts, the file's extension and the reason, with the path and the file name replaced
 * by "<fichier>" (a file name can be confidential). Null when nothing failed.
 */
export function indexFailureDetails(failed) {
  const list = Array.isArray(failed) ? failed.map((item) => String(item ?? "")) : [];
  if (list.length === 0) return null;
  const pieces = list.slice(0, INDEX_FAILURE_DETAILS_MAX).map((item) => {
    const cut = item.indexOf(" : ");
    const path = cut < 0 ? item : item.slice(0, cut);
    let reason = cut < 0 ? "" : item.slice(cut + 3);
    const name = path.split(/[\\/]/).pop() ?? "";
    for (const secret of [path, name]) if (secret !== "") reason = reason.split(secret).join("<fichier>");
    const dot = name.lastIndexOf(".");
    const extension = dot > 0 ? name.slice(dot).toLowerCase() : "(sans extension)";
    return `${extension} — ${Array.from(reason).slice(0, INDEX_REASON_MAX).join("")}`;
  });
  if (list.length > INDEX_FAILURE_DETAILS_MAX) pieces.push(`… et ${list.length - INDEX_FAILURE_DETAILS_MAX} autre(s)`);
  return { index_failures: pieces.join(" ; ") };
}
