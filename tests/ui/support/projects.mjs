// Projects, conversations and messages for the page's flows, and the steps that open them.
import { signInToApp } from "./page.mjs";

export const DEFAULT_MODEL = "deepseek-v4.1-flash";

export const MODELS = [
  { id: "deepseek-v4.1-flash", owned_by: "deepseek", label: "DeepSeek Flash" },
  { id: "mistral-large", owned_by: "mistral", label: "" },
  { id: "plain-model", owned_by: "", label: "" },
];

export function project(id, fields = {}) {
  return {
    id,
    name: `Projet ${id}`,
    working_dir: `/home/alice/${id}`,
    kind: "read_write",
    created_at: 1748849400,
    estimated_cost_eur: 0,
    model: DEFAULT_MODEL,
    storage: "server",
    wrapped_key: null,
    ...fields,
  };
}

export function conversation(id, title, fields = {}) {
  return { id, title, created_at: 1748849400, updated_at: 1748849400, message_count: 2, estimated_cost_eur: 0, ...fields };
}

/**
 * Answers for a signed-in page with `projects`; `opened` maps a project id to the reply of
 * switch_work_session (default: no conversation, no message).
 */
export function projectAnswers(projects, opened = {}, extra = {}) {
  return {
    list_work_sessions: projects,
    list_models: MODELS,
    set_auto_approve_writes: null,
    switch_work_session: ({ sessionId }) => opened[sessionId] ?? { conversations: [], conversation_id: null, messages: [] },
    list_conversations: [],
    list_project_files: [],
    index_project_files: indexReport(),
    ...extra,
  };
}

/** A workflow record as list_workflows gives it: the user's own, personal one unless told otherwise. */
export function workflowRecord(id, fields = {}) {
  return {
    id,
    title: `Workflow ${id}`,
    kind: "discussion",
    content: "## Objectif\nClasser les factures\n",
    created_at: 1748849400,
    updated_at: 1748849400,
    shared: false,
    mine: true,
    author: "alice",
    former_member: false,
    withdrawn: false,
    key_version: null,
    unreadable: false,
    ...fields,
  };
}

/** The reply of an indexing run, every counter 0 unless given. */
export function indexReport(fields = {}) {
  return {
    discovered: 0,
    empty: 0,
    indexed: 0,
    skipped: 0,
    excluded: 0,
    removed: 0,
    failed: [],
    total_files: 0,
    total_chunks: 0,
    cancelled: false,
    ...fields,
  };
}

/** Signs in (unless told not to) and opens the project `id` from the sidebar. */
export async function openProject(app, id, { signIn = true } = {}) {
  if (signIn) await signInToApp(app);
  const before = app.callsOf("switch_work_session").length;
  await app.click(sessionRow(id));
  await app.waitForCall("switch_work_session", before + 1);
  await app.waitVisible("#workspace");
  await app.settle();
}

export const sessionRow = (id) => `#session-list .session-row[data-session-id="${id}"]`;
export const conversationRow = (id) => `#session-list .conversation-row[data-conversation-id="${id}"]`;

let nextId = 1;

/** Stored messages, built with increasing times from `start` (epoch seconds). */
export function messages(start, list) {
  let at = start;
  return list.map(({ at: when, ...m }) => {
    at = when ?? at + 1;
    return { id: nextId++, created_at: at, ...m };
  });
}

export const user = (content, extra = {}) => ({ role: "user", content, ...extra });
export const assistant = (content, extra = {}) => ({ role: "assistant", content, ...extra });
export const toolCall = (id, name, args) => ({ id, type: "function", function: { name, arguments: JSON.stringify(args) } });
export const toolResult = (id, content, extra = {}) => ({ role: "tool", tool_call_id: id, content, ...extra });

/** Stops the page's clock (an hour after the start) so the test moves time by hand. */
export async function pauseClock(app) {
  const now = await app.page.evaluate(() => Date.now());
  await app.page.clock.pauseAt(new Date(now + 3_600_000));
}

/** Collects the page's confirm and alert questions; `answers` says what each confirm answers. */
export function recordDialogs(app, answers = []) {
  const seen = [];
  app.page.on("dialog", async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === "confirm" && answers.shift()) await dialog.accept();
    else await dialog.dismiss();
  });
  return seen;
}
