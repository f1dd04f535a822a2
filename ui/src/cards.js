// The sign-in screen's card and what it shows in turn: the sign-in forms (screens/signin.js) or
// one of the vault's cards (screens/vault.js); and which of the two screens, sign-in or
// application, is shown.

import { $, setInlineError, showElement } from "./dom.js";

const VAULT_CARDS = [
  "vault-setup-form",
  "vault-code-card",
  "vault-unlock-form",
  "vault-recover-form",
  "vault-migrate-card",
];

const COPY_LABEL = "Copier le code";

const COPY_RESET_MS = 2000;

let copyResetTimer = null;

export function showScreen(app) {
  showElement("app-screen", app);
  showElement("login-screen", !app);
}

export function hideSignInForms() {
  for (const id of ["enroll-form", "login-form", "portal-form", "email-form"]) showElement(id, false);
}

export function vaultCardShown() {
  return VAULT_CARDS.some((id) => $(id) && !$(id).hidden);
}

/** Shows the vault card `id` alone on the sign-in screen. */
export function showVaultCard(id) {
  showScreen(false);
  hideSignInForms();
  showElement("change-server-line", false);
  showElement("login-subtitle", false);
  showElement("forget-device-line", false);
  setInlineError("login-error", null);
  for (const card of VAULT_CARDS) showElement(card, card === id);
  $("login-card").classList.add("vault-mode");
}

export function hideVaultCards() {
  for (const card of VAULT_CARDS) showElement(card, false);
  showElement("login-subtitle", true);
  $("login-card").classList.remove("vault-mode");
  clearRecoveryCode();
}

/** Empties the recovery code shown and puts its copy link back to its label. */
export function clearRecoveryCode() {
  $("vault-code-box").textContent = "";
  clearTimeout(copyResetTimer);
  $("vault-code-copy").textContent = COPY_LABEL;
}

/** The copy link says `text`, then its label again after a moment. */
export function showCopyOutcome(text) {
  const link = $("vault-code-copy");
  link.textContent = text;
  clearTimeout(copyResetTimer);
  copyResetTimer = setTimeout(() => {
    link.textContent = COPY_LABEL;
  }, COPY_RESET_MS);
}
