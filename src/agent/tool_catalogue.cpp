/*
 * Builds the JSON function definitions that tell the model which tools it may call, and answers
 * questions about them by name. Small schema helpers produce the parameter objects,
 * tool_definition wraps them in an envelope, and build_tool_catalogue gathers the envelopes in a
 * fixed order before it filters them by project kind. For each model call, offered_tools copies
 * that catalogue without the hidden names and adds the plan tool when a workflow runs. The filters
 * all read the name back through tool_name, so they depend on the nesting that tool_definition
 * writes. The only shared state is constant text and one static definition.
 */
#include "agent/tool_catalogue.hpp"

#include <array>

namespace telva::agent {
namespace {

// Descriptions the model reads; the backquotes inside two of them are part of the text.
constexpr std::string_view kListDirectory =
    "Liste les fichiers et dossiers.";

constexpr std::string_view kReadTextFile =
    "Lit un fichier texte.";

constexpr std::string_view kReadMultipleFiles =
    "Lit plusieurs fichiers texte.";

// The text names the append parameter, whose own description is written in append_folder_tools.
// Renaming or dropping the parameter there means changing this text too.
constexpr std::string_view kWriteFile =
    "Écrit un fichier texte. Pour un long contenu (plus de 15 000 caractères environ), "
    "écris-le en plusieurs appels successifs : le premier sans append (crée ou remplace le "
    "fichier), les suivants avec append = true (ajoutent à la fin).";

constexpr std::string_view kCreateDirectory =
    "Crée un dossier.";

constexpr std::string_view kMoveFile =
    "Déplace ou renomme un fichier.";

constexpr std::string_view kSearchFiles =
    "Recherche des fichiers par nom.";

constexpr std::string_view kGetFileInfo =
    "Retourne les informations d'un fichier.";

constexpr std::string_view kReadOfficeFile =
    "Lit un fichier Excel, Word, PowerPoint ou PDF avec le lecteur adapté à son format réel "
    "(.xlsx/.xlsm/.xls, .docx, .pptx, .pdf — texte extrait page par page ; également "
    ".odt/.ods/.odp OpenDocument, LibreOffice/OpenOffice, convertis automatiquement). Les "
    "fichiers iWork Apple (.pages, .numbers, .key) sont convertis pour la lecture en pilotant "
    "directement Pages/Numbers/Keynote s’ils sont installés (macOS, aucune installation "
    "supplémentaire nécessaire dans ce cas) ; sinon, comme pour les anciens .doc/.ppt et les "
    "fichiers OpenDocument, LibreOffice installé sur le poste prend le relais. Un PDF scanné "
    "(sans texte, uniquement des images) ne peut pas être lu ainsi.";

// The schema leaves operation a plain string without an enum, so this text is where the model
// learns the accepted values: write_cell, write_docx, write_pptx, write_pdf, merge_pdf and
// insert_pdf_image. It also says which parameters go with each one, which the schema cannot show
// because it lists them all side by side.
constexpr std::string_view kWriteOfficeFile =
    "Modifie un fichier bureautique. Excel: operation=write_cell avec sheet, cell, value. "
    "Word: operation=write_docx avec paragraphs. PowerPoint: operation=write_pptx avec slides "
    "[{title,body}]. PDF — operation=write_pdf avec pages (liste d'entrées, une par page : "
    "soit un texte, soit un objet {image, width?, height?} en cm pour une page entièrement "
    "occupée par une image — crée le PDF s'il n'existe pas, sinon ajoute ces pages à la "
    "suite) ; operation=merge_pdf avec sources (liste de chemins de PDF déjà existants, "
    "fusionnés dans l'ordre en un seul fichier à path) ; operation=insert_pdf_image avec "
    "image (chemin d'un jpg/png), page (numéro de page du PDF existant à modifier : 1 = "
    "première, -1 = dernière), et width/height en cm (optionnels, ~4cm de large par défaut, "
    "proportions conservées) — superpose l'image (ex. une signature) sur cette page précise "
    "sans toucher au reste de son contenu ni aux autres pages. Pour la position, utilise de "
    "préférence `position` (un des 9 repères ci-dessous — aucun calcul de coordonnées requis) "
    "; `x`/`y` en cm (origine en bas à gauche de la page) ne sont utiles que pour un "
    "placement précis et remplacent alors `position`. Toujours demander l’approbation. Les "
    "fichiers iWork Apple (.pages, .numbers, .key) ne peuvent pas être écrits par cet outil "
    "(aucune bibliothèque fiable ne sait réécrire ce format propriétaire) : si on te demande "
    "de créer ou modifier un tel fichier, ne refuse jamais purement et simplement — crée "
    "systématiquement l’équivalent .docx/.xlsx/.pptx à la place (même nom de fichier, "
    "extension changée), sans redemander confirmation sur ce point précis, puis dis en une "
    "phrase à la personne qu’il s’agit d’un .docx/.xlsx/.pptx et que Pages/Numbers/Keynote "
    "l’ouvrent et l’enregistrent nativement (Fichier > Ouvrir, puis Fichier > Enregistrer "
    "pour retrouver le format .pages/.numbers/.key d’origine si elle le souhaite).";

constexpr std::string_view kSearchWeb =
    "Recherche sur internet via Metasearch (SearXNG auto-hébergé) et renvoie les premiers "
    "résultats (titre, url, extrait). Lecture seule, aucune validation nécessaire.";

// Refers to search_web and to the start parameter by name. append_web_tools adds both tools
// together, so a catalogue never holds one of them alone.
constexpr std::string_view kReadWebPage =
    "Lit le texte d'une page web (HTML, texte ou PDF) à partir de son adresse, en général une "
    "URL obtenue avec search_web. À utiliser dès qu'une question demande un fait précis "
    "(chiffre, date, montant, texte réglementaire) : les extraits de search_web sont trop "
    "courts pour répondre de façon fiable. Renvoie au plus 20 000 caractères ; si la page est "
    "plus longue, le résultat indique la valeur de `start` à passer pour lire la suite. "
    "Lecture seule, aucune validation nécessaire.";

// The limit of 25 paths is repeated as maxItems in batch_parameters; the two must change together.
constexpr std::string_view kReadFilesBatch =
    "Lit plusieurs fichiers de formation en une seule opération. Fournis jusqu'à 25 chemins "
    "déjà obtenus par list_directory. Les fichiers texte et les formats Excel/Word/PowerPoint "
    "sont pris en charge. Le résultat est limité par fichier pour préserver le contexte.";

// Names read_files_batch and read_office_file as the alternatives. Both come with the project
// folder, which this tool needs as well, so they are in any catalogue that holds it.
constexpr std::string_view kSearchProjectDocuments =
    "Recherche dans les documents du projet déjà indexés (PDF/Word/Excel/PowerPoint), à la "
    "fois par le sens (trouve les reformulations et synonymes) et par mots-clés (trouve les "
    "références exactes : numéros, montants, noms propres). À utiliser en priorité, plutôt "
    "que read_files_batch ou read_office_file, pour un gros PDF ou un répertoire de plusieurs "
    "fichiers volumineux : renvoie seulement les quelques passages les plus pertinents, avec "
    "leur fichier, leur référence (page, feuille, diapositive), un score de pertinence et les "
    "termes trouvés, au lieu du contenu intégral. Si les passages ne répondent pas, reformule "
    "(synonymes, autre angle) ou lis le fichier. Formule la requête comme une question ou des "
    "mots-clés précis.";

// The five statuses explained here are the enum values in make_update_plan_definition. A status
// added to one place only would be either refused by the schema or unexplained to the model.
constexpr std::string_view kUpdatePlan =
    "Enregistre le plan d'exécution du workflow en cours : la liste COMPLÈTE de ses étapes "
    "avec leur statut (remplace le plan précédent), et éventuellement son objectif. "
    "Appelle-le avant de commencer le workflow, puis à chaque changement de statut d'une "
    "étape. Une seule étape in_progress à la fois. Statuts : pending (à faire), in_progress "
    "(en cours), done (réellement effectuée), blocked (information manquante : pose ta "
    "question à l'utilisateur et arrête-toi), skipped (devenue sans objet).";

// The smallest schema, a bare type, for parameters whose meaning is clear from their name or from
// the tool's description.
Json typed(std::string_view type) { return Json{{"type", type}}; }

Json described(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

// Builds the parameter object of a tool. A property left out of required is optional to the model,
// and its default has to be told in a description. The required list starts as an explicit array,
// so an empty list would still be written as [] and not as null.
Json object_schema(Json properties, std::initializer_list<std::string_view> required) {
  Json req = Json::array();
  for (auto name : required) req.push_back(name);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

// One flat schema serves all the operations of write_office_file. Only path and operation are
// required, because the need for the other properties depends on the operation: cell matters to
// write_cell, sources to merge_pdf.
Json write_office_parameters() {
  Json position = described("string", "Repère de placement pour insert_pdf_image (défaut : bottom-right).");
  // The enum is added after described has built the object, which holds only type and description
  // until then.
  position["enum"] = Json::array({"top-left", "top-center", "top-right", "center-left", "center",
                                  "center-right", "bottom-left", "bottom-center", "bottom-right"});
  Json props = Json::object();
  props["path"] = typed("string");
  props["operation"] = typed("string");
  props["sheet"] = typed("string");
  props["cell"] = typed("string");
  props["value"] = Json::object();  // any value
  props["paragraphs"] = array_of(typed("string"));
  props["slides"] = array_of(typed("object"));
  // The items have no type because a page entry may be a plain text or an object with an image, as
  // the tool's description says.
  props["pages"] = array_of(Json::object());
  props["sources"] = array_of(typed("string"));
  props["image"] = typed("string");
  props["page"] = typed("integer");
  props["position"] = std::move(position);
  props["x"] = typed("number");
  props["y"] = typed("number");
  props["width"] = typed("number");
  props["height"] = typed("number");
  return object_schema(std::move(props), {"path", "operation"});
}

// The folder tools, 1 to 10 of the catalogue.
void append_folder_tools(std::vector<Json>& out) {
  out.push_back(tool_definition("list_directory", kListDirectory, path_only_schema()));
  out.push_back(tool_definition("read_text_file", kReadTextFile, path_only_schema()));
  out.push_back(tool_definition("read_multiple_files", kReadMultipleFiles,
                                object_schema({{"paths", array_of(typed("string"))}}, {"paths"})));
  // append is not in the required list below, so a call with only path and content is valid and
  // replaces the file.
  Json append = described("boolean",
                          "true : ajoute content à la fin du fichier existant au lieu de le "
                          "remplacer.");
  out.push_back(tool_definition(
      "write_file", kWriteFile,
      object_schema({{"path", typed("string")}, {"content", typed("string")}, {"append", append}},
                    {"path", "content"})));
  out.push_back(tool_definition("create_directory", kCreateDirectory, path_only_schema()));
  out.push_back(tool_definition(
      "move_file", kMoveFile,
      object_schema({{"source", typed("string")}, {"destination", typed("string")}},
                    {"source", "destination"})));
  out.push_back(tool_definition(
      "search_files", kSearchFiles,
      object_schema({{"path", typed("string")}, {"pattern", typed("string")}}, {"path", "pattern"})));
  out.push_back(tool_definition("get_file_info", kGetFileInfo, path_only_schema()));
  out.push_back(tool_definition(
      "read_office_file", kReadOfficeFile,
      object_schema({{"path", typed("string")}, {"sheet", typed("string")}}, {"path"})));
  out.push_back(tool_definition("write_office_file", kWriteOfficeFile, write_office_parameters()));
}

// Added with or without a project folder, since neither tool has a path parameter. In
// read_web_page only url is required; a first reading can leave start out.
void append_web_tools(std::vector<Json>& out) {
  out.push_back(tool_definition(
      "search_web", kSearchWeb,
      object_schema({{"query", described("string", "Termes de recherche")}}, {"query"})));
  Json url = described("string", "Adresse complète de la page (http:// ou https://)");
  Json start = described("integer",
                         "Position (en caractères) à partir de laquelle lire, pour la suite "
                         "d'une page longue. 0 par défaut.");
  out.push_back(tool_definition("read_web_page", kReadWebPage,
                                object_schema({{"url", url}, {"start", start}}, {"url"})));
}

Json batch_parameters() {
  Json paths = array_of(typed("string"));
  paths["maxItems"] = 25;
  return object_schema({{"paths", std::move(paths)}}, {"paths"});
}

// Builds the nested schema from the inside out: the status enum, then a step with title and status
// both required, then the array of steps. Only steps is required at the top level, so the model
// may send a new plan without restating the goal.
Json make_update_plan_definition() {
  Json status = typed("string");
  status["enum"] = Json::array({"pending", "in_progress", "done", "blocked", "skipped"});
  Json step = object_schema(
      {{"title", described("string", "Intitulé court de l'étape")}, {"status", std::move(status)}},
      {"title", "status"});
  Json steps = described("array", "Toutes les étapes, dans l'ordre");
  // described sets only type and description, so the item schema has to be attached separately.
  steps["items"] = std::move(step);
  Json goal = described("string",
                        "Objectif du workflow en une phrase (facultatif : par défaut, celui du "
                        "workflow)");
  return tool_definition("update_plan", kUpdatePlan,
                         object_schema({{"goal", std::move(goal)}, {"steps", std::move(steps)}},
                                       {"steps"}));
}

// The one list behind is_write_tool_name, and so behind the read_only filter. A new tool that
// changes files must be added here as well as to append_folder_tools; otherwise a read_only
// project would still be offered it.
constexpr std::array<std::string_view, 5> kWriteTools = {"write_file", "write_office_file",
                                                         "edit_file", "move_file",
                                                         "create_directory"};

}  // namespace

Json path_only_schema() { return object_schema({{"path", typed("string")}}, {"path"}); }

// tool_name reads the name back from function.name, so a change of nesting here must be made there
// too. If it were not, names would read as empty, and neither the read_only filter nor the hidden
// names would match anything.
Json tool_definition(std::string_view name, std::string_view description, Json parameters) {
  return Json{{"type", "function"},
              {"function",
               {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// Without a folder the result is the two web tools. With a folder and document search it is 10 + 2
// + 1 + 1 = 14 tools, and read_only then removes write_file, create_directory, move_file and
// write_office_file, which leaves 10.
std::vector<Json> build_tool_catalogue(const CatalogueChoice& choice) {
  std::vector<Json> tools;
  if (choice.has_folder) append_folder_tools(tools);
  append_web_tools(tools);
  // A second test of the folder, not a part of the first, because these tools come after the web
  // tools in the catalogue order. Document search is nested here, so offer_document_search has no
  // effect without a folder.
  if (choice.has_folder) {
    tools.push_back(tool_definition("read_files_batch", kReadFilesBatch, batch_parameters()));
    if (choice.offer_document_search) {
      tools.push_back(tool_definition(
          "search_project_documents", kSearchProjectDocuments,
          object_schema({{"query", described("string", "Question ou termes recherchés")}},
                        {"query"})));
    }
  }
  // Filtering comes last so that it covers the tools of every group. std::erase_if keeps the order
  // of those that remain.
  if (choice.kind == "read_only") std::erase_if(tools, [](const Json& t) { return !is_not_write_tool(t); });
  return tools;
}

// The returned view points into the string held by definition. It is valid only while that
// definition lives unchanged, so a caller must not keep the view of a temporary.
std::string_view tool_name(const Json& definition) {
  if (!definition.is_object()) return {};
  auto f = definition.find("function");
  // The comparison with end() must come first: f may not be dereferenced when the key is absent.
  // The same holds for n below.
  if (f == definition.end() || !f->is_object()) return {};
  auto n = f->find("name");
  if (n == f->end() || !n->is_string()) return {};
  // get_ref gives a reference to the stored string. A copy taken with get would be destroyed on
  // return and leave the view dangling.
  return n->get_ref<const std::string&>();
}

bool is_write_tool_name(std::string_view name) {
  for (auto w : kWriteTools) {
    if (name == w) return true;
  }
  return false;
}

bool is_not_write_tool(const Json& definition) {
  // A definition without a string name reads as the empty name: no writing tool's.
  return !is_write_tool_name(tool_name(definition));
}

// Built on the first call and kept until the program ends, so the reference stays valid for
// callers. C++ makes this initialisation run once even when several threads arrive together.
const Json& update_plan_tool_definition() {
  static const Json definition = make_update_plan_definition();
  return definition;
}

std::vector<Json> offered_tools(const std::vector<Json>& catalogue,
                                const std::set<std::string, std::less<>>& hidden_tools,
                                bool workflow_running) {
  std::vector<Json> out;
  // The extra place is for update_plan, so the vector never has to grow even when nothing is
  // hidden.
  out.reserve(catalogue.size() + 1);
  for (const auto& t : catalogue) {
    // The transparent comparator std::less<> lets the set be searched with a string_view, without
    // building a std::string for each tool.
    if (!hidden_tools.contains(tool_name(t))) out.push_back(t);
  }
  if (workflow_running) out.push_back(update_plan_tool_definition());
  return out;
}

}  // namespace telva::agent
