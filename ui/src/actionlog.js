// The replay of a stored conversation as turns, the passages its tool results carry, and the
// texts of the action log (« Cheminement ») and of a problem report's excerpt. Pure: no DOM.

import { charCount, cutText, formatClock, formatDuration } from "./format.js";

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

/** The outcome of a call entry: "open" (no result), "repeat" (a refused repeat), "error" or "ok". */
export function callOutcome(entry) {
  if (entry.result == null) return "open";
  if (!entry.isError) return "ok";
  const result = String(entry.result);
  return DUPLICATE_CALL_MARKERS.some((marker) => result.includes(marker)) ? "repeat" : "error";
}

/**
 * Status of a call entry in the action log: {text, kind} with kind "open", "repeat", "error" or
 * "ok". `action` is the entry's describeAction when the caller already has it.
 */
export function callStatus(entry, action) {
  const kind = callOutcome(entry);
  if (kind === "open") return { text: "⏳ sans résultat (tour interrompu)", kind };
  if (kind === "repeat") return { text: "↺ déjà faite dans cette réponse : résultat précédent réutilisé", kind };
  if (kind === "error") return { text: `✗ ${cutText(entry.result, 120)}`, kind };
  const { summary } = action ?? describeAction(entry.name, entry.args, String(entry.result));
  return summary ? { text: `→ ${summary}`, kind } : { text: "✓", kind };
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

export function contentText(content) {
  if (content == null) return "";
  return typeof content === "string" ? content : JSON.stringify(content);
}

/**
 * Replays a stored conversation as turns. Each user message opens a turn; the messages after it
 * add model iterations (with their tool calls and approvals) and error iterations. `onMessage`
 * (message, turn, context) is called for every message in order, with the tool results seen so
 * far in the conversation (`allResults`) and in the turn (`turnResults`), lists that grow as the
 * replay goes on; `onClose` (turn) when a turn ends. Pure: the page draws through the two
 * callbacks.
 */
export function replayConversation(messages, onMessage, onClose) {
  let turn = null;
  const allResults = [];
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
        allResults.push(content);
        turnResults.push(content);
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

/**
 * The passages of a conversation's tool results, kept up to date as the results arrive: each
 * result is read once (by `reader.passagesOf`, the source list's reader), so a redraw costs what
 * the conversation holds, and a passage's record is made only when an answer asks for it.
 * `sources()` is what an answer drawn now may cite: a read-only view ({get(id), has(id)}) of
 * every passage seen so far, which later results do not change (a marker they bring again keeps
 * its earlier passage in the earlier views); `consulted()` the markers of the current turn in
 * first-seen order.
 */
export function passageIndex(reader) {
  // Marker → its passages in arrival order, each with the number of results read when it came.
  const versions = new Map();
  let read = 0;
  let turnIds = new Set();
  return {
    add(content) {
      // The passages of one result come in the order of their headings: their numbers are that
      // result's markers (what `reader.idsIn` would give). A marker twice in one result: its
      // last passage is the one found, as with `reader.collect`.
      const found = reader.passagesOf(content);
      if (found.length === 0) return;
      read++;
      for (const [id, source] of found) {
        const list = versions.get(id);
        if (list) list.push({ read, source });
        else versions.set(id, [{ read, source }]);
        turnIds.add(id);
      }
    },
    newTurn() {
      turnIds = new Set();
    },
    sources() {
      const upTo = read;
      const get = (id) => {
        const list = versions.get(id);
        for (let i = (list?.length ?? 0) - 1; i >= 0; i--) if (list[i].read <= upTo) return list[i].source();
        return undefined;
      };
      return Object.freeze({ get, has: (id) => get(id) !== undefined });
    },
    consulted() {
      return [...turnIds];
    },
  };
}

/** Whether a turn gets an action log: some error, or some iteration with entries. */
export function turnHasLog(turn) {
  return turn.iterations.some((it) => it.type === "error" || it.entries.length > 0);
}

/** The folded line of a turn's action log. */
export function actionLogSummary(turn) {
  const models = turn.iterations.filter((it) => it.type === "model");
  const calls = models.flatMap((it) => it.entries.filter((e) => e.type === "call"));
  const failed = calls.filter((e) => callOutcome(e) === "error").length;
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
