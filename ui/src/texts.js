// The page's shared texts and the reading of command failures (plain string conversion, an
// expired sign-in, the page's own password checks).

import { codePointLength } from "./format.js";

export const UNAUTHENTICATED = "non authentifié";

export const VAULT_LOCKED = "conversations verrouillées";

export const SESSION_EXPIRED = "Session expirée, reconnecte-toi.";

export const NOT_YET_AVAILABLE = "Cette fonction n'est pas encore disponible.";

/** A command failure as the text the page shows: plain string conversion. */
export function errorText(error) {
  return String(error ?? "");
}

/** True when a command failure means the sign-in is missing, revoked or expired. */
export function isAuthError(error) {
  return errorText(error).includes(UNAUTHENTICATED);
}

/** Progress line of the key migration for one `vault-migrate` payload {done, total, label}. */
export function migrationProgressText(payload) {
  const total = Number(payload?.total) || 0;
  const done = Number(payload?.done) || 0;
  const label = payload?.label == null ? "" : String(payload.label);
  if (total !== 0) return `${label}… (${Math.min(done + 1, total)}/${total})`;
  return `${label}…`;
}

/** The page's own checks of a password change, in order; null when the command may be sent. */
export function passwordChangeProblem(current, next, confirmation) {
  if (current === "" || next === "" || confirmation === "") return "Remplis les trois champs.";
  if (codePointLength(next) < 8) return "Le nouveau mot de passe doit contenir au moins 8 caractères.";
  if (next !== confirmation) return "Le nouveau mot de passe et sa confirmation ne correspondent pas.";
  return null;
}

/** The question before a project's `count` conversations are dropped (its storage set to none). */
export function storageDropQuestion(count, projectName) {
  const which = count > 1 ? `Les ${count} conversations de « ${projectName} » seront supprimées` : `La conversation de « ${projectName} » sera supprimée`;
  return `${which} définitivement, et les suivantes ne seront plus conservées. Continuer ?`;
}

/** Leading "Erreur :" (spaces around the colon optional) removed once. */
export function stripErrorPrefix(text) {
  return String(text ?? "").replace(/^\s*Erreur\s*:\s*/, "");
}
