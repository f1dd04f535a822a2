// The exchange log and the inventory of « Mes données », without the page: the kinds and their
// icons, the filters, and what a row shows of an entry.
import { describeSize } from "../format.js";

export const POLL_MS = 1500;
export const BODY_PREVIEW = 6000;
const SEALED_PREFIX = "telv1:";
export const DEFAULT_ORIGIN = "Votre appareil";
export const GATEWAY_LABEL = "Gateway telva-studio";
export const GATEWAY_PLACE = "Scaleway, Paris";

const KIND_ICONS = {
  chat: "🧠",
  embeddings: "🧮",
  search: "🔎",
  fetch: "🌐",
  ocr: "🖼️",
  message: "💾",
  messages_read: "📖",
  upload: "📤",
  file_read: "📄",
  file_search: "🔍",
  conversation_create: "💬",
  conversation_rename: "✏️",
  project_create: "🗂️",
  project_rename: "✏️",
  workflow_save: "▶",
  workflow_draft: "✍️",
  key: "🔑",
  bug_report: "⚠️",
  login: "🔓",
  logout: "🔒",
  storage: "🔁",
  encrypt: "🔒",
  import: "📥",
  local: "💻",
  other: "↔️",
};

export const FILTERS = [
  ["all", "Tous les échanges"],
  ["outside", "Transmis à un prestataire (modèle, recherche…)"],
  ["stored", "Ceux qui enregistrent quelque chose"],
  ["sealed", "Ceux dont le contenu est chiffré"],
];

export const STORAGE_LABELS = {
  server: "🔒 sur le serveur, chiffrées",
  none: "⏳ non conservées",
  local: "💻 sur un poste",
  plain: "⚠ en clair (pas encore chiffré)",
};

export const USAGE_LABELS = {
  chat: "Appels au modèle de langage",
  embeddings: "Vectorisations (recherche par le sens)",
  search: "Recherches web",
  fetch: "Pages web lues",
  ocr: "Pages scannées lues (OCR)",
  upload: "Fichiers téléversés",
  login: "Connexions",
};

export const PROVIDERS = [
  {
    where: "Scaleway Generative APIs (Paris)",
    what: "reçoit, pour chaque appel au modèle, la conversation envoyée (questions, réponses, texte lu dans les documents) et le texte des passages à vectoriser",
    form: "traité à Paris ; voir les conditions de Scaleway",
  },
  {
    where: "Linkup (recherche web)",
    what: "reçoit le texte de la requête de recherche, sans votre identité ni votre adresse IP",
    form: "serveurs aux États-Unis, dans l'UE, au Canada et en Asie-Pacifique ; durée de conservation non publiée",
  },
  {
    where: "Moteurs publics, via SearXNG (en secours)",
    what: "reçoivent le texte de la requête, depuis l'adresse de la gateway",
    form: "selon chaque moteur",
  },
  {
    where: "Sites web lus par l'assistant",
    what: "voient une visite depuis l'adresse de la gateway",
    form: "jamais l'adresse de votre poste",
  },
];

// ---- Pure helpers

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function text(value) {
  return value == null ? "" : String(value);
}

export function number(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function trace(entry) {
  return isObject(entry.trace) ? entry.trace : null;
}

export function local(entry) {
  return isObject(entry.local) ? entry.local : null;
}

export function request(entry) {
  return isObject(entry.request) ? entry.request : null;
}

export function response(entry) {
  return isObject(entry.response) ? entry.response : null;
}

export function list(value) {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

export function requestBody(entry) {
  const body = request(entry)?.body;
  return typeof body === "string" ? body : null;
}

function isSealed(entry) {
  const body = requestBody(entry);
  return body !== null && body.includes(SEALED_PREFIX);
}

function passesFilter(entry, filter) {
  switch (filter) {
    case "outside":
      return list(trace(entry)?.hops).length > 0;
    case "stored":
      return local(entry) !== null || list(trace(entry)?.stored).length > 0;
    case "sealed":
      return isSealed(entry);
    default:
      return true;
  }
}

export function entryKey(entry) {
  return text(entry.id);
}

/** The entries kept by the filter, newest first (entries of one time keep the log's order). */
export function shownEntries(entries, filter) {
  return entries
    .map((entry, index) => ({ entry, index }))
    .filter(({ entry }) => passesFilter(entry, filter))
    .sort((a, b) => number(b.entry.at) - number(a.entry.at) || a.index - b.index)
    .map(({ entry }) => entry);
}

export function queryOf(path) {
  const p = text(path);
  const at = p.indexOf("?");
  if (at < 0) return null;
  const query = p.slice(at + 1).split("#")[0];
  try {
    return Array.from(new URLSearchParams(query).entries());
  } catch {
    return [];
  }
}

export function kindIcon(entry) {
  let kind;
  if (local(entry)) kind = "local";
  else kind = trace(entry) ? text(trace(entry).kind) : "other";
  return Object.prototype.hasOwnProperty.call(KIND_ICONS, kind) ? KIND_ICONS[kind] : KIND_ICONS.other;
}

export function entryTitle(entry) {
  const own = local(entry)?.title ?? trace(entry)?.title;
  return own == null || own === "" ? "Échange avec la gateway" : String(own);
}

export function entryRoute(entry) {
  const l = local(entry);
  if (l) return text(l.where);
  return `${text(entry.method)} ${text(entry.path)}`;
}

/** A body as shown: indented when it is JSON, unchanged otherwise. */
export function formatBody(body) {
  const raw = text(body);
  try {
    const value = JSON.parse(raw);
    if (value !== null && typeof value === "object") return JSON.stringify(value, null, 2);
  } catch {
    // Not JSON: shown as it is.
  }
  return raw;
}

/** The pills of a folded row with a request. */
export function pillsOf(entry) {
  const req = request(entry);
  if (!req || local(entry)) return [];
  const res = response(entry);
  const pills = [];
  if (entry.error != null && entry.error !== "") pills.push({ text: "échec", kind: "fail" });
  else if (res && number(res.status) >= 400) pills.push({ text: `HTTP ${number(res.status)}`, kind: "fail" });
  const body = requestBody(entry);
  if (isSealed(entry)) pills.push({ text: "🔒 contenu chiffré", kind: "sealed" });
  else if (body !== null && body !== "" && number(req.bytes) > 0 && list(trace(entry)?.hops).length > 0) {
    pills.push({ text: "texte lisible par la gateway (en mémoire)", kind: "readable" });
  }
  pills.push({ text: `↑ ${describeSize(req.bytes)} · ↓ ${describeSize(res?.bytes)}`, kind: "size" });
  if (res && res.duration_ms != null && Number.isFinite(Number(res.duration_ms))) {
    pills.push({ text: `${(Number(res.duration_ms) / 1000).toFixed(1)} s`, kind: "time" });
  }
  return pills;
}

/** What the device sends, as written in the first box of the route. */
export function sendsText(entry) {
  const values = (queryOf(entry.path) ?? [])
    .filter(([key]) => key === "q" || key === "url" || key === "name")
    .map(([, value]) => `« ${value} »`);
  const what = values.length > 0 ? `envoie ${values.join(", ")} dans l'adresse` : `envoie ${describeSize(request(entry)?.bytes)}`;
  return `${what} (chiffré pendant le transport : HTTPS)`;
}
