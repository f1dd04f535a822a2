// The system, through the object the window places in the page: `invoke(name, args)` answers
// with the command's JSON value or rejects with a French message; `listen(event, handler)`
// resolves to a function that removes the handler (absent events are tolerated). A failure that
// may mean the sign-in is lost goes to `handleAuthError`, which hands it to the one hook the
// frame sets (`onAuthLost`).

import { errorText } from "./texts.js";

const BRIDGE_MISSING = "Interface de l'application indisponible.";

export function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const desk = globalThis.telvaDesk;
    if (!desk || typeof desk.invoke !== "function") {
      reject(BRIDGE_MISSING);
      return;
    }
    resolve(args === undefined ? desk.invoke(name) : desk.invoke(name, args));
  });
}

/** Subscribes to an event; resolves to a remover, or to null when the page has no events. */
export async function listen(event, handler) {
  const desk = globalThis.telvaDesk;
  if (!desk || typeof desk.listen !== "function") return null;
  const unlisten = await desk.listen(event, handler);
  return typeof unlisten === "function" ? unlisten : null;
}

export function unlistenQuietly(unlisten) {
  if (!unlisten) return;
  try {
    const done = unlisten();
    if (done && typeof done.catch === "function") done.catch(() => {});
  } catch {
    // The subscription is gone either way.
  }
}

export function logFailure(what, error) {
  console.error(`[telva] ${what} : ${errorText(error)}`);
}

let authLost = null;

/**
 * Sets the page's one handler of a lost sign-in: it gets every failure handed to handleAuthError
 * and answers true when it has dealt with it (a sign-in expired, a vault locked again).
 */
export function onAuthLost(handler) {
  authLost = handler;
}

/**
 * Deals with the failures that concern the sign-in itself. Returns true when it has, and then the
 * caller shows nothing more.
 */
export function handleAuthError(error) {
  return authLost ? authLost(error) === true : false;
}
