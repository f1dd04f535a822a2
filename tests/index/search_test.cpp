// The document search over a real index and the fake platform's embeddings, and the tool's
// per-answer rules.
#include <gtest/gtest.h>

#include <cmath>

#include "index/hybrid.hpp"
#include "index/platform_context.hpp"
#include "index/progress.hpp"
#include "index/rag.hpp"
#include "index/search_tool.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

using testing::Action;
using testing::Match;

// The whole text is written out again here, so one changed character at the head of an answer
// fails the tests that compare it.
constexpr std::string_view kHeader =
    "Passages classés du plus au moins pertinent, par le sens et par mots-clés (pertinence : "
    "similarité de sens, plus elle est proche de 1, plus le passage correspond ; termes : mots "
    "de la recherche présents dans le passage). Un passage nettement moins pertinent que le "
    "premier et sans terme trouvé est en général hors sujet.";

// A unit vector of two components whose cosine with {1, 0} is `c`.
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1 - c * c)}; }

// Counts the passages of an answer by the blank line and "[S?] " mark in front of each one. The
// header comes before the first mark, so it adds nothing, and an answer without passages gives 0.
std::size_t blocks(std::string_view answer) {
  std::size_t n = 0;
  // Starting again at `at + 1` keeps the same mark from being found twice; npos ends the loop.
  for (std::size_t at = answer.find("\n\n[S?] "); at != std::string_view::npos;
       at = answer.find("\n\n[S?] ", at + 1)) {
    ++n;
  }
  return n;
}

// Each test gets its own index in a temporary folder and the fake platform in place of the real
// embeddings service. A test pins the query's vector, adds passages with vectors of known cosine,
// then searches, so the scores in the answer can be worked out by hand.
class DocumentSearch : public testing::FakePlatformTest {
 protected:
  // The conversation id is written into ctx_, so the context has to be built first. The id and
  // project_ come back as request headers, which AnswerTextInFusedOrder checks.
  void SetUp() override {
    FakePlatformTest::SetUp();
    ctx_ = platform_context(fake(), app_.path(), project_);
    agent::set_conversation_id(ctx_, "conv-1");
    token_ = fake().token_for("marie");
  }
  // Progress is kept by project name outside the fixture. Left in place, it would put the indexing
  // note at the head of the next test's answers, since the tests share one project name.
  void TearDown() override { clear_indexing_progress(project_); }

  // The exact input the search sends for a query: a fixed instruction, then the query without the
  // whitespace around it.
  static std::string embedding_text(std::string_view trimmed_query) {
    return "<instruct>Given a question, retrieve passages from the user's documents that "
           "answer it.\n<query>" +
           std::string(trimmed_query);
  }

  // The query embeds as {1, 0}.
  void pin_query(std::string_view trimmed_query) {
    // The vector is looked up by the full input text, so a query pinned with its outer spaces
    // would not match the request.
    fake().patch_state(Json{{"embeddings", {{embedding_text(trimmed_query), {1.0, 0.0}}}}});
  }

  // Writes the passages straight to the index with their vectors, so no embeddings request is made
  // for them. An ASSERT that fails here leaves only this helper, not the calling test.
  void add(const std::string& path, std::vector<EmbeddedPassage> passages) {
    auto db = open_index_db(app_.path(), project_);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(write_file_chunks(*db, path, 1, passages));
  }

  // env_ is handed over at each call, so a variable set between two searches counts from the
  // second one on.
  Result<std::string> search(const Json& args) {
    return run_document_search(args, ctx_, token_, {.env = env_, .embeddings = {.sleeper = sleeper_}});
  }

  testing::TempDir app_;
  std::string project_ = "projet-s";
  Env env_;  // RAG_MIN_SCORE
  FakeSleeper sleeper_;
  agent::AgentContext ctx_;
  std::string token_;
};

// A passage's place depends on its rank in both orders. bilan is second by meaning and first by
// terms, so it leads; c is third and second; b is first by meaning but has no term, and so ends up
// last in spite of its cosine of 1.00.
TEST_F(DocumentSearch, AnswerTextInFusedOrder) {
  // The spaces in front and the line end are there to be trimmed: the vector is pinned for the
  // trimmed text only.
  const std::string query = "  Quel est le préavis du contrat de bail ?\n";
  pin_query("Quel est le préavis du contrat de bail ?");
  // PRÉAVIS counts for "préavis" whatever its case, and with "contrat" makes 2 of 3 terms. The
  // cosine 0.7142 is shown as 0.71.
  add("rapports/bilan.pdf",
      {{"page", "page 3", "Le PRÉAVIS figure au contrat.", at_cosine(0.7142f)}});
  add("b.txt", {{"page", "page 1", "Sans rapport.", {1.0f, 0.0f}}});
  // Only "bail" counts here, "baux" being another word: 1 of 3. A negative cosine does not remove
  // a passage when no threshold is set.
  add("c.md", {{"lines", "lignes 1-3", "Les baux commerciaux : bail de neuf ans.", at_cosine(-0.834f)}});

  auto answer = search(Json{{"query", query}});
  ASSERT_TRUE(answer) << answer.error();
  // Terms preavis, contrat, bail. Semantic order b, bilan, c; keyword order bilan, c.
  EXPECT_EQ(*answer, std::string(kHeader) +
                         "\n\n[S?] rapports/bilan.pdf · page 3 — pertinence 0.71, termes 2/3\n"
                         "Le PRÉAVIS figure au contrat."
                         "\n\n[S?] c.md · lignes 1-3 — pertinence -0.83, termes 1/3\n"
                         "Les baux commerciaux : bail de neuf ans."
                         "\n\n[S?] b.txt · page 1 — pertinence 1.00, termes 0/3\n"
                         "Sans rapport.");

  // One search makes one request, holding the query alone.
  auto reqs = fake().requests_to("/v1/embeddings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ((*reqs[0].json)["input"],
            Json::array({embedding_text("Quel est le préavis du contrat de bail ?")}));
  EXPECT_EQ(reqs[0].header("X-Conversation-Id"), "conv-1");
  EXPECT_EQ(reqs[0].header("X-Session-Id"), project_);
}

TEST_F(DocumentSearch, AtMostSixPassages) {
  pin_query("le de la y");  // no term: every block reads 0/0, in semantic order
  // Cosines 0, 0.1 and 0.2, so the answer runs f2, f1, f0, the reverse of the order of insertion.
  for (int i = 0; i < 3; ++i) {
    add("f" + std::to_string(i) + ".md",
        {{"lines", "l", "texte " + std::to_string(i), at_cosine(0.1f * static_cast<float>(i))}});
  }
  auto three = search(Json{{"query", "le de la y"}});
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(blocks(*three), 3u);
  // The searched string runs from the end of f2's block into the heading of f1's, so a single find
  // checks their order as well as the 0/0.
  EXPECT_NE(three->find("termes 0/0\ntexte 2\n\n[S?] f1.md"), std::string::npos) << *three;

  // Seven more files with cosines from 0.15 to 0.45 make ten candidates, of which the answer keeps
  // six.
  for (int i = 3; i < 10; ++i) {
    add("f" + std::to_string(i) + ".md",
        {{"lines", "l", "texte " + std::to_string(i), at_cosine(0.05f * static_cast<float>(i))}});
  }
  auto six = search(Json{{"query", "le de la y"}});
  ASSERT_TRUE(six);
  EXPECT_EQ(blocks(*six), 6u);
}

// The index stays the same while RAG_MIN_SCORE changes between calls, so a value remembered from
// an earlier search would give the wrong number of blocks.
TEST_F(DocumentSearch, ThresholdReadAtEverySearch) {
  pin_query("contrat");
  add("a.md", {{"", "a", "Un contrat signé.", at_cosine(0.3f)},     // a term: stays
               {"", "b", "Hors sujet.", at_cosine(0.49f)},          // dropped
               {"", "c", "Proche.", at_cosine(0.6f)}});             // stays
  const Json args{{"query", "contrat"}};

  auto all = search(args);
  ASSERT_TRUE(all);
  EXPECT_EQ(blocks(*all), 3u);

  // Spaces around the number are accepted. At 0.5 the passage at 0.49 goes, while the one at 0.3
  // stays because it holds the term "contrat".
  for (const char* value : {"0.5", " 0.5 "}) {
    env_.set("RAG_MIN_SCORE", value);
    auto kept = search(args);
    ASSERT_TRUE(kept);
    EXPECT_EQ(blocks(*kept), 2u) << value;
    EXPECT_EQ(kept->find("Hors sujet."), std::string::npos);
    EXPECT_NE(kept->find("Un contrat signé."), std::string::npos);
  }
  // A value outside 0 to 1, or one that is no number, filters nothing: all three passages come
  // back, as with no variable set.
  for (const char* value : {"1.5", "abc", "-0.1"}) {
    env_.set("RAG_MIN_SCORE", value);
    auto unfiltered = search(args);
    ASSERT_TRUE(unfiltered);
    EXPECT_EQ(blocks(*unfiltered), 3u) << value;
  }

  // Without a term only a cosine of exactly 1 passes a threshold of 1.
  pin_query("rien");
  env_.set("RAG_MIN_SCORE", "1");
  auto none = search(Json{{"query", "rien"}});
  ASSERT_TRUE(none);
  // A search that finds passages but drops them all still succeeds, with a text of its own that
  // differs from the one for an empty index.
  EXPECT_EQ(*none, no_relevant_passage_text());
  // This vector has length 2: its dot product with {1, 0} is 2, its cosine 2 / (2 · 1) = 1. It
  // passes the threshold and reads 1.00 only if lengths are divided out.
  add("z.md", {{"", "z", "Exact.", {2.0f, 0.0f}}});
  auto exact = search(Json{{"query", "rien"}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(blocks(*exact), 1u);
  EXPECT_NE(exact->find("z.md · z — pertinence 1.00, termes 0/1\nExact."), std::string::npos)
      << *exact;
}

// Follows the note through each kind of successful answer: no passage at all, passages found, and
// passages all dropped by the threshold.
TEST_F(DocumentSearch, EmptyIndexAndIndexingNote) {
  pin_query("question");
  const Json args{{"query", "question"}};
  auto empty = search(args);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, kNoPassageText);
  // Searching a project that has no index yet creates one, and the answer is a text, not an error.
  EXPECT_TRUE(std::filesystem::exists(index_path(app_.path(), project_)));

  const std::string note =
      "[Indexation des documents en cours : 3 sur 10 traités. Un document pas encore traité "
      "peut manquer dans ces résultats ; si l'information n'y est pas, dis-le à l'utilisateur "
      "plutôt que d'affirmer qu'elle n'existe pas dans ses documents.]\n\n";
  set_indexing_progress(project_, {"d.pdf", 3, 10});
  // Progress of a second project, which must not show in this one's note: the expected text keeps
  // 3 of 10.
  set_indexing_progress("autre-projet", {"x", 1, 1});
  auto noted = search(args);
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, note + std::string(kNoPassageText));

  add("a.md", {{"", "a", "Loin.", at_cosine(0.1f)}});
  auto found = search(args);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->starts_with(note + std::string(kHeader))) << *found;

  env_.set("RAG_MIN_SCORE", "0.9");
  auto dropped = search(args);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, note + no_relevant_passage_text());
  // TearDown clears project_ only, so the second project's progress has to be cleared here.
  clear_indexing_progress("autre-projet");

  // Errors get no note.
  auto failed = search(Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "query ne peut pas être vide");
}

TEST_F(DocumentSearch, Failures) {
  // A missing query, one of whitespace only (a no-break space included), a number, null, and
  // arguments that are no object all end in the same error.
  for (const Json& args : {Json::object(), Json{{"query", " \u00A0\n"}}, Json{{"query", 42}},
                           Json{{"query", nullptr}}, Json::array({"query"})}) {
    auto r = search(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "query ne peut pas être vide") << args.dump();
  }
  // The query is checked before anything is sent, so none of the five calls reached the embeddings
  // service.
  EXPECT_TRUE(fake().requests_to("/v1/embeddings").empty());

  // The embeddings client's text, unchanged; no keyword-only fallback.
  fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reply(503, Json{{"error", "x"}}));
  auto unreachable = search(Json{{"query", "q"}});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            "Le service d'embeddings n'a pas répondu (erreur 503). Réessaie dans un instant. "
            "Détail : x");

  // The index cannot be opened.
  agent::AgentContext broken = ctx_;
  // A plain file stands where the application's folder should be, so no index folder can be made
  // under it.
  testing::write_file(app_ / "fichier", "x");
  broken.app_dir = app_ / "fichier";
  auto unopened = run_document_search(Json{{"query", "q"}}, broken, token_, {.env = env_});
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().starts_with("dossier d'index : ")) << unopened.error();

  // A row of the wrong types fails the whole search.
  add("a.md", {{"", "a", "bon", {1.0f, 0.0f}}});
  // The first row has text where the embedding's blob belongs; the second has a blob where the
  // text belongs. The valid row of a.md does not save the search in either case.
  for (const char* bad : {"INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) "
                          "VALUES ('b.md', 1, 'l', '', 'texte', 'pas un blob')",
                          "INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) "
                          "VALUES ('b.md', 1, 'l', '', x'00', x'')"}) {
    auto db = open_index_db(app_.path(), project_);
    // Removes the bad row of the pass before, so each pass tests one wrong column by itself.
    ASSERT_TRUE(db->exec("DELETE FROM chunks WHERE file_path = 'b.md'"));
    ASSERT_TRUE(db->exec(bad));
    auto r = search(Json{{"query", "q"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("type de colonne invalide"), std::string::npos) << r.error();
  }
}

// --- The tool's per-answer rules -------------------------------------------------------------

class SearchTool : public DocumentSearch {
 protected:
  // Goes through the tool rather than the bare search, so each call reads and updates the counts
  // in states_.
  Result<std::string> call(const Json& args) {
    return search_project_documents(states_, args, ctx_, token_,
                                    {.env = env_, .embeddings = {.sleeper = sleeper_}});
  }
  bool hidden() const { return states_.refusal.hidden_tools.contains("search_project_documents"); }

  // Stands for one answer: it lives through all the calls of a test, and the next test starts with
  // a fresh one.
  agent::TurnStates states_;
};

// Questions are compared without case or outer spaces, so both calls come down to "préavis du
// bail". The refusal still quotes the question as it was typed, spaces and tab included.
TEST_F(SearchTool, SameQuestionTwiceIsRefused) {
  add("a.md", {{"", "a", "Texte.", {1.0f, 0.0f}}});
  ASSERT_TRUE(call(Json{{"query", "Préavis du Bail"}}));
  auto again = call(Json{{"query", "  PRÉAVIS du bail\t"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Cette recherche dans les documents du projet (« " "  PRÉAVIS du bail\t"
            " ») a déjà été effectuée dans ce tour : les résultats seraient identiques. Réponds "
            "avec les passages déjà obtenus, ou reformule une requête nettement différente si "
            "c'est réellement nécessaire.");
  // A refused repeat adds to `refused` but not to `count`, and sends no request.
  EXPECT_EQ(states_.documents.count, 1u);
  EXPECT_EQ(states_.refusal.refused, 1u);
  EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 1u);

  // An empty question is never a repeat, and each one counts.
  for (int i = 0; i < 2; ++i) {
    auto empty = call(Json{{"query", "  "}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "query ne peut pas être vide");
  }
  // One real search and two empty questions make 3. The empty ones leave no entry in `queries`,
  // which is why the second is not taken for a repeat.
  EXPECT_EQ(states_.documents.count, 3u);
  EXPECT_EQ(states_.refusal.refused, 1u);
  EXPECT_EQ(states_.documents.queries, (agent::NameSet{"préavis du bail"}));
}

// The tool is hidden as soon as the twelfth search is done, not when a thirteenth is tried. A call
// that comes anyway is refused.
TEST_F(SearchTool, TwelveSearchesPerAnswer) {
  for (int i = 1; i <= 12; ++i) {
    // A failing search counts as well.
    if (i == 5) fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reply(500, Json::object()));
    // The number makes each question different, so the repeat rule stays out of the way. The rule
    // added at 5 answers one request: question 6 succeeds again.
    auto r = call(Json{{"query", "question " + std::to_string(i)}});
    EXPECT_EQ(r.has_value(), i != 5) << i;
    EXPECT_EQ(hidden(), i == 12) << i;
  }
  EXPECT_EQ(states_.refusal.refused, 0u);
  auto thirteenth = call(Json{{"query", "question 13"}});
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error(),
            "Limite de 12 recherches dans les documents du projet atteinte pour cette réponse. "
            "N'effectue plus de nouvelle recherche : réponds maintenant avec les passages déjà "
            "réunis, même partiels, en précisant si besoin ce qui reste incertain.");
  EXPECT_EQ(states_.refusal.refused, 1u);
  // Unlike a repeat, a call refused by the limit is counted: 12 + 1 = 13.
  EXPECT_EQ(states_.documents.count, 13u);
  // Twelve requests for thirteen calls: the thirteenth was refused before the embeddings service
  // was asked, and the failed fifth was not sent again.
  EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 12u);
  // A repeat stays a repeat after the limit.
  auto repeat = call(Json{{"query", "question 1"}});
  ASSERT_FALSE(repeat);
  EXPECT_TRUE(repeat.error().starts_with("Cette recherche dans les documents du projet"));
  // The repeat rule comes before the limit, so the count stays at 13 while `refused` goes from 1
  // to 2.
  EXPECT_EQ(states_.documents.count, 13u);
  EXPECT_EQ(states_.refusal.refused, 2u);
}

}  // namespace
}  // namespace telva::index
