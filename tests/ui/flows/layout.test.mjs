// The page at the window sizes users have: the window's size at start (800 × 600) and a common
// larger one. Every screen and dialog is opened in turn, with texts of ordinary length, and none
// may scroll sideways nor cut the text of a select's option.
import assert from "node:assert/strict";
import { signInToApp, startedUp, usePage } from "../support/page.mjs";
import { layoutFaults, WINDOW_SIZES } from "../support/layout.mjs";
import {
  assistant,
  conversation,
  messages,
  openProject,
  project,
  projectAnswers,
  sessionRow,
  toolCall,
  toolResult,
  user,
  workflowRecord,
} from "../support/projects.mjs";

const pageTest = usePage();
const T = 1748849400;

const FOLDER = "/home/alice/Documents/Clients/Cabinet Dupont et associés/Contrats de maintenance 2025";
const WORKFLOW_TEXT = "## Objectif\nClasser les factures du dossier par fournisseur\n\n## Étapes\n1. Lire les factures\n2. Faire le tableau\n";

const PROJECTS = [
  project("p", { name: "Contrats de maintenance 2025", working_dir: FOLDER, estimated_cost_eur: 1.25 }),
  project("d", { name: "Questions diverses", kind: "discussion", working_dir: "" }),
  project("r", { name: "Analyse des baux commerciaux du cabinet", kind: "read_only", storage: "local" }),
];

const CONVERSATION = messages(T, [
  user("Quel est le préavis de résiliation prévu par le contrat de maintenance ?"),
  assistant("", { tool_calls: [toolCall("s1", "search_project_documents", { query: "préavis de résiliation" })] }),
  toolResult("s1", "[S1] contrats/contrat-maintenance-2025.pdf · page 4 — pertinence 0.82, termes 2/3\nLe préavis de résiliation est de trois mois avant l'échéance annuelle."),
  assistant("Le préavis est de **trois mois** avant l'échéance annuelle [S1].\n\n| Clause | Délai |\n|---|---|\n| Résiliation | 3 mois |"),
  { role: "error", content: "Erreur : la plateforme n'a pas répondu à temps (délai de 120 s dépassé)." },
  user(`Exécute le workflow « Factures » ci-dessous.\n\n<workflow>\n${WORKFLOW_TEXT}</workflow>`, { workflow_title: "Factures par fournisseur" }),
  assistant("", {
    tool_calls: [
      toolCall("u1", "update_plan", {
        goal: "Classer les factures",
        steps: [
          { title: "Lire les factures du dossier", status: "done" },
          { title: "Faire le tableau par fournisseur", status: "in_progress" },
        ],
      }),
    ],
  }),
  toolResult("u1", "Plan enregistré."),
]);

const WORKFLOWS = [
  workflowRecord("w1", { title: "Factures par fournisseur et par mois, avec les doublons signalés", kind: "analysis", content: WORKFLOW_TEXT }),
  workflowRecord("w2", {
    title: "Synthèse des contrats",
    kind: "generation",
    content: WORKFLOW_TEXT,
    shared: true,
    mine: false,
    author: "bruno.martin",
    former_member: true,
    key_version: 2,
  }),
];

const MTIME = Date.parse("2025-05-20T10:00:00+02:00") / 1000;
const FILES = [
  { path: "contrats/contrat-maintenance-2025.pdf", size: 1536, mtime: MTIME, status: "indexed", chunks: 12, error: null },
  { path: "Compta/budget prévisionnel.xlsx", size: 1572864, mtime: MTIME, status: "pending", chunks: 0, error: null },
  { path: "scan.pdf", size: 4096, mtime: MTIME, status: "empty", chunks: 0, error: null },
  { path: "casse.pptx", size: 10, mtime: MTIME, status: "failed", chunks: 0, error: "archive illisible : fin de fichier inattendue" },
  { path: "brouillon.txt", size: 5, mtime: MTIME, status: "excluded", chunks: 0, error: null },
];

const AT = Date.parse("2025-06-02T09:31:05+02:00");
const LOG = [
  {
    id: "chat",
    version: 1,
    at: AT,
    method: "POST",
    path: "/v1/chat/completions",
    request: { body: JSON.stringify({ messages: [{ role: "user", content: "Quel est le préavis ?" }] }), bytes: 60 },
    response: { status: 200, body: '{"ok":true}', bytes: 11, duration_ms: 1234 },
    error: null,
    trace: {
      kind: "chat",
      title: "Appel au modèle",
      hops: [{ to: "Scaleway Generative APIs", what: "la conversation" }],
      stored: [{ where: "usage_events", what: "date, modèle, jetons", form: "en clair" }],
      memory: null,
    },
  },
  {
    id: "search",
    version: 1,
    at: AT + 2000,
    method: "GET",
    path: "/search?q=pr%C3%A9avis%20de%20r%C3%A9siliation%20bail%20commercial&lang=fr",
    request: { body: null, bytes: 0 },
    response: { status: 502, body: "", bytes: 0, duration_ms: 80 },
    error: null,
    trace: { kind: "search", title: "Recherche web", hops: [{ to: "Linkup", what: "la requête" }], stored: [] },
  },
];
const INVENTORY = {
  server: {
    projects: [
      {
        id: "p",
        storage: "server",
        conversations: 3,
        messages: 12,
        messages_bytes: 1536,
        files: 2,
        files_bytes: 2048,
        files_sealed_on_disk: true,
        name_stored: "telv1:TkFNRVNFQUxFRFRFWFRUSEFUSVNRVUlURUxPTkdGT1JBTkFNRQ==",
        name_sealed: true,
      },
    ],
    sample: { created_at: T, stored: "telv1:U0VDUkVUU0VBTEVEVEVYVFRIQVRJU1FVSVRFTE9OR0ZPUkFNRVNTQUdFQk9EWQ==", sealed: true, length: 12345 },
    username: "alice",
    account: { email: "alice@exemple.fr", created_at: T, active_sessions: 2 },
    key: { kdf: "PBKDF2-SHA256", iterations: 600000, wrapped: "telv1:S0VZV1JBUFBFREJZVEhFUEFTU1BIUkFTRUFORFRIRVJFQ09WRVJZQ09ERQ==" },
    workflows: { count: 4, sealed: 3 },
    bug_reports: [{ id: 7, created_at: T, has_excerpt: true }],
    usage: [{ kind: "embeddings", count: 10, first: T, last: T }],
    retention: "Les messages sont gardés tant que le projet existe.",
  },
  error: "",
  names: { p: "Contrats de maintenance 2025" },
  local: [{ where: "history.db", what: "conversations « sur ce poste »", form: "chiffrées" }],
  localTitle: "Sur ce poste",
};

const MODELS = [
  { id: "deepseek-v4.1-flash", owned_by: "deepseek", label: "DeepSeek V4.1 Flash (rapide)" },
  { id: "mistral-large-2411", owned_by: "mistral", label: "" },
];

const size = ({ width, height }) => `${width} × ${height}`;

/**
 * Gathers what the page, as shown now, does wrong (scrolls sideways, cuts a select's option);
 * `check.done()` fails with every fault seen on the way, each with where it was first seen.
 */
function layoutCheck(app, window) {
  const faults = new Map();
  const check = async (where) => {
    await app.settle();
    for (const fault of await app.page.evaluate(layoutFaults)) if (!faults.has(fault)) faults.set(fault, where);
  };
  check.done = () => assert.deepEqual([...faults].map(([fault, where]) => `${where} : ${fault}`), [], `à ${size(window)}`);
  return check;
}

const SETUP = { migration_needed: false, state: "setup" };
const LOCKED = { migration_needed: false, state: "locked" };
const MIGRATE = { migration_needed: true, state: "unlocked" };
const UNLOCKED = { migration_needed: false, state: "unlocked" };

for (const window of WINDOW_SIZES) {
  pageTest(
    `the sign-in screen's forms and vault cards hold at ${size(window)}`,
    {
      answers: {
        get_status: { auth_proxy_url: null, enrolled: false, port: 8765, version: "0.0.62", working_dir: null },
        enroll: null,
        vault_prepare_setup: "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ",
        vault_confirm: null,
        vault_prepare_recovery: "2345-6789-ABCD-EFGH-JKLM-NPQR",
      },
      beforeLoad: (app) => app.page.setViewportSize(window),
    },
    async (app) => {
      const check = layoutCheck(app, window);
      await startedUp(app);
      await app.waitVisible("#enroll-form");
      await app.click("#enroll-button");
      await app.waitVisible("#enroll-error");
      await check("l'enrôlement");

      await app.fill("#enroll-url", "https://assistant.cabinet-dupont-et-associes.exemple.fr:8446");
      await app.click("#enroll-button");
      await app.waitVisible("#login-form");
      await app.click("#login-button");
      await app.waitVisible("#login-error");
      await check("la connexion par mot de passe");

      app.once("vault_status", SETUP);
      await app.fill("#login-username", "alice");
      await app.fill("#login-password", "secret-1");
      await app.click("#login-button");
      await app.waitVisible("#vault-setup-form");
      await check("la carte de création de la phrase secrète");

      await app.click("#vault-setup-button");
      await app.waitVisible("#vault-code-card");
      await check("la carte du code de récupération");

      app.once("vault_status", MIGRATE);
      const migration = app.hold("migrate_existing");
      await app.click("#vault-code-noted");
      await app.click("#vault-code-finish");
      await app.waitVisible("#vault-migrate-card");
      await migration.called;
      await app.emit("vault-migrate", { done: 3, total: 12, label: "Chiffrement du projet « Contrats de maintenance 2025 »" });
      await check("la carte du chiffrement en cours");
      migration.reject("Le serveur n'a pas répondu : la connexion a été coupée pendant l'envoi.");
      await app.waitVisible("#vault-migrate-retry");
      await check("l'échec du chiffrement");

      app.once("migrate_existing", null);
      await app.click("#vault-migrate-retry");
      await app.waitVisible("#app-screen");
      await app.waitForCall("list_work_sessions");

      app.answer("logout", null);
      await app.click("#logout-button");
      await app.waitVisible("#login-form");
      app.once("vault_status", LOCKED);
      await app.fill("#login-password", "secret-1");
      await app.click("#login-button");
      await app.waitVisible("#vault-unlock-form");
      await check("la carte de déverrouillage");
      await app.click("#vault-unlock-forgot");
      await app.waitVisible("#vault-recover-form");
      await check("la carte de récupération");
      await app.click("#vault-recover-button");
      await app.waitVisible("#vault-code-card");
      await check("le nouveau code de récupération");
      app.once("vault_status", UNLOCKED);
      await app.click("#vault-code-noted");
      await app.click("#vault-code-finish");
      await app.waitVisible("#app-screen");
      await app.waitForCall("list_work_sessions", 2);
      check.done();
    },
  );

  pageTest(
    `the portal sign-in and the e-mail step hold at ${size(window)}`,
    {
      answers: {
        auth_config: { desktop_start_url: null, legacy_password: false, oidc: true },
        get_account: { encryption: { default_storage: "server" }, mail_enabled: true, needs_email: true, username: "alice" },
        start_email_verification: { sent: true },
      },
      beforeLoad: (app) => app.page.setViewportSize(window),
    },
    async (app) => {
      const check = layoutCheck(app, window);
      await startedUp(app);
      const portal = app.hold("portal_login");
      await app.click("#portal-button");
      await portal.called;
      await app.waitVisible("#portal-waiting");
      await check("l'attente du portail");
      portal.resolve({ expires_at: 1767225600, username: "alice" });
      await app.waitVisible("#email-form");
      await check("l'adresse e-mail");
      await app.fill("#email-address", "alice.dupont@cabinet-dupont-et-associes.exemple.fr");
      await app.click("#email-button");
      await app.waitText("#email-button", "Vérifier");
      await check("le code reçu par e-mail");
      check.done();
    },
  );

  pageTest(
    `the application screen and every dialog hold at ${size(window)}`,
    {
      answers: projectAnswers(
        PROJECTS,
        { p: { conversations: [conversation("c1", "Préavis de résiliation du contrat de maintenance"), conversation("c2", "Budget")], conversation_id: "c1", messages: CONVERSATION } },
        {
          list_models: MODELS,
          list_project_files: FILES,
          list_workflows: WORKFLOWS,
          workflow_sharing_status: { name: "Cabinet Dupont et associés", role: "admin", version: 2, has_key: true },
          pick_project_folder: { path: FOLDER, suggested_name: "Contrats de maintenance 2025" },
          exchange_log_entries: LOG,
          data_inventory: INVENTORY,
          vault_change_passphrase: "2345-6789-ABCD-EFGH-JKLM-NPQR",
          open_project_file: null,
        },
      ),
      beforeLoad: (app) => app.page.setViewportSize(window),
    },
    async (app) => {
      const check = layoutCheck(app, window);
      // The welcome state, with the sidebar unfolded and folded.
      await signInToApp(app);
      await app.waitVisible("#welcome");
      await check("l'accueil");
      await app.page.keyboard.press("Control+b");
      await app.until(() => app.page.evaluate(() => document.getElementById("app-screen").classList.contains("sidebar-collapsed")), "la barre repliée");
      await check("l'accueil, barre latérale repliée");
      await app.page.keyboard.press("Control+b");

      // The wizard's three steps.
      await app.click("#new-project-button");
      await app.waitVisible("#wizard-step-type");
      await check("l'assistant de création, étape du type");
      await app.click('#wizard-kinds .kind-card[data-kind="read_only"]');
      await app.click("#wizard-pick-folder");
      await app.waitVisible("#wizard-folder-chosen");
      await check("l'assistant de création, étape du dossier");
      await app.click("#wizard-folder-next");
      await app.waitVisible("#wizard-step-name");
      await app.until(async () => (await app.locator("#wizard-model option").count()) === MODELS.length, "le catalogue");
      await check("l'assistant de création, étape du nom");
      await app.click("#wizard-close");

      // The open project: header, documents row, conversation with its sources, action log and
      // workflow panel, the composer.
      await openProject(app, "p", { signIn: false });
      await app.until(async () => (await app.locator("#model-select option").count()) === MODELS.length, "le catalogue");
      await app.waitVisible("#index-run-button");
      await app.waitVisible("#workflow-panel");
      await app.waitVisible("#chat-log .action-log >> nth=0");
      await check("le projet ouvert");
      assert.ok((await app.unfold("#workspace")) > 0, "des blocs à déplier");
      await check("le projet ouvert, tout déplié");

      await app.click("#project-menu-button");
      await app.waitVisible("#project-menu");
      await check("le menu du projet");
      await app.click("#project-rename-button");
      await app.waitVisible("#project-rename-form");
      await check("le renommage du projet");
      await app.click("#project-rename-cancel");

      await app.locator("#chat-log .source-chip").first().click();
      await app.waitVisible(".source-popover");
      await check("la bulle d'une source");
      await app.page.keyboard.press("Escape");

      await app.click("#workflow-button");
      await app.waitVisible("#workflow-menu");
      await app.waitForCall("workflow_sharing_status");
      await check("le menu des workflows");
      await app.page.keyboard.press("Escape");

      // A turn under way: the busy banner and the progress line.
      const turn = app.hold("send_message");
      await app.fill("#chat-input", "Fais le tableau des factures de mai.");
      await app.click("#send-button");
      await turn.called;
      await app.emit("agent-progress", { stage: "tool", detail: "Lecture de Compta/factures-mai-2025-fournisseurs.xlsx" });
      await app.waitVisible("#chat-status");
      await check("une réponse en cours");
      turn.resolve(CONVERSATION);
      await app.waitHidden("#chat-status");

      // Each dialog of the open project and of the sidebar.
      await app.click("#documents-button");
      await app.waitVisible("#documents-dialog");
      await app.waitVisible("#documents-list .document-row >> nth=0");
      await check("les documents du projet");
      await app.click("#documents-close");

      await app.click("#workflows-button");
      await app.waitVisible("#workflows-dialog");
      await app.waitVisible("#wf-list .wf-row >> nth=0");
      await check("« Mes workflows »");
      await app.click("#wf-new");
      await app.waitVisible("#wf-describe-view");
      await check("la description d'un nouveau workflow");
      await app.click("#wf-write");
      await app.waitVisible("#wf-editor-view");
      await check("l'éditeur de workflow");
      await app.click("#wf-tab-preview");
      await check("l'aperçu d'un workflow");
      await app.click("#wf-close");

      await app.click("#settings-button");
      await app.waitVisible("#settings-dialog");
      await check("les réglages");
      await app.click("#settings-passphrase-button");
      await app.waitVisible("#settings-code-box");
      await check("les réglages, nouveau code de récupération");
      // Left before the code is noted: the question is answered « OK ».
      app.page.once("dialog", (dialog) => dialog.accept());
      await app.click("#settings-close");
      await app.waitHidden("#settings-dialog");

      await app.click("#my-data-button");
      await app.waitVisible("#my-data-dialog");
      await app.waitVisible('.tr-row[data-entry-id="search"]');
      await app.click('.tr-row[data-entry-id="search"] .tr-head');
      await app.click('.tr-row[data-entry-id="chat"] .tr-head');
      await app.waitVisible('.tr-row[data-entry-id="chat"] .tr-details');
      await check("« Mes données », les échanges");
      await app.click(".tr-tab-stored");
      await app.waitVisible(".tr-table >> nth=0");
      await check("« Mes données », ce qui est conservé");
      await app.click("#my-data-close");

      await app.click("#chat-log .msg-error .report-button");
      await app.waitVisible("#bug-dialog");
      await check("le signalement d'un problème");
      await app.click("#bug-cancel");

      await app.locator(sessionRow("r")).hover();
      await app.click(`${sessionRow("r")} .session-delete`);
      await app.waitVisible("#delete-dialog");
      await check("la suppression d'un projet");
      await app.click("#delete-no");
      check.done();
    },
  );
}
