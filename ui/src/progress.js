// The lines of the live progress of a turn. Pure: no DOM.
const PROGRESS_LABELS = {
  model: "Le modèle réfléchit",
  "model-response": "Réponse du modèle",
  tool: "Traitement d’un outil",
  approval: "Validation requise",
  result: "Résultat reçu",
};

export function progressLabel(stage) {
  return Object.hasOwn(PROGRESS_LABELS, stage) ? PROGRESS_LABELS[stage] : "Traitement en cours";
}

/** The lines of the progress log at `now` (milliseconds); the last one carries the timers. */
export function progressLines(entries, startedAt, now) {
  return entries.map((entry, i) => {
    const line = `${progressLabel(entry.stage)} — ${entry.detail}`;
    if (i < entries.length - 1) return line;
    const step = Math.max(0, Math.floor((now - entry.startedAt) / 1000));
    const total = Math.max(0, Math.floor((now - startedAt) / 1000));
    return `${line} (étape ${step}s, total ${total}s)`;
  });
}
