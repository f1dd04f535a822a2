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

/** The copy links of the recovery codes shown, by id, with the timer that puts their label back. */
const copyResetTimers = new Map();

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
  resetCopyLink("vault-code-copy");
}

/** The copy link `linkId` says its label again. */
export function resetCopyLink(linkId) {
  clearTimeout(copyResetTimers.get(linkId));
  copyResetTimers.delete(linkId);
  const link = $(linkId);
  if (link) link.textContent = COPY_LABEL;
}

/** The copy link says `text`, then its label again after a moment. */
function showCopyOutcome(linkId, text) {
  const link = $(linkId);
  link.textContent = text;
  clearTimeout(copyResetTimers.get(linkId));
  copyResetTimers.set(
    linkId,
    setTimeout(() => resetCopyLink(linkId), COPY_RESET_MS),
  );
}

/** Copies the recovery code shown in `boxId`; the link `linkId` says how it went. */
export async function copyRecoveryCode(boxId, linkId) {
  const code = $(boxId).textContent;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
      throw new Error("presse-papiers indisponible");
    }
    await navigator.clipboard.writeText(code);
    showCopyOutcome(linkId, "Copié !");
  } catch {
    showCopyOutcome(linkId, "Copie impossible : recopie-le à la main");
  }
}
