// The page's start: wires every screen and starts the sign-in screen. Built with every module it
// imports into the one served main.js (scripts/bundle-page.mjs); source chips come from
// sources.js (TelvaSources) and « Mes données » from transparency.js (TelvaTransparency).

import { listen, logFailure } from "./bridge.js";
import { closeWithDialogs } from "./dialog.js";
import { limitChars } from "./dom.js";
import { onKeychainWait, wireKeychain } from "./keychain.js";
import { onAgentProgress, wireComposer } from "./screens/composer.js";
import { wireConversation } from "./screens/conversation.js";
import { onIndexFinished, onIndexProgress, wireDocuments } from "./screens/documents.js";
import { applySidebarCollapsed, storedSidebarCollapsed, wireFrame } from "./screens/frame.js";
import { wireHeader } from "./screens/header.js";
import { wireMyData } from "./screens/mydata.js";
import { wireProjects } from "./screens/projects.js";
import { wireSettings } from "./screens/settings.js";
import { refreshForgetDevice, startSignIn, wireSignIn } from "./screens/signin.js";
import { wireVault } from "./screens/vault.js";
import { renderKindCards, wireWizard } from "./screens/wizard.js";
import { wireWorkflowRun } from "./screens/workflow-run.js";
import { wireWorkflows } from "./screens/workflows.js";
import { closeProject } from "./state.js";

async function init() {
  for (const field of document.querySelectorAll("[data-max-chars]")) limitChars(field, Number(field.dataset.maxChars));
  // The order of the screens is the order in which they redraw after a change of the state.
  for (const wire of [wireSignIn, wireVault, wireFrame, wireWizard, wireHeader, wireProjects, wireComposer, wireWorkflowRun, wireConversation, wireWorkflows, wireDocuments, wireMyData, wireSettings, wireKeychain]) wire();
  closeWithDialogs(() => globalThis.TelvaSources?.closePopover());
  applySidebarCollapsed(storedSidebarCollapsed(), false);
  renderKindCards();
  closeProject();
  listen("agent-progress", onAgentProgress).catch((error) => logFailure("suivi de la réponse", error));
  listen("index-progress", onIndexProgress).catch((error) => logFailure("suivi de l'indexation", error));
  listen("index-finished", onIndexFinished).catch((error) => logFailure("fin de l'indexation", error));
  listen("keychain-wait", onKeychainWait).catch((error) => logFailure("attente du trousseau", error));
  void refreshForgetDevice();

  await startSignIn();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init, { once: true });
else void init();
