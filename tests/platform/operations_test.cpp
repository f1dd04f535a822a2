// The small platform operations against the fake platform: what they send and how they read
// and word the replies.
#include "platform/operations.hpp"

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using testing::Action;
using testing::FakePlatform;
using testing::Match;
using testing::Pki;

// A project record as the platform returns it, deliberately without a "model" member, so
// ProjectLists can see what the reader fills in.
Json session(std::string id) {
  return Json{{"id", std::move(id)}, {"name", "telv1:n"}, {"working_dir", ""}, {"kind", "discussion"},
              {"created_at", 1700000000.5}, {"storage", "server"}, {"wrapped_key", "telv1:k"}};
}

// "shared" and "key_version" carry values other than false and 0, so the list test can tell that
// they were really read from the reply.
Json workflow(std::string id) {
  return Json{{"id", std::move(id)}, {"title", "T"}, {"kind", "k"}, {"content", "C"},
              {"created_at", 1}, {"updated_at", 2}, {"shared", true}, {"key_version", 4}};
}

class Operations : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next line needs the fake platform's address.
    FakePlatformTest::SetUp();
    platform_ = test::device_platform(fake().base_url());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a missing
    // HTTP client.
    ASSERT_TRUE(platform_.http);
  }
  // Counts everything recorded since the last reset, so a test that has already made calls must
  // reset the fake platform first. The count is checked with EXPECT because ASSERT cannot be used
  // in a function that returns a value; an empty record then stands in, to avoid indexing an empty
  // list.
  testing::RecordedRequest only_request() {
    auto reqs = fake().requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? testing::RecordedRequest{} : reqs[0];
  }
  PlatformClient platform_;
};

TEST_F(Operations, ProjectLists) {
  // The count of 2 lets this one rule answer both list calls below. The match is on the path
  // alone, so it also covers the call that adds "?kinds=all".
  fake().add_rule(Match::path("GET", "/sessions"),
                  Action::reply(200, Json::array({session("b"), session("a")})), 2);
  auto mine = fetch_sessions(platform_, "tok");
  ASSERT_TRUE(mine.has_value()) << mine.error();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].id, "b");  // the platform's order
  EXPECT_EQ((*mine)[0].wrapped_key, "telv1:k");
  // session() writes no "model", so this name is the default given by the reader.
  EXPECT_EQ((*mine)[1].model, "deepseek-v4.1-flash");

  auto all = fetch_all_sessions(platform_, "tok");
  ASSERT_TRUE(all.has_value()) << all.error();
  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/sessions");
  EXPECT_EQ(reqs[1].target, "/sessions?kinds=all");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");

  // One refused record makes the whole reply unreadable.
  Json bad = Json::array({session("a"), session("b")});
  // Only the second record is spoilt: the first stays readable, yet no partial list may come back.
  bad[1]["name"] = nullptr;
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(200, bad));
  EXPECT_EQ(fetch_sessions(platform_, "tok").error(),
            "réponse de la gateway illisible : invalid type: null, expected a string");
  // A single record where a list is expected: it is refused, not taken as a list of one.
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(200, session("a")));
  EXPECT_EQ(fetch_all_sessions(platform_, "tok").error(),
            "réponse de la gateway illisible : invalid type: map, expected a sequence");
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply_raw(401, "{}"));
  EXPECT_EQ(fetch_sessions(platform_, "tok").error(), "non authentifié");
}

TEST_F(Operations, StorageAndConversations) {
  fake().add_rule(Match::path("PATCH", "/sessions/p1/storage"), Action::reply(200, session("p1")));
  auto patched = patch_session_storage(platform_, "tok", "p1", "local");
  ASSERT_TRUE(patched.has_value()) << patched.error();
  // The request asked for "local" but the canned reply says "server": the result is read from the
  // reply and is not an echo of the argument.
  EXPECT_EQ(patched->storage, "server");
  EXPECT_EQ(only_request().body, R"({"storage":"local"})");

  fake().reset();
  fake().add_rule(Match::path("GET", "/sessions/p1/conversations"),
                  Action::reply(200, Json::array({Json{{"id", "c"}, {"title", "t"}}})));
  auto convs = fetch_conversations(platform_, "tok", "p1");
  ASSERT_TRUE(convs.has_value()) << convs.error();
  ASSERT_EQ(convs->size(), 1u);
  // Conversations come back as plain JSON objects, so members are looked up by name here, unlike
  // the typed session records above.
  EXPECT_EQ((*convs)[0]["title"], "t");
  fake().add_rule(Match::path("GET", "/sessions/p1/conversations"),
                  Action::reply(404, Json{{"error", "projet inconnu"}}));
  EXPECT_EQ(fetch_conversations(platform_, "tok", "p1").error(), "404 Not Found : projet inconnu");
  // Same HTTP client, but an address that refuses connections, so only the connect step differs
  // from the calls above.
  PlatformClient down{FakePlatform::refused_url(), platform_.http};
  const auto unreachable = fetch_conversations(down, "tok", "p1").error();
  // The start and the end of the message are checked separately because the cause between them is
  // worded by the lower layers.
  EXPECT_TRUE(unreachable.starts_with("connexion à la gateway : échec de la requête GET " +
                                      FakePlatform::refused_url() + "/sessions/p1/conversations (cause : "))
      << unreachable;
  EXPECT_TRUE(unreachable.ends_with(" — la plateforme est injoignable (redémarrage en cours ou "
                                    "connexion internet coupée ?) ; réessaie dans un instant"))
      << unreachable;
  // As a path segment ".." would climb out of "/sessions/", so the call must fail while the
  // request is being built, before anything is sent.
  EXPECT_EQ(fetch_conversations(platform_, "tok", "..").error().rfind(
                "connexion à la gateway : requête impossible à construire", 0),
            0u);
}

TEST_F(Operations, EncryptionRequestAndItsFilesKey) {
  const Json body{{"name", "telv1:n"}, {"conversations", Json::array()}};
  fake().add_rule(Match::path("POST", "/sessions/p1/encrypt"), Action::reply(200, session("p1")), 2);
  // Without a files key the header must be absent altogether, not sent empty; reqs[0] below checks
  // that.
  ASSERT_TRUE(encrypt_session_request(platform_, "tok", "p1", body, std::nullopt));
  // The key holds "/" and "=", which must reach the header unescaped.
  ASSERT_TRUE(encrypt_session_request(platform_, "tok", "p1", body, "a2V5K/8="));
  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header_count("x-files-key"), 0u);
  EXPECT_EQ(reqs[1].header("x-files-key"), "a2V5K/8=");
  // Objects are written with their keys in alphabetical order, so "conversations" precedes "name"
  // although the body was built the other way round.
  EXPECT_EQ(reqs[0].body, R"({"conversations":[],"name":"telv1:n"})");

  PlatformClient down{FakePlatform::refused_url(), platform_.http};
  auto failed = encrypt_session_request(down, "tok", "p1", body, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("chiffrement du projet : ")) << failed.error();
}

TEST_F(Operations, KeyEnvelopeUpload) {
  const Json envelope{{"v", 1}, {"kid", "k"}, {"kdf", "pbkdf2-sha256"}, {"iter", 600000},
                      {"salt", "s"}, {"mk", "m"}, {"rec_iter", 100000}, {"rec_salt", "rs"},
                      {"rec_mk", "rm"}};
  struct Case {
    bool replace;
    Action reply;
    std::string error;  // empty: success
  };
  // Success depends on the status alone, as the empty 200 shows. On failure the platform's own
  // "error" text is used when there is one, a general wording when the body is empty, and a fixed
  // one for 401.
  const Case cases[] = {
      {false, Action::reply(201, Json{{"ok", true}}), ""},
      {true, Action::reply_raw(200, ""), ""},
      {true, Action::reply(409, Json{{"error", "enveloppe déjà présente"}}), "enveloppe déjà présente"},
      {false, Action::reply_raw(404, ""), "erreur inconnue"},
      {true, Action::reply_raw(401, ""), "non authentifié"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Drops the previous case's requests and rules; only_request() would otherwise count them too.
    fake().reset();
    // The rule is tied to the expected method, PUT to replace and POST to create, so the wrong
    // verb would not get this case's reply.
    fake().add_rule(Match::path(c.replace ? "PUT" : "POST", "/account/key"), c.reply);
    auto r = upload_key_envelope(platform_, "tok", envelope, c.replace);
    // Success is turned into an empty string so that one comparison covers both outcomes.
    EXPECT_EQ(r.has_value() ? std::string() : r.error(), c.error);
    auto req = only_request();
    EXPECT_EQ(req.method, c.replace ? "PUT" : "POST");
    EXPECT_EQ(req.body,
              R"({"envelope":{"iter":600000,"kdf":"pbkdf2-sha256","kid":"k","mk":"m",)"
              R"("rec_iter":100000,"rec_mk":"rm","rec_salt":"rs","salt":"s","v":1}})");
  }
}

TEST_F(Operations, Workflows) {
  fake().add_rule(Match::path("GET", "/workflows"),
                  Action::reply(200, Json::array({workflow("w1"), workflow("w2")})));
  auto list = fetch_workflows(platform_, "tok");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].key_version, 4);
  EXPECT_TRUE((*list)[0].shared);

  // Forgets the GET above, so that only_request() sees the PATCH alone.
  fake().reset();
  fake().add_rule(Match::path("PATCH", "/workflows/w1"), Action::reply(200, workflow("w1")));
  // Title, kind and content are all strings, so swapped arguments would still compile; three
  // distinct values let the body check catch that.
  auto patched = patch_workflow(platform_, "tok", "w1", "telv1:t", "procédure", "telv1:c");
  ASSERT_TRUE(patched.has_value()) << patched.error();
  EXPECT_EQ(only_request().body, R"({"content":"telv1:c","kind":"procédure","title":"telv1:t"})");

  // Written as raw text because a Json object cannot hold the same member twice.
  fake().add_rule(Match::path("PATCH", "/workflows/w1"),
                  Action::reply_raw(200, R"({"id":"w1","id":"w2","title":"T","kind":"k","content":"C","created_at":1,"updated_at":2})"));
  EXPECT_EQ(patch_workflow(platform_, "tok", "w1", "t", "k", "c").error(),
            "réponse de la gateway illisible : duplicate field `id`");
}

TEST_F(Operations, EncryptionComplete) {
  // The body "ok" is not JSON, and the call must still succeed: a successful reply is not parsed.
  fake().add_rule(Match::path("POST", "/account/encryption/complete"), Action::reply_raw(200, "ok"));
  EXPECT_TRUE(complete_encryption(platform_, "tok").has_value());
  EXPECT_EQ(only_request().body, "{}");
  fake().add_rule(Match::path("POST", "/account/encryption/complete"),
                  Action::reply(500, Json{{"error", "migration incomplète"}}));
  // The platform's message is given alone here, without the "404 Not Found : " kind of prefix that
  // fetch_conversations adds.
  EXPECT_EQ(complete_encryption(platform_, "tok").error(), "migration incomplète");
}

}  // namespace
}  // namespace telva::platform
