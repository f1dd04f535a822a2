// The page's modal dialogs (the `.modal` overlays), all kept the same way: opening one moves the
// focus into it and remembers what had it; Tab and Shift+Tab go round its controls and never
// reach the page behind; Escape does what the dialog's own "Fermer", "Annuler" or "Non" does; a
// click on the backdrop closes it; closing it gives the focus back to what opened it. On a
// sign-out or a lost sign-in, closeAllDialogs closes every one, and the menus and popovers too.
import { logFailure } from "./bridge.js";
import { $ } from "./dom.js";

/** id → {close, cancel} of every wired dialog. */
const wired = new Map();

/** Closers of what lies over the page without being a dialog (menus, popovers). */
const overlays = [];

/** The open dialogs, last opened last: {id, opener}. */
const opened = [];

let keysInstalled = false;

const CANDIDATES = "a[href], button, input, select, textarea, summary, [tabindex]";

function shown(node) {
  return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";
}

function canTakeFocus(node) {
  return node instanceof HTMLElement && node.isConnected && !node.disabled && shown(node);
}

/** The controls of `root` that Tab stops on, in document order. */
function tabStops(root) {
  return Array.from(root.querySelectorAll(CANDIDATES)).filter((node) => node.tabIndex >= 0 && canTakeFocus(node));
}

/** The dialog on top, or null; dialogs hidden by other means are forgotten here. */
function topDialog() {
  while (opened.length > 0) {
    const top = opened[opened.length - 1];
    const node = $(top.id);
    if (node && !node.hidden) return { ...top, node };
    opened.pop();
  }
  return null;
}

/** The Tab key, with or without Shift: the window's engine names Shift+Tab "Unidentified". */
function isTab(event) {
  return event.key === "Tab" || event.code === "Tab";
}

function onKeyDown(event) {
  if (event.defaultPrevented || event.isComposing) return;
  const top = topDialog();
  if (!top) return;
  if (event.key === "Escape") {
    event.preventDefault();
    const { close, cancel } = wired.get(top.id);
    (cancel ?? close)();
    return;
  }
  if (!isTab(event) || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops(top.node);
  const active = document.activeElement;
  if (stops.length === 0) {
    event.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const inside = active instanceof Node && top.node.contains(active) && canTakeFocus(active);
  if (event.shiftKey ? !inside || active === first : !inside || active === last) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

/**
 * Wires the dialog `id`: `close` closes it (its "Fermer", the backdrop); `cancel`, when given,
 * is what Escape does instead (the dialog's "Annuler" where it has one); `leave`, when given, is
 * what the user's own ways out (the backdrop, Escape without `cancel`) do instead of `close`,
 * for a dialog that asks before it lets go of something. closeAllDialogs always uses `close`.
 */
export function wireDialog(id, { close, cancel, leave } = {}) {
  const node = $(id);
  if (!node) return;
  wired.set(id, { close, cancel: cancel ?? leave });
  node.addEventListener("click", (event) => {
    if (event.target === node) (leave ?? close)();
  });
  if (!keysInstalled) {
    keysInstalled = true;
    document.addEventListener("keydown", onKeyDown);
  }
}

/**
 * Keeps the focus in the open dialog `id`: on `target` when given and able to take it, else
 * where it is when that is inside the dialog, else on the dialog's first control. Views of a
 * dialog call it after they change, so the focus never stays on a control they hid.
 */
export function keepFocusIn(id, target) {
  const node = $(id);
  if (!node || node.hidden) return;
  const wanted = typeof target === "string" ? $(target) : target;
  if (wanted && canTakeFocus(wanted)) {
    wanted.focus();
    return;
  }
  const active = document.activeElement;
  if (active instanceof Node && node.contains(active) && canTakeFocus(active)) return;
  tabStops(node)[0]?.focus();
}

/** Shows the dialog `id` over the page and moves the focus into it (see keepFocusIn). */
export function openDialog(id, target) {
  const node = $(id);
  if (!node) return;
  if (!opened.some((entry) => entry.id === id) || node.hidden) {
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body && !node.contains(active) ? active : null;
    const at = opened.findIndex((entry) => entry.id === id);
    if (at >= 0) opened.splice(at, 1);
    opened.push({ id, opener });
  }
  node.hidden = false;
  keepFocusIn(id, target);
}

/**
 * Hides the dialog `id`. When it was open and the focus was in it (or nowhere), the focus goes
 * back to what opened it, if that can still take it.
 */
export function closeDialog(id) {
  const node = $(id);
  if (!node) return;
  const wasShown = !node.hidden;
  node.hidden = true;
  const at = opened.findIndex((entry) => entry.id === id);
  if (at < 0) return;
  const [{ opener }] = opened.splice(at, 1);
  const active = document.activeElement;
  const focusLeft = !active || active === document.body || node.contains(active);
  if (wasShown && focusLeft && opener && canTakeFocus(opener)) opener.focus();
}

/** Registers `close` as the closer of a menu or popover that closeAllDialogs closes too. */
export function closeWithDialogs(close) {
  overlays.push(close);
}

/**
 * Closes every dialog through its own `close` (so that each forgets what it held), every menu
 * and popover registered, and hides any other element of class "modal".
 */
export function closeAllDialogs() {
  for (const close of [...[...wired.values()].map((entry) => entry.close), ...overlays]) {
    try {
      close();
    } catch (error) {
      logFailure("fermeture d'un dialogue", error);
    }
  }
  for (const modal of document.querySelectorAll(".modal")) modal.hidden = true;
}
