// Keyword folding and matching, cosine, the fused ranking and the relevance threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/text.hpp"
#include "index/cosine_kernels.hpp"
#include "index/hybrid.hpp"
#include "index/rag.hpp"

namespace telva::index {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Keywords, Folding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Où est le Contrat ?", "ou est le contrat ?"},
      {"ÉTÉ été Ete", "ete ete ete"},
      {"ÀÁÂÃÄÅ Ç ÈÉÊË ÌÍÎÏ Ñ ÒÓÔÕÖ ÙÚÛÜ Ý Ÿ ÿ", "aaaaaa c eeee iiii n ooooo uuuu y y y"},
      {"ÆæÐðØøÞþ÷×", "ææððøøþþ÷×"},  // kept; × (U+00D7) has no lower case
      {"Œuvre Straße ẞ", "œuvre straße ß"},
      {"µ ª º ¹ ½ \u00A0", "µ ª º ¹ ½ \u00A0"},  // U+0080..U+00BF unchanged
      {"İstanbul", "i\u0307stanbul"},              // full mapping: two characters
      {"ΣΑΣ Σ", "σασ σ"},                         // character by character: no final sigma
      {"ДОГОВОР K", "договор k"},                 // Cyrillic; Kelvin sign to ASCII k
      {"\xff" "A", "\xEF\xBF\xBD" "a"},           // an invalid byte becomes U+FFFD
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_for_keywords(in), out) << in;
}

TEST(Keywords, WordsAndTerms) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(keyword_words("L'article 3.2-b_bis : «préavis»… x²"),
            (Words{"l", "article", "3", "2", "b_bis", "preavis", "x²"}));
  EXPECT_EQ(keyword_words("  ,;  "), Words{});

  const std::pair<std::string, Words> cases[] = {
      {"le de la y", {}},
      {"Où est le Contrat ?", {"contrat"}},
      {"été ete ÉTÉ Été", {"ete"}},
      {"Préavis du bail_2024, 3e trimestre, préavis", {"preavis", "bail_2024", "3e", "trimestre"}},
      {"x1 a b c", {"x1"}},
      {"Quelles sont LES obligations du THE of and", {"obligations"}},
      {"combien coûte l'abonnement", {"coute", "abonnement"}},
      {"", {}},
  };
  for (const auto& [query, terms] : cases) EXPECT_EQ(keyword_terms(query), terms) << query;
}

TEST(Keywords, TermsStartWords) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::uint64_t found, hits;
  };
  const Case cases[] = {
      {"CONTRATS et contractuel", {"contrat"}, 1, 1},
      {"contrat, contrats ; Contrat", {"contrat"}, 1, 3},
      {"le PREAVIS, un préavis", {"preavis", "bail"}, 1, 2},
      {"contrats", {"con", "contrat"}, 2, 2},            // one word, counted for each term
      {"recontrat acontrat", {"contrat"}, 0, 0},          // inside a word does not count
      {"Contrat", {}, 0, 0},
      {"", {"contrat"}, 0, 0},
  };
  for (const auto& c : cases) {
    const KeywordMatch m = match_keywords(c.text, c.terms);
    EXPECT_EQ(m.found, c.found) << c.text;
    EXPECT_EQ(m.hits, c.hits) << c.text;
  }
}

// The matcher against its definition: every folded word of the text (read with invalid bytes
// replaced) counted for each term that starts it.
KeywordMatch matched_words(std::string_view passage, const std::vector<std::string>& terms) {
  const std::vector<std::string> words = keyword_words(text::from_utf8_lossy(passage));
  KeywordMatch m;
  for (const std::string& term : terms) {
    std::uint64_t count = 0;
    for (const std::string& w : words) {
      if (!term.empty() && w.starts_with(term)) ++count;
    }
    m.hits += count;
    if (count > 0) ++m.found;
  }
  return m;
}

TEST(Keywords, MatcherCountsWhatTheWordsGive) {
  const std::vector<std::vector<std::string>> term_sets = {
      {"contrat"},
      {"preavis", "bail", "delai", "prevu"},
      {"con", "contrat", "contrats"},         // prefixes of each other, one longer than words
      {"ete", "ec", "i\u0307stanbul", "i\u0307"},  // a fold into two characters
      {"σασ", "договор", "k", "straße", "ß"},  // other scripts; the Kelvin sign folds to k
      {"x²", "3e", "b_bis", "2024", "_"},
      {"\xEF\xBF\xBD" "a", "\xEF\xBF\xBD"},    // the replacement character ends words
      {"æ", "œuvre", "ÿ", "µ"},
      {"", "a"},                               // an empty term never counts
      {"\xC3", "e\xCC"},                       // bytes that cut a character in two
  };
  const std::vector<std::string> texts = {
      "",
      "CONTRATS et contractuel, contrat ; Contrat",
      "le PREAVIS, un préavis — du bail_2024 ; délai prévu DÉLAI Prévu",
      "ÉTÉ été Ete écrit ÉCRIT étéété",
      "İstanbul İSTANBUL iİ İ",
      "ΣΑΣ σασ ДОГОВОР договоры K Kelvin STRASSE Straße ẞ ß",
      "L'article 3.2-b_bis : «préavis»… x² x²y 3e 3E _x __",
      "\xff" "A \xff\xfe contrat\xc3 \xc3\xa9t\xc3\xa9 \xe2\x82 ete",  // not UTF-8
      "\xEF\xBF\xBD" "a \xEF\xBF\xBD\xEF\xBF\xBD",
      "Œuvre œuvres Æsir æ ÿ Ÿ µm ª º",
      "contratcontratcontratcontratcontratcontratcontratcontrat preavispreavis",
      "a\u0301 e\u0301te\u0301 e\xCC\x81",  // combining accents: not folded away
      "\xF0\x9F\x98\x80" "contrat\xF0\x9D\x90\x80" "bail \xE4\xB8\xAD\xE6\x96\x87" "2024",
  };
  for (const auto& terms : term_sets) {
    KeywordMatcher matcher(terms);  // one matcher for every text, as the search uses it
    for (const std::string& t : texts) {
      const KeywordMatch want = matched_words(t, terms);
      const KeywordMatch got = matcher.match(t);
      EXPECT_EQ(got.found, want.found) << t << " / " << terms.front();
      EXPECT_EQ(got.hits, want.hits) << t << " / " << terms.front();
    }
  }

  // Texts made of tricky pieces in random order, line endings and long words included.
  const std::vector<std::string> pieces = {
      "contrat", "Contrats", "CON", "é", "É", "e", "\xCC\x81", "İ", "i", "ß", "ẞ", "K", "k",
      " ", ", ", "\n", "\r\n", "«", "»", "—", "_", "2", "x²", "\xff", "\xc3", "\xEF\xBF\xBD",
      "préavis", "PRÉ", "bail", "délai", "σ", "Σ", "д", "æ", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD"};
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> set(0, term_sets.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    for (std::size_t k = length(rng); k > 0; --k) t += pieces[pick(rng)];
    const auto& terms = term_sets[set(rng)];
    const KeywordMatch want = matched_words(t, terms);
    const KeywordMatch got = match_keywords(t, terms);
    ASSERT_EQ(got.found, want.found) << t << " / " << terms.front();
    ASSERT_EQ(got.hits, want.hits) << t << " / " << terms.front();
  }
}

// The matcher reads texts in blocks: each tricky piece is tried at every position around the
// first block edges, after fillers that glue it to a word, separate it, or shift it by the
// width of characters outside ASCII, at the very end of the text and followed by more text.
TEST(Keywords, MatcherAgreesWithTheWordsWhereverThePiecesFall) {
  struct Piece {
    std::string text;
    std::vector<std::string> terms;
  };
  const std::string long_word = [] {
    std::string w;
    for (int k = 0; k < 24; ++k) w += k % 3 == 0 ? "CONTRAT" : "contrat";
    return w;
  }();
  const Piece pieces[] = {
      {"Contrat contrats CONTRAT", {"contrat", "con"}},                  // overlapping terms
      {"contrat", {"contrat", "contrat"}},                                // a term given twice
      {"contra", {"contrat"}},                                            // shorter than the term
      {"contratsx contrats contratsy", {"contratsy", "contratsyz"}},      // past eight bytes
      {"de bail, x-y Contrat", {"de bail", "x-y", "Contrat"}},            // terms that are not words
      {"Préavis PRÉAVIS préavis", {"preavis", "pre"}},                    // accents folded away
      {"été ÉTÉ Été étéété", {"ete", "et"}},                              // starts outside ASCII
      {"e\xCC\x81t\xCC\x81" "e", {"e", "t", "ete"}},                       // combining accents cut words
      {"ΣΑΣ σασ ДОГОВОР договоры", {"σασ", "договор", "σ"}},              // other scripts
      {"σας σαν σασ", {"σασ"}},                                           // ς and σ differ in their last byte
      {"contratς contratσ contraσσ", {"contratσ", "contraσσ", "contraσ"}}, // a character across the eighth byte
      {"Œuvre œuvres Straße STRASSE ẞ", {"œuvre", "straße", "ß", "strasse"}},
      {"3÷4 a÷b ÷b 2×3 a×b", {"b", "4", "3"}},                            // × and ÷ separate words
      {"ÿes Ÿes ýa Ýa ßa", {"ye", "ya", "ß"}},                           // the ends of Latin-1
      {"K Kelvin \xE2\x84\xAA" "elvin", {"kelvin", "k"}},                 // the Kelvin sign folds to k
      {"İstanbul iİ", {"i\u0307stanbul", "i", "stanbul"}},               // a fold into two characters
      {"«préavis»—bail’s\u00A0contrat…fin", {"preavis", "bail", "s", "contrat", "fin"}},
      {"x² 3e 3E _x __ b_bis 2024", {"x²", "3e", "_x", "_", "b_bis", "2024"}},
      {"09 9a 19 Az zA :9 /0 @A [Z `a {z", {"09", "9a", "19", "az", "za", "0", "a", "z"}},  // range ends
      {"\x7F_x \x12" "2x @a `a [a {a ~a", {"_x", "2x", "a"}},           // bytes beside letters, digits and _
      {"contrat", {"", "c"}},                                             // an empty term never counts
      {"été æther", {"\xC3", "e\xCC", "\xA9"}},                           // terms that cut a character
      {"abc bcd cde def efg fgh ghi hij ijk jkl", {"ab", "bc", "cd", "de", "ef", "fg", "gh", "hi", "ij", "jk"}},
      {"\xF0\x9F\x98\x80" "contrat\xE4\xB8\xAD" "bail", {"contrat", "bail", "\xF0\x9F\x98\x80"}},
      {"contrat\xff bail \xc3", {"contrat", "bail"}},                     // not UTF-8
      {"préavis\xc3", {"preavis"}},                                       // a character cut at the end
      {"\xEF\xBF\xBD" "a \xEF\xBF\xBD" "contrat", {"a", "contrat", "\xEF\xBF\xBD"}},
      {long_word, {"contrat", "contratcontrat"}},                         // a word longer than a block
  };
  const std::string fillers[] = {" ", "x", "É", "\xE2\x80\x94"};
  for (const Piece& piece : pieces) {
    KeywordMatcher matcher(piece.terms);
    for (const std::string& filler : fillers) {
      for (std::size_t before = 0; before <= 140; ++before) {
        std::string prefix;
        while (prefix.size() + filler.size() <= before) prefix += filler;
        prefix.append(before - prefix.size(), ' ');
        for (const std::string& t : {prefix + piece.text, prefix + piece.text + filler + prefix}) {
          const KeywordMatch want = matched_words(t, piece.terms);
          const KeywordMatch got = matcher.match(t);
          ASSERT_EQ(got.found, want.found) << piece.text << " after " << before << " × " << filler;
          ASSERT_EQ(got.hits, want.hits) << piece.text << " after " << before << " × " << filler;
        }
      }
    }
  }
}

TEST(Cosine, InSinglePrecision) {
  struct Case {
    std::vector<float> query;
    std::string stored;
    float expected;
  };
  auto enc = [](std::vector<float> v) { return encode_embedding(v); };
  const Case cases[] = {
      {{1, 0}, enc({2, 0}), 1.0f},
      {{1, 0}, enc({0, 3}), 0.0f},
      {{1, 0}, enc({-1, 0}), -1.0f},
      {{1, 1}, enc({1, 0}), 1.0f / (std::sqrt(2.0f) * 1.0f)},
      {{1, 0}, enc({1, 0, 0}), 0.0f},        // other length
      {{}, enc({}), 0.0f},                    // empty query
      {{1, 0}, enc({0, 0}), 0.0f},            // zero norm
      {{0, 0}, enc({1, 0}), 0.0f},
      {{1, 0}, enc({1, 0}) + "\x01", 1.0f},   // trailing byte ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cosine_similarity(c.query, c.stored), c.expected);
  }
  EXPECT_TRUE(std::isnan(cosine_similarity({{1, 0}}, enc({kNaN, 0}))));
  EXPECT_TRUE(std::isnan(cosine_similarity({{1, 0}}, enc({std::numeric_limits<float>::infinity(), 0}))));

  // The sums run in float, element by element in order.
  std::vector<float> q(1000), p(1000);
  for (int i = 0; i < 1000; ++i) {
    q[i] = std::sin(static_cast<float>(i)) * 1e3f;
    p[i] = std::cos(static_cast<float>(i) * 0.7f) + 1e-4f * static_cast<float>(i);
  }
  float dot = 0, qq = 0, pp = 0;
  for (int i = 0; i < 1000; ++i) {
    dot += q[i] * p[i];
    qq += q[i] * q[i];
    pp += p[i] * p[i];
  }
  EXPECT_EQ(cosine_similarity(q, enc(p)), dot / (std::sqrt(qq) * std::sqrt(pp)));
}

TEST(Cosine, BatchedAsSingle) {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 1);
  auto vec = [&](std::size_t d) {
    std::vector<float> v(d);
    for (auto& x : v) x = n(rng) * 100.0f;
    return v;
  };
  const auto query = vec(97);
  std::vector<std::string> stored;
  for (int i = 0; i < 23; ++i) {
    // Mostly the query's length; some shorter or longer, one empty and one zero vector.
    const std::size_t d = i % 5 == 3 ? 96 : (i % 7 == 6 ? 98 : 97);
    stored.push_back(encode_embedding(i == 10 ? std::vector<float>(97, 0.0f) : vec(d)));
  }
  stored.push_back("");
  const std::vector<std::string_view> views(stored.begin(), stored.end());
  std::vector<float> out(views.size(), -9.0f);
  batch_cosines(query, views, out);
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]),
              std::bit_cast<std::uint32_t>(cosine_similarity(query, views[i])))
        << i;
  }
  std::vector<float> none(3, -9.0f);
  batch_cosines({}, std::vector<std::string_view>(3, views[0]), none);
  EXPECT_EQ(none, std::vector<float>(3, 0.0f));
}

// Both ways of computing a group of eight, whichever the processor running the tests would
// pick, on lengths below, at and around the eight elements turned at once.
TEST(Cosine, EachWayOfTheGroupAsSingle) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0, 1);
  for (std::size_t dim : {1, 7, 8, 9, 16, 23, 97}) {
    std::vector<float> query(dim);
    for (auto& x : query) x = n(rng) * 10.0f;
    std::vector<float> rows(8 * dim);
    for (auto& x : rows) x = n(rng) * 1e3f;
    for (std::size_t e = 0; e < dim; ++e) rows[2 * dim + e] = 0;  // a zero vector
    rows[5 * dim] = kNaN;
    rows[6 * dim + dim - 1] = std::numeric_limits<float>::infinity();
    std::vector<float> want(8);
    for (std::size_t k = 0; k < 8; ++k) {
      const std::vector<float> row(rows.begin() + static_cast<std::ptrdiff_t>(k * dim),
                                   rows.begin() + static_cast<std::ptrdiff_t>((k + 1) * dim));
      want[k] = cosine_similarity(query, encode_embedding(row));
    }
    float portable[8];
    eight_cosines_portable(query, squared_norm(query), rows.data(), portable);
    float avx2[8];
    const bool has_avx2 = eight_cosines_avx2(query, squared_norm(query), rows.data(), avx2);
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(portable[k]), std::bit_cast<std::uint32_t>(want[k]))
          << dim << " " << k;
      if (has_avx2) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(avx2[k]), std::bit_cast<std::uint32_t>(want[k]))
            << dim << " " << k;
      }
    }
  }
}

// The ranking written out whole: the three stable sorts of every passage.
std::vector<std::size_t> reference_top(const std::vector<RankKey>& keys, std::size_t keep) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> sem(n);
  for (std::size_t i = 0; i < n; ++i) sem[i] = i;
  std::stable_sort(sem.begin(), sem.end(), [&](std::size_t a, std::size_t b) {
    const float x = keys[a].cosine, y = keys[b].cosine;
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
  std::vector<std::size_t> kw;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].found > 0) kw.push_back(i);
  }
  std::stable_sort(kw.begin(), kw.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].found != keys[b].found) return keys[a].found > keys[b].found;
    return keys[a].hits > keys[b].hits;
  });
  std::vector<float> fused(n, 0.0f);
  for (std::size_t p = 0; p < sem.size(); ++p) fused[sem[p]] += 1.0f / static_cast<float>(p + 61);
  for (std::size_t p = 0; p < kw.size(); ++p) fused[kw[p]] += 1.0f / static_cast<float>(p + 61);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    if (fused[i] > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fused[a] > fused[b]; });
  order.resize(std::min(keep, order.size()));
  return order;
}

TEST(Ranking, SmallCases) {
  using Top = std::vector<std::size_t>;
  // Semantic and keyword positions swapped: equal fused scores, scan order decides.
  EXPECT_EQ(fused_top(std::vector<RankKey>{{0.9f, 1, 1}, {0.8f, 2, 1}}, 6), (Top{0, 1}));
  EXPECT_EQ(fused_top(std::vector<RankKey>{{0.8f, 2, 1}, {0.9f, 1, 1}}, 6), (Top{0, 1}));
  // Without terms the fused order is the semantic order; NaN last, ties in scan order.
  EXPECT_EQ(fused_top(std::vector<RankKey>{{0.1f}, {kNaN}, {0.5f}, {0.1f}, {-0.2f}, {kNaN}, {0.7f}}, 6),
            (Top{6, 2, 0, 3, 4, 1}));
  // Keywords lift passages of poor meaning; hits break ties of found. Fused scores:
  // 3: 1/64 + 1/61, 4: 1/63 + 1/63, 2: 1/65 + 1/62, 0: 1/61.
  EXPECT_EQ(fused_top(std::vector<RankKey>{{0.9f}, {0.8f}, {0.1f, 2, 5}, {0.2f, 2, 7}, {0.3f, 1, 9}}, 4),
            (Top{3, 4, 2, 0}));
  // A passage whose vector has another length (cosine 0) can still come first by keywords.
  EXPECT_EQ(fused_top(std::vector<RankKey>{{0.3f}, {0.0f, 1, 1}, {0.2f}}, 1), (Top{1}));
  EXPECT_TRUE(fused_top({}, 6).empty());
  std::vector<RankKey> ten(10, RankKey{0.5f});
  EXPECT_EQ(fused_top(ten, 6), (Top{0, 1, 2, 3, 4, 5}));
}

TEST(Ranking, SameAsSortingEveryPassage) {
  std::mt19937_64 rng(20240611);
  // Sizes on both sides of the point where the selection replaces the full sorts.
  const std::size_t sizes[] = {1, 5, 6, 7, 21, 150, 263, 264, 265, 528, 529, 700, 3000, 20000};
  for (std::size_t n : sizes) {
    for (int round = 0; round < 12; ++round) {
      // Coarse values make many ties; some NaN; few distinct keyword scores.
      const int levels = round % 3 == 0 ? 4 : (round % 3 == 1 ? 50 : 100000);
      std::uniform_int_distribution<int> level(-levels, levels);
      std::uniform_int_distribution<int> found(0, round % 2 == 0 ? 2 : 5);
      std::uniform_int_distribution<int> hits(0, 3);
      std::uniform_int_distribution<int> percent(0, 99);
      std::vector<RankKey> keys(n);
      for (auto& k : keys) {
        k.cosine = percent(rng) < 3 ? kNaN : static_cast<float>(level(rng)) / static_cast<float>(levels);
        k.found = percent(rng) < 70 ? 0 : static_cast<std::uint64_t>(found(rng));
        k.hits = k.found + static_cast<std::uint64_t>(hits(rng));
      }
      for (std::size_t keep : {std::size_t{1}, std::size_t{6}}) {
        ASSERT_EQ(fused_top(keys, keep), reference_top(keys, keep))
            << "n=" << n << " round=" << round << " keep=" << keep;
      }
    }
  }
}

TEST(Ranking, KeywordsAlonePassTheSemanticLeaders) {
  // Far down by meaning, first by keywords: 70 scores 1/131 + 1/61 and passes every semantic
  // leader; 4000 scores 1/4061 + 1/62, just above the second semantic passage (1/62).
  const std::size_t n = 5000;
  std::vector<RankKey> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i].cosine = 1.0f - static_cast<float>(i) / n;
  keys[70].found = 3;
  keys[70].hits = 3;
  keys[4000].found = 1;
  keys[4000].hits = 1;
  EXPECT_EQ(fused_top(keys, 6), (std::vector<std::size_t>{70, 0, 4000, 1, 2, 3}));
  EXPECT_EQ(fused_top(keys, 6), reference_top(keys, 6));
}

TEST(Threshold, ReadFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"0.5", 0.5f},
      {" \t0.5\u00A0\n", 0.5f},
      {"1", 1.0f},
      {"0", 0.0f},
      {"+0.25", 0.25f},
      {".75", 0.75f},
      {"5.", std::nullopt},  // above 1
      {"5e-1", 0.5f},
      {"1e0", 1.0f},
      {"-0", 0.0f},
      {"1e-60", 0.0f},
      {"1.5", std::nullopt},
      {"-0.1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"0,5", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"0x1p-1", std::nullopt},
      {"0.5 0.6", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env.set("RAG_MIN_SCORE", *c.value);
    EXPECT_EQ(min_score_threshold(env), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace telva::index
