// Replies as large as their route lets them be, read where memory is short: each route reads
// its reply up to what the route holds, and a reply just under that bound whose reading would
// cost too much memory is answered with the route's error text, within a bounded amount of
// memory and without ending the process.
#include <gtest/gtest.h>

#include <functional>

#include "platform/operations.hpp"
#include "platform/records.hpp"
#include "platform/routes.hpp"
#include "platform/signin.hpp"
#include "support/fake_platform.hpp"
#include "support/memory_limit.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using testing::Action;
using testing::Match;

constexpr std::size_t MiB = std::size_t{1} << 20;

// `[{},{},…]` of exactly `bytes` bytes: of all JSON texts, the one that costs the most memory
// per byte once read (some 27 times its size).
std::string empty_objects(std::size_t bytes) {
  std::string out = "[{}";
  out.reserve(bytes);
  while (out.size() + 4 <= bytes) out += ",{}";
  out.resize(bytes - 1, ' ');
  out += ']';
  return out;
}

std::string answer_of(const Result<std::vector<SessionInfo>>& r) { return r ? "ok" : r.error(); }
std::string answer_of(const Result<Json>& r) { return r ? "ok" : r.error(); }
std::string answer_of(const Result<std::vector<Json>>& r) { return r ? "ok" : r.error(); }
std::string answer_of(const Result<std::optional<Json>>& r) { return r ? "ok" : r.error(); }

class ReplyBounds : public testing::FakePlatformTest {};

TEST_F(ReplyBounds, AReplyJustUnderItsBoundIsRefusedWithinBoundedMemory) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::size_t bound;
    // What memory the reading may take beyond the body (also the address-space budget).
    std::size_t budget;
    std::function<std::string(const PlatformClient&)> send;
  };
  const Case cases[] = {
      {"a list", "GET", "/sessions", 4 * MiB, 96 * MiB,
       [](const PlatformClient& p) { return answer_of(fetch_sessions(p, "tok")); }},
      {"a record", "GET", "/account", 4 * MiB, 96 * MiB,
       [](const PlatformClient& p) { return answer_of(request_account(p, "tok")); }},
      {"an organisation request", "GET", "/organization/keys", 4 * MiB, 96 * MiB,
       [](const PlatformClient& p) {
         return answer_of(org_request(p, "tok", "GET", "/organization/keys"));
       }},
      {"a conversation's messages, pictures included", "GET",
       "/sessions/p1/conversations/c1/messages", 128 * MiB, 512 * MiB,
       [](const PlatformClient& p) {
         RouteArgs args;
         args.ids = {"p1", "c1"};
         return answer_of(call_route(p, RouteId::messages_list, "tok", args, read_value_list));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    fake().add_rule(Match::path(c.method, c.path), Action::reply_raw(200, empty_objects(c.bound)));
    const std::string base_url = fake().base_url();
    const std::size_t allowed = testing::allowed_growth(c.bound + c.budget);
    const auto run = testing::run_with_memory_limit(allowed, [&] {
      return c.send(test::device_platform(base_url));
    });
    EXPECT_TRUE(run.returned) << testing::describe(run);
    if (!run.returned) continue;
    EXPECT_EQ(run.answer.rfind("réponse de la gateway illisible : ", 0), 0u) << run.answer;
    EXPECT_LE(run.peak_growth, allowed) << testing::describe(run);
    EXPECT_EQ(fake().requests().size(), 1u);
  }
}

// One byte more and the transfer stops: the route's context and the transport's text.
TEST_F(ReplyBounds, OneByteOverTheBoundIsRefusedByTheTransport) {
  const PlatformClient platform = test::device_platform(fake().base_url());
  const std::string over(4 * MiB + 1, ' ');
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply_raw(200, over));
  fake().add_rule(Match::path("GET", "/workflows/shared"), Action::reply_raw(200, over));
  const std::string cause = " (cause : réponse de plus de 4194304 octets)";
  EXPECT_EQ(answer_of(fetch_sessions(platform, "tok")),
            "connexion à la gateway : échec de la lecture de la réponse à GET " +
                fake().url("/sessions") + cause);
  EXPECT_EQ(answer_of(org_request(platform, "tok", "GET", "/workflows/shared")),
            "connexion à la gateway : échec de la lecture de la réponse à GET " +
                fake().url("/workflows/shared") + cause);
}

}  // namespace
}  // namespace telva::platform
