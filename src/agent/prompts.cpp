/*
 * Assembles a turn's system prompt from fixed French paragraphs. The kind selects one of four
 * sequences, and a helper copies the pieces into a new string. The web, source-marker, image and
 * long-request paragraphs appear in all four; the file and document paragraphs are left out for a
 * discussion, and two kinds get a notice about writing. Nothing is cached or changed, so the same
 * kind gives the same text each time.
 */
#include "agent/prompts.hpp"

namespace telva::agent {
namespace {

// Tool names are plain text here that no compiler checks: renaming a tool means editing this
// paragraph too. The batch size of 25 is likewise prose, tied to no constant.
constexpr std::string_view kFileTools =
    "Pour analyser beaucoup de fichiers, commence par list_directory puis utilise "
    "read_files_batch avec des lots de 25 chemins. Le résultat du lot contient un extrait "
    "pour chaque fichier : analyse ces extraits avant de demander un autre outil. Ne relis "
    "pas individuellement un fichier déjà traité, sauf si le lot indique une erreur ou si un "
    "détail précis manque réellement. Pour Excel, Word et PowerPoint, read_files_batch ou "
    "read_office_file détectent les formats modernes et anciens, ainsi que les formats "
    "OpenDocument .odt/.ods/.odp (LibreOffice/OpenOffice). Ne tente jamais read_text_file sur "
    ".xls, .xlsx, .xlsm, .doc, .docx, .pdf, .ppt, .pptx, .odt, .ods, .odp ou .zip : ce sont "
    "des formats binaires. Les anciens .doc/.ppt et les fichiers OpenDocument nécessitent "
    "LibreOffice. Pour une demande de classement, cite toujours les fichiers qui justifient "
    "chaque résultat.";

// Refers to markers described « plus bas », so kSources has to come after this paragraph in each
// sequence that uses it.
constexpr std::string_view kDocuments =
    "Quand une question peut porter sur les documents du projet, cherche d'abord dans ces "
    "documents : avec search_project_documents s'il est disponible (projet indexé), sinon en "
    "lisant les fichiers. N'utilise le web que pour ce que les documents ne contiennent pas, "
    "ou pour une information qui doit être à jour. Cite la source de chaque information, avec "
    "les repères décrits plus bas. Les passages renvoyés par search_project_documents portent "
    "un score de pertinence : ne présente pas un passage peu pertinent comme s'il répondait à "
    "la question. Si les documents et le web se contredisent, signale-le.";

// Shared with discussions, which have no folder, so it names web tools only.
constexpr std::string_view kWeb =
    "Pour une information récente, précise ou vérifiable, utilise search_web pour trouver des "
    "sources, puis read_web_page pour lire la ou les pages pertinentes avant de répondre : "
    "les extraits renvoyés par search_web sont trop courts pour affirmer un chiffre, une "
    "date, un montant ou une règle. Privilégie les sources officielles ou primaires.";

// The form [S4] must stay the one that number_source_lines writes and max_source_marker reads;
// with other brackets the model's citations would no longer match the numbered passages.
constexpr std::string_view kSources =
    "Les passages que te renvoient les outils (recherche dans les documents, lecture d'un "
    "fichier, page web lue) commencent par un repère entre crochets : [S1], [S2]… Cite chaque "
    "information tirée d'un de ces passages en plaçant son repère juste après, par exemple « "
    "le préavis est de 3 mois [S4] » ; pour plusieurs passages : [S4][S7]. Ne cite que des "
    "repères que tu as reçus, n'en invente jamais, et ne modifie pas leur forme. N'ajoute pas "
    "de liste des sources à la fin : l'application l'affiche elle-même à partir des repères. "
    "Les extraits de search_web ne portent pas de repère : lis la page avec read_web_page "
    "pour pouvoir la citer.";

constexpr std::string_view kImages =
    "L'utilisateur peut joindre des images à ses messages (captures d'écran, photos, "
    "graphiques, documents photographiés) : tu les vois directement ; décris ou analyse ce "
    "qu'elles montrent, et dis-le si un détail est illisible plutôt que de le deviner.";

constexpr std::string_view kLongRequests =
    "Quand une demande combine plusieurs tâches lourdes (par exemple rédiger un compte rendu "
    "complet et comparer plusieurs sources point par point), ne prépare pas tout d'un bloc "
    "dans ta réflexion : arrête brièvement un plan, puis rédige la réponse partie par partie. "
    "Si la demande est trop vaste pour une seule réponse, traite d'abord la partie principale "
    "et propose de poursuivre avec le reste.";

// Comes first in its sequence: kSources, shared with the other kinds, still mentions passages from
// files, and by then the model knows that it has no file tool.
constexpr std::string_view kDiscussionPreface =
    "Ce projet est de type Discussion : aucun dossier n'est associé et aucun outil de fichier "
    "n'est disponible dans cette conversation. Réponds à partir de tes connaissances, et "
    "utilise la recherche web quand une information récente ou vérifiable est nécessaire. Ne "
    "propose jamais de lire, écrire ou lister des fichiers : ces outils n'existent pas dans "
    "ce contexte.";

// Says that the write tools are not offered, so it holds only while the catalogue for this kind
// leaves them out.
constexpr std::string_view kReadOnlyNotice =
    "Ce projet est en lecture seule : tu ne peux ni créer, ni modifier, ni déplacer aucun "
    "fichier (les outils correspondants ne te sont pas proposés). N'annonce jamais une action "
    "d'écriture ; si l'utilisateur en demande une, explique-lui que ce projet ne le permet "
    "pas et suggère de créer un projet « Génération de contenu » ou « Libre / avancé » pour "
    "ça.";

// Must agree with how writes are approved for this kind, since it announces that they run
// unconfirmed.
constexpr std::string_view kUnrestrictedNotice =
    "Ce projet est en mode Libre / avancé : chaque écriture de fichier que tu demandes est "
    "exécutée automatiquement, sans confirmation préalable de l'utilisateur. Assure-toi "
    "d'avoir bien compris la demande avant d'écrire ou de modifier un fichier.";

constexpr std::string_view kBlankLine = "\n\n";

// Sums the sizes first so that the string is allocated once. No separator is inserted: a caller
// passes blank lines and spaces as parts, and forgetting one glues two paragraphs together.
std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string system_prompt_for_kind(std::string_view kind) {
  const std::string_view b = kBlankLine;
  if (kind == "discussion") {
    // No folder: neither the file tools nor the project documents exist here.
    return join({kDiscussionPreface, b, kWeb, " ", kSources, b, kImages, b, kLongRequests});
  }
  if (kind == "read_only") {
    // The single space keeps kWeb in the paragraph of kDocuments, whose last sentence is about
    // documents and web contradicting each other.
    return join({kFileTools, b, kDocuments, " ", kWeb, b, kReadOnlyNotice, b, kSources, b,
                 kImages, b, kLongRequests});
  }
  if (kind == "unrestricted") {
    return join({kFileTools, b, kDocuments, " ", kWeb, b, kUnrestrictedNotice, b, kSources, b,
                 kImages, b, kLongRequests});
  }
  // An unknown or misspelt kind, such as "Read_Only", ends here: the file tools are described, but
  // no notice about writing is added.
  return join({kFileTools, b, kDocuments, " ", kWeb, b, kSources, b, kImages, b, kLongRequests});
}

}  // namespace telva::agent
