// Ways of calling the system's commands that several screens share: a form's attempt, and the
// dropping of replies that are no longer current.

import { handleAuthError } from "./bridge.js";
import { $, setFailureLine, setInlineError } from "./dom.js";
import { errorText } from "./texts.js";

/**
 * One attempt of a form's command: the button is disabled meanwhile and enabled again in every
 * case, so the user can retry; a failure goes through handleAuthError, else it is shown on
 * `lineId` (through `format`), as a failure. Returns true when `action` succeeded.
 */
export async function attempt(buttonId, lineId, action, format = errorText) {
  const button = $(buttonId);
  button.disabled = true;
  setInlineError(lineId, null);
  try {
    await action();
    return true;
  } catch (error) {
    if (!handleAuthError(error)) setFailureLine(lineId, format(error));
    return false;
  } finally {
    button.disabled = false;
  }
}

/**
 * The replies of one kind of request, of which only the latest counts: `next()` starts a request
 * and makes every earlier one stale; `now()` watches the current one without making any stale;
 * `drop()` makes them all stale (the view they were for is gone). Each returns a function that
 * answers whether the reply it watches is still current.
 */
export function latestOnly() {
  let generation = 0;
  const watch = (mine) => () => mine === generation;
  return {
    next: () => watch(++generation),
    now: () => watch(generation),
    drop: () => {
      generation++;
    },
  };
}
