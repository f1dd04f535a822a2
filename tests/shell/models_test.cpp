// The model catalogue reader and the two model commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/models.hpp"
#include "shell/projects_fixture.hpp"

namespace telva::shell::test {
namespace {

using namespace std::chrono_literals;

http::Response reply_of(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.url = "https://plateforme.test/models";
  return r;
}

// Each body goes through the reader with status 200, so the outcome depends on the JSON alone.
// Owner and label may be absent and become empty texts, but a null or a number in a text member is
// an error, and so is a repeated member.
TEST(ModelsReader, Cases) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;  // the written catalogue, or the error
  } cases[] = {
      {"full entries in order",
       R"({"models":[{"id":"b","owned_by":"o","label":"B"},{"id":"a","owned_by":"p","label":"A"}]})",
       R"([{"id":"b","owned_by":"o","label":"B"},{"id":"a","owned_by":"p","label":"A"}])"},
      {"absent members are empty texts", R"({"models":[{"id":"m"}]})",
       R"([{"id":"m","owned_by":"","label":""}])"},
      {"other members ignored", R"({"models":[{"label":"L","x":[1],"id":"m"}],"next":null})",
       R"([{"id":"m","owned_by":"","label":"L"}])"},
      {"empty catalogue", R"({"models":[]})", "[]"},
      {"missing id", R"({"models":[{"id":"a"},{"label":"L"}]})",
       "réponse de la gateway illisible : missing field `id`"},
      {"null label", R"({"models":[{"id":"a","label":null}]})",
       "réponse de la gateway illisible : invalid type: null, expected a string"},
      {"id not text", R"({"models":[{"id":7}]})",
       "réponse de la gateway illisible : invalid type: integer `7`, expected a string"},
      {"duplicate member", R"({"models":[{"id":"a","label":"x","label":"y"}]})",
       "réponse de la gateway illisible : duplicate field `label`"},
      {"duplicate models", R"({"models":[],"models":[]})",
       "réponse de la gateway illisible : duplicate field `models`"},
      {"no models", R"({"data":[]})", "réponse de la gateway illisible : missing field `models`"},
      {"models not a list", R"({"models":{}})",
       "réponse de la gateway illisible : invalid type: map, expected a sequence"},
      {"not JSON", "<html>", "réponse de la gateway illisible : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_models_response(reply_of(200, c.body));
    const std::string got = read ? json::dump(write_models(*read)) : read.error();
    // Finding the text at position 0 is a prefix test. Errors are compared this way because parser
    // detail may follow the expected words: the "not JSON" case fixes only the part up to the
    // colon.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    // A catalogue has to match in full, since the prefix test alone would let extra text after the
    // expected list go by.
    if (read) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(ProjectsTest, ListModelsAsksThePlatformEachTime) {
  fake().patch_state({{"models", {{{"id", "m-1"}, {"owned_by", "org"}, {"label", "Rapide"}},
                                  {{"id", "m-2"}}}}});
  // Two calls have to produce two requests, counted below, which a catalogue kept from the first
  // answer would not.
  for (int i = 0; i < 2; ++i) {
    auto reply = h_.call("list_models");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body,
              R"([{"id":"m-1","owned_by":"org","label":"Rapide"},{"id":"m-2","owned_by":"","label":""}])");
  }
  auto gets = fake().requests_to("/models");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer " + token_);
}

// The status line comes first, then the platform's error text. A body that is not JSON, an empty
// one or an error member that is not text gives "erreur inconnue", and 401 is worded as not signed
// in, whatever text came with it.
TEST_F(ProjectsTest, ListModelsWordsFailedStatuses) {
  const struct {
    Action action;
    const char* expected;
  } cases[] = {
      {Action::reply(503, {{"error", "x"}}), "503 Service Unavailable : x"},
      {Action::reply_raw(500, "pas du JSON"), "500 Internal Server Error : erreur inconnue"},
      {Action::reply(418, {{"error", 3}}), "418 I'm a teapot : erreur inconnue"},
      {Action::reply_raw(599, ""), "599 <unknown status code> : erreur inconnue"},
      {Action::reply(401, {{"error", "expiré"}}), "non authentifié"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fake().add_rule(Match::path("GET", "/models"), c.action);
    EXPECT_EQ(h_.call("list_models").body, c.expected);
  }
}

TEST_F(ProjectsTest, SetSessionModelUpdatesOnlyTheOpenProject) {
  auto p1 = add_project("p1", "Un");
  add_project("p2", "Deux");
  open_project(p1);
  // Kept in a local pointer so that the test can tell by identity whether the slot still holds
  // this very set-up or another one.
  auto set_up = std::make_shared<agent::AgentContext>();
  state().agent_context.set(set_up);

  // Another project: the platform changes, nothing here does.
  auto reply = h_.call("set_session_model", R"({"sessionId":"p2","model":" m-9 "})");
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(parsed(reply)["model"], " m-9 ");
  EXPECT_EQ(parsed(reply)["name"], "Deux");
  // The surrounding spaces reach the platform as typed: unlike a project's name on renaming, the
  // model is not trimmed.
  EXPECT_EQ((*fake().requests_to("/sessions/p2/model")[0].json), (Json{{"model", " m-9 "}}));
  // "m-1" is the model the fixture gives to new projects, so the open project still has its first
  // one.
  EXPECT_EQ(state().project.get()->model, "m-1");
  EXPECT_EQ(state().agent_context.get(), set_up);

  // The open project: replaced by the answer, its set-up dropped.
  reply = h_.call("set_session_model", R"({"sessionId":"p1","model":"m-3"})");
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(state().project.get()->model, "m-3");
  // The platform's answer carries a sealed name; a clear "Un" here shows that it was opened before
  // it replaced the current project.
  EXPECT_EQ(state().project.get()->name, "Un");
  EXPECT_FALSE(state().agent_context.has_value());
}

// Three refusals at different points: a model outside the catalogue, a project the platform does
// not have, and a successful status whose body is not a full project record. The open project and
// its set-up must come through all of them.
TEST_F(ProjectsTest, SetSessionModelRefusedChangesNothing) {
  auto p1 = add_project("p1", "Un");
  open_project(p1);
  auto set_up = std::make_shared<agent::AgentContext>();
  state().agent_context.set(set_up);
  // With this catalogue in place the fake answers 400 to a model that is not in it.
  fake().patch_state({{"models", {{{"id", "m-1"}}}}});
  EXPECT_EQ(h_.call("set_session_model", R"({"sessionId":"p1","model":"inconnu"})").body,
            "400 Bad Request : modèle inconnu : inconnu");
  EXPECT_EQ(h_.call("set_session_model", R"({"sessionId":"p-x","model":"m-1"})").body,
            "404 Not Found : projet introuvable");
  fake().add_rule(Match::path("PATCH", "/sessions/p1/model"), Action::reply(200, {{"id", "p1"}}));
  EXPECT_EQ(h_.call("set_session_model", R"({"sessionId":"p1","model":"m-1"})").body,
            "réponse de la gateway illisible : missing field `name`");
  EXPECT_EQ(state().project.get()->model, "m-1");
  EXPECT_EQ(state().agent_context.get(), set_up);
}

// The open project and its assistant set-up change together under the project's lock: when
// another holder takes that lock while the request is under way, the command waits for it and
// leaves the set-up in place until it has the lock. The reply is held until the test holds the
// lock, and let go then: the exchange log shows when the command has it.
TEST_F(ProjectsTest, SetSessionModelTakesTheProjectLockBeforeTheSetUp) {
  auto p1 = add_project("p1", "Un");
  open_project(p1);
  state().agent_context.set(std::make_shared<agent::AgentContext>());
  // The fake handles the request as usual but keeps the answer back until the test releases
  // "modèle".
  fake().add_rule(Match::path("PATCH", "/sessions/p1/model"), Action::pass().hold("modèle"));
  // Earlier requests in the log must not be taken for the answer this test waits for.
  platform::exchange_log_clear();
  // An entry counts once it has its response, so a request that is still waiting does not end the
  // polling below.
  const auto reply_read = [] {
    for (const auto& e : platform::exchange_log_snapshot()) {
      if (e.path == "/sessions/p1/model" && e.response) return true;
    }
    return false;
  };

  telva::testing::AnswerProbe probe;
  // Starts the command without waiting for its answer, which the probe collects; a blocking call
  // here would hang on the held reply.
  ASSERT_TRUE(h_.invoke("set_session_model", R"({"sessionId":"p1","model":"m-4"})", probe));
  // The request must have reached the fake before the lock is taken, so that the command's earlier
  // reads of the project are over and cannot block on it.
  ASSERT_TRUE(fake().wait_held("modèle"));
  bool answered_early = false;
  bool set_up_kept = false;
  // The callback runs with the project's lock held. Releasing the reply inside it ensures that the
  // command cannot take the lock before the test does.
  state().project.with([&](std::shared_ptr<const platform::SessionInfo>&) {
    fake().release("modèle");
    // Bounded only so that a reply that never comes fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reply_read() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(reply_read());
    // The command has the reply and now wants the project's lock.
    set_up_kept = state().agent_context.has_value();
    // A wait of zero only looks at whether an answer is there. Waiting longer for it here would
    // stall, because the command needs the lock this callback holds.
    answered_early = probe.wait(0ms).has_value();
  });
  EXPECT_TRUE(set_up_kept) << "the set-up was dropped without the project's lock";
  EXPECT_FALSE(answered_early);
  // The callback has returned and the lock is free, so the command can finish: it installs the new
  // record and drops the set-up.
  auto reply = probe.wait();
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->body : "no answer");
  EXPECT_FALSE(state().agent_context.has_value());
  EXPECT_EQ(state().project.get()->model, "m-4");
}

}  // namespace
}  // namespace telva::shell::test
