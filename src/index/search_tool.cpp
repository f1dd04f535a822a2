/*
 * Applies the per-answer limits to a document search, then passes accepted calls on to the search
 * itself. The questions asked and their count live in the turn's state, shared by successive
 * calls. Both are updated before the search runs, so one that fails still uses up its turn and
 * cannot be repeated.
 */
#include "index/search_tool.hpp"

#include "core/text.hpp"

namespace telva::index {
namespace {

std::string already_searched(std::string_view query) {
  return "Cette recherche dans les documents du projet (« " + std::string(query) +
         " ») a déjà été effectuée dans ce tour : les résultats seraient identiques. Réponds "
         "avec les passages déjà obtenus, ou reformule une requête nettement différente si "
         "c'est réellement nécessaire.";
}

std::string limit_reached() {
  return "Limite de " + std::to_string(kDocumentSearchesPerAnswer) +
         " recherches dans les documents du projet atteinte pour cette réponse. N'effectue plus "
         "de nouvelle recherche : réponds maintenant avec les passages déjà réunis, même "
         "partiels, en précisant si besoin ce qui reste incertain.";
}

}  // namespace

Result<std::string> search_project_documents(agent::TurnStates& states, const Json& arguments,
                                             const agent::AgentContext& context,
                                             std::string_view token,
                                             const SearchServices& services) {
  const std::string query = json::string_member_or(arguments, "query");
  agent::DocSearchState& searches = states.documents;
  const std::string normalised = text::to_lower(text::trim(query));

  std::optional<std::string> refusal;
  // " Budget " and "budget" are the same question. A blank one is never recorded, so repeating it
  // is no duplicate, but it still counts.
  if (!normalised.empty() && searches.queries.contains(normalised)) {
    refusal = already_searched(query);
  } else {
    if (!normalised.empty()) searches.queries.insert(normalised);
    ++searches.count;
    // The thirteenth new question brings the count to 13 and is refused, though already recorded.
    if (searches.count > kDocumentSearchesPerAnswer) refusal = limit_reached();
  }
  if (refusal) ++states.refusal.refused;
  // At 12 the tool is hidden while this twelfth search still runs.
  if (searches.count >= kDocumentSearchesPerAnswer) {
    states.refusal.hidden_tools.insert(std::string(kDocumentSearchTool));
  }
  if (refusal) return fail(std::move(*refusal));
  return run_document_search(arguments, context, token, services);
}

}  // namespace telva::index
