// DOM helpers shared by every screen: element lookup and creation, inline message lines, event
// wiring, character limits of fields, and the two-click confirmation of list actions. Every value
// is set as text or as a property, never as markup.
export function $(id) {
  return document.getElementById(id);
}

export function showElement(id, visible) {
  const el = typeof id === "string" ? $(id) : id;
  if (el) el.hidden = !visible;
}

/** A non-empty message becomes the element's text and shows it; none hides it. */
export function setInlineError(element, message) {
  const el = typeof element === "string" ? $(element) : element;
  if (!el) return;
  const text = message == null ? "" : String(message);
  el.textContent = text;
  el.hidden = text === "";
  el.classList.remove("success", "failure");
}

export function setSuccessLine(element, message) {
  setInlineError(element, message);
  const el = typeof element === "string" ? $(element) : element;
  if (el) el.classList.add("success");
}

/** A failure shown on a line that also tells of successes: it reads as an error. */
export function setFailureLine(element, message) {
  setInlineError(element, message);
  const el = typeof element === "string" ? $(element) : element;
  if (el) el.classList.add("failure");
}

export function on(id, event, handler) {
  const el = $(id);
  if (el) el.addEventListener(event, handler);
}

export function onLink(id, handler) {
  on(id, "click", (event) => {
    event.preventDefault();
    handler(event);
  });
}

export function onSubmit(id, handler) {
  on(id, "submit", (event) => {
    event.preventDefault();
    handler(event);
  });
}

/**
 * Keeps a field's text to `max` characters (code points; the browser's own limit counts UTF-16
 * units, so a title with emoji would be cut short).
 */
export function limitChars(field, max) {
  field.removeAttribute("maxlength");
  field.addEventListener("input", () => {
    const chars = Array.from(field.value);
    const excess = chars.length - max;
    if (excess <= 0) return;
    // What was just typed or pasted ends at the caret: its tail is what goes, as with the
    // browser's own limit.
    const caret = Array.from(field.value.slice(0, field.selectionEnd ?? field.value.length)).length;
    const cut = Math.max(0, caret - excess);
    chars.splice(cut, excess);
    field.value = chars.join("");
    const at = chars.slice(0, cut).join("").length;
    field.setSelectionRange(at, at);
  });
}

/**
 * Disables `control` while it works; the function answered enables it again and gives it back
 * the focus that the disabling took from it, unless the focus has gone elsewhere since.
 */
export function disableWhileWorking(control) {
  const hadFocus = document.activeElement === control;
  control.disabled = true;
  return () => {
    control.disabled = false;
    const now = document.activeElement;
    if (hadFocus && (now == null || now === document.body)) control.focus();
  };
}

// A closed selector takes another value on an arrow key (or a typed letter) without being
// opened. Such a choice is only shown until it is committed, by Enter or by the focus leaving
// the selector, as a choice made in the opened list (mouse or keys) is at once.
const CHOICE_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

function changesClosedSelect(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  return CHOICE_KEYS.has(event.key) || (event.key.length === 1 && event.key !== " ");
}

/** Calls `commit()` once a choice of the selector `id` is committed (see above), never on a mere arrow key. */
export function onCommittedChoice(id, commit) {
  const select = $(id);
  if (!select) return;
  let keyChoosing = false; // the last key pressed may have changed the value by itself
  let pending = false; // a choice made by key, not committed yet
  const commitPending = () => {
    pending = false;
    commit();
  };
  select.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      if (!pending) return;
      event.preventDefault();
      commitPending();
      return;
    }
    keyChoosing = changesClosedSelect(event);
  });
  select.addEventListener("mousedown", () => {
    keyChoosing = false;
  });
  select.addEventListener("change", () => {
    if (keyChoosing) pending = true;
    else commitPending();
  });
  select.addEventListener("blur", () => {
    if (pending) commitPending();
  });
}

export function focusLater(id) {
  const el = $(id);
  if (el && !el.hidden) el.focus();
}

export function resetForm(id) {
  const form = $(id);
  if (form && typeof form.reset === "function") form.reset();
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * A folded block (<details>) whose content `build()` (a node or a list of nodes) makes the first
 * time it is unfolded: by a click on its summary (before the block opens, so it never shows
 * empty), the keyboard, or a script setting `open`. A long conversation holds many such blocks
 * that are never unfolded.
 */
export function foldedBlock(className, summaryText, build) {
  const details = el("details", className);
  const summary = el("summary", null, summaryText);
  details.append(summary);
  let built = false;
  const fill = () => {
    if (built) return;
    built = true;
    details.append(...[build()].flat());
  };
  summary.addEventListener("click", fill);
  details.addEventListener("toggle", () => {
    if (details.open) fill();
  });
  return details;
}

export function button(className, text, title) {
  const node = el("button", className, text);
  node.type = "button";
  if (title) {
    node.title = title;
    node.setAttribute("aria-label", title);
  }
  return node;
}

// Deletions that take a second click within DELETE_ARM_MS. The armed state is kept by key, so a
// redraw of the list in between does not lose it.
const DELETE_ARM_MS = 4000;

export const armedDeletions = new Map();

/** First click arms (returns false); a second click while armed disarms and returns true. */
export function secondClick(key, node, idleText, armedText = "Supprimer ?") {
  if (armedDeletions.has(key)) {
    clearTimeout(armedDeletions.get(key));
    armedDeletions.delete(key);
    return true;
  }
  node.textContent = armedText;
  node.classList.add("armed");
  armedDeletions.set(
    key,
    setTimeout(() => {
      armedDeletions.delete(key);
      for (const shown of document.querySelectorAll("[data-delete-key]")) {
        if (shown.dataset.deleteKey === key) {
          shown.textContent = idleText;
          shown.classList.remove("armed");
        }
      }
    }, DELETE_ARM_MS),
  );
  return false;
}

export function disarmAll() {
  for (const timer of armedDeletions.values()) clearTimeout(timer);
  armedDeletions.clear();
}
