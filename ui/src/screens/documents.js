// The project documents panel and indexing: the header row, the sidebar indicator, the runs and
// their events. Indexing never makes the page busy.

import { handleAuthError, invoke, logFailure } from "../bridge.js";
import { closeDialog, keepFocusIn, openDialog, wireDialog } from "../dialog.js";
import { $, el, on, setInlineError, showElement } from "../dom.js";
import { fileSizeText } from "../format.js";
import { FILE_STATUS, FILE_STATUS_LABELS, fileCounts, fileStatusChip, fileStatusOf, indexFailureDetails, indexingJob, indexStatusText, indexSummary } from "../indexing.js";
import { setReportableInlineError } from "../report.js";
import { latestOnly } from "../requests.js";
import { refreshSessions, sessionFolder, sessionName } from "../sessions.js";
import { setIndexing, state, subscribe } from "../state.js";
import { errorText } from "../texts.js";

const AUTO_INDEX_DETAIL = "Indexation automatique des documents du dossier…";

const OTHER_PROJECT = "un autre projet";

const projectFilesReply = latestOnly();

function indexedProject() {
  return state.indexingState ? String(state.indexingState.session_id ?? "") : null;
}

function isIndexingOpenProject() {
  return state.indexingState != null && state.activeSession != null && indexedProject() === String(state.activeSession.id);
}

function projectNameOf(id) {
  const found = state.sessions.find((s) => String(s?.id) === String(id));
  return found ? sessionName(found) : OTHER_PROJECT;
}

function openProjectHasFolder() {
  return state.activeSession != null && sessionFolder(state.activeSession) !== "";
}

function signedIn() {
  return !$("app-screen").hidden;
}

/** Reloads the open project's file list and redraws the header (and the panel when open). */
async function refreshProjectIndexStatus() {
  const current = projectFilesReply.next();
  if (!openProjectHasFolder()) {
    state.projectFiles = [];
    state.projectFilesFor = null;
    renderIndexHeader();
    return;
  }
  const forSession = String(state.activeSession.id);
  if (state.projectFilesFor !== forSession) {
    state.projectFiles = [];
    state.projectFilesFor = forSession;
  }
  showElement("index-row", true);
  if (!isIndexingOpenProject()) $("index-status").textContent = "…";
  let files;
  try {
    files = await invoke("list_project_files");
  } catch (error) {
    if (!current() || state.activeSession?.id == null || String(state.activeSession.id) !== forSession) return;
    if (handleAuthError(error)) return;
    logFailure("état de l'index", error);
    if (!isIndexingOpenProject()) {
      $("index-status").textContent = "État de l'index indisponible";
      $("documents-button").title = "État de l'index indisponible";
    }
    return;
  }
  if (!current() || state.activeSession?.id == null || String(state.activeSession.id) !== forSession) return;
  state.projectFiles = Array.isArray(files) ? files.filter((f) => f && typeof f === "object" && typeof f.path === "string") : [];
  renderIndexHeader();
  renderDocumentsPanel();
}

/** The header row: the index state of the open project, or the running state when it is indexed. */
function renderIndexHeader() {
  const row = $("index-row");
  if (!openProjectHasFolder()) {
    showElement(row, false);
    return;
  }
  showElement(row, true);
  const run = $("index-run-button");
  const stop = $("index-stop-button");
  const status = $("index-status");
  if (isIndexingOpenProject()) {
    const { done, total, detail } = state.indexingState;
    status.textContent =
      `Indexation en cours${total > 0 ? ` : ${done}/${total} document(s)` : "…"} — vous pouvez continuer à discuter`;
    status.title = detail;
    $("documents-button").title = status.textContent;
    showElement(run, false);
    showElement(stop, true);
    stop.disabled = state.indexingStopRequested;
    return;
  }
  showElement(stop, false);
  status.title = "";
  if (state.projectFilesFor !== String(state.activeSession.id)) {
    status.textContent = "…";
    showElement(run, false);
    return;
  }
  const text = indexStatusText(state.projectFiles);
  status.textContent = text;
  $("documents-button").title = `${text} — voir les documents, choisir ceux que l'assistant peut consulter`;
  const { toIndex } = fileCounts(state.projectFiles);
  run.textContent = `↻ ${toIndex} à indexer`;
  showElement(run, toIndex > 0);
  run.disabled = false;
}

/** The sidebar indicator and every view of the running state. */
function renderIndexingIndicator() {
  const indicator = $("indexing-indicator");
  if (!state.indexingState) {
    showElement(indicator, false);
  } else {
    const { done, total, detail } = state.indexingState;
    const label = state.indexingStopRequested
      ? "📚 Arrêt de l'indexation demandé…"
      : `📚 Indexation de « ${projectNameOf(indexedProject())} »${total > 0 ? ` : ${done}/${total}` : "…"}`;
    $("indexing-indicator-text").textContent = label;
    indicator.title = detail;
    $("indexing-indicator-stop").disabled = state.indexingStopRequested;
    showElement(indicator, true);
  }
  renderIndexHeader();
  if (isIndexingOpenProject() && !$("documents-dialog").hidden) {
    setInlineError("documents-progress", state.indexingState.detail || null);
  }
  renderDocumentsPanel();
}

/** Starts an indexing run of the open project (`auto`: right after its creation). */
async function runIndexing({ auto = false } = {}) {
  if (!openProjectHasFolder()) return;
  const session = state.activeSession;
  const forSession = String(session.id);
  if (state.indexingState) {
    if (indexedProject() !== forSession) {
      setInlineError(
        "index-error",
        `Une indexation est déjà en cours (« ${projectNameOf(indexedProject())} ») : celle-ci pourra être lancée ensuite.`,
      );
    }
    return;
  }
  state.indexingRunLocal = true;
  setInlineError("index-error", null);
  setInlineError("documents-progress", null);
  setIndexing({ session_id: forSession, done: 0, total: 0, detail: auto ? AUTO_INDEX_DETAIL : "" }, false);
  const stillOpen = () => signedIn() && state.activeSession != null && String(state.activeSession.id) === forSession;
  let summary = null;
  try {
    const report = await invoke("index_project_files");
    summary = indexSummary(report);
    const failed = Array.isArray(report?.failed) ? report.failed : [];
    if (failed.length > 0 && stillOpen()) {
      setReportableInlineError(
        "index-error",
        `${failed.length} document(s) n'ont pas pu être indexés — détail dans 📚 Documents du projet.`,
        "index",
        indexFailureDetails(failed),
      );
    }
  } catch (error) {
    if (!handleAuthError(error) && stillOpen()) {
      setReportableInlineError("index-error", `Erreur d'indexation : ${errorText(error)}`, "index", null);
    }
  } finally {
    state.indexingRunLocal = false;
    finishIndexingUi(forSession);
    if (summary && stillOpen()) setInlineError("documents-progress", summary);
  }
}

/** The end of a run, whoever started it. */
function finishIndexingUi(finished) {
  const project = finished ?? indexedProject();
  $("index-stop-button").disabled = false;
  $("indexing-indicator-stop").disabled = false;
  setIndexing(null, false);
  if (!signedIn()) return;
  if (project != null && state.activeSession != null && String(state.activeSession.id) === project) void refreshProjectIndexStatus();
  void refreshSessions();
}

async function stopIndexing() {
  if (!state.indexingState || state.indexingStopRequested) return;
  setIndexing(undefined, true);
  try {
    await invoke("cancel_indexing");
  } catch (error) {
    setIndexing(undefined, false);
    if (!handleAuthError(error)) logFailure("arrêt de l'indexation", error);
  }
}

export function onIndexProgress(event) {
  const payload = event?.payload;
  if (!payload || typeof payload !== "object" || payload.session_id == null) return;
  setIndexing(indexingJob(payload.session_id, payload.done, payload.total, payload.detail));
}

export function onIndexFinished(event) {
  const id = event?.payload?.session_id;
  if (state.indexingRunLocal || !state.indexingState || id == null || String(id) !== indexedProject()) return;
  finishIndexingUi(indexedProject());
}

function openDocuments() {
  if (!openProjectHasFolder()) return;
  $("documents-filter").value = "";
  setInlineError("documents-error", null);
  setInlineError("documents-progress", isIndexingOpenProject() ? state.indexingState.detail || null : null);
  openDialog("documents-dialog", "documents-filter");
  renderDocumentsPanel();
  void refreshProjectIndexStatus();
}

function closeDocuments() {
  closeDialog("documents-dialog");
}

function visibleProjectFiles() {
  const wanted = $("documents-filter").value.trim().toLowerCase();
  if (wanted === "") return state.projectFiles;
  return state.projectFiles.filter((file) => file.path.toLowerCase().includes(wanted));
}

const FILE_DATE_FORMAT = new Intl.DateTimeFormat("fr-FR", { dateStyle: "short" });

function documentRow(file, locked) {
  const status = fileStatusOf(file);
  const path = file.path;
  const row = el("li", "document-row");
  row.dataset.path = path;
  const box = el("input", "document-box");
  box.type = "checkbox";
  box.checked = status !== "excluded";
  box.disabled = locked;
  box.setAttribute("aria-label", `Consultable par l'assistant : ${path}`);
  box.addEventListener("click", (event) => event.stopPropagation());
  box.addEventListener("change", () => void setFilesExcluded([path], !box.checked));
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const name = el("span", "document-name");
  if (cut >= 0) name.append(el("span", "document-folder", path.slice(0, cut + 1)));
  name.append(el("span", "document-file", path.slice(cut + 1)));
  const label = FILE_STATUS_LABELS.get(status);
  const chip = el("span", `document-state state-${status}`, status === "indexed" ? `✓ ${label}` : label);
  if (status === "empty") chip.title = "Aucun texte exploitable : document vide, ou scan dont l'OCR n'a rien reconnu.";
  const meta = [fileSizeText(file.size)];
  if (status === "indexed") meta.push(`${Math.max(0, Number(file.chunks) || 0)} passage(s)`);
  const mtime = Number(file.mtime);
  if (file.mtime != null && Number.isFinite(mtime) && mtime > 0) meta.push(`modifié le ${FILE_DATE_FORMAT.format(new Date(mtime * 1000))}`);
  const main = el("div", "document-main");
  main.append(name, chip, el("span", "document-meta", meta.join(" · ")));
  if (status === "failed" && file.error != null && String(file.error) !== "") {
    main.append(el("div", "document-error", String(file.error)));
  }
  row.append(box, main);
  row.addEventListener("click", () => {
    if (box.disabled) return;
    box.checked = !box.checked;
    box.dispatchEvent(new Event("change"));
  });
  return row;
}

function renderDocumentsPanel() {
  if ($("documents-dialog").hidden) return;
  const locked = isIndexingOpenProject();
  const { byStatus, toIndex } = fileCounts(state.projectFiles);
  $("documents-summary").replaceChildren(
    ...FILE_STATUS.filter(([status]) => byStatus.has(status)).map(([status]) =>
      el("span", `documents-chip state-${status}`, fileStatusChip(status, byStatus.get(status))),
    ),
  );
  const visible = visibleProjectFiles();
  $("documents-list").replaceChildren(...visible.map((file) => documentRow(file, locked)));
  showElement("documents-empty", state.projectFiles.length === 0);
  $("documents-check-all").disabled = locked || visible.length === 0;
  $("documents-uncheck-all").disabled = locked || visible.length === 0;
  const index = $("documents-index-button");
  if (locked) index.textContent = "Indexation en cours…";
  else if (state.indexingState) index.textContent = "Une autre indexation est en cours";
  else index.textContent = toIndex > 0 ? `Indexer ${toIndex} document(s)` : "Tout est à jour";
  index.disabled = state.indexingState != null || toIndex === 0;
  keepFocusIn("documents-dialog");
}

/** Sets the flag of each path in turn, stopping at the first failure; the list is reloaded. */
async function setFilesExcluded(paths, excluded) {
  setInlineError("documents-error", null);
  for (const path of paths) {
    try {
      await invoke("set_project_file_excluded", { path, excluded });
    } catch (error) {
      if (handleAuthError(error)) return;
      setInlineError("documents-error", `Erreur : ${errorText(error)}`);
      break;
    }
  }
  await refreshProjectIndexStatus();
}

function setVisibleExcluded(excluded) {
  const paths = visibleProjectFiles()
    .filter((file) => (fileStatusOf(file) === "excluded") !== excluded)
    .map((file) => file.path);
  if (paths.length > 0) void setFilesExcluded(paths, excluded);
}

/** The open project's index row; a project just made on a folder is indexed at once. */
function onProjectChanged({ created }) {
  renderIndexHeader();
  void refreshProjectIndexStatus();
  if (created && openProjectHasFolder()) void runIndexing({ auto: true });
}

/** Wires the documents panel and the indexing controls. */
export function wireDocuments() {
  subscribe("project", onProjectChanged);
  subscribe("indexing", renderIndexingIndicator);
  on("documents-button", "click", openDocuments);
  on("index-run-button", "click", () => void runIndexing());
  on("index-stop-button", "click", stopIndexing);
  on("indexing-indicator-stop", "click", stopIndexing);
  on("documents-close", "click", closeDocuments);
  wireDialog("documents-dialog", { close: closeDocuments });
  on("documents-filter", "input", renderDocumentsPanel);
  on("documents-check-all", "click", () => setVisibleExcluded(false));
  on("documents-uncheck-all", "click", () => setVisibleExcluded(true));
  on("documents-index-button", "click", () => void runIndexing());
}
