// The application frame: the sidebar fold (stored), Ctrl+B, tutorials.

import { invoke, logFailure } from "../bridge.js";
import { $, on, onLink } from "../dom.js";
import { openSettings } from "./settings.js";
import { signOut } from "./signin.js";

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

/** Wires the sidebar frame: fold, sign-out, tutorials, settings; Ctrl+B; drops outside the drop zones. */
export function wireFrame() {
  on("sidebar-toggle", "click", toggleSidebar);
  on("logout-button", "click", signOut);
  on("tutorials-button", "click", openTutorials);
  onLink("welcome-tutorials", openTutorials);
  on("settings-button", "click", openSettings);
  document.addEventListener("keydown", onKeyDown);
  // A file dropped outside the places that take files must never replace the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());
}
