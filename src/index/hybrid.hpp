// The document search: every passage of the project's index ranked twice, by meaning (cosine
// between the question's embedding and the passage's) and by keywords (how many significant
// words of the question start words of the passage), the two rankings fused by reciprocal rank,
// the six best passages answered as one text whose passage lines begin with "[S?] ".
//
// Cost per search: one embeddings request, one read of every passage (split over the cores),
// one cosine (keywords.hpp, cosines.hpp) and one keyword reading of every passage text, then a
// selection that is linear in the number of passages (no full sort of them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "index/cosines.hpp"
#include "index/keywords.hpp"
#include "index/rag_embeddings.hpp"

namespace telva::index {

inline constexpr std::uint32_t RRF_K = 60;
inline constexpr std::size_t kMaxAnswerPassages = 6;

inline constexpr std::string_view kQueryInstruction =
    "Given a question, retrieve passages from the user's documents that answer it.";

// What the rankings look at of one passage.
struct RankKey {
  float cosine = 0;
  std::uint64_t found = 0;
  std::uint64_t hits = 0;
};

// The first `keep` positions of the fused order: semantic order (cosine, highest first, NaN
// last) and keyword order (passages with a term found, by found then hits, highest first) each
// give 1 / (RRF_K + position) in 32-bit floating point, semantic term first; the fused order is
// by that sum, highest first. Every order keeps scan order among equals.
std::vector<std::size_t> fused_top(std::span<const RankKey> keys, std::size_t keep);

// RAG_MIN_SCORE trimmed and parsed as a decimal number between 0 and 1 inclusive; none when
// unset, not valid Unicode, unparsable or out of range.
std::optional<float> min_score_threshold(const Env& env);

// The tool's texts.
std::string no_relevant_passage_text();
inline constexpr std::string_view kNoPassageText =
    "Aucun résultat. Le projet n'a peut-être pas encore été indexé (bouton d'indexation côté "
    "interface), ou aucun passage ne correspond à cette recherche.";

// What the search reads besides the set-up: the environment store (RAG_MIN_SCORE) and the
// embeddings client's services.
struct SearchServices {
  const Env& env = Env::process();
  EmbeddingServices embeddings = {};
};

// Runs one search for the tool arguments {query}; the answer text or the failure text.
Result<std::string> run_document_search(const Json& arguments,
                                        const agent::AgentContext& context,
                                        std::string_view token,
                                        const SearchServices& services = {});

// The search once the query is embedded: the scan of the project's index, the ranking and the
// answer text with its indexing note.
Result<std::string> search_with_vector(const std::filesystem::path& app_dir,
                                       std::string_view project_id, std::string_view query,
                                       std::span<const float> query_vector, const Env& env);

}  // namespace telva::index
