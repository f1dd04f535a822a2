// The page's state shared between screens. It lives as long as the page and is never written
// anywhere (only the sidebar fold is stored, by the frame). Screens read and change it here; what
// a sign-out and the closing of a project forget is said once, below. State that one screen keeps
// for itself (a wizard in progress, a dialog's view) stays in that screen's module.

export const state = {
  // Sign-in (screens/signin.js, screens/vault.js)
  pendingLogin: null, // the last successful sign-in {username, expires_at}, reused by the entry step
  accountInfo: null, // the last reply of get_account; null until loaded
  signingOut: false,

  // Projects and conversations (screens/projects.js, screens/header.js, screens/wizard.js)
  sessions: [],
  activeSession: null,
  conversations: [],
  activeConversationId: null,
  // True while a change of the open project's storage mode runs: its conversations are being
  // moved, and a message sent now would be refused (screens/header.js, screens/composer.js).
  storageMoving: false,

  // The conversation shown, the composer and the running turn (screens/conversation.js,
  // screens/composer.js)
  conversationMessages: [],
  turnRunning: false,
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

/** Forgets what belongs to the open project: its conversations, pending input and files. */
export function resetOnProjectClose() {
  state.activeSession = null;
  state.conversations = [];
  state.activeConversationId = null;
  state.conversationMessages = [];
  state.pendingImages = [];
  state.pendingWorkflow = null;
  state.workflowPanelState = null;
  state.projectFiles = [];
  state.projectFilesFor = null;
}

/** Forgets everything of the signed-in user (sign-out, or a sign-in that expired). */
export function resetOnSignOut() {
  resetOnProjectClose();
  state.pendingLogin = null;
  state.accountInfo = null;
  state.sessions = [];
  state.workflows = [];
  state.workflowOrg = null;
  state.indexingState = null;
  state.indexingStopRequested = false;
}
