// The user's workflows and their organisation, as the page loads them for the library and the
// launch menu.

import { handleAuthError, invoke, logFailure } from "./bridge.js";
import { state } from "./state.js";

function workflowRecords(list) {
  return Array.isArray(list) ? list.filter((w) => w && typeof w === "object" && w.id != null) : [];
}

/** Reloads the workflows, then the organisation; a failure is logged and keeps what was loaded. */
export async function reloadWorkflows() {
  try {
    state.workflows = workflowRecords(await invoke("list_workflows"));
  } catch (error) {
    if (handleAuthError(error)) return false;
    logFailure("liste des workflows", error);
  }
  try {
    const org = await invoke("workflow_sharing_status");
    state.workflowOrg = org && typeof org === "object" ? org : null;
  } catch (error) {
    if (handleAuthError(error)) return false;
    logFailure("partage des workflows", error);
  }
  return true;
}
