/*
 * Holds the two scripts that link the page to the application, as texts that the window injects
 * when a document starts. A call made through telvaDesk.invoke becomes a DOM event, which the
 * bridge script posts to the native message handler; the reply comes back as another DOM event and
 * settles the promise with the same id. Application events enter through telvaBridgeDispatch and
 * reach the handlers registered with listen. The scripts share only the three event names and the
 * JSON text in the event detail, so a change to either must be made on both sides.
 */
#include "desktop/bridge_scripts.hpp"

namespace telva::desktop::scripts {

// One counter numbers calls, listeners and opened links, but only invoke stores its id in the
// pending map, so the reply to an "open" finds no entry and is dropped. The arguments are JSON
// text inside the JSON message: invoke("x", {a: 1}) sends args as the string {"a":1}, and null or
// undefined arguments become {}. Handlers are copied before an event is delivered, so one may
// unsubscribe while it runs, and an exception in one does not stop the next.
const std::string_view kPageInterface = R"js((() => {
  "use strict";
  if (window.top !== window || "telvaDesk" in window) return;
  const CALL = "telva-bridge:call";
  const REPLY = "telva-bridge:reply";
  const EVENT = "telva-bridge:event";
  const doc = document;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const send = (message) => {
    doc.dispatchEvent(new CustomEvent(CALL, { detail: JSON.stringify(message) }));
  };

  doc.addEventListener(REPLY, (e) => {
    if (typeof e.detail !== "string") return;
    let reply;
    try { reply = JSON.parse(e.detail); } catch { return; }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok === true) call.resolve(reply.value);
    else call.reject(typeof reply.error === "string" ? reply.error : String(reply.error));
  });

  doc.addEventListener(EVENT, (e) => {
    if (typeof e.detail !== "string") return;
    let message;
    try { message = JSON.parse(e.detail); } catch { return; }
    const handlers = message && listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try { handler({ payload: message.payload }); } catch (err) { console.error(err); }
    }
  });

  const invoke = (name, args) => new Promise((resolve, reject) => {
    let text;
    try {
      text = args === undefined || args === null ? "{}" : JSON.stringify(args);
    } catch {
      reject("Commande « " + String(name) + " » : arguments illisibles.");
      return;
    }
    if (typeof text !== "string") text = "{}";
    const id = nextId++;
    pending.set(id, { resolve, reject });
    send({ id, kind: "invoke", name: String(name), args: text });
  });

  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("Écouteur d'événement invalide.");
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) { handlers = new Map(); listeners.set(name, handlers); }
    const id = nextId++;
    handlers.set(id, handler);
    return Promise.resolve(() => { handlers.delete(id); });
  };

  Object.defineProperty(window, "telvaDesk", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true, configurable: false, writable: false,
  });

  // A primary click on a link that opens a new browsing context (target "_blank", or Control
  // or Shift held) to a web, mail or telephone address goes to the default application.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    const link = start ? start.closest("a, area") : null;
    if (!link || typeof link.href !== "string" || !link.getAttribute("href")) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let scheme;
    try { scheme = new URL(link.href).protocol; } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(scheme)) return;
    e.preventDefault();
    send({ id: nextId++, kind: "open", url: link.href });
  });
})();
)js";

// The id is parsed only to build an error envelope when the native side rejects the message; a
// normal reply is passed on as it came. Text that does not parse gets no answer. Without the
// native handler the script stops before it listens or defines telvaBridgeDispatch.
const std::string_view kBridge = R"js((() => {
  "use strict";
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.telvaBridge;
  if (!handler) return;
  const CALL = "telva-bridge:call";
  const REPLY = "telva-bridge:reply";
  const EVENT = "telva-bridge:event";
  const answer = (detail) => {
    document.dispatchEvent(new CustomEvent(REPLY, { detail }));
  };
  document.addEventListener(CALL, (e) => {
    const detail = e.detail;
    if (typeof detail !== "string") return;
    let id;
    try { id = JSON.parse(detail).id; } catch { return; }
    handler.postMessage(detail).then(
      (reply) => { if (typeof reply === "string") answer(reply); },
      (err) => answer(JSON.stringify({ id, ok: false, error: String((err && err.message) || err) })));
  });
  Object.defineProperty(window, "telvaBridgeDispatch", {
    value: (message) => { document.dispatchEvent(new CustomEvent(EVENT, { detail: message })); },
  });
})();
)js";

}  // namespace telva::desktop::scripts
