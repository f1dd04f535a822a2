// The application frame: the sidebar fold (stored), Ctrl+B, tutorials, the sign-out, and the
// page's one handler of a lost sign-in.

import { invoke, logFailure, onAuthLost } from "../bridge.js";
import { blockedWhileBusy } from "../chat.js";
import { closeAllDialogs } from "../dialog.js";
import { $, on, onLink } from "../dom.js";
import { keepDraftAside, signedIn, signInLost, signOut, state } from "../state.js";
import { errorText, isAuthError, SESSION_EXPIRED, VAULT_LOCKED } from "../texts.js";

const SIDEBAR_KEY = "sidebarCollapsed";

const SIDEBAR_FOLD_LABEL = "Replier la barre latérale (Ctrl+B)";

const SIDEBAR_UNFOLD_LABEL = "Déplier la barre latérale (Ctrl+B)";

export function applySidebarCollapsed(collapsed, store) {
  $("app-screen").classList.toggle("sidebar-collapsed", collapsed);
  const button = $("sidebar-toggle");
  const label = collapsed ? SIDEBAR_UNFOLD_LABEL : SIDEBAR_FOLD_LABEL;
  button.title = label;
  button.setAttribute("aria-label", label);
  if (!store) return;
  try {
    localStorage.setItem(SIDEBAR_KEY, collapsed ? "1" : "0");
  } catch {
    // Storage refused: the fold still applies for this page.
  }
}

function toggleSidebar() {
  applySidebarCollapsed(!$("app-screen").classList.contains("sidebar-collapsed"), true);
}

export function storedSidebarCollapsed() {
  try {
    return localStorage.getItem(SIDEBAR_KEY) === "1";
  } catch {
    return false;
  }
}

function onKeyDown(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (!mod || event.shiftKey || event.altKey) return;
  if (String(event.key).toLowerCase() !== "b") return;
  if ($("app-screen").hidden) return;
  event.preventDefault();
  toggleSidebar();
}

async function openTutorials() {
  try {
    await invoke("open_tutorials");
  } catch (error) {
    logFailure("tutoriels", error);
  }
}

/**
 * A failure that concerns the sign-in itself: a vault locked again takes the last sign-in back
 * to the entry step, with nothing of the application over its card (« Mes données » stops
 * polling); an expired sign-in forgets the user and goes back to the sign-in screen. Either way
 * the draft of the next message is put aside for the same user.
 */
function takeAuthLoss(error) {
  const text = errorText(error);
  if (text.includes(VAULT_LOCKED) && state.pendingLogin) {
    closeAllDialogs();
    keepDraftAside();
    signedIn(state.pendingLogin);
    return true;
  }
  if (!isAuthError(text)) return false;
  signInLost(SESSION_EXPIRED);
  return true;
}

async function logOut() {
  if (blockedWhileBusy() || state.signingOut) return;
  state.signingOut = true;
  const button = $("logout-button");
  button.disabled = true;
  try {
    await invoke("logout");
  } catch (error) {
    logFailure("déconnexion", error);
  } finally {
    state.signingOut = false;
    button.disabled = state.turnRunning;
  }
  signOut();
}

/** Wires the sidebar frame: fold, sign-out, tutorials; Ctrl+B; drops outside the drop zones; the lost sign-in. */
export function wireFrame() {
  onAuthLost(takeAuthLoss);
  on("sidebar-toggle", "click", toggleSidebar);
  on("logout-button", "click", logOut);
  on("tutorials-button", "click", openTutorials);
  onLink("welcome-tutorials", openTutorials);
  document.addEventListener("keydown", onKeyDown);
  // A file dropped outside the places that take files must never replace the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());
}
