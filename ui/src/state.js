// The page's state shared between screens. It lives as long as the page and is never written
// anywhere (only the sidebar fold is stored, by the frame). Screens read it here and change what
// other screens show only through the named changes below, each of which tells the subscribers
// of its kind; every screen subscribes to the kinds it draws and redraws itself. What a sign-out,
// a lost sign-in and the closing of a project forget is said once, here. State that one screen
// keeps for itself (a wizard in progress, a dialog's view) stays in that screen's module.

export const state = {
  // Sign-in (screens/signin.js, screens/vault.js)
  pendingLogin: null, // the last successful sign-in {username, expires_at}, reused by the entry step
  accountInfo: null, // the last reply of get_account; null until loaded
  signingOut: false,

  // Projects and conversations (sessions.js, screens/projects.js, screens/header.js)
  sessions: [],
  activeSession: null,
  conversations: [],
  activeConversationId: null,
  // True while a change of the open project's storage mode runs: its conversations are being
  // moved, and a message sent now would be refused (screens/header.js, screens/composer.js).
  storageMoving: false,
  // The system's line about conversations of the open project that this computer keeps in a
  // store its mode, changed elsewhere, does not name; null when there are none.
  keptHere: null,
  // The label of the line's button that brings them into the store of the project's mode (null:
  // no button).
  keptHereAction: null,

  // The conversation shown, the composer and the running turn (chat.js, screens/composer.js)
  conversationMessages: [],
  turnRunning: false,
  // The draft of the next message: the text of the message field (kept here by the composer as
  // it is typed), the images attached, and the workflow chosen (below).
  draftText: "",
  pendingImages: [],

  // Workflows (screens/workflows.js, screens/workflow-run.js)
  workflows: [],
  workflowOrg: null,
  pendingWorkflow: null,
  workflowPanelState: null,

  // Documents and indexing (screens/documents.js)
  projectFiles: [],
  projectFilesFor: null,
  indexingState: null,
  indexingRunLocal: false,
  indexingStopRequested: false,
};

// The kinds of change, and what each one carries to its subscribers:
//   "signed-in"        {login}: a sign-in succeeded; the entry step follows (vault cards, the app)
//   "signed-out"       {message}: the user's state is forgotten; back to the sign-in screen
//   "project"          {session, messages, created}: another project is open (or none: session
//                      null); `messages` is its conversation shown, `created` that it was just made
//   "sessions"         the project list or one of its projects changed
//   "conversations"    the open project's conversation list, or which one is open, changed
//   "conversation"     {messages}: another conversation of the open project is shown
//   "turn"             {running}: a turn started or ended
//   "pending-workflow" the workflow chosen for the next message changed
//   "draft"            the next message's draft (text, images, workflow) was emptied or given back
//   "workflow-panel"   the tracked workflow shown above the composer changed
//   "indexing"         the running indexing job, or its stop, changed
const subscribers = new Map();

/** Calls `handler(change)` after every change of `kind`, in the order of subscription. */
export function subscribe(kind, handler) {
  if (!subscribers.has(kind)) subscribers.set(kind, []);
  subscribers.get(kind).push(handler);
}

/** Tells the subscribers of `kind`; answers what they returned (the promises of async ones). */
function notify(kind, change = {}) {
  return (subscribers.get(kind) ?? []).map((handler) => handler(change));
}

/** Forgets what belongs to the open project: its conversations, pending input and files. */
function resetOnProjectClose() {
  state.activeSession = null;
  state.keptHere = null;
  state.keptHereAction = null;
  state.conversations = [];
  state.activeConversationId = null;
  state.conversationMessages = [];
  state.pendingImages = [];
  state.pendingWorkflow = null;
  state.workflowPanelState = null;
  state.projectFiles = [];
  state.projectFilesFor = null;
}

// The draft of a user whose sign-in was lost (expired, revoked, the vault locked again), put
// aside {username, projectId, text, images, workflow}: given back when that user name signs in
// again and that project opens; forgotten when another user signs in and at « Déconnexion ».
// It lives in the page's memory only, so closing the window forgets it too.
let keptDraft = null;

function draftEmpty() {
  return state.draftText.trim() === "" && state.pendingImages.length === 0 && state.pendingWorkflow == null;
}

/**
 * A sign-in succeeded (or must be taken up again, the vault having locked): the entry step.
 * A draft put aside for another user name is forgotten. Resolves once the entry step has run.
 */
export async function signedIn(login) {
  if (keptDraft && keptDraft.username !== String(login?.username ?? "")) keptDraft = null;
  state.pendingLogin = login;
  await Promise.all(notify("signed-in", { login }));
}

/**
 * « Déconnexion »: forgets everything of the signed-in user, the draft of the next message
 * included (as the system forgets the exchange log: the text typed, the images attached and the
 * workflow chosen never reach the next user of the window), and goes back to the sign-in screen.
 */
export function signOut(message = null) {
  keptDraft = null;
  forgetDraft();
  forgetUser(message);
}

/**
 * The sign-in is lost (expired or revoked, or an entry that failed): the user's state is
 * forgotten as at a sign-out, but the draft of the next message is put aside for the same user
 * name, and the sign-in screen shows `message`.
 */
export function signInLost(message) {
  keepDraftAside();
  forgetUser(message);
}

/**
 * Puts the draft of the next message aside for the signed-in user and empties the composer; a
 * draft already aside stays when there is nothing new to keep.
 */
export function keepDraftAside() {
  const username = state.pendingLogin?.username;
  if (username != null && !draftEmpty()) {
    keptDraft = {
      username: String(username),
      projectId: state.activeSession?.id ?? null,
      text: state.draftText,
      images: state.pendingImages,
      workflow: state.pendingWorkflow,
    };
  }
  forgetDraft();
}

function forgetUser(message) {
  resetOnProjectClose();
  state.pendingLogin = null;
  state.accountInfo = null;
  state.sessions = [];
  state.workflows = [];
  state.workflowOrg = null;
  state.indexingState = null;
  state.indexingStopRequested = false;
  notify("indexing");
  notify("sessions");
  notify("project", { session: null, messages: [], created: false });
  notify("signed-out", { message });
}

/** Empties the draft of the next message: its text (the composer's), images and workflow. */
function forgetDraft() {
  state.draftText = "";
  state.pendingImages = [];
  state.pendingWorkflow = null;
  notify("pending-workflow");
  notify("draft");
}

/** The draft put aside comes back when its project opens and nothing else was drafted since. */
function giveDraftBack(session) {
  if (!keptDraft || !draftEmpty()) return;
  if (keptDraft.projectId != null && keptDraft.projectId !== session.id) return;
  state.draftText = keptDraft.text;
  // An image whose preparation failed meanwhile is not given back.
  state.pendingImages = keptDraft.images.filter((entry) => entry.preparing || entry.url);
  state.pendingWorkflow = keptDraft.workflow;
  keptDraft = null;
  notify("pending-workflow");
  notify("draft");
}

/**
 * Makes `session` the open project, showing the conversation `conversationId` of its list
 * `conversations` with its `messages`; `created`: the project was just made here; `keptHere`:
 * the system's line about its conversations kept on this computer elsewhere than its mode says
 * (or kept on another computer), `keptHereAction` the label of its button.
 */
export function setCurrentProject(
  session,
  { conversations = [], conversationId = null, messages = [], created = false, keptHere = null, keptHereAction = null } = {},
) {
  if (created) state.sessions = [session, ...state.sessions.filter((s) => s.id !== session.id)];
  giveDraftBack(session);
  state.activeSession = session;
  state.keptHere = keptHere;
  state.keptHereAction = keptHereAction;
  state.conversations = conversations;
  state.activeConversationId = conversationId;
  notify("project", { session, messages, created });
}

/** Closes the open project (none is open afterwards). */
export function closeProject() {
  resetOnProjectClose();
  notify("project", { session: null, messages: [], created: false });
}

/** The project list as the system sent it; the open project takes its new record. */
export function setSessions(list) {
  state.sessions = list;
  if (state.activeSession) {
    state.activeSession = state.sessions.find((s) => s.id === state.activeSession.id) ?? state.activeSession;
  }
  notify("sessions");
}

/** A project's new record (renamed, another model or storage). */
export function replaceSession(info) {
  if (!info || typeof info !== "object" || info.id == null) return;
  state.sessions = state.sessions.map((s) => (s?.id === info.id ? info : s));
  if (state.activeSession?.id === info.id) state.activeSession = info;
  notify("sessions");
}

/** A deleted project leaves the list; the open one is closed. */
export function removeSession(id) {
  state.sessions = state.sessions.filter((s) => s.id !== id);
  if (state.activeSession?.id === id) closeProject();
  notify("sessions");
}

/** Shows the conversation `id` of the open project (null: a new one) with its `messages`. */
export function setConversation(id, messages) {
  state.activeConversationId = id;
  notify("conversations");
  notify("conversation", { messages });
}

/** The open project's conversation list; `openId`, when given, becomes the open one (not drawn). */
export function setConversations(list, openId) {
  state.conversations = list;
  if (openId !== undefined) state.activeConversationId = openId;
  notify("conversations");
}

/** A conversation renamed (`title`) or deleted (`title` null) in the open project's list. */
export function changeConversation(id, title) {
  if (title == null) state.conversations = state.conversations.filter((c) => String(c?.id) !== id);
  else {
    const target = state.conversations.find((c) => String(c?.id) === id);
    if (target) target.title = title;
  }
  notify("conversations");
}

export function setTurnRunning(running) {
  if (state.turnRunning === running) return;
  state.turnRunning = running;
  notify("turn", { running });
}

/** The workflow chosen for the next message (null: none). */
export function setPendingWorkflow(workflow) {
  state.pendingWorkflow = workflow ?? null;
  notify("pending-workflow");
}

/** The tracked workflow shown above the composer (null: none). */
export function setWorkflowPanel(tracked) {
  state.workflowPanelState = tracked ?? null;
  notify("workflow-panel");
}

/** The running indexing job (null: none) and whether its stop was asked; undefined keeps it. */
export function setIndexing(job, stopRequested) {
  if (job !== undefined) state.indexingState = job;
  if (stopRequested !== undefined) state.indexingStopRequested = stopRequested;
  notify("indexing");
}
