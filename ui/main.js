// The page of the desktop client: sign-in and vault screens, the application frame, projects and
// conversations, the composer with its live progress, the conversation display with its action
// log and problem reports, the workflow screens (library, launch menu, marks and panel), the
// project documents panel with its indexing runs, the settings dialog, the dialog « Mes données »
// and the message renderer (markdown with math). Source chips and lists come from sources.js (`TelvaSources`);
// the content of « Mes données » comes from transparency.js (`TelvaTransparency`).
//
// The page reaches the system only through `window.telvaDesk`: `invoke(name, args)` answers with
// the command's JSON value or rejects with a French message, and `listen(event, handler)`
// resolves to a function that removes the handler.
//
// Safety rule of this file: only the output of `renderMarkdown` (whose source is escaped before
// any markup is added) and the math typesetter's output are ever inserted as HTML. Every other
// value (names, titles, errors, codes, paths) is set with `textContent` or as a property.
//
// Importing this module does not touch `window` or `document`: the pure functions below are
// exported for tests, and the page starts only when a document is there.

// ---------------------------------------------------------------------------------------------
// Texts and constants

export const UNAUTHENTICATED = "non authentifié";
export const VAULT_LOCKED = "conversations verrouillées";
export const SESSION_EXPIRED = "Session expirée, reconnecte-toi.";
export const NOT_YET_AVAILABLE = "Cette fonction n'est pas encore disponible.";
const BRIDGE_MISSING = "Interface de l'application indisponible.";
const BUSY_NOTICE =
  "⏳ L'assistant n'a pas fini de répondre. Attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », avant de changer de conversation ou de projet.";
/** The system's answer to a message while the project's conversations move to another store. */
export const HISTORY_MOVING =
  "Les conversations de ce projet sont en train d'être déplacées ou chiffrées : attends la fin de l'opération, puis réessaie.";
const SIDEBAR_KEY = "sidebarCollapsed";
const SIDEBAR_FOLD_LABEL = "Replier la barre latérale (Ctrl+B)";
const SIDEBAR_UNFOLD_LABEL = "Déplier la barre latérale (Ctrl+B)";
const COPY_LABEL = "Copier le code";
const COPY_RESET_MS = 2000;
const STORAGE_MODES = ["server", "local", "none"];
const DEFAULT_STORAGE = "server";

export const VAULT_CARDS = [
  "vault-setup-form",
  "vault-code-card",
  "vault-unlock-form",
  "vault-recover-form",
  "vault-migrate-card",
];

// ---------------------------------------------------------------------------------------------
// Pure helpers

/** Escapes the five characters that matter in HTML text and attribute values. */
export function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/** A command failure as the text the page shows: plain string conversion. */
export function errorText(error) {
  return String(error ?? "");
}

/** True when a command failure means the sign-in is missing, revoked or expired. */
export function isAuthError(error) {
  return errorText(error).includes(UNAUTHENTICATED);
}

/** Number of Unicode characters (code points), not UTF-16 units. */
export function codePointLength(text) {
  let n = 0;
  for (const _ of String(text)) n++;
  return n;
}

/** Progress line of the key migration for one `vault-migrate` payload {done, total, label}. */
export function migrationProgressText(payload) {
  const total = Number(payload?.total) || 0;
  const done = Number(payload?.done) || 0;
  const label = payload?.label == null ? "" : String(payload.label);
  if (total !== 0) return `${label}… (${Math.min(done + 1, total)}/${total})`;
  return `${label}…`;
}

/** The page's own checks of a password change, in order; null when the command may be sent. */
export function passwordChangeProblem(current, next, confirmation) {
  if (current === "" || next === "" || confirmation === "") return "Remplis les trois champs.";
  if (codePointLength(next) < 8) return "Le nouveau mot de passe doit contenir au moins 8 caractères.";
  if (next !== confirmation) return "Le nouveau mot de passe et sa confirmation ne correspondent pas.";
  return null;
}

// ---------------------------------------------------------------------------------------------
// Projects, conversations and the action log: constants and pure helpers.

export const DEFAULT_MODEL_ID = "deepseek-v4.1-flash";

/** Project kinds in display order; any other kind is shown as "read_write". */
export const PROJECT_KINDS = [
  {
    id: "discussion",
    label: "Discussion",
    icon: "💬",
    badge: "Discussion",
    description: "Échanger avec l'assistant sans lui donner accès à aucun dossier ni fichier.",
    folder: false,
    folderText: "",
  },
  {
    id: "read_only",
    label: "Analyse de fichiers",
    icon: "🔍",
    badge: "Lecture seule",
    description: "Lire et analyser les fichiers d'un dossier, sans jamais les modifier.",
    folder: true,
    folderText:
      "Choisis le dossier à analyser. L'assistant pourra lire les fichiers qu'il contient, mais ne pourra rien modifier ni créer.",
  },
  {
    id: "read_write",
    label: "Génération de contenu",
    icon: "✍️",
    badge: "Lecture/écriture",
    description:
      "Créer et modifier des fichiers dans un dossier ; chaque écriture t'est soumise pour confirmation.",
    folder: true,
    folderText:
      "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient ; chaque écriture te sera soumise pour confirmation avant d'être exécutée.",
  },
  {
    id: "unrestricted",
    label: "Libre / avancé",
    icon: "⚡",
    badge: "Libre",
    description:
      "Comme « Génération de contenu », mais les écritures sont exécutées automatiquement, sans confirmation.",
    folder: true,
    folderText:
      "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient, sans confirmation avant chaque écriture — à réserver aux traitements que tu supervises.",
  },
];

export function kindInfo(kind) {
  return PROJECT_KINDS.find((k) => k.id === kind) ?? PROJECT_KINDS[2];
}

export const STORAGE_NOTICES = {
  local:
    "💻 Conversations conservées sur ce poste seulement, chiffrées : elles ne sont pas accessibles depuis le web ni depuis un autre poste.",
  none: "⏳ Conversations non conservées : elles disparaîtront à la fermeture de l'application.",
};

/** The storage mode as the header selector shows it ("plain" and unknown modes as "server"). */
export function shownStorage(mode) {
  return STORAGE_MODES.includes(mode) ? mode : DEFAULT_STORAGE;
}

const EURO_FORMAT = new Intl.NumberFormat("fr-FR", { style: "currency", currency: "EUR" });
const COUNT_FORMAT = new Intl.NumberFormat("fr-FR");

/** An estimated cost in French euro format, or null when there is nothing to show (0 or less). */
export function costText(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? EURO_FORMAT.format(n) : null;
}

/** A count with French digit grouping. */
export function frenchCount(n) {
  return COUNT_FORMAT.format(n);
}

/** The text of a model in a selector. */
export function modelOptionText(model) {
  const id = String(model?.id ?? "");
  if (model?.label) return String(model.label);
  if (model?.owned_by) return `${id} (${model.owned_by})`;
  return id;
}

/** Local time of an epoch-seconds value as hh:mm:ss; empty for 0 or a missing value. */
export function formatClock(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n === 0) return "";
  return new Date(n * 1000).toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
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
  const chars = Array.from(String(text ?? ""));
  if (chars.length <= n) return chars.join("");
  return `${chars.slice(0, n).join("")}\n… (${frenchCount(chars.length - n)} caractères de plus)`;
}

/** Leading "Erreur :" (spaces around the colon optional) removed once. */
export function stripErrorPrefix(text) {
  return String(text ?? "").replace(/^\s*Erreur\s*:\s*/, "");
}

const SAFE_IMAGE_RE = /^data:image\/(?:png|jpeg|webp|gif|bmp);base64,[A-Za-z0-9+/]*={0,2}$/;

/** Only inline images of the five accepted types are ever shown. */
export function isSafeImageUrl(url) {
  return typeof url === "string" && SAFE_IMAGE_RE.test(url);
}

export const MAX_IMAGES_PER_MESSAGE = 4;
export const IMAGE_MAX_SIDE = 1600;
export const IMAGE_QUALITY = 0.85;
export const IMAGE_TARGET_CHARS = 900000;
export const IMAGE_SOURCE_MAX_BYTES = 30 * 1024 * 1024;
const IMAGE_ATTEMPTS = 4;

/** The sides and JPEG qualities tried in turn until an export fits. */
export function imageSchedule() {
  const out = [];
  let side = IMAGE_MAX_SIDE;
  let quality = IMAGE_QUALITY;
  for (let i = 0; i < IMAGE_ATTEMPTS; i++) {
    out.push({ side, quality });
    side = Math.round(side * 0.8);
    quality = Math.max(0.6, Math.round((quality - 0.1) * 100) / 100);
  }
  return out;
}

/** The canvas size for an image of `width` × `height` whose longer side must not exceed `side`. */
export function scaledSize(width, height, side) {
  const scale = Math.min(1, side / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

const PROGRESS_LABELS = {
  model: "Le modèle réfléchit",
  "model-response": "Réponse du modèle",
  tool: "Traitement d’un outil",
  approval: "Validation requise",
  result: "Résultat reçu",
};

export function progressLabel(stage) {
  return Object.hasOwn(PROGRESS_LABELS, stage) ? PROGRESS_LABELS[stage] : "Traitement en cours";
}

/** The lines of the progress log at `now` (milliseconds); the last one carries the timers. */
export function progressLines(entries, startedAt, now) {
  return entries.map((entry, i) => {
    const line = `${progressLabel(entry.stage)} — ${entry.detail}`;
    if (i < entries.length - 1) return line;
    const step = Math.max(0, Math.floor((now - entry.startedAt) / 1000));
    const total = Math.max(0, Math.floor((now - startedAt) / 1000));
    return `${line} (étape ${step}s, total ${total}s)`;
  });
}

function charCount(text) {
  return frenchCount(codePointLength(String(text ?? "")));
}

function nonBlankLines(text) {
  return String(text ?? "").split("\n").filter((line) => line.trim() !== "").length;
}

const PASSAGE_HEADING_RE = /^\[S\d+\] (.+?) · (.+?) — pertinence ([^,]+), termes \d+\/\d+/;

function documentSearchSummary(result) {
  const headings = String(result).split("\n").map((line) => PASSAGE_HEADING_RE.exec(line)).filter(Boolean);
  if (headings.length === 0) return cutText(result, 80);
  const [, file, label, score] = headings[0];
  return `${headings.length} passage(s) — meilleur : ${file}, ${label} (${score})`;
}

function webPageSummary(result) {
  const line = String(result).split("\n").find((l) => /^\[S\d+\] /.test(l));
  const dot = line ? line.indexOf(" · ") : -1;
  if (dot < 0) return cutText(result, 80);
  return `« ${cutText(line.slice(dot + 3), 70)} » — ${charCount(result)} caractères`;
}

function argText(value) {
  return value == null ? "" : typeof value === "string" ? value : JSON.stringify(value);
}

/**
 * Icon, label and result summary of one tool call in the action log. `summary` is null when the
 * tool has none; it is computed only from a result that is there.
 */
export function describeAction(name, args, result) {
  const a = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  const path = argText(a.path ?? a.source);
  const has = typeof result === "string";
  const cut80 = () => (has ? cutText(result, 80) : null);
  const readChars = () => (has ? `${charCount(result)} caractères lus` : null);
  switch (name) {
    case "search_project_documents":
      return {
        icon: "🔎",
        label: `Recherche dans les documents : « ${cutText(argText(a.query), 70)} »`,
        summary: has ? documentSearchSummary(result) : null,
      };
    case "update_plan": {
      const steps = Array.isArray(a.steps) ? a.steps : [];
      const done = steps.filter((s) => s?.status === "done" || s?.status === "skipped").length;
      return {
        icon: "📋",
        label: `Avancement du workflow : ${done}/${steps.length} étape(s)`,
        summary: has ? cutText(result.split("\n")[0], 80) : null,
      };
    }
    case "search_web": {
      const n = has ? result.split("\n").filter((line) => line.startsWith("- ")).length : 0;
      return {
        icon: "🌐",
        label: `Recherche web : « ${cutText(argText(a.query), 70)} »`,
        summary: has ? (n > 0 ? `${n} résultat(s)` : cutText(result, 80)) : null,
      };
    }
    case "read_web_page":
      return {
        icon: "📄",
        label:
          `Lecture de la page ${cutText(argText(a.url), 70)}` +
          (a.start != null ? ` (à partir du caractère ${argText(a.start)})` : ""),
        summary: has ? webPageSummary(result) : null,
      };
    case "read_files_batch": {
      const paths = Array.isArray(a.paths) ? a.paths.map(argText) : [];
      return {
        icon: "📚",
        label: `Lecture de ${paths.length} fichier(s) : ${cutText(paths.join(", "), 80)}`,
        summary: readChars(),
      };
    }
    case "read_office_file":
    case "read_text_file":
    case "read_file":
      return { icon: "📄", label: `Lecture de ${path}`, summary: readChars() };
    case "read_multiple_files": {
      const n = Array.isArray(a.paths) ? a.paths.length : 0;
      return { icon: "📚", label: `Lecture de ${n} fichier(s)`, summary: readChars() };
    }
    case "list_directory":
    case "list_directory_with_sizes":
    case "directory_tree":
      return {
        icon: "📁",
        label: `Contenu du dossier ${path || "."}`,
        summary: has ? `${nonBlankLines(result)} élément(s)` : null,
      };
    case "search_files":
      return {
        icon: "🔍",
        label: `Recherche de fichiers « ${cutText(argText(a.pattern), 50)} » dans ${path || "."}`,
        summary: cut80(),
      };
    case "get_file_info":
      return { icon: "ℹ️", label: `Informations sur ${path}`, summary: null };
    case "write_office_file":
    case "write_file":
      return { icon: "✏️", label: `Écriture de ${path}`, summary: cut80() };
    case "edit_file":
      return { icon: "✏️", label: `Modification de ${path}`, summary: cut80() };
    case "create_directory":
      return { icon: "📁", label: `Création du dossier ${path}`, summary: cut80() };
    case "move_file":
      return {
        icon: "↪️",
        label: `Déplacement de ${argText(a.source)} vers ${argText(a.destination)}`,
        summary: cut80(),
      };
    default:
      return { icon: "🔧", label: `${String(name ?? "")} ${cutText(JSON.stringify(args ?? {}), 70)}`, summary: cut80() };
  }
}

export const DUPLICATE_CALL_MARKERS = [
  "a déjà été effectuée dans ce tour",
  "a déjà été lue à cette position dans ce tour",
];

/** Status of a call entry in the action log: {text, kind} with kind "open", "repeat", "error" or "ok". */
export function callStatus(entry) {
  if (entry.result == null) return { text: "⏳ sans résultat (tour interrompu)", kind: "open" };
  const result = String(entry.result);
  if (entry.isError) {
    if (DUPLICATE_CALL_MARKERS.some((marker) => result.includes(marker))) {
      return { text: "↺ déjà faite dans cette réponse : résultat précédent réutilisé", kind: "repeat" };
    }
    return { text: `✗ ${cutText(result, 120)}`, kind: "error" };
  }
  const { summary } = describeAction(entry.name, entry.args, result);
  return summary ? { text: `→ ${summary}`, kind: "ok" } : { text: "✓", kind: "ok" };
}

function parseArguments(text) {
  if (text && typeof text === "object") return text;
  try {
    const value = JSON.parse(String(text ?? ""));
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function seconds(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function contentText(content) {
  if (content == null) return "";
  return typeof content === "string" ? content : JSON.stringify(content);
}

/**
 * Replays a stored conversation as turns. Each user message opens a turn; the messages after it
 * add model iterations (with their tool calls and approvals) and error iterations. `onMessage`
 * (message, turn, context) is called for every message in order, with the tool results seen so
 * far in the conversation (`allResults`) and in the turn (`turnResults`); `onClose` (turn) when a
 * turn ends. Pure: the page draws through the two callbacks.
 */
export function replayConversation(messages, onMessage, onClose) {
  let turn = null;
  let allResults = [];
  let turnResults = [];
  const open = (at) => ({ start: at, end: at, lastStep: at, iterations: [], calls: new Map(), lastBubble: null });
  const close = () => {
    if (turn) onClose(turn);
    turn = null;
  };
  for (const message of Array.isArray(messages) ? messages : []) {
    if (!message || typeof message !== "object") continue;
    const at = seconds(message.created_at);
    if (message.role === "user") {
      close();
      turnResults = [];
      onMessage(message, null, { allResults, turnResults });
      turn = open(at);
      continue;
    }
    if (!turn) turn = open(at);
    turn.end = at;
    const content = contentText(message.content);
    if (message.role === "assistant") {
      const calls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
      const entries = calls.map((call) => {
        const entry = {
          type: "call",
          name: String(call?.function?.name ?? call?.name ?? ""),
          args: parseArguments(call?.function?.arguments ?? call?.arguments),
          at,
          result: null,
          isError: false,
          doneAt: 0,
        };
        if (call?.id != null) turn.calls.set(String(call.id), entry);
        return entry;
      });
      turn.iterations.push({
        type: "model",
        at,
        thinking: at - turn.lastStep,
        text: content.trim(),
        reasoning: contentText(message.reasoning_content).trim(),
        final: calls.length === 0,
        entries,
      });
      turn.lastStep = at;
    } else if (message.role === "tool") {
      if (!message.is_error) {
        allResults = [...allResults, content];
        turnResults = [...turnResults, content];
      }
      const entry = turn.calls.get(String(message.tool_call_id));
      if (entry) {
        entry.result = content;
        entry.isError = Boolean(message.is_error);
        entry.doneAt = at;
      }
      turn.lastStep = at;
    } else if (message.role === "approval") {
      let last = turn.iterations[turn.iterations.length - 1];
      if (!last || last.type !== "model") {
        last = { type: "model", at, thinking: 0, text: "", reasoning: "", final: false, entries: [] };
        turn.iterations.push(last);
      }
      last.entries.push({ type: "approval", approved: Boolean(message.approved), text: content, at });
    } else if (message.role === "error") {
      turn.iterations.push({ type: "error", at, text: content });
      turn.lastStep = at;
    }
    onMessage(message, turn, { allResults, turnResults });
  }
  close();
}

/** Whether a turn gets an action log: some error, or some iteration with entries. */
export function turnHasLog(turn) {
  return turn.iterations.some((it) => it.type === "error" || it.entries.length > 0);
}

/** The folded line of a turn's action log. */
export function actionLogSummary(turn) {
  const models = turn.iterations.filter((it) => it.type === "model");
  const calls = models.flatMap((it) => it.entries.filter((e) => e.type === "call"));
  const failed = calls.filter((e) => e.result != null && callStatus(e).kind === "error").length;
  const errors = failed + turn.iterations.filter((it) => it.type === "error").length;
  let text = `🧭 Cheminement : ${models.length} itération(s), ${calls.length} appel(s) d'outils`;
  if (errors > 0) text += `, ${errors} erreur(s)`;
  const duration = formatDuration(turn.end - turn.start);
  if (duration) text += ` · ${duration}`;
  return text;
}

/** The heading of one model iteration (numbered from 1). */
export function iterationLine(iteration, n) {
  let text = `Itération ${n} · ${formatClock(iteration.at)}`;
  const thinking = formatDuration(iteration.thinking);
  if (iteration.thinking > 0 && thinking) text += ` · réflexion du modèle ${thinking}`;
  const calls = iteration.entries.filter((e) => e.type === "call").length;
  text += iteration.final
    ? ` → réponse finale (${charCount(iteration.text)} caractères)`
    : ` → ${calls} outil(s) demandé(s)`;
  return text;
}

const EXCERPT_MESSAGES = 40;

/** The last messages of a conversation as a problem report may carry them. */
export function bugExcerpt(messages) {
  const list = Array.isArray(messages) ? messages.slice(-EXCERPT_MESSAGES) : [];
  return list.map((m) => {
    const out = { role: m?.role ?? null, content: typeof m?.content === "string" ? m.content : JSON.stringify(m?.content ?? null) };
    for (const key of ["name", "tool_call_id", "is_error", "approved", "created_at"]) {
      if (m && Object.hasOwn(m, key)) out[key] = m[key];
    }
    if (m && Array.isArray(m.tool_calls)) {
      out.tool_calls = m.tool_calls.map((call) => ({
        name: call?.function?.name ?? null,
        arguments: call?.function?.arguments ?? null,
      }));
    }
    return out;
  });
}

// ---------------------------------------------------------------------------------------------
// Workflows: constants and pure helpers (kinds and levels, the launch message, the objective of a
// workflow text, plans and the tracked workflow of a conversation).

export const WORKFLOW_KINDS = [
  { id: "discussion", label: "Discussion", where: "Utilisable dans tous les projets." },
  { id: "analysis", label: "Analyse", where: "Projets « Analyse de fichiers » ou de génération." },
  {
    id: "generation",
    label: "Génération",
    where: "Projets « Génération de contenu » ou « Libre / avancé » seulement.",
  },
];
export const WORKFLOW_LEVEL = { discussion: 0, analysis: 1, generation: 2 };
export const PROJECT_LEVEL = { discussion: 0, read_only: 1, uploaded_files: 1, read_write: 2, unrestricted: 2 };
export const WORKFLOW_TEMPLATE =
  "## Objectif\n\n\n## Ce dont j'ai besoin\n\n\n## Étapes\n1. \n\n## Résultat attendu\n\n\n## Points de vigilance\n";
export const PLAN_STATUSES = {
  pending: "à faire",
  in_progress: "en cours",
  done: "fait",
  blocked: "bloqué",
  skipped: "abandonné",
};
export const PLAN_ICONS = { pending: "○", in_progress: "▶", done: "✓", blocked: "⚠", skipped: "–" };
const PLAN_MAX_STEPS = 30;
const PLAN_TITLE_MAX = 200;
const PLAN_GOAL_MAX = 400;
const WORKFLOW_OPEN_TAG = "<workflow>";
const WORKFLOW_CLOSE_TAG = "</workflow>";

function own(table, key) {
  return typeof key === "string" && Object.hasOwn(table, key);
}

/** A workflow kind as displayed; an unlisted kind is shown as "Discussion". */
export function workflowKindInfo(kind) {
  return WORKFLOW_KINDS.find((k) => k.id === kind) ?? WORKFLOW_KINDS[0];
}

/** Whether a workflow of `kind` may run in a project of `projectKind`. */
export function workflowAllowed(kind, projectKind) {
  if (!own(WORKFLOW_LEVEL, kind) || !own(PROJECT_LEVEL, projectKind)) return false;
  return WORKFLOW_LEVEL[kind] <= PROJECT_LEVEL[projectKind];
}

/** The kind proposed for a new workflow: the one of the open project's level (0 without one). */
export function defaultWorkflowKind(projectKind) {
  const level = own(PROJECT_LEVEL, projectKind) ? PROJECT_LEVEL[projectKind] : 0;
  return WORKFLOW_KINDS.find((k) => WORKFLOW_LEVEL[k.id] === level).id;
}

/** The content of the message that launches `workflow`, with the user's optional precisions. */
export function workflowMessage(workflow, note) {
  const title = String(workflow?.title ?? "");
  const text = String(workflow?.content ?? "");
  let message = `Exécute le workflow « ${title} » ci-dessous, étape par étape. Si une information nécessaire manque, demande-la-moi avant de continuer.`;
  const precisions = String(note ?? "");
  if (precisions !== "") message += `\n\nPrécisions : ${precisions}`;
  return `${message}\n\n${WORKFLOW_OPEN_TAG}\n${text}\n${WORKFLOW_CLOSE_TAG}`;
}

/** The workflow text carried by a launch message; empty when the tags are missing. */
export function workflowTextOf(content) {
  const text = String(content ?? "");
  const start = text.indexOf(WORKFLOW_OPEN_TAG);
  if (start < 0) return "";
  const end = text.indexOf(WORKFLOW_CLOSE_TAG, start + WORKFLOW_OPEN_TAG.length);
  if (end < 0) return "";
  let inner = text.slice(start + WORKFLOW_OPEN_TAG.length, end);
  if (inner.startsWith("\n")) inner = inner.slice(1);
  if (inner.endsWith("\n")) inner = inner.slice(0, -1);
  return inner;
}

// Unicode White_Space, as the system's own plan tracking splits on it.
const WHITE_SPACE_RE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

/** Whitespace runs collapsed to one space, trimmed, and cut to `n` characters (code points). */
export function collapseAndClip(text, n) {
  const words = String(text ?? "")
    .split(WHITE_SPACE_RE)
    .filter((w) => w !== "");
  return Array.from(words.join(" ")).slice(0, n).join("");
}

function isLevel2Heading(line) {
  return line.startsWith("##") && !line.startsWith("###");
}

/** The text under the first "## Objectif…" heading, on one line, at most 400 characters. */
export function workflowObjective(text) {
  const lines = String(text ?? "").split(/\r?\n/);
  const at = lines.findIndex((line) => isLevel2Heading(line) && line.slice(2).replace(/^[ \t]+/, "").startsWith("Objectif"));
  if (at < 0) return "";
  const body = [];
  for (const line of lines.slice(at + 1)) {
    if (isLevel2Heading(line) && (line[2] === " " || line[2] === "\t")) break;
    body.push(line);
  }
  return collapseAndClip(body.join(" "), PLAN_GOAL_MAX);
}

/** The plan of an `update_plan` call ({goal, steps}), or null when the arguments are not valid. */
export function planFromArguments(args) {
  let value = args;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const { steps } = value;
  if (!Array.isArray(steps) || steps.length === 0 || steps.length > PLAN_MAX_STEPS) return null;
  const out = [];
  for (const step of steps) {
    if (!step || typeof step !== "object" || Array.isArray(step)) return null;
    if (typeof step.title !== "string" || !own(PLAN_STATUSES, step.status)) return null;
    const title = collapseAndClip(step.title, PLAN_TITLE_MAX);
    if (title === "") return null;
    out.push({ title, status: step.status });
  }
  if (out.filter((s) => s.status === "in_progress").length > 1) return null;
  const goal = typeof value.goal === "string" ? collapseAndClip(value.goal, PLAN_GOAL_MAX) : "";
  return { goal, steps: out };
}

function stepClosed(step) {
  return step.status === "done" || step.status === "skipped";
}

/** The workflow tracked at the end of a conversation ({title, goal, steps, finished}), or null. */
export function workflowState(messages) {
  let tracked = null;
  let calls = new Map();
  for (const message of Array.isArray(messages) ? messages : []) {
    if (!message || typeof message !== "object") continue;
    if (message.role === "user") {
      calls = new Map();
      if (message.workflow_stop === true) tracked = null;
      else if (message.workflow_title != null) {
        tracked = {
          title: String(message.workflow_title),
          goal: workflowObjective(workflowTextOf(message.content)),
          steps: null,
          finished: false,
        };
      } else if (tracked?.finished) tracked = null;
      continue;
    }
    if (message.role === "assistant" && tracked && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) {
        const name = call?.function?.name ?? call?.name;
        if (name === "update_plan" && call?.id != null) calls.set(String(call.id), call?.function?.arguments ?? call?.arguments);
      }
      continue;
    }
    if (message.role === "tool" && message.tool_call_id != null && calls.has(String(message.tool_call_id))) {
      const args = calls.get(String(message.tool_call_id));
      calls.delete(String(message.tool_call_id));
      if (!tracked || message.is_error) continue;
      const plan = planFromArguments(args);
      if (!plan) continue;
      if (plan.goal !== "") tracked.goal = plan.goal;
      tracked.steps = plan.steps;
      tracked.finished = plan.steps.every(stepClosed);
    }
  }
  return tracked;
}

/** The state of a live "plan" event, read from its JSON text; null when it does not parse. */
export function planEventState(detail) {
  let value;
  try {
    value = JSON.parse(String(detail ?? ""));
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const steps = Array.isArray(value.steps)
    ? value.steps
        .filter((s) => s && typeof s === "object")
        .map((s) => ({ title: String(s.title ?? ""), status: String(s.status ?? "") }))
    : null;
  return {
    title: String(value.title ?? ""),
    goal: value.goal == null ? "" : String(value.goal),
    steps,
    finished: value.finished === true,
  };
}

/** The progress line of the workflow panel. */
export function workflowProgressText(state, turnRunning) {
  if (state.finished) return turnRunning ? "✍️ Rédaction de la réponse…" : "✓ Terminé";
  const steps = Array.isArray(state.steps) ? state.steps : [];
  if (steps.length === 0) return "Plan en préparation…";
  let current = steps.findIndex((s) => s.status === "in_progress");
  if (current < 0) current = steps.findIndex((s) => !stepClosed(s));
  if (current < 0) return `${steps.filter(stepClosed).length}/${steps.length} étapes`;
  return `Étape ${current + 1} sur ${steps.length} · ${steps[current].title}`;
}

// ---------------------------------------------------------------------------------------------
// Project documents and indexing: constants and pure helpers.

/** File states of the index, in display order. */
export const FILE_STATUS = [
  ["indexed", "Indexé"],
  ["pending", "À indexer"],
  ["outdated", "Modifié depuis"],
  ["failed", "Échec"],
  ["empty", "Aucun texte"],
  ["excluded", "Exclu"],
];
const FILE_STATUS_LABELS = new Map(FILE_STATUS);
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

/** The index state of a project's files as the header reads it. */
export function indexStatusText(files) {
  if (!Array.isArray(files) || files.length === 0) return "Aucun document indexable dans le dossier";
  const { indexed, included, excluded } = fileCounts(files);
  let text = `${indexed} sur ${included} indexé(s)`;
  if (excluded > 0) text += ` · ${excluded} exclu(s)`;
  return text;
}

const FILE_SIZE_FORMAT = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });

/** A file size in the documents panel: "{n} o", whole "Ko", then "Mo" with at most one decimal. */
export function fileSizeText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return `${Math.round(n)} o`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} Ko`;
  return `${FILE_SIZE_FORMAT.format(n / (1024 * 1024))} Mo`;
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

// ---------------------------------------------------------------------------------------------
// Message rendering: a small line-based markdown dialect with LaTeX formulas.
//
// Formulas are cut out first and replaced by tokens "\0MATH{n}\0" (display formulas wrapped in
// \x01 while they are being cut out); the rest is escaped and turned into blocks, the inline
// replacements run over the result, and the tokens are swapped for the typeset formulas last, so
// no replacement ever touches typeset math. The source's own \0 and \x01 are removed before any
// of this, so a crafted text cannot forge a token.

const MATH_TOKEN_RE = /\u0000MATH(\d+)\u0000/g;
const DISPLAY_TOKEN_RE = /\n*\u0001(\u0000MATH\d+\u0000)\u0001\n*/g;

// At each position the first alternative that matches wins: an inline code span (left as it is),
// "$$…$$", "\[…\]", "\(…\)", then "$…$" whose inner text neither starts nor ends with a blank or
// "$", does not end with a backslash, holds no "$" or line break, and whose closing "$" is not
// followed by a digit (so "5 $ et 10 $" stays text).
const MATH_SCAN_RE =
  /(`+)[^`]*?\1|\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]|\\\(([\s\S]+?)\\\)|\$([^\s$\\]|[^\s$][^$\n]*[^\s$\\])\$(?!\d)/g;

const TABLE_SEPARATOR_RE = /^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?\s*$/;

function isFence(line) {
  return line.trim().startsWith("```");
}

/**
 * Typesets one formula with the math library loaded by the page. Returns null when the library
 * is not there or throws; malformed formulas are drawn by the library itself (throwOnError off).
 */
export function renderMath(latex, displayMode) {
  const katex = globalThis.katex;
  if (!katex || typeof katex.renderToString !== "function") return null;
  try {
    const html = katex.renderToString(String(latex), {
      displayMode: Boolean(displayMode),
      throwOnError: false,
    });
    return typeof html === "string" ? html : null;
  } catch {
    return null;
  }
}

function cutMathInRun(run, fragments) {
  return run.replace(MATH_SCAN_RE, (match, ticks, dollars, bracket, paren, single) => {
    if (ticks !== undefined) return match;
    let latex;
    let display;
    if (dollars !== undefined) [latex, display] = [dollars.trim(), true];
    else if (bracket !== undefined) [latex, display] = [bracket.trim(), true];
    else if (paren !== undefined) [latex, display] = [paren, false];
    else [latex, display] = [single, false];
    const html = renderMath(latex, display);
    const token = `\u0000MATH${fragments.length}\u0000`;
    fragments.push(html ?? escapeHtml(display ? `$$${latex}$$` : `$${latex}$`));
    return display ? `\u0001${token}\u0001` : token;
  });
}

/**
 * Cuts the formulas out of `text` (already free of \0 and \x01). Fenced blocks are never
 * searched. Returns the text with tokens, each display token alone on its line, and the list of
 * rendered fragments.
 */
export function extractMath(text) {
  const fragments = [];
  const out = [];
  let run = [];
  let inFence = false;
  const flush = () => {
    if (run.length > 0) out.push(cutMathInRun(run.join("\n"), fragments));
    run = [];
  };
  for (const line of text.split("\n")) {
    if (isFence(line)) {
      flush();
      out.push(line);
      inFence = !inFence;
    } else if (inFence) {
      out.push(line);
    } else {
      run.push(line);
    }
  }
  flush();
  const joined = out.join("\n").replace(DISPLAY_TOKEN_RE, "\n$1\n").replace(/^\n+|\n+$/g, "");
  return { text: joined, fragments };
}

function tableCells(line) {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|")) row = row.slice(0, -1);
  return row.split("|").map((cell) => escapeHtml(cell.trim()));
}

function tableHtml(head, rows) {
  const th = head.map((c) => `<th>${c}</th>`).join("");
  const body = rows.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join("")}</tr>`).join("");
  return `<div class="md-table"><table><thead><tr>${th}</tr></thead><tbody>${body}</tbody></table></div>`;
}

function codeBlockHtml(lines) {
  return `<pre><code>${lines.map(escapeHtml).join("\n")}</code></pre>`;
}

function lineHtml(escaped) {
  let m;
  if (/^###\s+./.test(escaped)) return `<h4>${escaped.slice(4)}</h4>`;
  if (/^##\s+./.test(escaped)) return `<h3>${escaped.slice(3)}</h3>`;
  if (/^#\s+./.test(escaped)) return `<h2>${escaped.slice(2)}</h2>`;
  if ((m = /^ *[-*]\s+(.*)$/.exec(escaped))) return `<div class="md-item md-bullet">${m[1]}</div>`;
  if ((m = /^ *(\d+)\.\s+(.*)$/.exec(escaped))) {
    return `<div class="md-item md-number" data-n="${m[1]}">${m[2]}</div>`;
  }
  if (escaped.trim() === "") return "<br>";
  return `<p>${escaped}</p>`;
}

function blocksHtml(text) {
  const lines = text.split("\n");
  const out = [];
  let code = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (isFence(line)) {
      if (code === null) {
        code = [];
      } else {
        out.push(codeBlockHtml(code));
        code = null;
      }
      continue;
    }
    if (code !== null) {
      code.push(line);
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && TABLE_SEPARATOR_RE.test(lines[i + 1])) {
      const head = tableCells(line);
      const rows = [];
      let j = i + 2;
      while (j < lines.length && lines[j].includes("|") && !isFence(lines[j])) {
        rows.push(tableCells(lines[j]));
        j++;
      }
      out.push(tableHtml(head, rows));
      i = j - 1;
      continue;
    }
    out.push(lineHtml(escapeHtml(line)));
  }
  if (code !== null) out.push(codeBlockHtml(code));
  return out.join("");
}

function inlineHtml(html, fragments) {
  return html
    .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
    .replace(/__(.+?)__/g, "<strong>$1</strong>")
    .replace(/(?<!\*)\*([^*\n]+)\*(?!\*)/g, "<em>$1</em>")
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(
      /\[([^\]\n]+)\]\((https?:\/\/[^\s)\u0000]+)\)/g,
      '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>',
    )
    .replace(MATH_TOKEN_RE, (_, n) => fragments[Number(n)] ?? "");
}

/** Renders an answer's text into safe HTML (see the rules at the top of this section). */
export function renderMarkdown(text) {
  const source = String(text ?? "")
    .replace(/[\u0000\u0001]/g, "")
    .replace(/\r\n?/g, "\n");
  const { text: extracted, fragments } = extractMath(source);
  return inlineHtml(blocksHtml(extracted), fragments);
}

// ---------------------------------------------------------------------------------------------
// The system, through the object the window places in the page.

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const desk = globalThis.telvaDesk;
    if (!desk || typeof desk.invoke !== "function") {
      reject(BRIDGE_MISSING);
      return;
    }
    resolve(args === undefined ? desk.invoke(name) : desk.invoke(name, args));
  });
}

/** Subscribes to an event; resolves to a remover, or to null when the page has no events. */
async function listen(event, handler) {
  const desk = globalThis.telvaDesk;
  if (!desk || typeof desk.listen !== "function") return null;
  const unlisten = await desk.listen(event, handler);
  return typeof unlisten === "function" ? unlisten : null;
}

function unlistenQuietly(unlisten) {
  if (!unlisten) return;
  try {
    const done = unlisten();
    if (done && typeof done.catch === "function") done.catch(() => {});
  } catch {
    // The subscription is gone either way.
  }
}

function logFailure(what, error) {
  console.error(`[telva] ${what} : ${errorText(error)}`);
}

// ---------------------------------------------------------------------------------------------
// Page state (lives as long as the page; only the sidebar fold is stored).

let portalMode = false;
let pendingLogin = null;
let emailStepPostponed = false;
let emailStep = "address";
let accountInfo = null;

let sessions = [];
let activeSession = null;
let conversations = [];
let activeConversationId = null;
let workflows = [];
let pendingWorkflow = null;
let pendingImages = [];
let conversationMessages = [];
let turnRunning = false;
let signingOut = false;
let signInStarted = false;
let copyResetTimer = null;
let migrationRunning = false;

// ---------------------------------------------------------------------------------------------
// DOM helpers

function $(id) {
  return document.getElementById(id);
}

function showElement(id, visible) {
  const el = typeof id === "string" ? $(id) : id;
  if (el) el.hidden = !visible;
}

/** A non-empty message becomes the element's text and shows it; none hides it. */
function setInlineError(element, message) {
  const el = typeof element === "string" ? $(element) : element;
  if (!el) return;
  const text = message == null ? "" : String(message);
  el.textContent = text;
  el.hidden = text === "";
  el.classList.remove("success");
}

function setSuccessLine(element, message) {
  setInlineError(element, message);
  const el = typeof element === "string" ? $(element) : element;
  if (el) el.classList.add("success");
}

function on(id, event, handler) {
  const el = $(id);
  if (el) el.addEventListener(event, handler);
}

function onLink(id, handler) {
  on(id, "click", (event) => {
    event.preventDefault();
    handler(event);
  });
}

function onSubmit(id, handler) {
  on(id, "submit", (event) => {
    event.preventDefault();
    handler(event);
  });
}

function focusLater(id) {
  const el = $(id);
  if (el && !el.hidden) el.focus();
}

// ---------------------------------------------------------------------------------------------
// Failures of the sign-in

/**
 * Deals with the failures that concern the sign-in itself. Returns true when it has, and then the
 * caller shows nothing more.
 */
function handleAuthError(error) {
  const text = errorText(error);
  if (text.includes(VAULT_LOCKED) && pendingLogin) {
    void enterApp(pendingLogin);
    return true;
  }
  if (!isAuthError(text)) return false;
  forgetProjects();
  showLogin(SESSION_EXPIRED);
  return true;
}

function forgetProjects() {
  indexingState = null;
  indexingStopRequested = false;
  projectFiles = [];
  projectFilesFor = null;
  renderIndexingIndicator();
  sessions = [];
  activeSession = null;
  conversations = [];
  activeConversationId = null;
  disarmAll();
  clearChat();
  renderSessionList();
  renderActiveSessionHeader();
}

// Every dialog and menu laid over the screens. Screens built later register extra closers here
// (a dialog that polls, say), and every element of class "modal" is closed.
const dialogClosers = [
  closeWizard,
  closeDeleteDialog,
  closeBugReport,
  closeProjectMenu,
  closeWorkflowLibrary,
  closeWorkflowMenu,
  closeDocuments,
  closeMyData,
  () => globalThis.TelvaSources?.closePopover(),
];

function closeAllDialogs() {
  closeSettings();
  for (const close of dialogClosers) {
    try {
      close();
    } catch (error) {
      logFailure("fermeture d'un dialogue", error);
    }
  }
  for (const modal of document.querySelectorAll(".modal")) modal.hidden = true;
}

// ---------------------------------------------------------------------------------------------
// Sign-in screen

function showScreen(app) {
  showElement("app-screen", app);
  showElement("login-screen", !app);
}

/** Back to the sign-in screen, with every dialog closed. */
function showLogin(message) {
  closeAllDialogs();
  pendingLogin = null;
  showScreen(false);
  showLoginForm();
  void refreshForgetDevice();
  setInlineError("login-error", message || null);
  $("login-password").value = "";
  focusLater(portalMode ? "portal-button" : "login-password");
}

function hideSignInForms() {
  for (const id of ["enroll-form", "login-form", "portal-form", "email-form"]) showElement(id, false);
}

function showLoginForm() {
  hideVaultCards();
  hideSignInForms();
  showElement(portalMode ? "portal-form" : "login-form", true);
  showElement("change-server-line", true);
}

function showEnrollForm(address) {
  hideVaultCards();
  hideSignInForms();
  showElement("change-server-line", false);
  $("enroll-url").value = address ?? "";
  setInlineError("enroll-error", null);
  showElement("enroll-form", true);
  focusLater("enroll-url");
}

async function refreshAuthMode() {
  try {
    const config = await invoke("auth_config");
    portalMode = config?.oidc === true;
  } catch (error) {
    portalMode = false;
    logFailure("mode de connexion", error);
  }
}

async function submitEnroll() {
  const address = $("enroll-url").value.trim();
  if (address === "") {
    setInlineError("enroll-error", "Indique l'adresse du serveur.");
    return;
  }
  const button = $("enroll-button");
  button.disabled = true;
  signInStarted = true;
  setInlineError("enroll-error", null);
  try {
    await invoke("enroll", { authProxyUrl: address });
    await refreshAuthMode();
    showLoginForm();
    setInlineError("login-error", null);
    setInlineError("login-status", "Poste configuré.");
    focusLater(portalMode ? "portal-button" : "login-username");
  } catch (error) {
    setInlineError("enroll-error", errorText(error));
  } finally {
    button.disabled = false;
  }
}

async function openEnrollFromLink() {
  let address = "";
  try {
    const status = await invoke("get_status");
    address = status?.auth_proxy_url ?? "";
  } catch (error) {
    logFailure("état de l'application", error);
  }
  setInlineError("login-error", null);
  showEnrollForm(typeof address === "string" ? address : "");
}

async function submitPasswordLogin() {
  const username = $("login-username").value.trim();
  const password = $("login-password").value;
  if (username === "" || password === "") {
    setInlineError("login-error", "Renseigne un nom d'utilisateur et un mot de passe.");
    return;
  }
  const button = $("login-button");
  button.disabled = true;
  signInStarted = true;
  setInlineError("login-error", null);
  let result;
  try {
    result = await invoke("login", { username, password });
  } catch (error) {
    setInlineError("login-error", `Échec de connexion : ${errorText(error)}`);
    return;
  } finally {
    button.disabled = false;
  }
  $("login-password").value = "";
  await enterApp(result);
}

async function startPortalLogin() {
  const button = $("portal-button");
  button.disabled = true;
  signInStarted = true;
  showElement("portal-waiting", true);
  setInlineError("login-error", null);
  let result;
  try {
    result = await invoke("portal_login");
  } catch (error) {
    const text = errorText(error);
    if (!text.includes("annulée")) setInlineError("login-error", `Échec de connexion : ${text}`);
    return;
  } finally {
    showElement("portal-waiting", false);
    button.disabled = false;
  }
  await afterPortalLogin(result);
}

async function cancelPortalLogin() {
  try {
    await invoke("cancel_portal_login");
  } catch (error) {
    logFailure("annulation de la connexion", error);
  }
}

async function afterPortalLogin(result) {
  let account = {};
  try {
    account = (await invoke("get_account")) ?? {};
    accountInfo = account;
  } catch (error) {
    logFailure("compte", error);
  }
  if (account?.needs_email === true && account?.mail_enabled === true && !emailStepPostponed) {
    pendingLogin = result;
    showEmailForm(typeof account.email === "string" ? account.email : "");
    return;
  }
  await enterApp(result);
}

// E-mail step, shown after a portal sign-in when the account has no verified address.

function showEmailForm(email) {
  hideVaultCards();
  hideSignInForms();
  showElement("change-server-line", false);
  setInlineError("login-error", null);
  $("email-address").value = email;
  setEmailStep("address");
  showElement("email-form", true);
  focusLater("email-address");
}

function setEmailStep(step) {
  emailStep = step;
  const code = step === "code";
  $("email-address").readOnly = code;
  showElement("email-code-field", code);
  showElement("email-change", code);
  $("email-code").value = "";
  $("email-button").textContent = code ? "Vérifier" : "Envoyer le code";
  setInlineError("email-feedback", null);
  if (code) focusLater("email-code");
}

async function submitEmailForm() {
  const button = $("email-button");
  button.disabled = true;
  try {
    if (emailStep === "address") {
      await invoke("start_email_verification", { email: $("email-address").value.trim() });
      setEmailStep("code");
      setInlineError("email-feedback", "Code envoyé. Pense à regarder dans les indésirables.");
    } else {
      await invoke("verify_email", { code: $("email-code").value.trim() });
      await enterApp(pendingLogin);
    }
  } catch (error) {
    setInlineError("email-feedback", errorText(error));
  } finally {
    button.disabled = false;
  }
}

function postponeEmailStep() {
  emailStepPostponed = true;
  void enterApp(pendingLogin);
}

// The line that offers to forget the key remembered in the system keychain.

async function refreshForgetDevice() {
  showElement("forget-device-question", true);
  showElement("forget-device-done", false);
  showElement("forget-device-line", false);
  let remembered = false;
  try {
    remembered = (await invoke("device_key_remembered")) === true;
  } catch (error) {
    logFailure("clé mémorisée", error);
  }
  showElement("forget-device-line", remembered && !vaultCardShown());
}

async function forgetDeviceFromLine() {
  try {
    await invoke("forget_device_key");
    showElement("forget-device-question", false);
    showElement("forget-device-done", true);
  } catch (error) {
    setInlineError("login-error", `Erreur : ${errorText(error)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Entry into the application

/** The entry step after any successful sign-in: a vault card, or the application. */
async function enterApp(result) {
  pendingLogin = result;
  let vault;
  try {
    vault = await invoke("vault_status");
  } catch (error) {
    // An answer "locked" from the vault state itself is not sent round again: only the
    // expired sign-in is taken here.
    if (isAuthError(error)) handleAuthError(error);
    else showLogin(`Erreur : ${errorText(error)}`);
    return;
  }
  if (vault?.state === "setup") showSetupCard();
  else if (vault?.state === "locked") showUnlockCard();
  else if (vault?.migration_needed === true) void runMigration();
  else openApp(result);
}

function openApp(result) {
  hideVaultCards();
  accountInfo = null;
  invoke("get_account")
    .then((account) => {
      accountInfo = account;
    })
    .catch((error) => logFailure("compte", error));
  const username = result?.username == null ? "" : String(result.username);
  const foot = $("sidebar-username");
  foot.textContent = username;
  foot.title = `Connecté : ${username}`;
  activeSession = null;
  conversations = [];
  activeConversationId = null;
  clearChat();
  renderActiveSessionHeader();
  showScreen(true);
  void refreshSessions();
}

async function signOut() {
  if (blockedWhileBusy() || signingOut) return;
  signingOut = true;
  const button = $("logout-button");
  button.disabled = true;
  try {
    await invoke("logout");
  } catch (error) {
    logFailure("déconnexion", error);
  } finally {
    signingOut = false;
    button.disabled = turnRunning;
  }
  workflows = [];
  workflowOrg = null;
  setPendingWorkflow(null);
  clearPendingImages();
  forgetProjects();
  showLogin();
}

// ---------------------------------------------------------------------------------------------
// Vault cards

function vaultCardShown() {
  return VAULT_CARDS.some((id) => $(id) && !$(id).hidden);
}

function showVaultCard(id) {
  showScreen(false);
  hideSignInForms();
  showElement("change-server-line", false);
  showElement("login-subtitle", false);
  showElement("forget-device-line", false);
  setInlineError("login-error", null);
  for (const card of VAULT_CARDS) showElement(card, card === id);
  $("login-card").classList.add("vault-mode");
}

function hideVaultCards() {
  for (const card of VAULT_CARDS) showElement(card, false);
  showElement("login-subtitle", true);
  $("login-card").classList.remove("vault-mode");
  clearRecoveryCode();
}

function clearRecoveryCode() {
  $("vault-code-box").textContent = "";
  clearTimeout(copyResetTimer);
  $("vault-code-copy").textContent = COPY_LABEL;
}

/**
 * One attempt of a form's command: the button is disabled meanwhile and enabled again in every
 * case, so the user can retry; a failure goes through handleAuthError, else it is shown on
 * `lineId` (through `format`). Returns true when `action` succeeded.
 */
async function attempt(buttonId, lineId, action, format = errorText) {
  const button = $(buttonId);
  button.disabled = true;
  setInlineError(lineId, null);
  try {
    await action();
    return true;
  } catch (error) {
    if (!handleAuthError(error)) setInlineError(lineId, format(error));
    return false;
  } finally {
    button.disabled = false;
  }
}

function resetForm(id) {
  const form = $(id);
  if (form && typeof form.reset === "function") form.reset();
}

function showSetupCard() {
  resetForm("vault-setup-form");
  $("vault-setup-remember").checked = true;
  setInlineError("vault-setup-error", null);
  showVaultCard("vault-setup-form");
  focusLater("vault-setup-passphrase");
}

async function submitSetup() {
  await attempt("vault-setup-button", "vault-setup-error", async () => {
    const code = await invoke("vault_prepare_setup", {
      passphrase: $("vault-setup-passphrase").value,
      confirmation: $("vault-setup-confirmation").value,
      remember: $("vault-setup-remember").checked,
    });
    resetForm("vault-setup-form");
    showCodeCard(code);
  });
}

function showCodeCard(code) {
  clearRecoveryCode();
  $("vault-code-box").textContent = code == null ? "" : String(code);
  $("vault-code-noted").checked = false;
  $("vault-code-finish").disabled = true;
  setInlineError("vault-code-error", null);
  showVaultCard("vault-code-card");
  $("vault-code-noted").focus();
}

async function copyRecoveryCode() {
  const link = $("vault-code-copy");
  const code = $("vault-code-box").textContent;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
      throw new Error("presse-papiers indisponible");
    }
    await navigator.clipboard.writeText(code);
    link.textContent = "Copié !";
  } catch {
    link.textContent = "Copie impossible : recopie-le à la main";
  }
  clearTimeout(copyResetTimer);
  copyResetTimer = setTimeout(() => {
    link.textContent = COPY_LABEL;
  }, COPY_RESET_MS);
}

async function confirmRecoveryCode() {
  const button = $("vault-code-finish");
  button.disabled = true;
  setInlineError("vault-code-error", null);
  try {
    await invoke("vault_confirm");
  } catch (error) {
    if (!handleAuthError(error)) {
      setInlineError("vault-code-error", errorText(error));
      button.disabled = !$("vault-code-noted").checked;
    }
    return;
  }
  clearRecoveryCode();
  await enterApp(pendingLogin);
}

function showUnlockCard() {
  resetForm("vault-unlock-form");
  $("vault-unlock-remember").checked = true;
  setInlineError("vault-unlock-error", null);
  showVaultCard("vault-unlock-form");
  focusLater("vault-unlock-passphrase");
}

async function submitUnlock() {
  const unlocked = await attempt("vault-unlock-button", "vault-unlock-error", () =>
    invoke("vault_unlock", {
      passphrase: $("vault-unlock-passphrase").value,
      remember: $("vault-unlock-remember").checked,
    }),
  );
  if (!unlocked) return;
  resetForm("vault-unlock-form");
  await enterApp(pendingLogin);
}

function showRecoverCard() {
  resetForm("vault-recover-form");
  setInlineError("vault-recover-error", null);
  showVaultCard("vault-recover-form");
  focusLater("vault-recover-code");
}

async function submitRecovery() {
  await attempt("vault-recover-button", "vault-recover-error", async () => {
    const code = await invoke("vault_prepare_recovery", {
      code: $("vault-recover-code").value,
      passphrase: $("vault-recover-passphrase").value,
      confirmation: $("vault-recover-confirmation").value,
    });
    resetForm("vault-recover-form");
    showCodeCard(code);
  });
}

/** Encrypts the existing plain projects and workflows, showing the live progress. */
async function runMigration() {
  if (migrationRunning) {
    // A run is still under way (the entry step came round again): show it rather than start
    // a second one.
    showVaultCard("vault-migrate-card");
    return;
  }
  migrationRunning = true;
  showVaultCard("vault-migrate-card");
  setInlineError("vault-migrate-error", null);
  showElement("vault-migrate-retry", false);
  const progress = $("vault-migrate-progress");
  progress.textContent = "Préparation…";
  let unlisten = null;
  try {
    unlisten = await listen("vault-migrate", (event) => {
      const payload = event?.payload;
      if (payload && typeof payload === "object") progress.textContent = migrationProgressText(payload);
    });
  } catch (error) {
    logFailure("suivi du chiffrement", error);
  }
  let failure = null;
  try {
    await invoke("migrate_existing");
  } catch (error) {
    failure = { error };
  } finally {
    unlistenQuietly(unlisten);
    migrationRunning = false;
  }
  if (!failure) {
    // Left meanwhile (signed out, session expired): the application is not opened behind it.
    if (!$("vault-migrate-card").hidden) openApp(pendingLogin);
    return;
  }
  if (handleAuthError(failure.error)) return;
  progress.textContent = "";
  setInlineError("vault-migrate-error", `${errorText(failure.error)} — rien n'est perdu : réessaie.`);
  showElement("vault-migrate-retry", true);
}

// ---------------------------------------------------------------------------------------------
// Application frame

function applySidebarCollapsed(collapsed, store) {
  $("app-screen").classList.toggle("sidebar-collapsed", collapsed);
  const button = $("sidebar-toggle");
  const label = collapsed ? SIDEBAR_UNFOLD_LABEL : SIDEBAR_FOLD_LABEL;
  button.title = label;
  button.setAttribute("aria-label", label);
  if (!store) return;
  try {
    localStorage.setItem(SIDEBAR_KEY, collapsed ? "1" : "0");
  } catch {
    // Storage refused: the fold still applies for this page.
  }
}

function toggleSidebar() {
  applySidebarCollapsed(!$("app-screen").classList.contains("sidebar-collapsed"), true);
}

function storedSidebarCollapsed() {
  try {
    return localStorage.getItem(SIDEBAR_KEY) === "1";
  } catch {
    return false;
  }
}

function onKeyDown(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (!mod || event.shiftKey || event.altKey) return;
  if (String(event.key).toLowerCase() !== "b") return;
  if ($("app-screen").hidden) return;
  event.preventDefault();
  toggleSidebar();
}

async function openTutorials() {
  try {
    await invoke("open_tutorials");
  } catch (error) {
    logFailure("tutoriels", error);
  }
}

function isBusy() {
  return turnRunning;
}

/** While an answer is being written, shows the busy notice once and returns true. */
function blockedWhileBusy() {
  if (!isBusy()) return false;
  showBusyNotice(BUSY_NOTICE);
  return true;
}

/** Shows `text` as the one busy notice at the end of the conversation. */
function showBusyNotice(text) {
  const log = $("chat-log");
  for (const old of log.querySelectorAll(".msg-info.busy-notice")) old.remove();
  const notice = document.createElement("div");
  notice.className = "msg msg-info busy-notice";
  notice.textContent = text;
  log.append(notice);
  notice.scrollIntoView({ block: "end" });
}

// True while this page waits for a change of the open project's storage mode: its
// conversations are being moved, and a message sent now would be refused.
let storageMoving = false;

// ---------------------------------------------------------------------------------------------
// Projects and conversations: the list in the sidebar, the header, the wizard, deletions.

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className, text, title) {
  const node = el("button", className, text);
  node.type = "button";
  if (title) {
    node.title = title;
    node.setAttribute("aria-label", title);
  }
  return node;
}

function sessionName(session) {
  return session?.name == null ? "" : String(session.name);
}

function sessionFolder(session) {
  return session?.working_dir ? String(session.working_dir) : "";
}

/** The model catalogue, asked once per page life; a failed request is forgotten. */
let modelCatalogue = null;

function loadModels() {
  if (!modelCatalogue) {
    modelCatalogue = invoke("list_models")
      .then((list) => (Array.isArray(list) ? list.filter((m) => m && typeof m === "object") : []))
      .catch((error) => {
        modelCatalogue = null;
        throw error;
      });
  }
  return modelCatalogue;
}

/** Fills a model selector; the chosen model stays visible, first, when the catalogue lacks it. */
function fillModelSelect(select, models, chosen) {
  const options = models.map((model) => {
    const option = el("option", null, modelOptionText(model));
    option.value = String(model.id ?? "");
    return option;
  });
  if (!options.some((option) => option.value === chosen)) {
    const option = el("option", null, chosen);
    option.value = chosen;
    options.unshift(option);
  }
  select.replaceChildren(...options);
  select.value = chosen;
}

function replaceSession(info) {
  if (!info || typeof info !== "object" || info.id == null) return;
  sessions = sessions.map((s) => (s?.id === info.id ? info : s));
  if (activeSession?.id === info.id) activeSession = info;
}

/** Error text in the conversation area, or under the welcome text while no project is open. */
function showChatError(error, options = {}) {
  const text = `Erreur : ${errorText(error)}`;
  if (!activeSession) {
    setInlineError("welcome-error", text);
    return null;
  }
  return appendMessage("error", text, options);
}

async function refreshSessions() {
  try {
    const list = await invoke("list_work_sessions");
    sessions = Array.isArray(list) ? list.filter((s) => s && typeof s === "object") : [];
    if (activeSession) {
      activeSession = sessions.find((s) => s.id === activeSession.id) ?? activeSession;
    }
    renderSessionList();
    renderProjectMenu();
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des projets", error);
    return;
  }
  await syncIndexingState();
}

function renderSessionList() {
  const list = $("session-list");
  if (!list) return;
  const rows = [];
  let activeRow = null;
  for (const session of sessions) {
    const info = kindInfo(session.kind);
    const name = sessionName(session);
    const row = el("li", "session-row");
    row.dataset.sessionId = String(session.id ?? "");
    row.title = `${name}\n${sessionFolder(session) || "Discussion (sans dossier)"}`;
    const icon = el("span", "session-icon", info.icon);
    icon.title = info.badge;
    row.append(icon, el("span", "session-name label", name));
    const cost = costText(session.estimated_cost_eur);
    if (cost) {
      const costLabel = el("span", "session-cost label", cost);
      costLabel.title = `Coût estimé de ce projet : ${cost}`;
      row.append(costLabel);
    }
    const remove = button("session-delete label", "Supprimer", `Supprimer le projet ${name}`);
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      openDeleteDialog(session);
    });
    row.append(remove);
    row.addEventListener("click", () => void selectSession(session.id));
    rows.push(row);
    if (activeSession && session.id === activeSession.id) {
      row.classList.add("active");
      activeRow = row;
      rows.push(conversationBlock());
    }
  }
  list.replaceChildren(...rows);
  if (activeRow && typeof activeRow.scrollIntoView === "function") activeRow.scrollIntoView({ block: "nearest" });
  renderCrumb();
}

function busyMark() {
  return el("span", "busy-mark", "⏳");
}

function conversationBlock() {
  const block = el("li", "conversation-block");
  const list = el("ul", "conversation-list");
  const fresh = el("li", "conversation-row conversation-new", "+ Nouvelle conversation");
  if (activeConversationId == null) {
    fresh.classList.add("active");
    fresh.append(busyMark());
  }
  fresh.addEventListener("click", () => void startNewConversation());
  list.append(fresh);
  for (const conversation of conversations) {
    const id = String(conversation?.id ?? "");
    const row = el("li", "conversation-row");
    row.dataset.conversationId = id;
    const title = el("span", "conversation-title", conversationTitle(conversation));
    row.append(title);
    if (id === activeConversationId) {
      row.classList.add("active");
      row.append(busyMark());
    }
    const rename = button("conversation-rename", "✎", "Renommer la conversation");
    rename.addEventListener("click", (event) => {
      event.stopPropagation();
      startConversationRename(conversation, title);
    });
    const key = `conversation:${id}`;
    const remove = button("conversation-delete", armedDeletions.has(key) ? "Supprimer ?" : "🗑", "Supprimer la conversation");
    remove.dataset.deleteKey = key;
    remove.classList.toggle("armed", armedDeletions.has(key));
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      void deleteConversationClick(id, remove);
    });
    row.append(rename, remove);
    row.addEventListener("click", () => void openConversation(id));
    list.append(row);
  }
  block.append(list);
  return block;
}

function conversationTitle(conversation) {
  const title = conversation?.title == null ? "" : String(conversation.title);
  return title.trim() === "" ? "Nouvelle conversation" : title;
}

function renderCrumb() {
  const crumb = $("project-crumb");
  if (!crumb) return;
  const renaming = !$("project-rename-form").hidden;
  if (!activeSession || renaming) {
    crumb.hidden = true;
    return;
  }
  const open = conversations.find((c) => String(c?.id) === activeConversationId);
  crumb.textContent = `› ${open ? conversationTitle(open) : "Nouvelle conversation"}`;
  crumb.hidden = false;
}

// Deletions that take a second click within DELETE_ARM_MS. The armed state is kept by key, so a
// redraw of the list in between does not lose it.
const DELETE_ARM_MS = 4000;
const armedDeletions = new Map();

/** First click arms (returns false); a second click while armed disarms and returns true. */
function secondClick(key, node, idleText, armedText = "Supprimer ?") {
  if (armedDeletions.has(key)) {
    clearTimeout(armedDeletions.get(key));
    armedDeletions.delete(key);
    return true;
  }
  node.textContent = armedText;
  node.classList.add("armed");
  armedDeletions.set(
    key,
    setTimeout(() => {
      armedDeletions.delete(key);
      for (const shown of document.querySelectorAll("[data-delete-key]")) {
        if (shown.dataset.deleteKey === key) {
          shown.textContent = idleText;
          shown.classList.remove("armed");
        }
      }
    }, DELETE_ARM_MS),
  );
  return false;
}

function disarmAll() {
  for (const timer of armedDeletions.values()) clearTimeout(timer);
  armedDeletions.clear();
}

let selectGeneration = 0;

/** Opens a project (`force`: again, even when it is the open one). */
async function selectSession(id, { force = false } = {}) {
  if (!force && activeSession && activeSession.id === id) return;
  if (blockedWhileBusy()) return;
  const generation = ++selectGeneration;
  setInlineError("welcome-error", null);
  let reply;
  try {
    reply = await invoke("switch_work_session", { sessionId: String(id) });
  } catch (error) {
    if (generation === selectGeneration && !handleAuthError(error)) showChatError(error);
    return;
  }
  if (generation !== selectGeneration) return;
  const found = sessions.find((s) => s.id === id);
  if (!found) return;
  conversations = Array.isArray(reply?.conversations) ? reply.conversations : [];
  activeConversationId = reply?.conversation_id == null ? null : String(reply.conversation_id);
  activeSession = found;
  renderSessionList();
  renderActiveSessionHeader();
  clearChat();
  renderConversation(Array.isArray(reply?.messages) ? reply.messages : []);
  void refreshProjectIndexStatus();
  focusLater("chat-input");
}

async function openConversation(id) {
  if (id === activeConversationId) return;
  if (blockedWhileBusy()) return;
  let messages;
  try {
    messages = await invoke("switch_conversation", { conversationId: id });
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error);
    return;
  }
  activeConversationId = id;
  renderSessionList();
  clearChat();
  renderConversation(Array.isArray(messages) ? messages : []);
}

async function startNewConversation() {
  if (blockedWhileBusy()) return;
  try {
    await invoke("new_conversation");
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error);
    return;
  }
  activeConversationId = null;
  renderSessionList();
  clearChat();
  renderConversation([]);
  focusLater("chat-input");
}

/** Reloads the conversation list; `followLatest` opens (without any command) the first one. */
async function refreshConversations({ followLatest = false } = {}) {
  const forSession = activeSession?.id;
  try {
    const list = await invoke("list_conversations");
    if (!activeSession || activeSession.id !== forSession) return;
    conversations = Array.isArray(list) ? list.filter((c) => c && typeof c === "object") : [];
    if (followLatest && conversations.length > 0) activeConversationId = String(conversations[0].id);
    renderSessionList();
  } catch (error) {
    if (!handleAuthError(error)) logFailure("liste des conversations", error);
  }
}

function startConversationRename(conversation, titleNode) {
  if (blockedWhileBusy()) return;
  const id = String(conversation?.id ?? "");
  const old = conversation?.title == null ? "" : String(conversation.title);
  const input = el("input", "conversation-title-input");
  input.type = "text";
  input.maxLength = 200;
  input.value = old;
  input.setAttribute("aria-label", "Titre de la conversation");
  let finished = false;
  const finish = async (save) => {
    if (finished) return;
    finished = true;
    const title = input.value.trim();
    if (save && title !== "" && title !== old) {
      try {
        await invoke("rename_conversation", { conversationId: id, title });
        const target = conversations.find((c) => String(c?.id) === id);
        if (target) target.title = title;
      } catch (error) {
        if (!handleAuthError(error)) showChatError(error);
      }
    }
    renderSessionList();
  };
  input.addEventListener("click", (event) => event.stopPropagation());
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void finish(true);
    } else if (event.key === "Escape") {
      event.preventDefault();
      void finish(false);
    }
  });
  input.addEventListener("blur", () => void finish(true));
  titleNode.replaceWith(input);
  input.focus();
  input.select();
}

async function deleteConversationClick(id, node) {
  if (blockedWhileBusy()) return;
  if (!secondClick(`conversation:${id}`, node, "🗑")) return;
  node.disabled = true;
  try {
    await invoke("delete_conversation", { conversationId: id });
  } catch (error) {
    if (!handleAuthError(error)) {
      showChatError(error);
      renderSessionList();
    }
    return;
  }
  conversations = conversations.filter((c) => String(c?.id) !== id);
  const wasOpen = activeConversationId === id;
  renderSessionList();
  if (!wasOpen) return;
  if (conversations.length > 0) await openConversation(String(conversations[0].id));
  else await startNewConversation();
}

// ---- Header

function closeProjectMenu() {
  showElement("project-menu", false);
  $("project-menu-button")?.setAttribute("aria-expanded", "false");
}

function toggleProjectMenu() {
  const open = $("project-menu").hidden;
  showElement("project-menu", open);
  $("project-menu-button").setAttribute("aria-expanded", String(open));
}

function renderProjectMenu() {
  const session = activeSession;
  const folder = sessionFolder(session);
  const link = $("project-folder-link");
  link.textContent = folder ? `📂 ${folder}` : "";
  showElement(link, Boolean(session && folder));
  showElement("project-no-folder", Boolean(session && !folder));
  const cost = session ? costText(session.estimated_cost_eur) : null;
  $("project-cost").textContent = cost ? `Coût estimé de ce projet : ${cost}` : "";
  showElement("project-cost", Boolean(cost));
}

function renderActiveSessionHeader() {
  const session = activeSession;
  const open = session != null;
  showElement("welcome", !open);
  showElement("workspace", open);
  showElement("project-rename-form", false);
  showElement("project-name", true);
  $("project-name").textContent = open ? sessionName(session) : "Aucun projet sélectionné";
  const badge = $("project-badge");
  const info = kindInfo(session?.kind);
  badge.textContent = open ? `${info.icon} ${info.badge}` : "";
  showElement(badge, open);
  showElement("project-menu-wrap", open);
  showElement("project-controls", open);
  closeProjectMenu();
  setInlineError("header-error", null);
  setInlineError("model-status", null);
  setInlineError("index-error", null);
  renderIndexHeader();
  if (!open) {
    setInlineError("storage-notice", null);
    showElement("readonly-notice", false);
    setPendingWorkflow(null);
    closeWorkflowMenu();
    renderWorkflowPanel(null);
    clearPendingImages();
    setComposerEnabled();
    renderCrumb();
    return;
  }
  setInlineError("welcome-error", null);
  renderProjectMenu();
  const mode = shownStorage(session.storage);
  $("storage-select").value = mode;
  setInlineError("storage-notice", STORAGE_NOTICES[mode] ?? null);
  loadHeaderModels();
  showElement("readonly-notice", session.kind === "read_only");
  if (pendingWorkflow && !workflowAllowed(pendingWorkflow.kind, session.kind)) setPendingWorkflow(null);
  applyWriteApprovalDefault(session.kind);
  setComposerEnabled();
  renderCrumb();
}

function applyWriteApprovalDefault(kind) {
  const box = $("auto-approve");
  const hidden = kind === "discussion" || kind === "read_only";
  const enabled = kind === "unrestricted";
  showElement("auto-approve-label", !hidden);
  box.checked = enabled;
  invoke("set_auto_approve_writes", { enabled }).catch((error) => {
    if (!handleAuthError(error)) logFailure("écritures sans confirmation", error);
  });
}

let headerModelsGeneration = 0;

function loadHeaderModels() {
  const select = $("model-select");
  const session = activeSession;
  const generation = ++headerModelsGeneration;
  const chosen = session.model ? String(session.model) : DEFAULT_MODEL_ID;
  fillModelSelect(select, [], chosen);
  select.disabled = true;
  const stale = () => generation !== headerModelsGeneration || activeSession?.id !== session.id;
  loadModels().then(
    (models) => {
      if (stale()) return;
      fillModelSelect(select, models, chosen);
      select.disabled = false;
    },
    (error) => {
      if (stale() || handleAuthError(error)) return;
      fillModelSelect(select, [], chosen);
      setInlineError("model-status", "Catalogue de modèles indisponible pour le moment.");
      select.disabled = false;
    },
  );
}

async function changeModel() {
  const select = $("model-select");
  const session = activeSession;
  if (!session) return;
  const current = session.model ? String(session.model) : DEFAULT_MODEL_ID;
  const model = select.value;
  if (model === current) return;
  select.disabled = true;
  setInlineError("header-error", null);
  try {
    const info = await invoke("set_session_model", { sessionId: String(session.id), model });
    replaceSession(info);
    renderSessionList();
    renderProjectMenu();
  } catch (error) {
    if (!handleAuthError(error)) {
      if (activeSession?.id === session.id) select.value = current;
      setInlineError("header-error", `Erreur : ${errorText(error)}`);
    }
  } finally {
    select.disabled = false;
  }
}

async function changeStorage() {
  const select = $("storage-select");
  const session = activeSession;
  if (!session) return;
  const old = shownStorage(session.storage);
  const storage = select.value;
  if (storage === old) return;
  if (blockedWhileBusy()) {
    select.value = old;
    return;
  }
  if (storage === "none" && conversations.length > 0) {
    const question = `Les ${conversations.length} conversation(s) de « ${sessionName(session)} » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?`;
    if (!window.confirm(question)) {
      select.value = old;
      return;
    }
  }
  select.disabled = true;
  setInlineError("header-error", null);
  storageMoving = true;
  let info;
  try {
    info = await invoke("set_project_storage", { sessionId: String(session.id), storage });
  } catch (error) {
    if (!handleAuthError(error)) {
      select.value = old;
      setInlineError("header-error", `Erreur : ${errorText(error)}`);
    }
    return;
  } finally {
    storageMoving = false;
    select.disabled = false;
  }
  replaceSession(info);
  renderSessionList();
  await selectSession(session.id, { force: true });
}

async function openFolderLink() {
  closeProjectMenu();
  try {
    await invoke("open_project_folder");
  } catch (error) {
    if (!handleAuthError(error)) showChatError(error, { source: "folder" });
  }
}

function startProjectRename() {
  closeProjectMenu();
  if (!activeSession) return;
  const input = $("project-rename-input");
  input.value = sessionName(activeSession);
  showElement("project-name", false);
  showElement("project-rename-form", true);
  renderCrumb();
  input.focus();
  input.select();
}

async function submitProjectRename() {
  const session = activeSession;
  const name = $("project-rename-input").value.trim();
  if (!session || name === "") return;
  const ok = $("project-rename-ok");
  ok.disabled = true;
  setInlineError("header-error", null);
  try {
    const info = await invoke("rename_work_session", { sessionId: String(session.id), name });
    replaceSession(info);
    renderSessionList();
    renderActiveSessionHeader();
  } catch (error) {
    if (!handleAuthError(error)) setInlineError("header-error", `Erreur : ${errorText(error)}`);
  } finally {
    ok.disabled = false;
  }
}

// ---- Project deletion

let pendingDeletion = null;

function openDeleteDialog(session) {
  if (blockedWhileBusy()) return;
  pendingDeletion = session;
  let text = `Le projet « ${sessionName(session)} » et tout son historique seront supprimés définitivement.`;
  if (sessionFolder(session)) text += " Les fichiers du dossier ne seront pas supprimés.";
  $("delete-text").textContent = text;
  setInlineError("delete-error", null);
  $("delete-yes").disabled = false;
  showElement("delete-dialog", true);
  $("delete-no").focus();
}

function closeDeleteDialog() {
  pendingDeletion = null;
  showElement("delete-dialog", false);
}

async function confirmDeletion() {
  const session = pendingDeletion;
  if (!session) return;
  const yes = $("delete-yes");
  yes.disabled = true;
  setInlineError("delete-error", null);
  try {
    await invoke("delete_work_session", { sessionId: String(session.id) });
  } catch (error) {
    if (!handleAuthError(error)) {
      setInlineError("delete-error", `Erreur : ${errorText(error)}`);
      yes.disabled = false;
    }
    return;
  }
  sessions = sessions.filter((s) => s.id !== session.id);
  if (activeSession?.id === session.id) {
    activeSession = null;
    conversations = [];
    activeConversationId = null;
    clearChat();
    renderActiveSessionHeader();
  }
  renderSessionList();
  closeDeleteDialog();
}

// ---- Welcome state and wizard

function kindCard(info, onChoose) {
  const card = el("button", "kind-card");
  card.type = "button";
  card.dataset.kind = info.id;
  card.append(el("span", "kind-icon", info.icon), el("span", "kind-label", info.label), el("span", "kind-description", info.description));
  card.addEventListener("click", () => onChoose(info.id));
  return card;
}

function renderKindCards() {
  $("welcome-kinds").replaceChildren(...PROJECT_KINDS.map((info) => kindCard(info, openWizard)));
  $("wizard-kinds").replaceChildren(...PROJECT_KINDS.map((info) => kindCard(info, chooseWizardKind)));
}

let wizard = { kind: null, workingDir: null, suggestedName: "" };
let wizardGeneration = 0;

function showWizardStep(step) {
  showElement("wizard-step-type", step === "type");
  showElement("wizard-step-folder", step === "folder");
  showElement("wizard-step-name", step === "name");
}

function openWizard(kind) {
  if (isBusy()) return;
  wizardGeneration++;
  wizard = { kind: null, workingDir: null, suggestedName: "" };
  for (const line of ["wizard-folder-chosen", "wizard-folder-error", "wizard-name-error", "wizard-model-status"]) {
    setInlineError(line, null);
  }
  $("wizard-folder-next").disabled = true;
  $("wizard-name").value = "";
  $("wizard-create").disabled = false;
  const stored = accountInfo?.encryption?.default_storage;
  $("wizard-storage").value = STORAGE_MODES.includes(stored) ? stored : DEFAULT_STORAGE;
  showWizardStep("type");
  showElement("project-wizard", true);
  if (typeof kind === "string") chooseWizardKind(kind);
}

function closeWizard() {
  wizardGeneration++;
  showElement("project-wizard", false);
}

function chooseWizardKind(kind) {
  wizard.kind = kind;
  const info = kindInfo(kind);
  if (info.folder && kind !== "discussion") {
    $("wizard-folder-text").textContent = info.folderText;
    setInlineError("wizard-folder-error", null);
    showWizardStep("folder");
    return;
  }
  wizard.workingDir = null;
  wizard.suggestedName = "";
  setInlineError("wizard-folder-chosen", null);
  $("wizard-folder-next").disabled = true;
  showWizardNameStep();
}

async function pickWizardFolder() {
  const generation = wizardGeneration;
  setInlineError("wizard-folder-error", null);
  let picked;
  try {
    picked = await invoke("pick_project_folder");
  } catch (error) {
    if (generation === wizardGeneration && !handleAuthError(error)) {
      setInlineError("wizard-folder-error", `Erreur : ${errorText(error)}`);
    }
    return;
  }
  if (generation !== wizardGeneration || picked == null || typeof picked.path !== "string") return;
  wizard.workingDir = picked.path;
  wizard.suggestedName = picked.suggested_name == null ? "" : String(picked.suggested_name);
  setInlineError("wizard-folder-chosen", `Dossier choisi : ${picked.path}`);
  $("wizard-folder-next").disabled = false;
}

function showWizardNameStep() {
  const generation = wizardGeneration;
  const name = $("wizard-name");
  name.value = wizard.suggestedName;
  setInlineError("wizard-name-error", null);
  setInlineError("wizard-model-status", null);
  const select = $("wizard-model");
  fillModelSelect(select, [], DEFAULT_MODEL_ID);
  showWizardStep("name");
  name.focus();
  name.select();
  loadModels().then(
    (models) => {
      if (generation !== wizardGeneration) return;
      const keep = select.value || DEFAULT_MODEL_ID;
      fillModelSelect(select, models, models.some((m) => m.id === keep) ? keep : DEFAULT_MODEL_ID);
    },
    (error) => {
      if (generation !== wizardGeneration || handleAuthError(error)) return;
      fillModelSelect(select, [], DEFAULT_MODEL_ID);
      setInlineError("wizard-model-status", "Catalogue de modèles indisponible, modèle par défaut utilisé.");
    },
  );
}

function wizardBackFromName() {
  if (kindInfo(wizard.kind).folder && wizard.kind !== "discussion") showWizardStep("folder");
  else showWizardStep("type");
}

async function createProject() {
  const name = $("wizard-name").value.trim();
  if (name === "") {
    setInlineError("wizard-name-error", "Indique un nom pour ce projet.");
    return;
  }
  const generation = wizardGeneration;
  const create = $("wizard-create");
  create.disabled = true;
  setInlineError("wizard-name-error", null);
  let info;
  try {
    info = await invoke("create_work_session", {
      kind: wizard.kind,
      name,
      workingDir: wizard.workingDir ?? null,
      model: $("wizard-model").value || DEFAULT_MODEL_ID,
      storage: $("wizard-storage").value,
    });
  } catch (error) {
    create.disabled = false;
    if (generation === wizardGeneration && !handleAuthError(error)) {
      setInlineError("wizard-name-error", `Erreur : ${errorText(error)}`);
    }
    return;
  }
  create.disabled = false;
  if (!info || typeof info !== "object" || info.id == null) return;
  sessions = [info, ...sessions.filter((s) => s.id !== info.id)];
  activeSession = info;
  conversations = [];
  activeConversationId = null;
  clearChat();
  renderSessionList();
  renderActiveSessionHeader();
  closeWizard();
  focusLater("chat-input");
  if (openProjectHasFolder()) {
    void refreshProjectIndexStatus();
    void runIndexing({ auto: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Composer, sending and live progress

function setComposerEnabled() {
  const enabled = activeSession != null && !turnRunning;
  for (const id of ["chat-input", "image-button", "send-button", "workflow-button"]) $(id).disabled = !enabled;
}

function setChatInput(text) {
  const input = $("chat-input");
  input.value = text;
  autoGrowTextarea(input);
}

const COMPOSER_MAX_LINES = 8;

/** Height from the content plus the borders, up to about eight lines; then it scrolls. */
function autoGrowTextarea(field) {
  field.style.height = "auto";
  const style = getComputedStyle(field);
  const borders = field.offsetHeight - field.clientHeight;
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.45 || 22;
  const padding = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  const max = line * COMPOSER_MAX_LINES + padding + borders;
  const wanted = field.scrollHeight + borders;
  field.style.height = `${Math.min(wanted, max)}px`;
  field.style.overflowY = wanted > max ? "auto" : "hidden";
}

function onComposerKeyDown(event) {
  if (event.key !== "Enter" || event.shiftKey) return;
  if (event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  if (!$("send-button").disabled) $("composer").requestSubmit();
}

// ---- Images

function renderImageTray() {
  const tray = $("image-tray");
  const items = pendingImages.map((entry) => {
    const thumb = el("div", "image-thumb");
    if (entry.preparing || !entry.url) thumb.append(el("span", "image-preparing", "…"));
    else {
      const img = el("img");
      img.src = entry.url;
      img.alt = entry.name;
      thumb.append(img);
    }
    const remove = button("image-remove", "✕");
    remove.title = "Retirer cette image";
    remove.setAttribute("aria-label", `Retirer ${entry.name}`);
    remove.addEventListener("click", () => {
      pendingImages = pendingImages.filter((other) => other !== entry);
      renderImageTray();
    });
    thumb.append(remove);
    return thumb;
  });
  tray.replaceChildren(...items);
  tray.hidden = items.length === 0;
}

function clearPendingImages() {
  pendingImages = [];
  const tray = $("image-tray");
  if (tray) renderImageTray();
}

function addImageFiles(fileList) {
  const files = Array.from(fileList ?? []).filter((file) => String(file?.type ?? "").startsWith("image/"));
  if (files.length === 0) return;
  for (const file of files) {
    if (pendingImages.length >= MAX_IMAGES_PER_MESSAGE) {
      appendMessage(
        "error",
        `${MAX_IMAGES_PER_MESSAGE} images au plus par message : envoie les suivantes dans un autre message.`,
      );
      break;
    }
    const name = file.name ? String(file.name) : "Image collée";
    if (file.size > IMAGE_SOURCE_MAX_BYTES) {
      appendMessage("error", `« ${name} » est trop lourde (plus de 30 Mo).`);
      continue;
    }
    const entry = { url: null, name, preparing: true };
    pendingImages.push(entry);
    void prepareImage(file, entry);
  }
  renderImageTray();
  if (!$("chat-input").disabled) $("chat-input").focus();
}

async function decodeImage(file) {
  if (typeof createImageBitmap === "function") {
    try {
      return await createImageBitmap(file);
    } catch {
      // Some formats only decode through an image element.
    }
  }
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** Draws `source` on white at the scheduled sizes until its JPEG export fits. */
function encodeImage(source) {
  const width = source.naturalWidth || source.width;
  const height = source.naturalHeight || source.height;
  if (!(width > 0 && height > 0)) throw new Error("image vide");
  let url = "";
  for (const attempt of imageSchedule()) {
    const size = scaledSize(width, height, attempt.side);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, size.width, size.height);
    context.drawImage(source, 0, 0, size.width, size.height);
    url = canvas.toDataURL("image/jpeg", attempt.quality);
    if (url.length <= IMAGE_TARGET_CHARS) break;
  }
  return url;
}

async function prepareImage(file, entry) {
  let url;
  try {
    const decoded = await decodeImage(file);
    url = encodeImage(decoded);
    if (typeof decoded.close === "function") decoded.close();
    if (!isSafeImageUrl(url)) throw new Error("export refusé");
  } catch {
    const kept = pendingImages.includes(entry);
    pendingImages = pendingImages.filter((other) => other !== entry);
    renderImageTray();
    if (kept) {
      const name = file.name ? String(file.name) : "image";
      appendMessage("error", `« ${name} » : format d’image non lu. Enregistre-la en JPG ou PNG puis réessaie.`);
    }
    return;
  }
  entry.url = url;
  entry.preparing = false;
  if (pendingImages.includes(entry)) renderImageTray();
}

function onComposerPaste(event) {
  const data = event.clipboardData;
  if (!data) return;
  if (Array.from(data.types ?? []).includes("text/plain")) return;
  const files = Array.from(data.files ?? []).filter((file) => String(file.type).startsWith("image/"));
  if (files.length === 0) return;
  event.preventDefault();
  addImageFiles(files);
}

function dragHasFiles(event) {
  return Array.from(event.dataTransfer?.types ?? []).includes("Files");
}

function onImageDragOver(event) {
  if (!dragHasFiles(event)) return;
  event.preventDefault();
  $("composer").classList.toggle("drop-target", !$("image-button").disabled);
}

function onImageDragLeave() {
  $("composer").classList.remove("drop-target");
}

function onImageDrop(event) {
  $("composer").classList.remove("drop-target");
  if (!dragHasFiles(event)) return;
  event.preventDefault();
  if (!$("image-button").disabled) addImageFiles(event.dataTransfer.files);
}

async function changeAutoApprove() {
  const box = $("auto-approve");
  const enabled = box.checked;
  try {
    await invoke("set_auto_approve_writes", { enabled });
  } catch (error) {
    box.checked = !enabled;
    if (!handleAuthError(error)) window.alert(errorText(error));
  }
}

// ---- Sending

async function submitMessage() {
  if (!activeSession || turnRunning) return;
  const note = $("chat-input").value.trim();
  const workflow = pendingWorkflow;
  if (pendingImages.some((entry) => entry.preparing)) return;
  const images = pendingImages.map((entry) => entry.url).filter(isSafeImageUrl);
  if (note === "" && !workflow && images.length === 0) return;
  // Nothing is sent while the project's conversations move; what was typed stays.
  if (storageMoving) {
    showBusyNotice(`⏳ ${HISTORY_MOVING}`);
    return;
  }
  const content = workflow ? workflowMessage(workflow, note) : note;
  const shownBefore = $("chat-log").childElementCount;
  if (workflow) {
    const text = String(workflow.content ?? "");
    appendWorkflowLaunch(workflowTitle(workflow), note, text);
    if (images.length > 0) appendMessage("user", "", { images });
    renderWorkflowPanel({ title: workflowTitle(workflow), goal: workflowObjective(text), steps: null, finished: false });
  } else {
    appendMessage("user", note, { images });
  }
  setChatInput("");
  setPendingWorkflow(null);
  clearPendingImages();
  closeWorkflowMenu();
  $("workflow-stop").disabled = true;
  turnRunning = true;
  setComposerEnabled();
  const stop = $("stop-button");
  stop.textContent = "⏹ Arrêter";
  stop.disabled = false;
  showElement(stop, true);
  setBusyUi();
  startProgress();
  let handled = false;
  try {
    const messages = await invoke("send_message", {
      content,
      workflowId: workflow ? String(workflow.id) : null,
      workflowTitle: workflow ? workflowTitle(workflow) : null,
      workflowNote: workflow ? note : null,
      images,
    });
    turnRunning = false;
    setBusyUi();
    clearChat();
    renderConversation(Array.isArray(messages) ? messages : []);
  } catch (error) {
    if (isAuthError(error)) clearProgressLine();
    handled = handleAuthError(error);
    if (!handled && errorText(error) === HISTORY_MOVING) {
      // Refused before anything was stored: the message goes back to the composer.
      const log = $("chat-log");
      while (log.childElementCount > shownBefore) log.lastElementChild.remove();
      setChatInput(note);
      if (workflow) setPendingWorkflow(workflow);
      showBusyNotice(`⏳ ${HISTORY_MOVING}`);
    } else if (!handled) {
      appendMessage("error", `Erreur : ${errorText(error)}`);
    }
  } finally {
    turnRunning = false;
    setBusyUi();
    renderWorkflowPanel(workflowPanelState);
    stopProgress();
    showElement(stop, false);
    setComposerEnabled();
    focusLater("chat-input");
  }
  if (handled || !activeSession) return;
  void refreshSessions();
  void refreshConversations({ followLatest: true });
}

async function stopTurn() {
  const stop = $("stop-button");
  if (stop.disabled || !turnRunning) return;
  stop.disabled = true;
  stop.textContent = "⏳ Arrêt demandé…";
  try {
    await invoke("cancel_message");
  } catch (error) {
    if (!handleAuthError(error)) logFailure("arrêt", error);
    if (turnRunning) {
      stop.disabled = false;
      stop.textContent = "⏹ Arrêter";
    }
    return;
  }
  if (!$("chat-status").hidden) addProgressEntry("approval", "Annulation demandée…");
}

// ---- Busy state

const BUSY_TOOLTIP = "Indisponible tant que le traitement en cours n'est pas terminé";

function setBusyUi() {
  const busy = turnRunning;
  $("app-screen").classList.toggle("app-busy", busy);
  showElement("busy-banner", busy);
  for (const id of ["logout-button", "new-project-button"]) {
    const node = $(id);
    node.disabled = busy || (id === "logout-button" && signingOut);
    node.title = busy ? BUSY_TOOLTIP : "";
  }
}

// ---- Live progress

const PROGRESS_TICK_MS = 1000;
const progress = { entries: [], startedAt: 0, lastKey: "", timer: null, unfolded: false };

function startProgress() {
  clearInterval(progress.timer);
  progress.entries = [];
  progress.lastKey = "";
  progress.unfolded = false;
  progress.startedAt = Date.now();
  showElement("chat-status", true);
  addProgressEntry("model", "Démarrage");
  progress.timer = setInterval(drawProgress, PROGRESS_TICK_MS);
}

function addProgressEntry(stage, detail) {
  const key = `${stage}:${detail}`;
  if (key === progress.lastKey) return;
  progress.lastKey = key;
  progress.entries.push({ stage, detail, startedAt: Date.now() });
  drawProgress();
}

function drawProgress() {
  const line = $("chat-status");
  const lines = progressLines(progress.entries, progress.startedAt, Date.now());
  const shown = progress.unfolded ? lines : lines.slice(-1);
  line.replaceChildren(...shown.map((text) => el("div", "chat-status-line", text)));
  line.classList.toggle("unfolded", progress.unfolded);
}

function toggleProgress() {
  progress.unfolded = !progress.unfolded;
  drawProgress();
}

function clearProgressLine() {
  $("chat-status").replaceChildren();
}

function stopProgress() {
  clearInterval(progress.timer);
  progress.timer = null;
  showElement("chat-status", false);
}

function onAgentProgress(event) {
  const payload = event?.payload;
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) return;
  const stage = payload.stage == null ? "" : String(payload.stage);
  if (stage === "plan") {
    const state = planEventState(payload.detail);
    if (state) renderWorkflowPanel(state);
    return;
  }
  if (!turnRunning) return;
  addProgressEntry(stage, payload.detail == null ? "" : String(payload.detail));
}

// ---------------------------------------------------------------------------------------------
// Conversation display

export const ADVICE_MARKER = "tout le temps de réponse disponible";

function clearChat() {
  globalThis.TelvaSources?.closePopover();
  $("chat-log").replaceChildren();
  conversationMessages = [];
}

function scrollChatToEnd() {
  const log = $("chat-log");
  log.scrollTop = log.scrollHeight;
}

function imageStrip(urls) {
  const strip = el("div", "msg-images");
  for (const url of urls) {
    const img = el("img", "msg-image");
    img.src = url;
    img.alt = "Image jointe";
    img.title = "Cliquer pour agrandir";
    img.addEventListener("click", () => img.classList.toggle("enlarged"));
    strip.append(img);
  }
  return strip;
}

function commandMessageId(id) {
  return Number.isInteger(id) ? id : null;
}

function rateable() {
  const storage = activeSession?.storage;
  return storage === "server" || storage === "plain";
}

function actionBar(kind, messageId, feedback, copyText) {
  const bar = el("div", "msg-actions");
  const copy = button("msg-copy", "Copier");
  let copyTimer = null;
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(copyText());
      copy.textContent = "Copié !";
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => {
        copy.textContent = "Copier";
      }, 1500);
    } catch (error) {
      logFailure("copie", error);
    }
  });
  bar.append(copy);
  if (kind !== "assistant" || !rateable() || commandMessageId(messageId) === null) return bar;
  const up = button("msg-rate msg-rate-up", "👍", "Réponse utile");
  const down = button("msg-rate msg-rate-down", "👎", "Réponse pas utile");
  const mark = (value) => {
    up.setAttribute("aria-pressed", String(value === "up"));
    down.setAttribute("aria-pressed", String(value === "down"));
  };
  mark(feedback);
  const rate = async (value) => {
    const pressed = (value === "up" ? up : down).getAttribute("aria-pressed") === "true";
    const rating = pressed ? null : value;
    const sessionId = activeSession?.id;
    if (sessionId == null) return;
    up.disabled = true;
    down.disabled = true;
    try {
      await invoke("rate_message", { sessionId: String(sessionId), messageId: commandMessageId(messageId), rating });
      mark(rating);
    } catch (error) {
      if (!handleAuthError(error)) appendMessage("error", `Erreur : ${errorText(error)}`);
    } finally {
      up.disabled = false;
      down.disabled = false;
    }
  };
  up.addEventListener("click", () => void rate("up"));
  down.addEventListener("click", () => void rate("down"));
  bar.append(up, down);
  return bar;
}

async function openSourceFile(path) {
  try {
    await invoke("open_project_file", { path: String(path) });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", `Erreur : ${errorText(error)}`);
  }
}

/** Adds one bubble to the conversation area and returns it. */
function appendMessage(role, text, options = {}) {
  const body = text == null ? "" : String(text);
  let kind;
  if (role === "assistant" || role === "user" || role === "info") kind = role;
  else kind = body.includes(ADVICE_MARKER) ? "advice" : "error";
  const bubble = el("div", `msg msg-${kind}`);
  let copyText = body;
  if (kind === "user") {
    const images = (options.images ?? []).filter(isSafeImageUrl);
    if (images.length > 0) bubble.append(imageStrip(images));
    if (body !== "") bubble.append(el("div", "msg-text", body));
  } else if (kind === "assistant") {
    const md = el("div", "md msg-text");
    md.innerHTML = renderMarkdown(body);
    bubble.append(md);
  } else if (kind === "error") {
    const shown = stripErrorPrefix(body);
    const report = button("report-button", "🐞 Signaler ce problème");
    report.setAttribute("aria-label", "Signaler ce problème à l'administrateur");
    report.addEventListener("click", () =>
      openBugReport({
        errorText: shown,
        source: options.source ?? "chat",
        messageId: commandMessageId(options.messageId),
        details: null,
        button: report,
      }),
    );
    bubble.append(el("div", "msg-title", "⚠️ Un problème est survenu"), el("div", "msg-text", shown), report);
  } else if (kind === "advice") {
    bubble.append(
      el("div", "msg-title", "💡 Demande trop vaste pour une seule réponse"),
      el("div", "msg-text", stripErrorPrefix(body)),
    );
  } else {
    bubble.append(el("div", "msg-text", body));
  }
  if ((kind === "assistant" || kind === "user") && options.messageId != null) {
    bubble.append(actionBar(kind, options.messageId, options.feedback ?? null, () => copyText));
  }
  const sources = globalThis.TelvaSources;
  if (kind === "assistant" && options.sources && sources) {
    sources.decorate(bubble, options.sources, { consulted: options.consulted ?? [], openFile: openSourceFile });
    copyText = sources.plainText(body, options.sources);
  }
  $("chat-log").append(bubble);
  scrollChatToEnd();
  return bubble;
}

/** Draws one stored message; returns its bubble, or null when it draws none. */
function appendStoredMessage(message, extra = {}) {
  const content = typeof message.content === "string" ? message.content : message.content == null ? "" : JSON.stringify(message.content);
  if (message.role === "approval") {
    return appendMessage("assistant", `${message.approved ? "Autorisé" : "Refusé"} : ${content}`);
  }
  if (message.role === "tool") return null;
  const images = Array.isArray(message.images) ? message.images : [];
  if (message.role === "user" && message.workflow_stop === true) return appendWorkflowStop(content);
  if (message.role === "user" && message.workflow_title != null) {
    const launch = appendWorkflowLaunch(message.workflow_title, message.workflow_note, workflowTextOf(content));
    return images.length > 0 ? appendMessage("user", "", { images }) : launch;
  }
  if (content === "" && !(message.role === "user" && images.length > 0)) return null;
  return appendMessage(message.role, content, {
    messageId: message.id ?? null,
    feedback: message.feedback ?? null,
    images,
    ...extra,
  });
}

/** Draws a whole conversation into the (already emptied) area. */
function renderConversation(messages) {
  conversationMessages = Array.isArray(messages) ? messages : [];
  const sources = globalThis.TelvaSources;
  replayConversation(
    conversationMessages,
    (message, turn, seen) => {
      let extra = {};
      if (message.role === "assistant" && sources) {
        const final = !Array.isArray(message.tool_calls) || message.tool_calls.length === 0;
        extra = {
          sources: sources.collect(seen.allResults),
          consulted: final ? sources.idsIn(seen.turnResults) : [],
        };
      }
      const bubble = appendStoredMessage(message, extra);
      if (bubble && turn) turn.lastBubble = bubble;
    },
    (turn) => {
      if (!turnHasLog(turn)) return;
      const log = buildActionLog(turn);
      if (turn.lastBubble) {
        const bar = Array.from(turn.lastBubble.children).find((child) => child.classList.contains("msg-actions"));
        turn.lastBubble.insertBefore(log, bar ?? null);
      } else {
        $("chat-log").append(log);
      }
    },
  );
  renderWorkflowPanel(workflowState(conversationMessages));
  scrollChatToEnd();
}

function callEntryNode(entry) {
  const { icon, label } = describeAction(entry.name, entry.args, entry.result);
  const status = callStatus(entry);
  const details = el("details", `action-call action-${status.kind}`);
  const clock = formatClock(entry.result != null ? entry.doneAt || entry.at : entry.at);
  details.append(el("summary", null, `${clock ? `${clock} ` : ""}${icon} ${label}  ${status.text}`));
  let argsText;
  try {
    argsText = JSON.stringify(entry.args, null, 2);
  } catch {
    argsText = "{}";
  }
  const raw =
    `Outil demandé : ${entry.name}\nArguments : ${argsText}\n\nRésultat fourni au modèle :\n` +
    (entry.result == null ? "(aucun résultat enregistré)" : cutRaw(entry.result, 4000));
  details.append(el("pre", "action-raw", raw));
  return details;
}

function buildActionLog(turn) {
  const log = el("details", "action-log");
  log.append(el("summary", null, actionLogSummary(turn)));
  const list = el("div", "action-items");
  let n = 0;
  for (const iteration of turn.iterations) {
    if (iteration.type === "error") {
      list.append(el("div", "action-item action-error-item", `⚠️ ${formatClock(iteration.at)} · Erreur : ${cutText(iteration.text, 200)}`));
      continue;
    }
    n++;
    const item = el("div", "action-item");
    item.append(el("div", "action-iteration", iterationLine(iteration, n)));
    if (iteration.reasoning) {
      const reasoning = el("details", "action-reasoning");
      reasoning.append(
        el("summary", null, `💭 Raisonnement du modèle (${frenchCount(codePointLength(iteration.reasoning))} caractères)`),
        el("pre", "action-raw", cutRaw(iteration.reasoning, 8000)),
      );
      item.append(reasoning);
    }
    if (!iteration.final && iteration.text) item.append(el("div", "action-said", `💬 « ${cutText(iteration.text, 300)} »`));
    for (const entry of iteration.entries) {
      if (entry.type === "approval") {
        item.append(el("div", "action-approval", `${entry.approved ? "✅ Autorisé" : "⛔ Refusé"} : ${cutText(entry.text, 160)}`));
      } else {
        item.append(callEntryNode(entry));
      }
    }
    list.append(item);
  }
  log.append(list);
  return log;
}

// ---- Problem reports

let pendingReport = null;

/** Like setInlineError, followed inside the element by a button that reports that message. */
function setReportableInlineError(element, message, source, details) {
  const node = typeof element === "string" ? $(element) : element;
  setInlineError(node, message);
  if (!node || message == null || String(message) === "") return;
  const report = button("report-button", "🐞 Signaler ce problème");
  report.setAttribute("aria-label", "Signaler ce problème à l'administrateur");
  report.addEventListener("click", () =>
    openBugReport({ errorText: String(message), source, messageId: null, details: details ?? null, button: report }),
  );
  node.append(" ", report);
}

function openBugReport(report) {
  pendingReport = report;
  $("bug-error").textContent = report.errorText;
  const comment = $("bug-comment");
  comment.value = "";
  comment.disabled = false;
  $("bug-share").checked = false;
  showElement("bug-share-line", conversationMessages.length > 0);
  setInlineError("bug-status", null);
  const send = $("bug-send");
  send.disabled = false;
  showElement(send, true);
  $("bug-cancel").textContent = "Annuler";
  showElement("bug-dialog", true);
  comment.focus();
}

function closeBugReport() {
  pendingReport = null;
  showElement("bug-dialog", false);
}

async function sendBugReport() {
  const report = pendingReport;
  if (!report) return;
  const send = $("bug-send");
  const comment = $("bug-comment");
  send.disabled = true;
  comment.disabled = true;
  setInlineError("bug-status", null);
  const note = comment.value.trim();
  let id;
  try {
    id = await invoke("report_bug", {
      error: report.errorText,
      comment: note === "" ? null : note,
      source: report.source,
      messageId: report.messageId,
      details: report.details,
      excerpt: $("bug-share").checked && !$("bug-share-line").hidden ? bugExcerpt(conversationMessages) : null,
    });
  } catch (error) {
    if (handleAuthError(error)) return;
    if (pendingReport !== report) return;
    setInlineError("bug-status", `Le signalement n'a pas pu être envoyé : ${errorText(error)}`);
    send.disabled = false;
    comment.disabled = false;
    return;
  }
  const number = id == null ? "" : String(id);
  if (report.button) {
    report.button.textContent = `✓ Signalé (n°${number})`;
    report.button.disabled = true;
  }
  if (pendingReport !== report) return;
  setSuccessLine("bug-status", `Merci ! Signalement n°${number} envoyé à l'administrateur.`);
  showElement(send, false);
  $("bug-cancel").textContent = "Fermer";
}

// ---------------------------------------------------------------------------------------------
// Workflow screens: the library dialog « Mes workflows » (list, creation with drafting by the
// model, editor, sharing), the launch menu of the composer with its pending chip, the launch
// and stop marks in the conversation, and the workflow panel above the composer.

const WORKFLOW_PLACEHOLDER = "Précisions pour ce workflow (facultatif), puis Entrée pour le lancer";
const MESSAGE_PLACEHOLDER = "Écris ta demande… (Maj+Entrée pour aller à la ligne, Ctrl+V pour coller une image)";
const WORKFLOW_ERROR_REQUIRED = "Le nom et le texte du workflow sont obligatoires.";
const WORKFLOW_BUSY_BUTTONS = ["wf-draft", "wf-revise", "wf-save", "wf-write"];

let workflowOrg = null;
let editingWorkflowId = null;
let viewedWorkflow = null;
let workflowPanelState = null;
let workflowBusy = false;
// Grows whenever the library is opened, closed or sent back to its list: a draft that comes back
// after that is dropped.
let workflowViewGeneration = 0;

function workflowRecords(list) {
  return Array.isArray(list) ? list.filter((w) => w && typeof w === "object" && w.id != null) : [];
}

function workflowTitle(workflow) {
  return workflow?.title == null ? "" : String(workflow.title);
}

function workflowAuthor(workflow) {
  return workflow?.author == null ? "" : String(workflow.author);
}

/** Sharing needs the organisation key, or an organisation that has no key version yet. */
function sharingPossible() {
  return workflowOrg != null && (workflowOrg.has_key === true || !workflowOrg.version);
}

/** Reloads the workflows, then the organisation; a failure is logged and keeps what was loaded. */
async function reloadWorkflows() {
  try {
    workflows = workflowRecords(await invoke("list_workflows"));
  } catch (error) {
    if (handleAuthError(error)) return false;
    logFailure("liste des workflows", error);
  }
  try {
    const org = await invoke("workflow_sharing_status");
    workflowOrg = org && typeof org === "object" ? org : null;
  } catch (error) {
    if (handleAuthError(error)) return false;
    logFailure("partage des workflows", error);
  }
  return true;
}

// ---- Library dialog

function showWorkflowView(view) {
  showElement("wf-list-view", view === "list");
  showElement("wf-describe-view", view === "describe");
  showElement("wf-editor-view", view === "editor");
}

async function openWorkflowLibrary() {
  workflowViewGeneration++;
  closeWorkflowMenu();
  showWorkflowView("list");
  renderWorkflowList();
  showElement("workflows-dialog", true);
  if (await reloadWorkflows()) renderWorkflowList();
}

function closeWorkflowLibrary() {
  workflowViewGeneration++;
  showElement("workflows-dialog", false);
  viewedWorkflow = null;
  editingWorkflowId = null;
}

function workflowAction(label, onClick) {
  const node = button("wf-action", label);
  node.addEventListener("click", onClick);
  return node;
}

/** A two-click action of the list: "Confirmer ?" first, the action on a second click within 4 s. */
function armedWorkflowAction(label, key, run) {
  const node = workflowAction(armedDeletions.has(key) ? "Confirmer ?" : label, async () => {
    if (!secondClick(key, node, label, "Confirmer ?")) return;
    node.disabled = true;
    try {
      await run();
    } catch (error) {
      node.disabled = false;
      node.textContent = label;
      node.classList.remove("armed");
      if (!handleAuthError(error)) showChatError(error);
      return;
    }
    if (await reloadWorkflows()) renderWorkflowList();
  });
  node.dataset.deleteKey = key;
  node.classList.toggle("armed", armedDeletions.has(key));
  return node;
}

function workflowRow(workflow) {
  const id = String(workflow.id);
  const title = workflowTitle(workflow);
  const row = el("li", "wf-row");
  row.dataset.workflowId = id;
  const name = el("span", "wf-title", title);
  name.title = title;
  row.append(name);
  const shared = workflow.shared === true;
  const mine = workflow.mine === true;
  if (shared) {
    let badge = mine ? "Partagé" : `De ${workflowAuthor(workflow)}`;
    if (!mine && workflow.former_member === true) badge += " (ancien membre)";
    row.append(el("span", "wf-badge", badge));
  }
  row.append(el("span", "wf-kind", workflowKindInfo(workflow.kind).label));
  const actions = el("span", "wf-actions");
  const args = () => ({ workflowId: id, title, content: String(workflow.content ?? "") });
  const remove = () =>
    armedWorkflowAction("Supprimer", `wf-delete:${id}`, async () => {
      await invoke("delete_workflow", { workflowId: id });
      if (pendingWorkflow && String(pendingWorkflow.id) === id) setPendingWorkflow(null);
    });
  if (!shared) {
    actions.append(workflowAction("Ouvrir", () => openWorkflowEditor(workflow, "Modifier le workflow")));
    if (sharingPossible()) actions.append(armedWorkflowAction("Partager", `wf-share:${id}`, () => invoke("share_workflow", args())));
    actions.append(remove());
  } else {
    const readable = workflow.unreadable !== true;
    if (mine) {
      if (readable) {
        actions.append(
          workflowAction("Ouvrir", () => openWorkflowEditor(workflow, "Modifier le workflow partagé")),
          armedWorkflowAction("Ne plus partager", `wf-unshare:${id}`, () => invoke("unshare_workflow", args())),
        );
      }
      actions.append(remove());
    } else {
      if (readable) {
        actions.append(
          workflowAction("Voir", () => openWorkflowViewer(workflow)),
          workflowAction("Dupliquer", () => void duplicateWorkflow(workflow)),
        );
      }
      if (workflowOrg?.role === "admin") {
        actions.append(armedWorkflowAction("Retirer du partage", `wf-withdraw:${id}`, () => invoke("withdraw_workflow", { workflowId: id })));
      }
    }
  }
  row.append(actions);
  return row;
}

function renderWorkflowList() {
  const note = $("wf-org-note");
  if (workflowOrg) {
    const name = workflowOrg.name == null ? "" : String(workflowOrg.name);
    note.textContent = sharingPossible()
      ? `Tu peux partager un workflow avec les membres de « ${name} » : ils pourront le lancer, toi seul le modifieras. Il reste chiffré, la plateforme ne peut pas le lire.`
      : `Les workflows partagés de « ${name} » apparaîtront ici dès la prochaine connexion d’un collègue (ton accès se prépare automatiquement, rien à faire).`;
  }
  showElement(note, workflowOrg != null);
  showElement("wf-empty", workflows.length === 0);
  $("wf-list").replaceChildren(...workflows.map(workflowRow));
}

/** One message line in both the description and the editor views. */
function setWorkflowLine(message, isError = false) {
  for (const id of ["wf-describe-line", "wf-editor-line"]) {
    const line = $(id);
    setInlineError(line, message);
    line.classList.toggle("error-line", isError);
    line.classList.toggle("status-line", !isError);
  }
}

function setWorkflowBusy(busy, message) {
  workflowBusy = busy;
  for (const id of WORKFLOW_BUSY_BUTTONS) $(id).disabled = busy;
  if (busy) setWorkflowLine(message);
}

function workflowFailure(error) {
  if (handleAuthError(error)) return;
  setWorkflowLine(`Erreur : ${errorText(error)}`, true);
}

function openWorkflowCreation() {
  $("wf-description").value = "";
  const chosen = defaultWorkflowKind(activeSession?.kind);
  for (const radio of document.querySelectorAll('input[name="wf-kind-choice"]')) radio.checked = radio.value === chosen;
  setWorkflowLine(null);
  showWorkflowView("describe");
  $("wf-description").focus();
}

function chosenWorkflowKind() {
  const radio = document.querySelector('input[name="wf-kind-choice"]:checked');
  return radio ? radio.value : WORKFLOW_KINDS[0].id;
}

async function draftNewWorkflow() {
  if (workflowBusy) return;
  const description = $("wf-description").value.trim();
  if (description === "") {
    setWorkflowLine("Décris ce que l’assistant doit faire.", true);
    return;
  }
  const kind = chosenWorkflowKind();
  const generation = workflowViewGeneration;
  setWorkflowBusy(true, "Rédaction du workflow par l’IA… (quelques secondes)");
  try {
    const draft = await invoke("draft_workflow", { kind, description, title: null, content: null, instruction: null });
    if (generation !== workflowViewGeneration) return;
    fillWorkflowEditor({
      heading: "Nouveau workflow — à relire",
      id: null,
      title: draft?.title == null ? "" : String(draft.title),
      kind,
      content: draft?.content == null ? "" : String(draft.content),
      readOnly: false,
    });
    setWorkflowLine(null);
  } catch (error) {
    if (generation === workflowViewGeneration) workflowFailure(error);
    else handleAuthError(error);
  } finally {
    setWorkflowBusy(false);
  }
}

function writeNewWorkflow() {
  if (workflowBusy) return;
  fillWorkflowEditor({ heading: "Nouveau workflow", id: null, title: "", kind: chosenWorkflowKind(), content: WORKFLOW_TEMPLATE, readOnly: false });
  $("wf-name").focus();
}

// ---- Editor

function growWorkflowText() {
  const area = $("wf-text");
  area.style.height = "auto";
  area.style.height = `${area.scrollHeight + (area.offsetHeight - area.clientHeight)}px`;
}

function showWorkflowTab(preview) {
  $("wf-tab-text").setAttribute("aria-selected", String(!preview));
  $("wf-tab-preview").setAttribute("aria-selected", String(preview));
  showElement("wf-text", !preview);
  showElement("wf-preview", preview);
  if (preview) {
    const text = $("wf-text").value;
    $("wf-preview").innerHTML = renderMarkdown(text === "" ? "*(vide)*" : text);
  } else {
    growWorkflowText();
  }
}

function fillWorkflowEditor({ heading, id, title, kind, content, readOnly }) {
  editingWorkflowId = id;
  viewedWorkflow = null;
  $("wf-editor-title").textContent = heading;
  const name = $("wf-name");
  name.value = title;
  name.readOnly = readOnly;
  const select = $("wf-kind");
  select.value = workflowKindInfo(kind).id;
  select.disabled = readOnly;
  const text = $("wf-text");
  text.value = content;
  text.readOnly = readOnly;
  $("wf-instruction").value = "";
  showElement("wf-save", !readOnly);
  showElement("wf-revise-row", !readOnly);
  showElement("wf-duplicate", readOnly);
  setWorkflowLine(null);
  showWorkflowView("editor");
  showWorkflowTab(readOnly);
}

function openWorkflowEditor(workflow, heading) {
  fillWorkflowEditor({
    heading,
    id: String(workflow.id),
    title: workflowTitle(workflow),
    kind: workflow.kind,
    content: String(workflow.content ?? ""),
    readOnly: false,
  });
}

function openWorkflowViewer(workflow) {
  fillWorkflowEditor({
    heading: `Workflow partagé par ${workflowAuthor(workflow)}`,
    id: null,
    title: workflowTitle(workflow),
    kind: workflow.kind,
    content: String(workflow.content ?? ""),
    readOnly: true,
  });
  viewedWorkflow = workflow;
}

async function duplicateWorkflow(workflow) {
  let copy;
  try {
    copy = await invoke("create_workflow", {
      title: `${workflowTitle(workflow)} (copie)`,
      kind: String(workflow.kind ?? ""),
      content: String(workflow.content ?? ""),
    });
  } catch (error) {
    if (!$("wf-editor-view").hidden) workflowFailure(error);
    else if (!handleAuthError(error)) showChatError(error);
    return;
  }
  if (!(await reloadWorkflows())) return;
  renderWorkflowList();
  if (copy && typeof copy === "object" && copy.id != null) openWorkflowEditor(copy, "Modifier le workflow");
}

async function reviseWorkflow() {
  if (workflowBusy) return;
  const field = $("wf-instruction");
  const instruction = field.value.trim();
  if (instruction === "") {
    setWorkflowLine("Indique la modification souhaitée.", true);
    field.focus();
    return;
  }
  const name = $("wf-name").value.trim();
  const generation = workflowViewGeneration;
  setWorkflowBusy(true, "Modification par l’IA…");
  try {
    const draft = await invoke("draft_workflow", {
      kind: $("wf-kind").value,
      description: null,
      title: name === "" ? null : name,
      content: $("wf-text").value,
      instruction,
    });
    if (generation !== workflowViewGeneration) return;
    $("wf-text").value = draft?.content == null ? "" : String(draft.content);
    if ($("wf-name").value.trim() === "" && draft?.title != null) $("wf-name").value = String(draft.title);
    field.value = "";
    showWorkflowTab(!$("wf-preview").hidden);
    setWorkflowLine("Workflow modifié : relis-le puis enregistre.");
  } catch (error) {
    if (generation === workflowViewGeneration) workflowFailure(error);
    else handleAuthError(error);
  } finally {
    setWorkflowBusy(false);
  }
}

async function saveWorkflow() {
  if (workflowBusy) return;
  const title = $("wf-name").value.trim();
  const content = $("wf-text").value;
  if (title === "" || content.trim() === "") {
    setWorkflowLine(WORKFLOW_ERROR_REQUIRED, true);
    return;
  }
  const kind = $("wf-kind").value;
  setWorkflowBusy(true, "Enregistrement…");
  try {
    if (editingWorkflowId != null) {
      const known = workflows.find((w) => String(w.id) === editingWorkflowId);
      await invoke("update_workflow", { workflowId: editingWorkflowId, title, kind, content, shared: known?.shared === true });
    } else {
      await invoke("create_workflow", { title, kind, content });
    }
  } catch (error) {
    setWorkflowBusy(false);
    workflowFailure(error);
    return;
  }
  setWorkflowBusy(false);
  setWorkflowLine(null);
  editingWorkflowId = null;
  if (!(await reloadWorkflows())) return;
  showWorkflowView("list");
  renderWorkflowList();
}

function backToWorkflowList() {
  workflowViewGeneration++;
  editingWorkflowId = null;
  viewedWorkflow = null;
  setWorkflowLine(null);
  showWorkflowView("list");
  renderWorkflowList();
}

// ---- Launch menu and pending workflow

function closeWorkflowMenu() {
  showElement("workflow-menu", false);
  $("workflow-button")?.setAttribute("aria-expanded", "false");
}

function renderWorkflowMenu() {
  const menu = $("workflow-menu");
  const items = [];
  const readable = workflows.filter((w) => w.unreadable !== true);
  if (readable.length === 0) items.push(el("div", "menu-item menu-text", "Tu n’as pas encore de workflow."));
  for (const workflow of readable) {
    const info = workflowKindInfo(workflow.kind);
    const item = button("menu-item wf-menu-item");
    item.dataset.workflowId = String(workflow.id);
    let title = workflowTitle(workflow);
    if (workflow.shared === true && workflow.mine !== true) title += ` · ${workflowAuthor(workflow)}`;
    item.append(el("span", "wf-menu-title", title), el("span", "wf-menu-kind", info.label));
    if (!workflowAllowed(workflow.kind, activeSession?.kind)) {
      item.disabled = true;
      item.title = `Workflow de type ${info.label} : ${info.where}`;
    }
    item.addEventListener("click", () => {
      closeWorkflowMenu();
      setPendingWorkflow(workflow);
    });
    items.push(item);
  }
  const manage = button("menu-item wf-menu-manage", "Gérer mes workflows…");
  manage.addEventListener("click", () => void openWorkflowLibrary());
  items.push(manage);
  menu.replaceChildren(...items);
}

async function toggleWorkflowMenu() {
  if (!$("workflow-menu").hidden) {
    closeWorkflowMenu();
    return;
  }
  if (!activeSession || turnRunning) return;
  renderWorkflowMenu();
  showElement("workflow-menu", true);
  $("workflow-button").setAttribute("aria-expanded", "true");
  if ((await reloadWorkflows()) && !$("workflow-menu").hidden) renderWorkflowMenu();
}

/** The workflow chosen for the next message (null: none), with its chip above the composer. */
function setPendingWorkflow(workflow) {
  pendingWorkflow = workflow ?? null;
  const input = $("chat-input");
  showElement("workflow-chip", pendingWorkflow != null);
  if (pendingWorkflow) {
    $("workflow-chip-text").textContent = `▶ Workflow : ${workflowTitle(pendingWorkflow)}`;
    input.placeholder = WORKFLOW_PLACEHOLDER;
    if (!input.disabled) input.focus();
  } else {
    input.placeholder = MESSAGE_PLACEHOLDER;
  }
}

// ---- Marks in the conversation

/** The launch bubble of a workflow: its title, the note, and the folded workflow text. */
function appendWorkflowLaunch(title, note, text) {
  const bubble = el("div", "msg msg-user msg-workflow");
  bubble.append(el("div", "msg-title", `▶ Workflow : ${title == null ? "" : String(title)}`));
  if (note != null && String(note) !== "") bubble.append(el("div", "msg-text wf-note", String(note)));
  const details = el("details", "wf-launch-text");
  const md = el("div", "md");
  md.innerHTML = renderMarkdown(text == null ? "" : String(text));
  details.append(el("summary", null, "Voir le workflow"), md);
  bubble.append(details);
  $("chat-log").append(bubble);
  scrollChatToEnd();
  return bubble;
}

function appendWorkflowStop(text) {
  const line = el("div", "msg-workflow-stop", `■ ${text == null ? "" : String(text)}`);
  $("chat-log").append(line);
  scrollChatToEnd();
  return line;
}

// ---- Workflow panel

function renderWorkflowPanel(state) {
  workflowPanelState = state ?? null;
  const panel = $("workflow-panel");
  if (!workflowPanelState || !activeSession) {
    showElement(panel, false);
    return;
  }
  const { title, goal, finished } = workflowPanelState;
  const steps = Array.isArray(workflowPanelState.steps) ? workflowPanelState.steps : [];
  $("workflow-panel-title").textContent = `▶ ${title}`;
  $("workflow-bar").replaceChildren(
    ...steps.map((step) => {
      const segment = el("span", `wf-segment wf-${own(PLAN_STATUSES, step.status) ? step.status : "pending"}`);
      segment.title = step.title;
      return segment;
    }),
  );
  $("workflow-progress").textContent = workflowProgressText(workflowPanelState, turnRunning);
  setInlineError("workflow-goal", goal ? `Objectif : ${goal}` : null);
  $("workflow-steps").replaceChildren(
    ...steps.map((step) => {
      const known = own(PLAN_STATUSES, step.status);
      const item = el("li", "wf-step");
      const icon = el("span", "wf-step-icon", known ? PLAN_ICONS[step.status] : "");
      icon.title = known ? PLAN_STATUSES[step.status] : String(step.status);
      item.title = icon.title;
      item.append(icon, " ", el("span", "wf-step-title", step.title));
      return item;
    }),
  );
  showElement("workflow-no-steps", steps.length === 0);
  const stop = $("workflow-stop");
  showElement(stop, !finished);
  stop.disabled = turnRunning;
  showElement(panel, true);
}

async function stopRunningWorkflow() {
  if (turnRunning) return;
  const tracked = workflowState(conversationMessages);
  if (!tracked) return;
  const stop = $("workflow-stop");
  stop.disabled = true;
  let messages;
  try {
    messages = await invoke("stop_workflow", { title: tracked.title });
  } catch (error) {
    stop.disabled = turnRunning;
    if (!handleAuthError(error)) appendMessage("error", `Erreur : ${errorText(error)}`);
    return;
  }
  clearChat();
  renderConversation(Array.isArray(messages) ? messages : []);
}

// ---------------------------------------------------------------------------------------------
// Project documents panel and indexing
//
// The header of a project with a folder shows the state of its index; the panel lists the
// folder's indexable files with a box that decides whether the assistant may consult each one.
// Indexing runs in the background (one run in the whole system): it never makes the page busy,
// and the sidebar indicator follows it whatever project is open.

const AUTO_INDEX_DETAIL = "Indexation automatique des documents du dossier…";
const OTHER_PROJECT = "un autre projet";

let projectFiles = [];
let projectFilesFor = null;
let projectFilesGeneration = 0;
let indexingState = null;
let indexingRunLocal = false;
let indexingStopRequested = false;

function indexedProject() {
  return indexingState ? String(indexingState.session_id ?? "") : null;
}

function isIndexingOpenProject() {
  return indexingState != null && activeSession != null && indexedProject() === String(activeSession.id);
}

function projectNameOf(id) {
  const found = sessions.find((s) => String(s?.id) === String(id));
  return found ? sessionName(found) : OTHER_PROJECT;
}

function openProjectHasFolder() {
  return activeSession != null && sessionFolder(activeSession) !== "";
}

function signedIn() {
  return !$("app-screen").hidden;
}

/** Reloads the open project's file list and redraws the header (and the panel when open). */
async function refreshProjectIndexStatus() {
  const generation = ++projectFilesGeneration;
  if (!openProjectHasFolder()) {
    projectFiles = [];
    projectFilesFor = null;
    renderIndexHeader();
    return;
  }
  const forSession = String(activeSession.id);
  if (projectFilesFor !== forSession) {
    projectFiles = [];
    projectFilesFor = forSession;
  }
  showElement("index-row", true);
  if (!isIndexingOpenProject()) $("index-status").textContent = "…";
  let files;
  try {
    files = await invoke("list_project_files");
  } catch (error) {
    if (generation !== projectFilesGeneration || activeSession?.id == null || String(activeSession.id) !== forSession) return;
    if (handleAuthError(error)) return;
    logFailure("état de l'index", error);
    if (!isIndexingOpenProject()) {
      $("index-status").textContent = "État de l'index indisponible";
      $("documents-button").title = "État de l'index indisponible";
    }
    return;
  }
  if (generation !== projectFilesGeneration || activeSession?.id == null || String(activeSession.id) !== forSession) return;
  projectFiles = Array.isArray(files) ? files.filter((f) => f && typeof f === "object" && typeof f.path === "string") : [];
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
    const { done, total, detail } = indexingState;
    status.textContent =
      `Indexation en cours${total > 0 ? ` : ${done}/${total} document(s)` : "…"} — vous pouvez continuer à discuter`;
    status.title = detail;
    $("documents-button").title = status.textContent;
    showElement(run, false);
    showElement(stop, true);
    stop.disabled = indexingStopRequested;
    return;
  }
  showElement(stop, false);
  status.title = "";
  if (projectFilesFor !== String(activeSession.id)) {
    status.textContent = "…";
    showElement(run, false);
    return;
  }
  const text = indexStatusText(projectFiles);
  status.textContent = text;
  $("documents-button").title = `${text} — voir les documents, choisir ceux que l'assistant peut consulter`;
  const { toIndex } = fileCounts(projectFiles);
  run.textContent = `↻ ${toIndex} à indexer`;
  showElement(run, toIndex > 0);
  run.disabled = false;
}

/** The sidebar indicator and every view of the running state. */
function renderIndexingIndicator() {
  const indicator = $("indexing-indicator");
  if (!indexingState) {
    showElement(indicator, false);
  } else {
    const { done, total, detail } = indexingState;
    const label = indexingStopRequested
      ? "📚 Arrêt de l'indexation demandé…"
      : `📚 Indexation de « ${projectNameOf(indexedProject())} »${total > 0 ? ` : ${done}/${total}` : "…"}`;
    $("indexing-indicator-text").textContent = label;
    indicator.title = detail;
    $("indexing-indicator-stop").disabled = indexingStopRequested;
    showElement(indicator, true);
  }
  renderIndexHeader();
  if (isIndexingOpenProject() && !$("documents-dialog").hidden) {
    setInlineError("documents-progress", indexingState.detail || null);
  }
  renderDocumentsPanel();
}

function setIndexingState(state) {
  indexingState = state;
  renderIndexingIndicator();
}

/** Starts an indexing run of the open project (`auto`: right after its creation). */
async function runIndexing({ auto = false } = {}) {
  if (!openProjectHasFolder()) return;
  const session = activeSession;
  const forSession = String(session.id);
  if (indexingState) {
    if (indexedProject() !== forSession) {
      setInlineError(
        "index-error",
        `Une indexation est déjà en cours (« ${projectNameOf(indexedProject())} ») : celle-ci pourra être lancée ensuite.`,
      );
    }
    return;
  }
  indexingRunLocal = true;
  indexingStopRequested = false;
  setInlineError("index-error", null);
  setInlineError("documents-progress", null);
  setIndexingState({ session_id: forSession, done: 0, total: 0, detail: auto ? AUTO_INDEX_DETAIL : "" });
  const stillOpen = () => signedIn() && activeSession != null && String(activeSession.id) === forSession;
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
    indexingRunLocal = false;
    finishIndexingUi(forSession);
    if (summary && stillOpen()) setInlineError("documents-progress", summary);
  }
}

/** The end of a run, whoever started it. */
function finishIndexingUi(finished) {
  const project = finished ?? indexedProject();
  indexingState = null;
  indexingStopRequested = false;
  $("index-stop-button").disabled = false;
  $("indexing-indicator-stop").disabled = false;
  renderIndexingIndicator();
  if (!signedIn()) return;
  if (project != null && activeSession != null && String(activeSession.id) === project) void refreshProjectIndexStatus();
  void refreshSessions();
}

async function stopIndexing() {
  if (!indexingState || indexingStopRequested) return;
  indexingStopRequested = true;
  renderIndexingIndicator();
  try {
    await invoke("cancel_indexing");
  } catch (error) {
    indexingStopRequested = false;
    renderIndexingIndicator();
    if (!handleAuthError(error)) logFailure("arrêt de l'indexation", error);
  }
}

function onIndexProgress(event) {
  const payload = event?.payload;
  if (!payload || typeof payload !== "object" || payload.session_id == null) return;
  const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);
  setIndexingState({
    session_id: String(payload.session_id),
    done: count(payload.done),
    total: count(payload.total),
    detail: payload.detail == null ? "" : String(payload.detail),
  });
}

function onIndexFinished(event) {
  const id = event?.payload?.session_id;
  if (indexingRunLocal || !indexingState || id == null || String(id) !== indexedProject()) return;
  finishIndexingUi(indexedProject());
}

/** Takes the system's running job as the page's (after every reload of the project list). */
async function syncIndexingState() {
  let status;
  try {
    status = await invoke("indexing_status");
  } catch (error) {
    logFailure("indexation en cours", error);
    return;
  }
  if (status && typeof status === "object" && status.session_id != null) {
    const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);
    indexingState = {
      session_id: String(status.session_id),
      done: count(status.done),
      total: count(status.total),
      detail: status.current == null ? "" : String(status.current),
    };
  } else if (!indexingRunLocal) {
    indexingState = null;
    indexingStopRequested = false;
  }
  renderIndexingIndicator();
}

// ---- The panel

function openDocuments() {
  if (!openProjectHasFolder()) return;
  $("documents-filter").value = "";
  setInlineError("documents-error", null);
  setInlineError("documents-progress", isIndexingOpenProject() ? indexingState.detail || null : null);
  showElement("documents-dialog", true);
  renderDocumentsPanel();
  $("documents-filter").focus();
  void refreshProjectIndexStatus();
}

function closeDocuments() {
  showElement("documents-dialog", false);
}

function visibleProjectFiles() {
  const wanted = $("documents-filter").value.trim().toLowerCase();
  if (wanted === "") return projectFiles;
  return projectFiles.filter((file) => file.path.toLowerCase().includes(wanted));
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
  const { byStatus, toIndex } = fileCounts(projectFiles);
  $("documents-summary").replaceChildren(
    ...FILE_STATUS.filter(([status]) => byStatus.has(status)).map(([status, label]) =>
      el("span", `documents-chip state-${status}`, `${byStatus.get(status)} ${label.toLowerCase()}`),
    ),
  );
  const visible = visibleProjectFiles();
  $("documents-list").replaceChildren(...visible.map((file) => documentRow(file, locked)));
  showElement("documents-empty", projectFiles.length === 0);
  $("documents-check-all").disabled = locked || visible.length === 0;
  $("documents-uncheck-all").disabled = locked || visible.length === 0;
  const index = $("documents-index-button");
  if (locked) index.textContent = "Indexation en cours…";
  else if (indexingState) index.textContent = "Une autre indexation est en cours";
  else index.textContent = toIndex > 0 ? `Indexer ${toIndex} document(s)` : "Tout est à jour";
  index.disabled = indexingState != null || toIndex === 0;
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

// ---------------------------------------------------------------------------------------------
// Settings dialog

function settingsLines() {
  return ["settings-storage-line", "settings-forget-line", "settings-passphrase-line", "settings-password-line"];
}

function clearSettingsCode() {
  const box = $("settings-code-box");
  box.textContent = "";
  box.hidden = true;
}

function openSettings() {
  for (const line of settingsLines()) setInlineError(line, null);
  const stored = accountInfo?.encryption?.default_storage;
  $("settings-storage").value = STORAGE_MODES.includes(stored) ? stored : DEFAULT_STORAGE;
  resetForm("settings-passphrase-form");
  resetForm("settings-password-form");
  clearSettingsCode();
  showElement("settings-dialog", true);
  $("settings-password-current").focus();
}

/** Closing empties both forms and the recovery code: nothing of the dialog outlives it. */
function closeSettings() {
  const dialog = $("settings-dialog");
  if (!dialog) return;
  dialog.hidden = true;
  resetForm("settings-passphrase-form");
  resetForm("settings-password-form");
  clearSettingsCode();
}

async function changeDefaultStorage() {
  const storage = $("settings-storage").value;
  setInlineError("settings-storage-line", null);
  try {
    const encryption = await invoke("set_default_storage", { storage });
    if (accountInfo && typeof accountInfo === "object") accountInfo.encryption = encryption;
    setSuccessLine("settings-storage-line", "Enregistré ✓ (s'applique aux nouveaux projets)");
  } catch (error) {
    if (!handleAuthError(error)) setInlineError("settings-storage-line", `Erreur : ${errorText(error)}`);
  }
}

async function forgetDeviceFromSettings() {
  const button = $("settings-forget-button");
  button.disabled = true;
  setInlineError("settings-forget-line", null);
  try {
    await invoke("forget_device_key");
    setSuccessLine(
      "settings-forget-line",
      "Fait ✓ La clé reste utilisable jusqu'à la déconnexion ; ta phrase secrète sera ensuite redemandée sur ce poste.",
    );
  } catch (error) {
    setInlineError("settings-forget-line", `Erreur : ${errorText(error)}`);
  } finally {
    button.disabled = false;
  }
}

async function changePassphrase() {
  clearSettingsCode();
  await attempt("settings-passphrase-button", "settings-passphrase-line", async () => {
    const code = await invoke("vault_change_passphrase", {
      current: $("settings-passphrase-current").value,
      passphrase: $("settings-passphrase-new").value,
      confirmation: $("settings-passphrase-confirmation").value,
    });
    resetForm("settings-passphrase-form");
    setSuccessLine(
      "settings-passphrase-line",
      "Phrase secrète changée ✓ Voici ton nouveau code de récupération (l'ancien ne fonctionne plus) : note-le en lieu sûr.",
    );
    const box = $("settings-code-box");
    box.textContent = code == null ? "" : String(code);
    box.hidden = false;
  });
}

async function changePassword() {
  const current = $("settings-password-current").value;
  const next = $("settings-password-new").value;
  const confirmation = $("settings-password-confirmation").value;
  const problem = passwordChangeProblem(current, next, confirmation);
  if (problem) {
    setInlineError("settings-password-line", problem);
    return;
  }
  await attempt(
    "settings-password-button",
    "settings-password-line",
    async () => {
      await invoke("change_password", { currentPassword: current, newPassword: next });
      resetForm("settings-password-form");
      setSuccessLine("settings-password-line", "Mot de passe changé.");
    },
    (error) => `Erreur : ${errorText(error)}`,
  );
}

// ---------------------------------------------------------------------------------------------
// Page « Mes données »: the exchange log and the inventory, drawn by transparency.js
// (`TelvaTransparency`) inside the dialog. The view polls while it is mounted; closing the
// dialog, by any way, destroys it.

const MY_DATA_ORIGIN = "Ce poste (application)";
const MY_DATA_INTRO =
  "Tout ce que l'application échange avec la passerelle pendant cette session, tel quel, avec ce que la passerelle dit en avoir fait : à qui elle l'a transmis, ce qu'elle a enregistré, où et sous quelle forme. Ce journal reste en mémoire : il disparaît à la déconnexion ou à la fermeture de l'application. (Les pages scannées envoyées à l'OCR par l'outil bureautique n'y figurent pas.)";

let myDataView = null;

/** A loader of the view: the command's answer, with an expired sign-in taken first. */
function myDataLoader(name) {
  return () =>
    invoke(name).catch((error) => {
      handleAuthError(error);
      throw error;
    });
}

function destroyMyDataView() {
  const view = myDataView;
  myDataView = null;
  if (view) view.destroy();
}

function openMyData() {
  destroyMyDataView();
  const transparency = globalThis.TelvaTransparency;
  showElement("my-data-dialog", true);
  if (!transparency || typeof transparency.mount !== "function") {
    $("my-data-view").textContent = NOT_YET_AVAILABLE;
    return;
  }
  myDataView = transparency.mount($("my-data-view"), {
    origin: MY_DATA_ORIGIN,
    autoDark: true,
    intro: MY_DATA_INTRO,
    loadEntries: myDataLoader("exchange_log_entries"),
    clearEntries: myDataLoader("clear_exchange_log"),
    loadInventory: myDataLoader("data_inventory"),
  });
  $("my-data-close").focus();
}

function closeMyData() {
  destroyMyDataView();
  showElement("my-data-dialog", false);
}

// ---------------------------------------------------------------------------------------------
// Start-up

function wireHandlers() {
  onSubmit("enroll-form", submitEnroll);
  onSubmit("login-form", submitPasswordLogin);
  on("portal-button", "click", startPortalLogin);
  onLink("portal-cancel", cancelPortalLogin);
  onLink("change-server-link", openEnrollFromLink);
  onSubmit("email-form", submitEmailForm);
  onLink("email-change", () => {
    setEmailStep("address");
    focusLater("email-address");
  });
  onLink("email-later", postponeEmailStep);
  onLink("forget-device-link", forgetDeviceFromLine);

  onSubmit("vault-setup-form", submitSetup);
  on("vault-code-noted", "change", () => {
    $("vault-code-finish").disabled = !$("vault-code-noted").checked;
  });
  onLink("vault-code-copy", copyRecoveryCode);
  on("vault-code-finish", "click", confirmRecoveryCode);
  onSubmit("vault-unlock-form", submitUnlock);
  onLink("vault-unlock-forgot", showRecoverCard);
  onSubmit("vault-recover-form", submitRecovery);
  onLink("vault-recover-back", showUnlockCard);
  on("vault-migrate-retry", "click", runMigration);

  on("sidebar-toggle", "click", toggleSidebar);
  on("logout-button", "click", signOut);
  on("tutorials-button", "click", openTutorials);
  onLink("welcome-tutorials", openTutorials);
  on("settings-button", "click", openSettings);
  on("new-project-button", "click", () => openWizard());
  on("project-wizard", "click", (event) => {
    if (event.target === $("project-wizard")) closeWizard();
  });
  on("wizard-close", "click", closeWizard);
  on("wizard-pick-folder", "click", pickWizardFolder);
  on("wizard-folder-back", "click", () => showWizardStep("type"));
  on("wizard-folder-next", "click", () => {
    if (wizard.workingDir) showWizardNameStep();
  });
  on("wizard-name-back", "click", wizardBackFromName);
  onSubmit("wizard-step-name", createProject);

  on("project-menu-button", "click", toggleProjectMenu);
  on("project-rename-button", "click", startProjectRename);
  onLink("project-folder-link", openFolderLink);
  onSubmit("project-rename-form", submitProjectRename);
  on("project-rename-cancel", "click", renderActiveSessionHeader);
  on("model-select", "change", changeModel);
  on("storage-select", "change", changeStorage);
  document.addEventListener("click", (event) => {
    const wrap = $("project-menu-wrap");
    if (!$("project-menu").hidden && !(event.target instanceof Node && wrap.contains(event.target))) {
      closeProjectMenu();
    }
  });

  on("delete-no", "click", closeDeleteDialog);
  on("delete-yes", "click", confirmDeletion);
  on("delete-dialog", "click", (event) => {
    if (event.target === $("delete-dialog")) closeDeleteDialog();
  });

  onSubmit("composer", submitMessage);
  on("chat-input", "keydown", onComposerKeyDown);
  on("chat-input", "input", (event) => autoGrowTextarea(event.target));
  on("chat-input", "paste", onComposerPaste);
  on("image-button", "click", () => $("image-input").click());
  on("image-input", "change", (event) => {
    addImageFiles(event.target.files);
    event.target.value = "";
  });
  for (const id of ["composer", "chat-log"]) {
    on(id, "dragover", onImageDragOver);
    on(id, "dragleave", onImageDragLeave);
    on(id, "drop", onImageDrop);
  }
  on("workflow-button", "click", () => void toggleWorkflowMenu());
  on("workflow-chip-remove", "click", () => {
    setPendingWorkflow(null);
    focusLater("chat-input");
  });
  on("workflow-stop", "click", stopRunningWorkflow);
  document.addEventListener("click", (event) => {
    const wrap = $("workflow-menu-wrap");
    if (!$("workflow-menu").hidden && !(event.target instanceof Node && wrap.contains(event.target))) closeWorkflowMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("workflow-menu").hidden) closeWorkflowMenu();
  });
  on("auto-approve", "change", changeAutoApprove);
  on("stop-button", "click", stopTurn);
  on("chat-status", "click", toggleProgress);
  on("chat-status", "keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      toggleProgress();
    }
  });

  on("bug-cancel", "click", closeBugReport);
  on("bug-send", "click", sendBugReport);
  on("bug-dialog", "click", (event) => {
    if (event.target === $("bug-dialog")) closeBugReport();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("bug-dialog").hidden) closeBugReport();
  });
  on("workflows-button", "click", () => void openWorkflowLibrary());
  on("wf-close", "click", closeWorkflowLibrary);
  on("workflows-dialog", "click", (event) => {
    if (event.target === $("workflows-dialog")) closeWorkflowLibrary();
  });
  on("wf-new", "click", openWorkflowCreation);
  on("wf-draft", "click", () => void draftNewWorkflow());
  on("wf-write", "click", writeNewWorkflow);
  on("wf-describe-back", "click", backToWorkflowList);
  on("wf-cancel", "click", backToWorkflowList);
  on("wf-tab-text", "click", () => showWorkflowTab(false));
  on("wf-tab-preview", "click", () => showWorkflowTab(true));
  on("wf-text", "input", growWorkflowText);
  on("wf-revise", "click", () => void reviseWorkflow());
  on("wf-instruction", "keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    void reviseWorkflow();
  });
  on("wf-save", "click", () => void saveWorkflow());
  on("wf-duplicate", "click", () => {
    if (viewedWorkflow) void duplicateWorkflow(viewedWorkflow);
  });
  on("documents-button", "click", openDocuments);
  on("index-run-button", "click", () => void runIndexing());
  on("index-stop-button", "click", stopIndexing);
  on("indexing-indicator-stop", "click", stopIndexing);
  on("documents-close", "click", closeDocuments);
  on("documents-dialog", "click", (event) => {
    if (event.target === $("documents-dialog")) closeDocuments();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("documents-dialog").hidden) closeDocuments();
  });
  on("documents-filter", "input", renderDocumentsPanel);
  on("documents-check-all", "click", () => setVisibleExcluded(false));
  on("documents-uncheck-all", "click", () => setVisibleExcluded(true));
  on("documents-index-button", "click", () => void runIndexing());
  on("my-data-button", "click", openMyData);
  on("my-data-close", "click", closeMyData);
  on("my-data-dialog", "click", (event) => {
    if (event.target === $("my-data-dialog")) closeMyData();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("my-data-dialog").hidden) closeMyData();
  });

  on("settings-close", "click", closeSettings);
  on("settings-dialog", "click", (event) => {
    if (event.target === $("settings-dialog")) closeSettings();
  });
  on("settings-storage", "change", changeDefaultStorage);
  on("settings-forget-button", "click", forgetDeviceFromSettings);
  onSubmit("settings-passphrase-form", changePassphrase);
  onSubmit("settings-password-form", changePassword);

  document.addEventListener("keydown", onKeyDown);
  // A file dropped outside the places that take files must never replace the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());
}

async function init() {
  wireHandlers();
  applySidebarCollapsed(storedSidebarCollapsed(), false);
  renderKindCards();
  renderActiveSessionHeader();
  listen("agent-progress", onAgentProgress).catch((error) => logFailure("suivi de la réponse", error));
  listen("index-progress", onIndexProgress).catch((error) => logFailure("suivi de l'indexation", error));
  listen("index-finished", onIndexFinished).catch((error) => logFailure("fin de l'indexation", error));
  void refreshForgetDevice();

  // The page opens on the password form; the answers below only change the form while the user
  // has not started to sign in with it (the sign-in mode may take a while to come back).
  let enrolled = false;
  try {
    const status = await invoke("get_status");
    setInlineError("login-status", `Version ${status?.version ?? ""}.`);
    enrolled = status?.enrolled === true;
    if (enrolled) {
      await refreshAuthMode();
      if (!signInStarted) showLoginForm();
    } else if (!signInStarted) {
      const address = status?.auth_proxy_url;
      showEnrollForm(typeof address === "string" ? address : "");
    }
  } catch (error) {
    logFailure("état de l'application", error);
  }

  try {
    const last = await invoke("get_last_username");
    const field = $("login-username");
    if (typeof last === "string" && last !== "" && field.value === "") field.value = last;
  } catch (error) {
    logFailure("dernier utilisateur", error);
  }

  if (enrolled && !signInStarted) focusLater(portalMode ? "portal-button" : "login-password");
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init, { once: true });
  else void init();
}
