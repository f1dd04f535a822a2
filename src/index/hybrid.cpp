/*
 * Answers a document search by merging two rankings of the project's passages, one by cosine and
 * one by query terms. run_document_search embeds the query, then search_with_vector scans the
 * passages into RankKeys, lets fused_top pick the best ones, applies the optional threshold and
 * writes the answer text. Passages are handled as positions in the scan throughout, and equal
 * scores fall back to that position, so the same keys give the same order. Passage texts are
 * fetched only for those that are kept.
 */
#include "index/hybrid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "index/hybrid_scan.hpp"
#include "index/progress.hpp"
#include "index/rag.hpp"

namespace telva::index {
namespace {

// --- Ranking ---------------------------------------------------------------------------------

// The three orders, each a strict total order over positions (scan order breaks ties).
struct SemanticBefore {
  std::span<const RankKey> keys;
  bool operator()(std::size_t a, std::size_t b) const {
    const float x = keys[a].cosine;
    const float y = keys[b].cosine;
    // NaN compares false with everything, which would make it equal to every number and break the
    // ordering std::sort and std::nth_element rely on; it gets a fixed place at the end instead.
    const bool nx = std::isnan(x);
    const bool ny = std::isnan(y);
    if (nx || ny) {
      if (nx && ny) return a < b;
      return ny;  // a number comes before NaN
    }
    if (x != y) return x > y;
    return a < b;
  }
};

// Terms found outrank hits: a passage with 2 terms and 2 hits comes before one with 1 term and 9
// hits.
struct KeywordBefore {
  std::span<const RankKey> keys;
  bool operator()(std::size_t a, std::size_t b) const {
    if (keys[a].found != keys[b].found) return keys[a].found > keys[b].found;
    if (keys[a].hits != keys[b].hits) return keys[a].hits > keys[b].hits;
    return a < b;
  }
};

// Scores depend on rank alone, so cosines and term counts, which have different scales, can be
// added together.
float rrf_term(std::size_t position) {
  // 1 / (RRF_K + p) with p counted from 1, as 1 / (p - 1 + RRF_K + 1).
  return 1.0f / static_cast<float>(position - 1 + RRF_K + 1);
}

// The 1-based positions of `targets` in the order `before` over `universe` (which holds
// them), as (target, position) pairs: each position is 1 + the number of universe members
// before the target. One pass over the universe with a binary search among the sorted targets.
template <class Before>
std::vector<std::pair<std::size_t, std::size_t>> positions_in(
    const std::vector<std::size_t>& universe, std::vector<std::size_t> targets, Before before) {
  std::sort(targets.begin(), targets.end(), before);
  // ahead_from[k]: the members that come before targets[k] but not before targets[k - 1].
  std::vector<std::size_t> ahead_from(targets.size() + 1, 0);
  // Example: in the order A B C D E with targets B and D, A counts in slot 0, B and C in slot 1, D
  // and E in slot 2. The running sums are 1 and 3, so B is at position 2 and D at 4. A target does
  // not come before itself, so it counts in the slot after its own; the extra last slot is never
  // read.
  for (std::size_t j : universe) {
    // The targets that j comes before form a suffix of the sorted targets.
    const auto first = std::partition_point(targets.begin(), targets.end(),
                                            [&](std::size_t t) { return !before(j, t); });
    ++ahead_from[static_cast<std::size_t>(first - targets.begin())];
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(targets.size());
  std::size_t ahead = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    ahead += ahead_from[k];
    out.emplace_back(targets[k], ahead + 1);
  }
  return out;
}

// The first `count` members of `members` in the order `before`, unsorted.
template <class Before>
std::vector<std::size_t> first_in_order(std::vector<std::size_t> members, std::size_t count,
                                        Before before) {
  // A partition is enough because callers need membership, not order, and it avoids a full sort. A
  // list no longer than `count` is returned whole.
  if (members.size() > count) {
    std::nth_element(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
                     members.end(), before);
    members.resize(count);
  }
  return members;
}

// Small lists: both orders and the fused order sorted whole.
std::vector<std::size_t> fused_top_by_sorting(std::span<const RankKey> keys, std::size_t keep) {
  const std::size_t n = keys.size();
  std::vector<float> fused(n, 0.0f);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), SemanticBefore{keys});
  for (std::size_t p = 0; p < n; ++p) fused[order[p]] += rrf_term(p + 1);
  // Passages without a query term have no keyword rank and keep their semantic term alone.
  std::vector<std::size_t> with_terms;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].found > 0) with_terms.push_back(i);
  }
  std::sort(with_terms.begin(), with_terms.end(), KeywordBefore{keys});
  for (std::size_t p = 0; p < with_terms.size(); ++p) fused[with_terms[p]] += rrf_term(p + 1);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (fused[i] > 0) kept.push_back(i);
  }
  const std::size_t m = std::min(keep, kept.size());
  // Only the first m need to be in order; the comparison on positions makes equal scores come out
  // the same way as in fused_top.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(m), kept.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (fused[a] != fused[b]) return fused[a] > fused[b];
                      return a < b;
                    });
  kept.resize(m);
  return kept;
}

}  // namespace

std::vector<std::size_t> fused_top(std::span<const RankKey> keys, std::size_t keep) {
  const std::size_t n = keys.size();
  keep = std::min(keep, n);
  if (keep == 0) return {};
  // Every passage among the first `keep` of the semantic order scores at least
  // 1 / (RRF_K + keep). A passage beyond position `depth` in both orders scores at most
  // 2 / (RRF_K + depth + 1), which is below that: so the answer lies among the first `depth`
  // of either order, and only their exact positions are needed.
  const std::size_t depth = 2 * (RRF_K + keep);
  // In detail, the second bound is 2 / (3 * RRF_K + 2 * keep + 1), and its denominator exceeds 2 *
  // (RRF_K + keep), so it stays under the first. With at most 2 * depth passages the two candidate
  // lists could cover everything, so sorting whole costs little more.
  if (n <= 2 * depth) return fused_top_by_sorting(keys, keep);

  const SemanticBefore semantic{keys};
  const KeywordBefore keyword{keys};
  std::vector<std::size_t> all(n);
  std::vector<std::size_t> with_terms;
  for (std::size_t i = 0; i < n; ++i) {
    all[i] = i;
    if (keys[i].found > 0) with_terms.push_back(i);
  }
  // first_in_order works on copies, which leaves `all` and `with_terms` complete for the exact
  // position counts below.
  std::vector<std::size_t> candidates = first_in_order(all, depth, semantic);
  for (std::size_t i : first_in_order(with_terms, depth, keyword)) candidates.push_back(i);
  // A passage can be in both lists. Without removing the repeat it would receive its terms twice,
  // and `slot` needs the sorted order for its binary search: among candidates 4, 9 and 15, passage
  // 9 has slot 1.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<float> fused(candidates.size(), 0.0f);
  auto slot = [&](std::size_t passage) {
    return static_cast<std::size_t>(
        std::lower_bound(candidates.begin(), candidates.end(), passage) - candidates.begin());
  };
  // The semantic term first, then the keyword term, as the sum is defined.
  for (const auto& [passage, position] : positions_in(all, candidates, semantic)) {
    fused[slot(passage)] += rrf_term(position);
  }
  // positions_in requires its targets to belong to the universe, so candidates picked for their
  // cosine alone are left out. One that has terms gets its exact keyword rank even when that lies
  // beyond `depth`.
  std::vector<std::size_t> candidates_with_terms;
  for (std::size_t c : candidates) {
    if (keys[c].found > 0) candidates_with_terms.push_back(c);
  }
  for (const auto& [passage, position] : positions_in(with_terms, candidates_with_terms, keyword)) {
    fused[slot(passage)] += rrf_term(position);
  }

  std::vector<std::size_t> order(candidates.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // There are at least `keep` candidates, since the semantic list alone supplies `depth` of them,
  // so the middle iterator stays in range.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (fused[a] != fused[b]) return fused[a] > fused[b];
                      return candidates[a] < candidates[b];
                    });
  std::vector<std::size_t> top;
  top.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) top.push_back(candidates[order[k]]);
  return top;
}

// An absent, malformed or out-of-range setting gives no threshold, and the search then filters
// nothing. "0.35", ".5" and "1e-3" are accepted; "0,35", "35%" and "1.2" are not.
std::optional<float> min_score_threshold(const Env& env) {
  auto raw = env.get("RAG_MIN_SCORE");
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view s = text::trim(*raw);
  // Decimal syntax only: optional sign, digits with an optional point, optional exponent.
  std::size_t i = 0;
  bool negative = false;
  // The sign is read by hand because std::from_chars takes no leading plus; parsing later begins
  // after it, at `start`.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Refuses a lone sign or point, and also "inf" and "nan", which std::from_chars would accept.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value,
                                         std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large for a float is out of range anyway; too small rounds to zero.
    std::string digits_only(s.substr(start));
    // The float parse reports the same error for both extremes, so a double tells them apart:
    // "1e60" gives no threshold, "1e-60" gives 0.
    const double d = std::strtod(digits_only.c_str(), nullptr);
    if (std::fabs(d) > 1) return std::nullopt;
    value = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) value = -value;
  // "-0.2" is refused here, while "-0" passes because negative zero is not below zero.
  if (std::isnan(value) || value < 0 || value > 1) return std::nullopt;
  return value;
}

std::string no_relevant_passage_text() {
  return "Aucun passage suffisamment pertinent dans les documents du projet pour cette "
         "recherche. Reformule avec d'autres termes, ou indique à l'utilisateur que les "
         "documents ne semblent pas traiter ce point.";
}

namespace {

// Explains the "pertinence" and "termes" figures to the reader of the answer, so its wording must
// stay in step with the passage lines search_with_vector writes.
constexpr std::string_view kAnswerHeader =
    "Passages classés du plus au moins pertinent, par le sens et par mots-clés (pertinence : "
    "similarité de sens, plus elle est proche de 1, plus le passage correspond ; termes : mots "
    "de la recherche présents dans le passage). Un passage nettement moins pertinent que le "
    "premier et sans terme trouvé est en général hors sujet.";

// The buffer holds any finite float: the largest has 39 digits before the point. std::to_chars
// ignores the locale, so the separator is a point, as in 0.857 giving "0.86".
std::string two_decimals(float value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

// The note also goes on answers that found nothing, where a document still waiting to be indexed
// may be the reason.
std::string with_indexing_note(std::string_view project_id, std::string answer) {
  auto progress = indexing_progress_of(project_id);
  if (!progress) return answer;
  return "[Indexation des documents en cours : " + std::to_string(progress->done) + " sur " +
         std::to_string(progress->total) +
         " traités. Un document pas encore traité peut manquer dans ces résultats ; si "
         "l'information n'y est pas, dis-le à l'utilisateur plutôt que d'affirmer qu'elle "
         "n'existe pas dans ses documents.]\n\n" +
         answer;
}

}  // namespace

Result<std::string> run_document_search(const Json& arguments,
                                        const agent::AgentContext& context,
                                        std::string_view token, const SearchServices& services) {
  const std::string query = json::string_member_or(arguments, "query");
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return fail("query ne peut pas être vide");

  // The instruction goes into the embedded text only; search_with_vector receives the plain query,
  // so keyword terms are not drawn from the instruction.
  std::string embedding_text = "<instruct>";
  embedding_text.append(kQueryInstruction).append("\n<query>").append(trimmed);
  auto vectors = embed_texts(context, {embedding_text}, token, services.embeddings);
  if (!vectors) return fail(vectors.error());
  // Keeps front() below from being called on an empty list.
  if (vectors->empty()) return fail("vecteur de la requête manquant");
  return search_with_vector(context.app_dir, context.session_id, query, vectors->front(),
                            services.env);
}

Result<std::string> search_with_vector(const std::filesystem::path& app_dir,
                                       std::string_view project_id, std::string_view query,
                                       std::span<const float> query_vector, const Env& env) {
  const std::vector<std::string> terms = keyword_terms(query);
  auto scan = PassageScan::run(app_dir, project_id, query_vector, terms);
  if (!scan) return fail(scan.error());
  const std::vector<RankKey>& keys = scan->keys();
  if (keys.empty()) return with_indexing_note(project_id, std::string(kNoPassageText));

  std::vector<std::size_t> kept = fused_top(keys, kMaxAnswerPassages);
  if (auto threshold = min_score_threshold(env)) {
    // One term found keeps a passage whatever its cosine: at a threshold of 0.3, a cosine of 0.25
    // is dropped with no term and kept with one. The negated >= also drops a NaN cosine, which a
    // plain < would let through.
    std::erase_if(kept, [&](std::size_t i) {
      return keys[i].found == 0 && !(keys[i].cosine >= *threshold);
    });
    if (kept.empty()) return with_indexing_note(project_id, no_relevant_passage_text());
  }

  std::string answer(kAnswerHeader);
  const std::string term_count = std::to_string(terms.size());
  for (std::size_t i : kept) {
    // One unreadable passage fails the whole search rather than leaving a gap in the answer.
    auto p = scan->texts(i);
    if (!p) return fail(p.error());
    answer += "\n\n[S?] ";
    answer += p->file_path;
    answer += " · ";
    answer += p->label;
    answer += " — pertinence ";
    // With a cosine of 0.824 and 2 of 3 terms found, the line ends in "pertinence 0.82, termes
    // 2/3".
    answer += two_decimals(keys[i].cosine);
    answer += ", termes ";
    answer += std::to_string(keys[i].found);
    answer += '/';
    answer += term_count;
    answer += '\n';
    answer += p->text;
  }
  return with_indexing_note(project_id, std::move(answer));
}

}  // namespace telva::index
