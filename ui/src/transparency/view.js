// The view of « Mes données »: the exchanges of this sign-in, refreshed in place while the view
// is mounted, and the inventory of what is kept where. Every value that comes from the log or the
// inventory is put into the page as text, never as markup; `destroy` stops the polling and drops
// any reply that arrives later.
import { button, el } from "../dom.js";
import { codePointLength, describeSize, firstChars, frenchCount, formatClockMs, shortDate } from "../format.js";
import {
  BODY_PREVIEW,
  DEFAULT_ORIGIN,
  entryKey,
  entryRoute,
  entryTitle,
  FILTERS,
  formatBody,
  GATEWAY_LABEL,
  GATEWAY_PLACE,
  isObject,
  kindIcon,
  list,
  local,
  number,
  pillsOf,
  POLL_MS,
  PROVIDERS,
  queryOf,
  request,
  requestBody,
  response,
  sendsText,
  shownEntries,
  STORAGE_LABELS,
  text,
  trace,
  USAGE_LABELS,
} from "./entries.js";
import { addStyle } from "./style.js";

export function mount(container, options = {}) {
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



  addStyle(document);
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
    const length = codePointLength(shown);
    const wrap = el("div", "tr-body-wrap");
    if (length <= BODY_PREVIEW) {
      wrap.append(el("pre", "tr-body", shown));
      return wrap;
    }
    const pre = el("pre", "tr-body", `${firstChars(shown, BODY_PREVIEW)}…`);
    const more = button("tr-more", `Tout afficher (${frenchCount(length)} caractères)`);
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
      details.append(el("div", "tr-section", "Enregistré par la gateway"), storedList(t.stored));
      if (t.memory != null && t.memory !== "") details.append(el("p", "tr-note tr-memory", text(t.memory)));
    } else {
      details.append(el("p", "tr-note", "La gateway n'a pas décrit cette requête (version plus ancienne)."));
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
    head.append(el("span", "tr-time", formatClockMs(entry.at)), el("span", "tr-icon", kindIcon(entry)), main);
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
      [storedName, sub(project.name_sealed === true ? "nom chiffré : la gateway ne le connaît pas" : "nom en clair")],
    ];
  }

  function fact(label, value) {
    const line = el("div", "tr-fact");
    line.append(el("span", "tr-fact-label", label), " : ", value);
    return line;
  }

  function serverCard(inventory) {
    const server = inventory.server;
    const node = card("Sur la gateway (Scaleway, Paris)");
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
