/*
 * Exercises embed_texts, which turns texts into vectors through the platform's /v1/embeddings
 * endpoint, against a fake platform. The fixture builds a context and a signed-in token; a test
 * then pins vectors or queues rules in the fake, makes the call, and checks the result together
 * with the requests the fake received. The recorded waits and the exchange log show how often a
 * call was tried. Since the fake and the sleeper keep what they recorded until reset or replaced,
 * tests making several calls must clear them between cases.
 */
#include "index/rag_embeddings.hpp"

#include <gtest/gtest.h>

#include "index/platform_context.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::FakePlatform;
using testing::Match;

class Embeddings : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    // The last argument is the project id; the batch test expects it back in the X-Session-Id
    // header.
    ctx_ = platform_context(fake(), app_.path(), "projet-7");
    token_ = fake().token_for("marie");
  }

  // A reset forgets the user: sign in again.
  void reset_fake() {
    fake().reset();
    token_ = fake().token_for("marie");
  }

  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) {
    // Waits and attempts are recorded in the fixture's own sleeper and log, so they add up over
    // the calls of one test.
    return embed_texts(ctx_, texts, token_, {.sleeper = sleeper_, .log = log_});
  }

  // Vectors for the texts, pinned in the fake: text i answers {i, -i / 2}.
  void pin(const std::vector<std::string>& texts) {
    Json pinned = Json::object();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Text 3, for example, is pinned to {3, -1.5}. Halves of small integers are exact in both
      // double and float, so tests can compare with plain equality. The texts are the keys: a
      // repeated text would overwrite the earlier entry.
      pinned[texts[i]] = Json::array({static_cast<double>(i), -static_cast<double>(i) / 2});
    }
    fake().patch_state(Json{{"embeddings", pinned}});
  }

  // The index in each text keeps them distinct, which pin() relies on.
  static std::vector<std::string> texts(std::size_t n) {
    std::vector<std::string> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back("passage n° " + std::to_string(i));
    return t;
  }

  testing::TempDir app_;
  FakeSleeper sleeper_;
  platform::ExchangeLog log_;
  agent::AgentContext ctx_;
  std::string token_;
};

TEST_F(Embeddings, BatchesOfSixteenInInputOrder) {
  // Seventeen is the smallest input that overflows a batch of sixteen: the second request carries
  // one text, and its vector must land at position 16 of the result.
  const auto input = texts(17);
  pin(input);
  auto vectors = embed(input);
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_EQ(vectors->size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ((*vectors)[i], (Vector{static_cast<float>(i), -static_cast<float>(i) / 2})) << i;
  }

  auto reqs = fake().requests_to("/v1/embeddings");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body.substr(0, 10), R"({"input":[)");  // keys in ascending order
  for (std::size_t r = 0; r < 2; ++r) {
    const auto& req = reqs[r];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.client_cn, "device-pkcs8");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(req.header("X-Session-Id"), "projet-7");
    EXPECT_EQ(req.header_count("X-Conversation-Id"), 1u);  // sent even when empty
    EXPECT_EQ(req.header("X-Conversation-Id"), "");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    ASSERT_TRUE(req.json);
    EXPECT_EQ((*req.json)["model"], "bge-multilingual-gemma2");
    // Only "model" and "input" are sent.
    EXPECT_EQ(req.json->size(), 2u);
  }
  const Json first(std::vector<std::string>(input.begin(), input.begin() + 16));
  EXPECT_EQ((*reqs[0].json)["input"], first);
  EXPECT_EQ((*reqs[1].json)["input"], Json::array({input[16]}));
  EXPECT_EQ(log_.size(), 2u);  // every attempt recorded

  // Sixteen texts are one request; none is none.
  reset_fake();
  ASSERT_TRUE(embed(texts(16)));
  EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 1u);
  auto nothing = embed({});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // The count is still 1 because the fake was not reset since the previous call: an empty input
  // succeeds without contacting the platform.
  EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 1u);
}

TEST_F(Embeddings, ConversationIdOfTheTurnIsSent) {
  agent::set_conversation_id(ctx_, "conv-3");
  ASSERT_TRUE(embed({"question"}));
  auto reqs = fake().requests_to("/v1/embeddings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Conversation-Id"), "conv-3");
  // The fake's own vectors: one per text, of its default dimension.
  auto v = embed({"a", "b"});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_FALSE((*v)[0].empty());
  EXPECT_NE((*v)[0], (*v)[1]);
}

// Each case answers a two-text call, so a well-formed reply holds exactly two vectors. Any other
// count, a missing data array or a single bad element fails the whole call, with no partial
// result. Values are narrowed to float without a range check: 1e300 becomes infinity and 1e-300
// becomes 0, and an empty vector is accepted.
TEST_F(Embeddings, ReplyShapes) {
  struct Case {
    const char* what;
    Action reply;
    Result<std::vector<Vector>> expected;
  };
  auto element = [](Json embedding) { return Json{{"embedding", std::move(embedding)}}; };
  const Case cases[] = {
      {"elements read in array order, not by index",
       Action::reply(200, Json{{"data", {Json{{"index", 1}, {"embedding", {1, 2}}},
                                         Json{{"index", 0}, {"embedding", {3.5, -1e-3}}}}},
                               {"model", "x"}}),
       std::vector<Vector>{{1.0f, 2.0f}, {3.5f, -0.001f}}},
      {"empty vector, huge and tiny numbers",
       Action::reply(200, Json{{"data", {element(Json::array()), element({1e300, 1e-300})}}}),
       std::vector<Vector>{{}, {std::numeric_limits<float>::infinity(), 0.0f}}},
      {"one vector missing",
       Action::reply(200, Json{{"data", {element({1})}}}),
       fail("nombre de vecteurs renvoyés incohérent avec le lot envoyé")},
      {"one vector too many",
       Action::reply(200, Json{{"data", {element({1}), element({2}), element({3})}}}),
       fail("nombre de vecteurs renvoyés incohérent avec le lot envoyé")},
      {"no data", Action::reply(200, Json{{"vectors", Json::array()}}),
       fail("réponse d'embeddings sans champ data")},
      {"data not an array", Action::reply(200, Json{{"data", Json::object()}}),
       fail("réponse d'embeddings sans champ data")},
      {"not an object", Action::reply(200, Json::array({element({1}), element({2})})),
       fail("réponse d'embeddings sans champ data")},
      {"element not an object", Action::reply(200, Json{{"data", {element({1}), Json{1, 2}}}}),
       fail("passage sans vecteur dans la réponse d'embeddings")},
      {"element without embedding",
       Action::reply(200, Json{{"data", {element({1}), Json{{"vector", {2}}}}}}),
       fail("passage sans vecteur dans la réponse d'embeddings")},
      {"embedding not an array", Action::reply(200, Json{{"data", {element({1}), element("2")}}}),
       fail("passage sans vecteur dans la réponse d'embeddings")},
      {"number as a string", Action::reply(200, Json{{"data", {element({1}), element({2, "3"})}}}),
       fail("vecteur invalide")},
      {"null in a vector", Action::reply(200, Json{{"data", {element({nullptr}), element({2})}}}),
       fail("vecteur invalide")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's rule and requests; the count of one at the end of the loop depends
    // on it.
    reset_fake();
    fake().add_rule(Match::path("POST", "/v1/embeddings"), c.reply);
    auto got = embed({"a", "b"});
    // Must stop the test on a mismatch, because the branches below read the value or the error of
    // both sides.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    // A malformed reply with status 200 is final: it is not asked for again.
    EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 1u);
  }

  reset_fake();
  fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reply_raw(200, "<html>"));
  auto unreadable = embed({"a"});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("réponse d'embeddings illisible : "))
      << unreadable.error();
}

// The wording depends on the status: 503 and 504 have sentences of their own, while others such as
// 413 give the code and its reason phrase. The "error" field of the reply, when there is one, is
// added at the end; the empty 504 body adds nothing.
TEST_F(Embeddings, FailedStatusesAreWordedWithoutRetry) {
  struct Case {
    Action reply;
    std::string expected;
  };
  const Case cases[] = {
      {Action::reply(503, Json{{"error", "surcharge"}}),
       "Le service d'embeddings n'a pas répondu (erreur 503). Réessaie dans un instant. "
       "Détail : surcharge"},
      {Action::reply_raw(504, ""),
       "Le service d'embeddings n'a pas terminé à temps (erreur 504). La demande est "
       "probablement trop longue : découpe-la."},
      {Action::reply(413, Json{{"error", "trop long"}}),
       "Le service d'embeddings a répondu 413 Payload Too Large : trop long"},
  };
  for (const auto& c : cases) {
    reset_fake();
    fake().add_rule(Match::path("POST", "/v1/embeddings"), c.reply);
    auto got = embed({"a"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 1u);
  }
  // The sleeper was shared by all three cases, so none of them waited for a retry.
  EXPECT_TRUE(sleeper_.waits().empty());

  // A 401 from the platform itself (unknown token) is worded like any other status.
  fake().reset();
  // Replaces the token after a plain reset, so the request is sent with a token the fake never
  // issued.
  token_ = "jeton-inconnu";
  auto refused = embed({"a"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Le service d'embeddings a répondu 401 Unauthorized"))
      << refused.error();
  EXPECT_NE(refused.error(), "non authentifié");
}

// An embeddings reply larger than 16 MiB is not read.
TEST_F(Embeddings, AReplyPastSixteenMebibytesIsRefused) {
  // The shift binds tighter than the bitwise or: 16 << 20 is 16777216, and | 1 makes it 16777217,
  // one byte over the limit.
  fake().add_rule(Match::path("POST", "/v1/embeddings"),
                  Action::reply_raw(200, std::string(std::size_t{16} << 20 | 1, ' ')));
  auto got = embed({"a"});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(" (cause : réponse de plus de 16777216 octets)"), std::string::npos)
      << got.error();
}

TEST_F(Embeddings, UnreachablePlatformIsTriedFourTimes) {
  ctx_.embeddings_url = FakePlatform::refused_url() + "/v1/embeddings";
  auto got = embed({"a"});
  ASSERT_FALSE(got);
  // One first attempt and three retries, with a wait before each retry and none after the last
  // failure; hence three waits but four log entries.
  EXPECT_EQ(sleeper_.waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  EXPECT_EQ(log_.size(), 4u);
  EXPECT_TRUE(got.error().starts_with("appel d'embeddings : ")) << got.error();
}

// A connection cut after it was made gets a single retry, unlike a refused one, which gets three.
TEST_F(Embeddings, CutConnectionIsTriedOnceMore) {
  struct Case {
    int cuts;
    bool succeeds;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.cuts);
    reset_fake();
    // A sleeper per case, because reset_fake() does not clear the fixture's and the first case's
    // 2s would show up in the second.
    FakeSleeper sleeper;
    fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reset(), c.cuts);
    auto got = embed_texts(ctx_, {"a"}, token_, {.sleeper = sleeper, .log = log_});
    EXPECT_EQ(got.has_value(), c.succeeds);
    if (!got) {
      EXPECT_TRUE(got.error().starts_with("appel d'embeddings : ")) << got.error();
    }
    // Both cases end at two requests: with one cut the second is answered, with two cuts the
    // second fails too and no third follows.
    EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 2u);
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{2s}));
  }
}

TEST_F(Embeddings, AFailedBatchFailsTheWholeCall) {
  // The rules are used up in order, one request each: the first batch gets the fake's normal
  // answer, the second the 500.
  fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::pass());
  fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reply_raw(500, ""));
  // Forty texts make batches of 16, 16 and 8. The first batch's vectors are not returned once the
  // second fails.
  auto got = embed(texts(40));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Le service d'embeddings a répondu 500 Internal Server Error");
  EXPECT_EQ(fake().requests_to("/v1/embeddings").size(), 2u);  // the third batch is not sent
}

}  // namespace
}  // namespace telva::index
