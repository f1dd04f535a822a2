// The problem-report dialog, opened from an error bubble of the conversation or from an error
// line with its « Signaler » button.

import { bugExcerpt } from "./actionlog.js";
import { handleAuthError, invoke } from "./bridge.js";
import { closeDialog, openDialog, wireDialog } from "./dialog.js";
import { $, button, on, setInlineError, setSuccessLine, showElement } from "./dom.js";
import { state } from "./state.js";
import { errorText } from "./texts.js";

let pendingReport = null;

/**
 * The « Signaler » button of an error: a click opens the dialog for `report` {errorText, source,
 * messageId, details}, and the button shows the report's number once it is sent.
 */
export function reportButton(report) {
  const node = button("report-button", "🐞 Signaler ce problème");
  node.setAttribute("aria-label", "Signaler ce problème à l'administrateur");
  node.addEventListener("click", () => openBugReport({ ...report, button: node }));
  return node;
}

/** Like setInlineError, followed inside the element by a button that reports that message. */
export function setReportableInlineError(element, message, source, details) {
  const node = typeof element === "string" ? $(element) : element;
  setInlineError(node, message);
  if (!node || message == null || String(message) === "") return;
  node.append(" ", reportButton({ errorText: String(message), source, messageId: null, details: details ?? null }));
}

/**
 * Opens the dialog for `report`: {errorText, source, messageId, details, button}; the button, if
 * any, shows the report's number once it is sent.
 */
export function openBugReport(report) {
  pendingReport = report;
  $("bug-error").textContent = report.errorText;
  const comment = $("bug-comment");
  comment.value = "";
  comment.disabled = false;
  $("bug-share").checked = false;
  showElement("bug-share-line", state.conversationMessages.length > 0);
  setInlineError("bug-status", null);
  const send = $("bug-send");
  send.disabled = false;
  showElement(send, true);
  $("bug-cancel").textContent = "Annuler";
  openDialog("bug-dialog", comment);
}

export function closeBugReport() {
  pendingReport = null;
  closeDialog("bug-dialog");
}

async function sendBugReport() {
  const report = pendingReport;
  if (!report) return;
  const send = $("bug-send");
  const comment = $("bug-comment");
  send.disabled = true;
  comment.disabled = true;
  setInlineError("bug-status", null);
  const note = comment.value.trim();
  let id;
  try {
    id = await invoke("report_bug", {
      error: report.errorText,
      comment: note === "" ? null : note,
      source: report.source,
      messageId: report.messageId,
      details: report.details,
      excerpt: $("bug-share").checked && !$("bug-share-line").hidden ? bugExcerpt(state.conversationMessages) : null,
    });
  } catch (error) {
    if (handleAuthError(error)) return;
    if (pendingReport !== report) return;
    setInlineError("bug-status", `Le signalement n'a pas pu être envoyé : ${errorText(error)}`);
    send.disabled = false;
    comment.disabled = false;
    return;
  }
  const number = id == null ? "" : String(id);
  if (report.button) {
    report.button.textContent = `✓ Signalé (n°${number})`;
    report.button.disabled = true;
  }
  if (pendingReport !== report) return;
  setSuccessLine("bug-status", `Merci ! Signalement n°${number} envoyé à l'administrateur.`);
  showElement(send, false);
  $("bug-cancel").textContent = "Fermer";
}

/** Wires the problem-report dialog. */
export function wireBugReport() {
  on("bug-cancel", "click", closeBugReport);
  on("bug-send", "click", sendBugReport);
  wireDialog("bug-dialog", { close: closeBugReport });
}
