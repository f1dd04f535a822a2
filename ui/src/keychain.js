// The system keyring as the page shows it: while the application waits for the user to answer
// the keyring's own prompt (event keychain-wait), a line that says so (on the sign-in card, or
// at the foot of the application screen) and « Se connecter » disabled; and a notice when
// « Se souvenir » could not be kept (the keychain_warning of vault_unlock or vault_confirm).

import { $, onLink, showElement } from "./dom.js";
import { subscribe } from "./state.js";

/** Handler of the keychain-wait event: {waiting} shows or hides the waiting line. */
export function onKeychainWait(event) {
  const waiting = event?.payload?.waiting === true;
  showElement("keychain-wait", waiting);
  showElement("keychain-wait-app", waiting && !$("app-screen").hidden);
  for (const id of ["login-button", "portal-button"]) $(id).disabled = waiting;
}

/** Shows what the keychain could not do, when the answer of an activation says so. */
export function showKeychainWarning(answer) {
  const text = answer?.keychain_warning;
  if (typeof text !== "string" || text === "") return;
  $("keychain-notice-text").textContent = text;
  showElement("keychain-notice", true);
}

function hideKeychainNotice() {
  showElement("keychain-notice", false);
  $("keychain-notice-text").textContent = "";
}

/** Wires the notice: closed by its link and by a sign-out. */
export function wireKeychain() {
  onLink("keychain-notice-close", hideKeychainNotice);
  subscribe("signed-out", hideKeychainNotice);
}
