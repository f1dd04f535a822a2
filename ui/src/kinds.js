// Project kinds, storage modes and model options as the page shows them. Pure: no DOM.
export const STORAGE_MODES = ["server", "local", "none"];

export const DEFAULT_STORAGE = "server";

export const DEFAULT_MODEL_ID = "deepseek-v4.1-flash";

/** Project kinds in display order; any other kind is shown as "read_write". */
export const PROJECT_KINDS = [
  {
    id: "discussion",
    label: "Discussion",
    icon: "💬",
    badge: "Discussion",
    description: "Échanger avec l'assistant sans lui donner accès à aucun dossier ni fichier.",
    folder: false,
    folderText: "",
  },
  {
    id: "read_only",
    label: "Analyse de fichiers",
    icon: "🔍",
    badge: "Lecture seule",
    description: "Lire et analyser les fichiers d'un dossier, sans jamais les modifier.",
    folder: true,
    folderText:
      "Choisis le dossier à analyser. L'assistant pourra lire les fichiers qu'il contient, mais ne pourra rien modifier ni créer.",
  },
  {
    id: "read_write",
    label: "Génération de contenu",
    icon: "✍️",
    badge: "Lecture/écriture",
    description:
      "Créer et modifier des fichiers dans un dossier ; chaque écriture t'est soumise pour confirmation.",
    folder: true,
    folderText:
      "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient ; chaque écriture te sera soumise pour confirmation avant d'être exécutée.",
  },
  {
    id: "unrestricted",
    label: "Libre / avancé",
    icon: "⚡",
    badge: "Libre",
    description:
      "Comme « Génération de contenu », mais les écritures sont exécutées automatiquement, sans confirmation.",
    folder: true,
    folderText:
      "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient, sans confirmation avant chaque écriture — à réserver aux traitements que tu supervises.",
  },
];

export function kindInfo(kind) {
  return PROJECT_KINDS.find((k) => k.id === kind) ?? PROJECT_KINDS[2];
}

export const STORAGE_NOTICES = {
  local:
    "💻 Conversations conservées sur ce poste seulement, chiffrées : elles ne sont pas accessibles depuis le web ni depuis un autre poste.",
  none: "⏳ Conversations non conservées : elles disparaîtront à la fermeture de l'application.",
};

/** The storage mode as the header selector shows it ("plain" and unknown modes as "server"). */
export function shownStorage(mode) {
  return STORAGE_MODES.includes(mode) ? mode : DEFAULT_STORAGE;
}

/** The text of a model in a selector. */
export function modelOptionText(model) {
  const id = String(model?.id ?? "");
  if (model?.label) return String(model.label);
  if (model?.owned_by) return `${id} (${model.owned_by})`;
  return id;
}
