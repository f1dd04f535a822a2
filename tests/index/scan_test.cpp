// The search's read of a large index, split over the cores, against the same read on one core:
// same answer byte for byte, same failure for the same damaged rows.
#include "index/hybrid_scan.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <bit>
#include <future>
#include <random>

#include "core/env.hpp"
#include "index/rag.hpp"
#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

using testing::TempDir;

constexpr const char* kProject = "lecture";
constexpr std::string_view kQuery = "préavis du contrat de bail";

// Runs `f` on a thread allowed on one core only: the search then reads with one connection.
template <class F>
auto on_one_core(F f) {
  return std::async(std::launch::async, [&] {
           cpu_set_t set;
           CPU_ZERO(&set);
           CPU_SET(sched_getcpu(), &set);
           EXPECT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
           EXPECT_EQ(usable_cores(), 1u);
           return f();
         })
      .get();
}

// An index of `files` files of 50 passages: texts drawn from a few words, 8-dimension vectors,
// some of another length, some equal to others (ties in both rankings).
void fill(const std::filesystem::path& app, std::size_t files) {
  static const char* words[] = {"contrat", "contrats", "bail", "préavis", "PRÉAVIS", "loyer",
                                "le", "de", "délai", "Société", "ÉTÉ", "résiliation"};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> x(-1, 1);
  auto db = open_index_db(app, kProject);
  ASSERT_TRUE(db) << db.error();
  for (std::size_t f = 0; f < files; ++f) {
    std::vector<EmbeddedPassage> passages;
    for (int k = 0; k < 50; ++k) {
      std::string text;
      for (int w = 0; w < 12; ++w) text += std::string(words[rng() % std::size(words)]) + " ";
      std::vector<float> v(rng() % 97 == 0 ? 5 : 8);
      for (float& e : v) e = x(rng);
      if (rng() % 13 == 0) v = {1, 0, 0, 0, 0, 0, 0, 0};
      passages.push_back({"page", "page " + std::to_string(k + 1), text, v});
    }
    ASSERT_TRUE(write_file_chunks(*db, "docs/f" + std::to_string(f) + ".pdf", 1, passages));
  }
}

TEST(IndexScan, SplitOverTheCoresAsOnOneCore) {
  if (usable_cores() < 2) GTEST_SKIP() << "one core: the read is not split";
  TempDir app;
  fill(app.path(), 400);  // 20,000 passages
  const std::vector<float> query = {0.5f, -0.25f, 1, 0, 0.125f, -1, 0.75f, 0.3f};
  Env env;
  auto split = search_with_vector(app.path(), kProject, kQuery, query, env);
  ASSERT_TRUE(split) << split.error();
  auto one = on_one_core([&] { return search_with_vector(app.path(), kProject, kQuery, query, env); });
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*split, *one);

  auto scan = PassageScan::run(app.path(), kProject, query, keyword_terms(kQuery));
  ASSERT_TRUE(scan) << scan.error();
  auto single = on_one_core([&] {
    return PassageScan::run(app.path(), kProject, query, keyword_terms(kQuery));
  });
  ASSERT_TRUE(single) << single.error();
  ASSERT_EQ(scan->keys().size(), 20'000u);
  ASSERT_EQ(single->keys().size(), 20'000u);
  for (std::size_t i = 0; i < 20'000; ++i) {
    const RankKey& a = scan->keys()[i];
    const RankKey& b = single->keys()[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.cosine), std::bit_cast<std::uint32_t>(b.cosine)) << i;
    ASSERT_EQ(a.found, b.found) << i;
    ASSERT_EQ(a.hits, b.hits) << i;
  }
  for (std::size_t i : {std::size_t{0}, std::size_t{9'999}, std::size_t{19'999}}) {
    auto t = scan->texts(i);
    auto u = single->texts(i);
    ASSERT_TRUE(t && u);
    EXPECT_EQ(t->file_path, u->file_path);
    EXPECT_EQ(t->label, u->label);
    EXPECT_EQ(t->text, u->text);
  }
}

TEST(IndexScan, TheFirstDamagedRowInScanOrderIsReported) {
  if (usable_cores() < 2) GTEST_SKIP() << "one core: the read is not split";
  TempDir app;
  fill(app.path(), 400);
  {
    auto db = open_index_db(app.path(), kProject);
    // A label that is no text far in the index, an embedding that is no blob near its start.
    ASSERT_TRUE(db->exec("UPDATE chunks SET label = 7 WHERE id = 19000"));
    ASSERT_TRUE(db->exec("UPDATE chunks SET embedding = 'texte' WHERE id = 150"));
  }
  const std::vector<float> query(8, 0.5f);
  Env env;
  auto split = search_with_vector(app.path(), kProject, kQuery, query, env);
  auto one = on_one_core([&] { return search_with_vector(app.path(), kProject, kQuery, query, env); });
  ASSERT_FALSE(split);
  ASSERT_FALSE(one);
  EXPECT_EQ(split.error(), one.error());
  EXPECT_NE(split.error().find("embedding (colonne 3)"), std::string::npos) << split.error();
}

}  // namespace
}  // namespace telva::index
