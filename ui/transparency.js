// The page « Mes données »: every exchange of this sign-in with the platform, exactly as sent and
// received, with what the platform says it did with each request (to whom it passed it, what it
// stored, where and in what form), and an inventory of what is kept where.
//
// Published as the global object `TelvaTransparency`:
//   mount(container, options) → { destroy, showStored }
//   describeSize(bytes) → "0 o", "512 o", "1.5 Ko", "2.0 Mo"
// Options: `origin` (label of the user's device), `autoDark` (follow the system's dark mode),
// `intro` (text above the tabs) and three loaders returning promises: `loadEntries`,
// `clearEntries`, `loadInventory`.
//
// Every value that comes from the log or the inventory is put into the page as text, never as
// markup. The view polls the log while it is mounted; `destroy` stops the polling and drops any
// reply that arrives later.
(function publishTransparency(global) {
  "use strict";

  const POLL_MS = 1500;
  const BODY_PREVIEW = 6000;
  const SEALED_PREFIX = "telv1:";
  const STYLE_ID = "tr-style";
  const DEFAULT_ORIGIN = "Votre appareil";
  const GATEWAY_LABEL = "Passerelle telva-studio";
  const GATEWAY_PLACE = "Scaleway, Paris";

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

  const FILTERS = [
    ["all", "Tous les échanges"],
    ["outside", "Transmis à un prestataire (modèle, recherche…)"],
    ["stored", "Ceux qui enregistrent quelque chose"],
    ["sealed", "Ceux dont le contenu est chiffré"],
  ];

  const STORAGE_LABELS = {
    server: "🔒 sur le serveur, chiffrées",
    none: "⏳ non conservées",
    local: "💻 sur un poste",
    plain: "⚠ en clair (pas encore chiffré)",
  };

  const USAGE_LABELS = {
    chat: "Appels au modèle de langage",
    embeddings: "Vectorisations (recherche par le sens)",
    search: "Recherches web",
    fetch: "Pages web lues",
    ocr: "Pages scannées lues (OCR)",
    upload: "Fichiers téléversés",
    login: "Connexions",
  };

  const PROVIDERS = [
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
      what: "reçoivent le texte de la requête, depuis l'adresse de la passerelle",
      form: "selon chaque moteur",
    },
    {
      where: "Sites web lus par l'assistant",
      what: "voient une visite depuis l'adresse de la passerelle",
      form: "jamais l'adresse de votre poste",
    },
  ];

  const COUNT_FORMAT = new Intl.NumberFormat("fr-FR");

  // ---- Pure helpers

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function text(value) {
    return value == null ? "" : String(value);
  }

  function number(value) {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }

  /** A byte count as the page shows it (decimal point, one decimal above 1 Ko). */
  function describeSize(bytes) {
    const n = Number(bytes);
    if (!Number.isFinite(n) || n <= 0) return "0 o";
    if (n < 1024) return `${Math.round(n)} o`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} Ko`;
    return `${(n / (1024 * 1024)).toFixed(1)} Mo`;
  }

  function frenchCount(n) {
    return COUNT_FORMAT.format(number(n));
  }

  /** French short date and time of an epoch-seconds value; "—" when missing. */
  function shortDate(epochSeconds) {
    if (epochSeconds == null || epochSeconds === "") return "—";
    const n = Number(epochSeconds);
    if (!Number.isFinite(n)) return "—";
    const date = new Date(n * 1000);
    if (Number.isNaN(date.getTime())) return "—";
    return date.toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
  }

  function clockTime(ms) {
    const date = new Date(number(ms));
    if (Number.isNaN(date.getTime())) return "";
    return date.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  function chars(value) {
    return Array.from(text(value));
  }

  function trace(entry) {
    return isObject(entry.trace) ? entry.trace : null;
  }

  function local(entry) {
    return isObject(entry.local) ? entry.local : null;
  }

  function request(entry) {
    return isObject(entry.request) ? entry.request : null;
  }

  function response(entry) {
    return isObject(entry.response) ? entry.response : null;
  }

  function list(value) {
    return Array.isArray(value) ? value.filter(isObject) : [];
  }

  function requestBody(entry) {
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

  function entryKey(entry) {
    return text(entry.id);
  }

  /** The entries kept by the filter, newest first (entries of one time keep the log's order). */
  function shownEntries(entries, filter) {
    return entries
      .map((entry, index) => ({ entry, index }))
      .filter(({ entry }) => passesFilter(entry, filter))
      .sort((a, b) => number(b.entry.at) - number(a.entry.at) || a.index - b.index)
      .map(({ entry }) => entry);
  }

  function queryOf(path) {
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

  function kindIcon(entry) {
    let kind;
    if (local(entry)) kind = "local";
    else kind = trace(entry) ? text(trace(entry).kind) : "other";
    return Object.prototype.hasOwnProperty.call(KIND_ICONS, kind) ? KIND_ICONS[kind] : KIND_ICONS.other;
  }

  function entryTitle(entry) {
    const own = local(entry)?.title ?? trace(entry)?.title;
    return own == null || own === "" ? "Échange avec la passerelle" : String(own);
  }

  function entryRoute(entry) {
    const l = local(entry);
    if (l) return text(l.where);
    return `${text(entry.method)} ${text(entry.path)}`;
  }

  /** A body as shown: indented when it is JSON, unchanged otherwise. */
  function formatBody(body) {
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
  function pillsOf(entry) {
    const req = request(entry);
    if (!req || local(entry)) return [];
    const res = response(entry);
    const pills = [];
    if (entry.error != null && entry.error !== "") pills.push({ text: "échec", kind: "fail" });
    else if (res && number(res.status) >= 400) pills.push({ text: `HTTP ${number(res.status)}`, kind: "fail" });
    const body = requestBody(entry);
    if (isSealed(entry)) pills.push({ text: "🔒 contenu chiffré", kind: "sealed" });
    else if (body !== null && body !== "" && number(req.bytes) > 0 && list(trace(entry)?.hops).length > 0) {
      pills.push({ text: "texte lisible par la passerelle (en mémoire)", kind: "readable" });
    }
    pills.push({ text: `↑ ${describeSize(req.bytes)} · ↓ ${describeSize(res?.bytes)}`, kind: "size" });
    if (res && res.duration_ms != null && Number.isFinite(Number(res.duration_ms))) {
      pills.push({ text: `${(Number(res.duration_ms) / 1000).toFixed(1)} s`, kind: "time" });
    }
    return pills;
  }

  /** What the device sends, as written in the first box of the route. */
  function sendsText(entry) {
    const values = (queryOf(entry.path) ?? [])
      .filter(([key]) => key === "q" || key === "url" || key === "name")
      .map(([, value]) => `« ${value} »`);
    const what = values.length > 0 ? `envoie ${values.join(", ")} dans l'adresse` : `envoie ${describeSize(request(entry)?.bytes)}`;
    return `${what} (chiffré pendant le transport : HTTPS)`;
  }

  // ---- Style

  const STYLE = `
.tr-root { --tr-text: #1a1a1a; --tr-bg: #ffffff; --tr-muted: #666666; --tr-border: #dddddd;
  --tr-soft: #f3f4f6; --tr-fail: #b3261e; --tr-ok: #1f7a3a; --tr-accent: #2458d6;
  color: var(--tr-text); background: var(--tr-bg); font-size: 0.92rem; }
@media (prefers-color-scheme: dark) {
  .tr-root.tr-auto { --tr-text: #f2f2f2; --tr-bg: #262626; --tr-muted: #b0b0b0; --tr-border: #454545;
    --tr-soft: #333333; --tr-fail: #ff8a80; --tr-ok: #7bd88f; --tr-accent: #6c9bff; }
}
.tr-root [hidden] { display: none !important; }
.tr-intro { margin: 0 0 0.6rem; color: var(--tr-muted); }
.tr-tabs { display: flex; gap: 0.3rem; border-bottom: 1px solid var(--tr-border); margin-bottom: 0.6rem; }
.tr-tab { border: 1px solid transparent; border-bottom: none; border-radius: 6px 6px 0 0;
  background: none; padding: 0.35rem 0.7rem; color: var(--tr-muted); cursor: pointer; }
.tr-tab[aria-selected="true"] { border-color: var(--tr-border); background: var(--tr-bg); color: var(--tr-text); font-weight: 600; }
.tr-toolbar { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem; margin-bottom: 0.5rem; }
.tr-toolbar select { width: auto; max-width: 100%; }
.tr-count { color: var(--tr-muted); flex: 1; }
.tr-list { display: flex; flex-direction: column; gap: 0.3rem; }
.tr-row { border: 1px solid var(--tr-border); border-radius: 8px; }
.tr-head { display: flex; align-items: flex-start; gap: 0.5rem; padding: 0.4rem 0.6rem; cursor: pointer;
  width: 100%; text-align: left; border: none; background: none; color: inherit; font: inherit; }
.tr-time { color: var(--tr-muted); font-variant-numeric: tabular-nums; }
.tr-main { flex: 1; min-width: 0; }
.tr-title { font-weight: 600; display: block; }
.tr-route, .tr-sub, .tr-cell-main { display: block; }
.tr-route, .tr-mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 0.85em; overflow-wrap: anywhere; }
.tr-route { color: var(--tr-muted); }
.tr-pills { display: flex; flex-wrap: wrap; gap: 0.25rem; margin-top: 0.2rem; }
.tr-pill { border: 1px solid var(--tr-border); border-radius: 999px; padding: 0 0.45rem; font-size: 0.82em; background: var(--tr-soft); }
.tr-pill-fail { color: var(--tr-fail); border-color: var(--tr-fail); }
.tr-pill-sealed { color: var(--tr-ok); }
.tr-details { padding: 0.4rem 0.8rem 0.7rem; border-top: 1px solid var(--tr-border); }
.tr-section { margin: 0.5rem 0 0.2rem; font-weight: 600; }
.tr-path { display: flex; flex-wrap: wrap; align-items: center; gap: 0.35rem; }
.tr-box { border: 1px solid var(--tr-border); border-radius: 6px; padding: 0.3rem 0.5rem; background: var(--tr-soft); max-width: 100%; }
.tr-box-label { font-weight: 600; display: block; }
.tr-arrow { color: var(--tr-muted); }
.tr-body { white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; padding: 0.4rem; background: var(--tr-soft);
  border-radius: 6px; max-height: 24rem; overflow: auto; font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 0.85em; }
.tr-more { margin-top: 0.3rem; }
.tr-note { color: var(--tr-muted); margin: 0.3rem 0; }
.tr-stored { margin: 0.2rem 0; padding-left: 1.1rem; }
.tr-card { border: 1px solid var(--tr-border); border-radius: 8px; padding: 0.6rem 0.8rem; margin-bottom: 0.6rem; }
.tr-card h3 { margin: 0 0 0.4rem; font-size: 1rem; }
.tr-table { border-collapse: collapse; width: 100%; margin: 0.4rem 0; }
.tr-table th, .tr-table td { border: 1px solid var(--tr-border); padding: 0.25rem 0.4rem; text-align: left; vertical-align: top; }
.tr-sub { color: var(--tr-muted); font-size: 0.85em; }
.tr-facts { margin: 0.4rem 0; }
.tr-fact-label { font-weight: 600; }
.tr-error { color: var(--tr-fail); }
`;

  function addStyle(doc) {
    if (doc.getElementById(STYLE_ID)) return;
    const style = doc.createElement("style");
    style.id = STYLE_ID;
    style.textContent = STYLE;
    (doc.head ?? doc.documentElement).append(style);
  }

  // ---- The view

  function mount(container, options = {}) {
    const doc = container.ownerDocument;
    const origin = options.origin == null || options.origin === "" ? DEFAULT_ORIGIN : String(options.origin);
    const loadEntries = typeof options.loadEntries === "function" ? options.loadEntries : () => Promise.resolve([]);
    const clearEntries = typeof options.clearEntries === "function" ? options.clearEntries : () => Promise.resolve(null);
    const loadInventory =
      typeof options.loadInventory === "function" ? options.loadInventory : () => Promise.reject("Inventaire indisponible.");

    let dead = false;
    let timer = null;
    let filter = "all";
    let refreshSeq = 0;
    let refreshing = false;
    let inventorySeq = 0;
    const rows = new Map(); // key → {version, node}

    function el(tag, className, content) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (content !== undefined) node.textContent = content;
      return node;
    }

    function button(className, label) {
      const node = el("button", className, label);
      node.type = "button";
      return node;
    }

    addStyle(doc);
    const root = el("div", options.autoDark ? "tr-root tr-auto" : "tr-root");
    if (options.intro != null && options.intro !== "") root.append(el("p", "tr-intro", String(options.intro)));

    const tabs = el("div", "tr-tabs");
    tabs.setAttribute("role", "tablist");
    const exchangesTab = button("tr-tab tr-tab-exchanges", "Échanges de cette session");
    const storedTab = button("tr-tab tr-tab-stored", "Ce qui est conservé, et où");
    for (const tab of [exchangesTab, storedTab]) tab.setAttribute("role", "tab");
    tabs.append(exchangesTab, storedTab);

    const exchangesView = el("div", "tr-exchanges");
    const toolbar = el("div", "tr-toolbar");
    const filterSelect = el("select", "tr-filter");
    filterSelect.setAttribute("aria-label", "Filtrer les échanges");
    filterSelect.title = "Filtrer les échanges";
    for (const [value, label] of FILTERS) {
      const option = el("option", null, label);
      option.value = value;
      filterSelect.append(option);
    }
    const count = el("span", "tr-count");
    const clearButton = button("tr-clear", "Vider le journal");
    toolbar.append(filterSelect, count, clearButton);
    const listNode = el("div", "tr-list");
    const emptyRow = el("p", "tr-note tr-empty", "Aucun échange pour l'instant : posez une question, l'échange apparaîtra ici.");
    emptyRow.hidden = true;
    exchangesView.append(toolbar, emptyRow, listNode);

    const storedView = el("div", "tr-stored-view");
    storedView.hidden = true;

    root.append(tabs, exchangesView, storedView);
    container.replaceChildren(root);

    // ---- Exchanges

    function dropRows() {
      rows.clear();
      listNode.replaceChildren();
    }

    function storedList(items) {
      const entries = list(items);
      if (entries.length === 0) return el("p", "tr-note", "Rien n'est enregistré.");
      const ul = el("ul", "tr-stored");
      for (const item of entries) {
        const li = el("li");
        li.append(el("strong", null, text(item.where)), " : ", text(item.what));
        if (item.form != null && item.form !== "") li.append(" — ", el("em", null, text(item.form)));
        ul.append(li);
      }
      return ul;
    }

    function bodyBlock(body) {
      const shown = formatBody(body);
      const all = chars(shown);
      const wrap = el("div", "tr-body-wrap");
      if (all.length <= BODY_PREVIEW) {
        wrap.append(el("pre", "tr-body", shown));
        return wrap;
      }
      const pre = el("pre", "tr-body", `${all.slice(0, BODY_PREVIEW).join("")}…`);
      const more = button("tr-more", `Tout afficher (${frenchCount(all.length)} caractères)`);
      more.addEventListener("click", () => {
        pre.textContent = shown;
        more.remove();
      });
      wrap.append(pre, more);
      return wrap;
    }

    function box(label, detail) {
      const node = el("div", "tr-box");
      node.append(el("span", "tr-box-label", label), el("span", "tr-box-text", detail));
      return node;
    }

    function arrow() {
      return el("span", "tr-arrow", "→");
    }

    function buildDetails(entry) {
      const details = el("div", "tr-details");
      const l = local(entry);
      details.append(el("div", "tr-section", "Trajet"));
      const route = el("div", "tr-path");
      details.append(route);
      if (l) {
        route.append(box(origin, text(l.detail)));
        details.append(el("div", "tr-section", "Conservé"), storedList(l.stored));
        return details;
      }
      route.append(box(origin, sendsText(entry)), arrow(), box(GATEWAY_LABEL, GATEWAY_PLACE));
      const t = trace(entry);
      for (const hop of list(t?.hops)) route.append(arrow(), box(text(hop.to), text(hop.what)));

      const query = queryOf(entry.path);
      if (query !== null) {
        details.append(el("div", "tr-section", "Dans l'adresse de la requête"));
        for (const [key, value] of query) details.append(el("div", "tr-mono tr-query", `${key} = ${value}`));
      }

      details.append(el("div", "tr-section", "Envoyé par votre appareil"));
      const req = request(entry);
      const sent = requestBody(entry);
      if (sent !== null) details.append(bodyBlock(sent));
      else if (number(req?.bytes) > 0) {
        details.append(el("p", "tr-note", `${describeSize(req.bytes)} de données (fichier) — contenu non affiché.`));
      } else details.append(el("p", "tr-note", "Aucun corps de requête."));

      details.append(el("div", "tr-section", "Reçu"));
      const res = response(entry);
      if (res && res.body != null && res.body !== "") details.append(bodyBlock(res.body));
      else if (entry.error != null && entry.error !== "") details.append(el("p", "tr-note tr-error", `Échec : ${text(entry.error)}`));
      else details.append(el("p", "tr-note", "Aucun contenu."));

      if (t) {
        details.append(el("div", "tr-section", "Enregistré par la passerelle"), storedList(t.stored));
        if (t.memory != null && t.memory !== "") details.append(el("p", "tr-note tr-memory", text(t.memory)));
      } else {
        details.append(el("p", "tr-note", "La passerelle n'a pas décrit cette requête (version plus ancienne)."));
      }
      return details;
    }

    function buildRow(entry) {
      const row = el("div", "tr-row");
      row.dataset.entryId = entryKey(entry);
      const head = button("tr-head");
      head.setAttribute("aria-expanded", "false");
      const main = el("span", "tr-main");
      main.append(el("span", "tr-title", entryTitle(entry)), el("span", "tr-route", entryRoute(entry)));
      const pills = pillsOf(entry);
      if (pills.length > 0) {
        const bar = el("span", "tr-pills");
        for (const pill of pills) bar.append(el("span", `tr-pill tr-pill-${pill.kind}`, pill.text));
        main.append(bar);
      }
      head.append(el("span", "tr-time", clockTime(entry.at)), el("span", "tr-icon", kindIcon(entry)), main);
      let details = null;
      head.addEventListener("click", () => {
        if (!details) {
          details = buildDetails(entry);
          details.hidden = true;
          row.append(details);
        }
        details.hidden = !details.hidden;
        head.setAttribute("aria-expanded", String(!details.hidden));
      });
      row.append(head);
      return row;
    }

    function drawEntries(entries) {
      const shown = shownEntries(entries, filter);
      count.textContent = `${shown.length} échange(s) affiché(s) sur ${entries.length}`;
      emptyRow.hidden = entries.length !== 0;
      const keep = new Set(shown.map(entryKey));
      for (const [key, row] of rows) {
        if (!keep.has(key)) {
          row.node.remove();
          rows.delete(key);
        }
      }
      const ordered = [];
      for (const entry of shown) {
        const key = entryKey(entry);
        const version = text(entry.version);
        let row = rows.get(key);
        if (!row || row.version !== version) {
          if (row) row.node.remove();
          row = { version, node: buildRow(entry) };
          rows.set(key, row);
        }
        ordered.push(row.node);
      }
      // Moves only the rows that are out of place, so an unfolded row keeps its state.
      let cursor = listNode.firstChild;
      for (const node of ordered) {
        if (node === cursor) cursor = cursor.nextSibling;
        else listNode.insertBefore(node, cursor);
      }
    }

    async function refresh() {
      if (dead) return;
      const seq = ++refreshSeq;
      refreshing = true;
      let entries;
      let failure = null;
      try {
        const reply = await loadEntries();
        entries = Array.isArray(reply) ? reply.filter(isObject) : [];
      } catch (error) {
        // A failed read counts as an empty log, with the error in the count line.
        entries = [];
        failure = text(error);
      }
      if (dead || seq !== refreshSeq) return;
      refreshing = false;
      drawEntries(entries);
      if (failure !== null) count.textContent = failure;
    }

    function tick() {
      if (!refreshing) void refresh();
    }

    filterSelect.addEventListener("change", () => {
      filter = FILTERS.some(([value]) => value === filterSelect.value) ? filterSelect.value : "all";
      dropRows();
      void refresh();
    });

    clearButton.addEventListener("click", async () => {
      clearButton.disabled = true;
      try {
        await clearEntries();
      } catch (error) {
        if (!dead) count.textContent = text(error);
        return;
      } finally {
        clearButton.disabled = false;
      }
      if (dead) return;
      dropRows();
      void refresh();
    });

    // ---- Inventory

    function card(title) {
      const node = el("section", "tr-card");
      node.append(el("h3", null, title));
      return node;
    }

    function table(headers, bodyRows) {
      const node = el("table", "tr-table");
      const head = el("tr");
      for (const h of headers) head.append(el("th", null, h));
      const thead = el("thead");
      thead.append(head);
      const tbody = el("tbody");
      for (const cells of bodyRows) {
        const tr = el("tr");
        for (const cell of cells) {
          const td = el("td");
          if (typeof cell === "string") td.textContent = cell;
          else td.append(...cell);
          tr.append(td);
        }
        tbody.append(tr);
      }
      node.append(thead, tbody);
      return node;
    }

    function sub(content) {
      return el("span", "tr-sub", content);
    }

    function projectRow(project, names) {
      const id = text(project.id);
      const name = isObject(names) && Object.prototype.hasOwnProperty.call(names, id) ? text(names[id]) : "(projet)";
      const storage = text(project.storage);
      const storageLabel = Object.prototype.hasOwnProperty.call(STORAGE_LABELS, storage) ? STORAGE_LABELS[storage] : storage;
      const messages = number(project.messages);
      const files = number(project.files);
      let filesText = "—";
      if (files > 0) {
        filesText = `${files} (${describeSize(project.files_bytes)})`;
        if (project.files_sealed_on_disk === true) filesText += " 🔒";
        else if (project.files_sealed_on_disk === false) filesText += " ⚠";
      }
      const nameCell = el("span", "tr-cell-main", name);
      const storedName = el("span", "tr-cell-main tr-mono", text(project.name_stored));
      return [
        [nameCell, sub(storageLabel)],
        String(number(project.conversations)),
        messages > 0 ? `${messages} (${describeSize(project.messages_bytes)})` : "0",
        filesText,
        [storedName, sub(project.name_sealed === true ? "nom chiffré : la passerelle ne le connaît pas" : "nom en clair")],
      ];
    }

    function fact(label, value) {
      const line = el("div", "tr-fact");
      line.append(el("span", "tr-fact-label", label), " : ", value);
      return line;
    }

    function serverCard(inventory) {
      const server = inventory.server;
      const node = card("Sur la passerelle (Scaleway, Paris)");
      node.classList.add("tr-server");
      node.append(
        el(
          "p",
          "tr-note",
          "Base platform.db et dossier des fichiers téléversés, sur le serveur. Voici, table par table, tout ce qu'elle garde pour votre compte.",
        ),
      );
      const projects = list(server.projects);
      const projectRows = projects.length > 0 ? projects.map((p) => projectRow(p, inventory.names)) : [["Aucun projet."]];
      const projectTable = table(["Projet", "Conversations", "Messages", "Fichiers", "Tel que stocké"], projectRows);
      if (projects.length === 0) projectTable.querySelector("td").colSpan = 5;
      node.append(projectTable);

      if (isObject(server.sample)) {
        const sample = server.sample;
        node.append(
          el("p", null, `Votre dernier message enregistré (${shortDate(sample.created_at)}), exactement tel que la base le contient :`),
          el("pre", "tr-body tr-sample", text(sample.stored)),
          el(
            "p",
            "tr-note",
            sample.sealed === true
              ? `${frenchCount(sample.length)} caractères chiffrés : seul votre appareil, avec votre phrase secrète, peut les lire.`
              : "Message en clair (projet d'avant le chiffrement).",
          ),
        );
      }

      const facts = el("div", "tr-facts");
      const account = isObject(server.account) ? server.account : {};
      let accountText = `identifiant ${text(server.username)}`;
      if (account.email != null && account.email !== "") accountText += `, adresse ${text(account.email)}`;
      accountText += `, créé le ${shortDate(account.created_at)} ; ${number(account.active_sessions)} session(s) de connexion active(s)`;
      facts.append(fact("Compte", accountText));
      const key = isObject(server.key) ? server.key : null;
      facts.append(
        fact(
          "Clé de votre compte",
          key
            ? `enveloppée par votre phrase secrète (${text(key.kdf)}, ${text(key.iterations)} itérations) et par votre code de récupération — stockée ainsi : ${text(key.wrapped)}`
            : "aucune (chiffrement pas encore activé)",
        ),
      );
      const workflows = isObject(server.workflows) ? server.workflows : {};
      facts.append(fact("Workflows", `${number(workflows.count)}, dont ${number(workflows.sealed)} chiffré(s)`));
      const reports = list(server.bug_reports);
      facts.append(
        fact(
          "Signalements",
          reports.length > 0
            ? `${reports
                .map((r) => `n°${text(r.id)} (${shortDate(r.created_at)}${r.has_excerpt === true ? ", avec extrait d'échanges" : ""})`)
                .join(", ")} — en clair, lisibles par l'administrateur`
            : "aucun",
        ),
      );
      node.append(facts);

      const usage = list(server.usage);
      if (usage.length > 0) {
        node.append(
          table(
            ["Journal de consommation (usage_events)", "Nombre", "Du", "Au"],
            usage.map((u) => {
              const kind = text(u.kind);
              const label = Object.prototype.hasOwnProperty.call(USAGE_LABELS, kind) ? USAGE_LABELS[kind] : kind;
              return [label, String(number(u.count)), shortDate(u.first), shortDate(u.last)];
            }),
          ),
          el(
            "p",
            "tr-note",
            "Chaque ligne : date, type, modèle ou fournisseur, statut, durée, jetons, identifiants du projet et de la conversation. Jamais de texte : ni question, ni réponse, ni requête de recherche, ni adresse de page.",
          ),
        );
      }
      if (server.retention != null && server.retention !== "") node.append(el("p", "tr-note tr-retention", text(server.retention)));
      return node;
    }

    function drawInventory(inventory) {
      const parts = [];
      if (isObject(inventory.server)) parts.push(serverCard(inventory));
      else {
        const message = inventory.error != null && inventory.error !== "" ? text(inventory.error) : "Inventaire indisponible.";
        parts.push(el("p", "tr-error tr-server-error", message));
      }
      const title = inventory.localTitle != null && inventory.localTitle !== "" ? text(inventory.localTitle) : "Sur votre appareil";
      const device = card(title);
      device.classList.add("tr-device");
      device.append(storedList(inventory.local));
      const providers = card("Chez les prestataires");
      providers.classList.add("tr-providers");
      providers.append(storedList(PROVIDERS));
      parts.push(device, providers);
      storedView.replaceChildren(...parts);
    }

    async function showInventory() {
      const seq = ++inventorySeq;
      storedView.replaceChildren(el("p", "tr-note", "Chargement…"));
      let inventory;
      try {
        const reply = await loadInventory();
        inventory = isObject(reply) ? reply : { error: "Inventaire indisponible.", local: [] };
      } catch (error) {
        inventory = { error: text(error), local: [] };
      }
      if (dead || seq !== inventorySeq) return;
      drawInventory(inventory);
    }

    // ---- Tabs and life

    function selectTab(stored) {
      if (dead) return;
      exchangesTab.setAttribute("aria-selected", String(!stored));
      storedTab.setAttribute("aria-selected", String(stored));
      exchangesView.hidden = stored;
      storedView.hidden = !stored;
      if (stored) void showInventory();
    }

    exchangesTab.addEventListener("click", () => selectTab(false));
    storedTab.addEventListener("click", () => selectTab(true));
    selectTab(false);

    void refresh();
    timer = setInterval(tick, POLL_MS);

    function destroy() {
      if (dead) return;
      dead = true;
      clearInterval(timer);
      timer = null;
      rows.clear();
      container.replaceChildren();
    }

    return Object.freeze({ destroy, showStored: () => selectTab(true) });
  }

  global.TelvaTransparency = Object.freeze({ mount, describeSize });
})(typeof globalThis !== "undefined" ? globalThis : this);
