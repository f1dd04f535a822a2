/*
 * Runs call_chat_model against a fake platform and checks both sides of the exchange: the request
 * that arrives and the reply or error text that comes back. The fixture holds the environment,
 * context, token and messages; a test changes these first, queues replies or sets rules on the
 * fake, then calls. Replies with an error status are reported at once, while connection failures
 * are repeated with waits that a fake sleeper records. Further tests cover trimming to the context
 * window and replies that are too large or costly to parse.
 */
#include "agent/model_call.hpp"

#include <gtest/gtest.h>

#include "agent/model_request.hpp"
#include "agent/tool_catalogue.hpp"
#include "agent/tool_results.hpp"
#include "support/fake_platform.hpp"
#include "support/memory_limit.hpp"

namespace telva::agent {
namespace {

using testing::Action;
using testing::FakePlatform;
using testing::Match;
using testing::Pki;
namespace model = testing::model;

// A set-up built the way a turn builds it, against the fake platform, with the device identity.
class ModelCallTest : public testing::FakePlatformTest {
 protected:
  // The base set-up comes before any use of fake(), and the proxy variables are set before
  // build_agent_context, which receives env_. A failed ASSERT here makes GoogleTest skip the test
  // body.
  void SetUp() override {
    FakePlatformTest::SetUp();
    env_.set("AUTH_PROXY_URL", fake().base_url());
    env_.set("AUTH_PROXY_CERT", Pki::client_cert());
    env_.set("AUTH_PROXY_KEY", Pki::client_key());
    env_.set("AUTH_PROXY_CA", Pki::ca());
    auto built = build_agent_context("", "discussion", "/tmp/app", "projet-1", "modele-x",
                                     {.env = env_});
    ASSERT_TRUE(built) << built.error();
    ctx_ = std::move(*built);
    set_conversation_id(ctx_, "conv-7");
    token_ = fake().token_for("marie");
    // These two messages take indexes 0 and 1, so what a test appends is found from index 2 on in
    // the request.
    messages_.push_back(Json{{"role", "system"}, {"content", "prompt"}});
    messages_.push_back(Json{{"role", "user"}, {"content", "Bonjour"}});
  }

  // Reads the members at the time of the call, so later changes to env_, token_ or ctx_ take
  // effect. No tools argument means the tools of the context; an empty vector means a call without
  // tools.
  Result<Json> call(bool forced = false, std::optional<std::vector<Json>> tools = std::nullopt) {
    return call_chat_model(ctx_, messages_, token_, tools.value_or(ctx_.tools), forced,
                           {.env = env_, .sleeper = sleeper_, .log = log_});
  }

  std::vector<std::chrono::milliseconds> waits() const { return sleeper_.waits(); }

  Env env_;
  FakeSleeper sleeper_;
  platform::ExchangeLog log_;
  AgentContext ctx_;
  std::string token_;
  ModelMessages messages_;
};

TEST_F(ModelCallTest, SendsTheBodyAndHeadersAndReturnsTheReply) {
  fake().queue_model({model::answer("Bonjour !")});
  // A plus sign and surrounding spaces are accepted in these settings; the body must carry them as
  // the JSON numbers 2048 and 0.7.
  env_.set("MODEL_MAX_OUTPUT_TOKENS", "+2048");
  env_.set("MODEL_TEMPERATURE", " 0.7 ");
  auto reply = call();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "Bonjour !");

  auto reqs = fake().requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // Refers into reqs, which has to outlive it.
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  // The name comes from the client certificate, which shows that the device identity was presented
  // on the connection.
  EXPECT_EQ(r.client_cn, "device-pkcs8");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(r.header("X-Session-Id"), "projet-1");
  EXPECT_EQ(r.header("X-Conversation-Id"), "conv-7");
  EXPECT_EQ(r.header("X-Client-Timeout"), "600");
  EXPECT_EQ(r.header("X-Client-Crypto"), "1");
  EXPECT_EQ(r.header_count("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  ASSERT_TRUE(r.json);
  const Json& body = *r.json;
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["model"], "modele-x");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["messages"], messages_.to_json());
  EXPECT_EQ(body["tools"], Json(ctx_.tools));
  EXPECT_FALSE(body.contains("tool_choice"));
  // Together with the five keys checked above, this rules out any further member in the body.
  EXPECT_EQ(body.size(), 5u);
  // Keys in byte order, compact.
  EXPECT_TRUE(r.body.starts_with("{\"max_tokens\":2048,\"messages\":[{\"content\":\"prompt\",\"role\":\"system\"}"));
  const auto m = r.body.find(",\"model\":"), t = r.body.find(",\"temperature\":0.7,\"tools\":[");
  EXPECT_NE(m, std::string::npos);
  EXPECT_LT(m, t);
  // The log gains one entry per attempt, so a single entry also means that nothing was repeated.
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(ModelCallTest, ForcedCallsAndTrimming) {
  fake().queue_model({model::answer("a"), model::answer("b"), model::answer("c")});
  // Forced with tools: nudge last, tool_choice "none".
  ASSERT_TRUE(call(true));
  // Forced without tools: nudge but neither tools nor tool_choice.
  ASSERT_TRUE(call(true, std::vector<Json>{}));
  // A window of 0: every tool result of the copy gives way to the placeholder.
  messages_.push_back(Json{{"role", "tool"}, {"tool_call_id", "x"}, {"content", std::string(5000, 'r')}});
  env_.set("MODEL_CONTEXT_TOKENS", "0");
  ASSERT_TRUE(call());

  auto reqs = fake().requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 3u);
  // The nudge is a user message added to the outgoing request only; the third request, which is
  // not forced, has the tool result as its last message.
  const Json nudge = {{"role", "user"}, {"content", kFinalAnswerNudge}};
  EXPECT_EQ(reqs[0].json->at("messages").back(), nudge);
  EXPECT_EQ(reqs[0].json->at("tool_choice"), "none");
  EXPECT_EQ(reqs[1].json->at("messages").back(), nudge);
  EXPECT_FALSE(reqs[1].json->contains("tools"));
  EXPECT_FALSE(reqs[1].json->contains("tool_choice"));
  // Index 2 is the tool result appended above, after the system prompt and the question.
  EXPECT_EQ(reqs[2].json->at("messages")[2]["content"], kContextPlaceholder);
  EXPECT_EQ(messages_[2]["content"].get<std::string>().size(), 5000u);  // the loop's copy stays whole
}

// A write of 1 MB failed on a full disk: trimmed for the window, its result still tells the
// model that nothing was written, in the request that goes out.
TEST_F(ModelCallTest, AFailedWriteStaysAFailureInTheTrimmedRequest) {
  fake().queue_model({model::answer("a")});
  const std::string failed =
      "Erreur : écriture impossible de rapport.txt : plus de place sur le disque";
  // The megabyte sits in the call's arguments, not in the result, so the trimming has a large
  // message to deal with next to a short error.
  messages_.push_back(Json{{"role", "assistant"},
                           {"content", ""},
                           {"tool_calls", Json::array({Json{
                                              {"id", "w"},
                                              {"type", "function"},
                                              {"function",
                                               {{"name", "write_file"},
                                                {"arguments", std::string(1 << 20, 'x')}}}}})}});
  messages_.push_back(Json{{"role", "tool"}, {"tool_call_id", "w"}, {"content", failed}});
  env_.set("MODEL_CONTEXT_TOKENS", "0");
  ASSERT_TRUE(call());
  auto reqs = fake().requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // With the same window of 0, the ordinary result in the test before was replaced by the
  // placeholder; this error text must arrive word for word. Index 3 follows the system, user and
  // assistant messages.
  EXPECT_EQ(reqs[0].json->at("messages")[3]["content"], failed);
}

TEST_F(ModelCallTest, FailureWording) {
  struct Case {
    const char* name;
    Action action;
    std::string expected;
    // Set where the text goes on with the parser's own message, which is not pinned; the size
    // check still demands that something follows the prefix.
    bool prefix_only = false;
  };
  // A 401 hides the body's error text, whereas other statuses append it when there is one,
  // trimmed: " surcharge " becomes "surcharge". A status of 200 is no success by itself, since the
  // body must also parse as JSON.
  const Case cases[] = {
      {"401 whatever the body", Action::reply(401, {{"error", "jeton expiré"}}), "non authentifié"},
      {"504 without detail", Action::reply_raw(504, ""),
       "Le modèle n'a pas terminé à temps (erreur 504). La demande est probablement trop longue : découpe-la."},
      {"503 with detail", Action::reply(503, {{"detail", " surcharge "}}),
       "Le modèle n'a pas répondu (erreur 503). Réessaie dans un instant. Détail : surcharge"},
      {"400 with error member", Action::reply(400, {{"error", "contexte trop long"}}),
       "Le modèle a répondu 400 Bad Request : contexte trop long"},
      {"2xx that is not JSON", Action::reply_raw(200, "<html>oops</html>"),
       "réponse du modèle illisible : ", true},
      {"2xx empty", Action::reply_raw(200, ""), "réponse du modèle illisible : ", true},
  };
  for (const auto& c : cases) {
    // Drops the rule of the previous case, which matches the same path; the token is then obtained
    // again instead of being carried over.
    fake().reset();
    token_ = fake().token_for("marie");
    fake().add_rule(Match::path("POST", "/v1/chat/completions"), c.action);
    auto reply = call();
    ASSERT_FALSE(reply) << c.name;
    if (c.prefix_only) {
      EXPECT_TRUE(reply.error().starts_with(c.expected)) << c.name << ": " << reply.error();
      EXPECT_GT(reply.error().size(), c.expected.size()) << c.name;
    } else {
      EXPECT_EQ(reply.error(), c.expected) << c.name;
    }
  }
  EXPECT_TRUE(waits().empty());  // a reply, whatever its status, is never sent again

  // A real 401: an unknown token.
  token_ = "inconnu";
  // The fake itself refuses the unknown token, so the queued answer must not come back from the
  // call.
  fake().queue_model({model::answer("jamais lu")});
  EXPECT_EQ(call().error(), "non authentifié");
}

// A model reply larger than 16 MiB is not read.
TEST_F(ModelCallTest, AReplyPastSixteenMebibytesIsRefused) {
  // The shift binds tighter than the bitwise or, giving 16777216 | 1 = 16777217 bytes, a single
  // byte past the limit.
  fake().add_rule(Match::path("POST", "/v1/chat/completions"),
                  Action::reply_raw(200, std::string(std::size_t{16} << 20 | 1, ' ')));
  auto reply = call();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find(" (cause : réponse de plus de 16777216 octets)"),
            std::string::npos)
      << reply.error();
}

// A model reply just under its bound, of the shape that costs the most memory to read, is
// answered with the model call's error where memory is short, within bounded memory.
TEST_F(ModelCallTest, AReplyJustUnderItsBoundIsRefusedWithinBoundedMemory) {
  constexpr std::size_t bound = std::size_t{16} << 20;
  constexpr std::size_t budget = std::size_t{128} << 20;  // beyond the body
  // Each ",{}" adds an empty object for three bytes. The loop runs only while three more bytes and
  // the closing bracket fit, and ends at 16777215 bytes, or 5592405 objects; the bracket brings
  // the body to exactly 16777216, the largest size still read.
  std::string body = "[{}";
  while (body.size() + 4 <= bound) body += ",{}";
  body.resize(bound - 1, ' ');
  body += ']';
  fake().add_rule(Match::path("POST", "/v1/chat/completions"), Action::reply_raw(200, body));
  // clear() keeps the capacity, so shrink_to_fit() is needed to ask for the 16 MiB back before
  // memory growth is measured.
  body.clear();
  body.shrink_to_fit();
  const std::size_t allowed = testing::allowed_growth(bound + budget);
  // The reply or its error is reduced to a string as the answer of the limited run; "ok" would
  // reveal an unexpected success in the check below.
  const auto run = testing::run_with_memory_limit(allowed, [&] {
    auto reply = call();
    return reply ? std::string("ok") : reply.error();
  });
  // Checked first, because the answer means something only if the call came back instead of dying
  // from lack of memory.
  ASSERT_TRUE(run.returned) << testing::describe(run);
  EXPECT_TRUE(run.answer.starts_with("réponse du modèle illisible : ")) << run.answer;
  EXPECT_LE(run.peak_growth, allowed) << testing::describe(run);
}

TEST_F(ModelCallTest, ConnectRetryThenUnreachable) {
  ctx_.chat_url = FakePlatform::refused_url() + "/v1/chat/completions";
  auto reply = call();
  ASSERT_FALSE(reply);
  using std::chrono::seconds;
  // Three waits separate four attempts, each wait two seconds longer than the last; the final
  // failure is reported without another wait.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{seconds(2), seconds(4), seconds(6)}));
  EXPECT_EQ(log_.size(), 4u);
  // Only the start and the end of the error are pinned, as the transport's own description of the
  // failure stands between them.
  EXPECT_TRUE(reply.error().starts_with("appel au modèle : ")) << reply.error();
  EXPECT_TRUE(reply.error().ends_with(
      " — la plateforme est injoignable (redémarrage en cours ou connexion internet coupée ?) ; "
      "réessaie dans un instant"))
      << reply.error();
}

TEST_F(ModelCallTest, CutConnectionRunsTheCallOnceMore) {
  using std::chrono::seconds;
  // The reply is cut half-way through its body, then the next attempt answers.
  fake().queue_model({model::cut(model::answer("coupée")), model::answer("après coupure")});
  auto reply = call();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "après coupure");
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{seconds(2)}));
  // Both attempts reached the platform, so a model call whose reply was cut is sent a second time
  // in full.
  EXPECT_EQ(fake().requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(log_.size(), 2u);
}

TEST_F(ModelCallTest, ConnectionCutTwiceFails) {
  // The rule closes exactly two connections. A third attempt would receive the queued answer and
  // succeed, so the failure proves that a cut connection is repeated once, unlike a refused one,
  // which is repeated three times.
  fake().add_rule(Match::path("POST", "/v1/chat/completions"), Action::close(), 2);
  fake().queue_model({model::answer("jamais")});
  auto failed = call();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("appel au modèle : ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(
      " — la connexion à la plateforme a été coupée en cours de route (réseau instable : Wi-Fi, "
      "VPN, mise en veille ?) ; vérifie ta connexion puis réessaie"))
      << failed.error();
  EXPECT_EQ(fake().requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
}

}  // namespace
}  // namespace telva::agent
