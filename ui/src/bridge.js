// The system, through the object the window places in the page: `invoke(name, args)` answers
// with the command's JSON value or rejects with a French message; `listen(event, handler)`
// resolves to a function that removes the handler (absent events are tolerated).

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
