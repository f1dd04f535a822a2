// Every row of the route table sent to the fake platform, checked as the platform receives
// it: method, path, query, body bytes, headers, time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/operations.hpp"
#include "platform/routes.hpp"
#include "support/fake_platform.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::Match;
using testing::Pki;
using test::device_platform;

// The identifiers of a walk and their encoded forms, written out by hand.
const std::vector<std::string> kIds = {"p 1/é", "c-2"};
// Each entry is the encoded form of the kIds entry at the same index, and expected_path relies on
// that pairing. In the first, the space becomes %20, the "/" becomes %2F so that it does not start
// a new segment, and "é" becomes its two UTF-8 bytes, %C3%A9. The second needs no escape and stays
// as it is.
const std::vector<std::string> kEncoded = {"p%201%2F%C3%A9", "c-2"};

// The count decides how many entries of kIds a route is given. kIds holds two, so a path with more
// than two pairs would need more identifiers there first.
std::size_t placeholders(std::string_view path) {
  std::size_t n = 0;
  // The search resumes two characters on, past the pair just counted; resuming at the same
  // position would find it again without end.
  for (auto at = path.find("{}"); at != std::string_view::npos; at = path.find("{}", at + 2)) ++n;
  return n;
}

// Fills each "{}" with the next hand-encoded identifier and drops any query, so the result does
// not depend on the encoder under test. "/sessions/{}/costs" gives
// "/sessions/p%201%2F%C3%A9/costs".
std::string expected_path(std::string_view path) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // On the last character compare sees only the one that remains, which differs from "{}", so
    // the end of the path is not overrun.
    if (path.compare(i, 2, "{}") == 0) {
      out += kEncoded[used++];
      // Skips the "}"; the loop's own step has only passed the "{".
      ++i;
    } else {
      out += path[i];
    }
  }
  // Without a "?" find returns npos and substr keeps the whole string. "/sessions?kinds=all" is
  // cut to "/sessions", since the walk checks the query on its own.
  return out.substr(0, out.find('?'));
}

// What the platform must receive for each route, written out independently of the table:
// method and path (identifiers "p 1/é" then "c-2"), authentication, body members, the route's
// own headers, its time-out in seconds (0: the client's).
struct Expected {
  RouteId id;
  // Method, one space, then the target. What follows a "?" is either a fixed query holding "=", as
  // in "?kinds=all", or the bare names the caller fills, joined by "&", as in "?url&start".
  const char* request;
  bool bearer;
  // Member names in sorted order, separated by commas; "{}" is an empty object, "*" a body the
  // caller composes, and an empty string no body at all.
  const char* body;
  // Names separated by commas; one written "name=value" has its value fixed by the route, the
  // others get it from the call.
  const char* headers;
  int timeout_s;
};
// Carries its own leading slash, which is why the rows write "/sessions{P}" with none before the
// mark.
constexpr const char* P = "/p%201%2F%C3%A9";
// A route added to the platform's table needs a row here too: the first test compares the two
// sizes, and expected_for throws for an identifier it cannot find.
const Expected kExpected[] = {
    {RouteId::login, "POST /auth/login", false, "password,username", "", 0},
    {RouteId::logout, "POST /auth/logout", true, "", "", 0},
    {RouteId::auth_config, "GET /auth/config", false, "", "", 0},
    {RouteId::oidc_exchange, "POST /auth/oidc/exchange", false, "code,code_verifier", "", 0},
    {RouteId::account, "GET /account", true, "", "", 0},
    {RouteId::account_email, "POST /account/email", true, "email", "", 0},
    {RouteId::account_email_verify, "POST /account/email/verify", true, "code", "", 0},
    {RouteId::account_password, "POST /account/password", true, "current_password,new_password", "", 0},
    {RouteId::account_settings, "PATCH /account/settings", true, "default_storage", "", 0},
    {RouteId::account_data, "GET /account/data", true, "", "", 0},
    {RouteId::account_key_get, "GET /account/key", true, "", "", 0},
    {RouteId::account_key_create, "POST /account/key", true, "envelope", "", 0},
    {RouteId::account_key_replace, "PUT /account/key", true, "envelope", "", 0},
    {RouteId::encryption_complete, "POST /account/encryption/complete", true, "{}", "", 0},
    {RouteId::keypair_get, "GET /account/keypair", true, "", "", 0},
    {RouteId::keypair_put, "PUT /account/keypair", true, "private_key,public_key", "", 0},
    {RouteId::sessions_list, "GET /sessions", true, "", "", 0},
    {RouteId::sessions_all, "GET /sessions?kinds=all", true, "", "", 0},
    {RouteId::session_create, "POST /sessions", true,
     "id,key_check,kind,model,name,storage,working_dir,wrapped_key", "", 0},
    {RouteId::session_rename, "PATCH /sessions{P}", true, "name", "", 0},
    {RouteId::session_delete, "DELETE /sessions{P}", true, "", "", 0},
    {RouteId::session_model, "PATCH /sessions{P}/model", true, "model", "", 0},
    {RouteId::session_storage, "PATCH /sessions{P}/storage", true, "storage", "", 0},
    {RouteId::session_encrypt, "POST /sessions{P}/encrypt", true, "*", "x-files-key", 300},
    {RouteId::session_costs, "GET /sessions{P}/costs?ids", true, "", "", 0},
    {RouteId::conversations_list, "GET /sessions{P}/conversations", true, "", "", 0},
    {RouteId::conversation_create, "POST /sessions{P}/conversations", true, "{}", "", 0},
    {RouteId::conversation_rename, "PATCH /sessions{P}/conversations/c-2", true, "title", "", 0},
    {RouteId::conversation_delete, "DELETE /sessions{P}/conversations/c-2", true, "", "", 0},
    {RouteId::messages_list, "GET /sessions{P}/conversations/c-2/messages", true, "", "", 0},
    {RouteId::message_save, "POST /sessions{P}/conversations/c-2/messages", true, "*", "", 0},
    {RouteId::conversations_import, "POST /sessions{P}/conversations/import", true, "conversations", "", 300},
    {RouteId::message_feedback, "PATCH /sessions{P}/messages/c-2/feedback", true, "rating", "", 0},
    {RouteId::workflows_list, "GET /workflows", true, "", "", 0},
    {RouteId::workflow_create, "POST /workflows", true, "content,kind,title", "", 0},
    {RouteId::workflow_update, "PATCH /workflows{P}", true, "content,kind,title", "", 0},
    {RouteId::workflow_delete, "DELETE /workflows{P}", true, "", "", 0},
    {RouteId::workflow_draft, "POST /workflows/draft", true, "content,description,instruction,kind,title", "", 300},
    {RouteId::shared_workflows, "GET /workflows/shared", true, "", "", 0},
    {RouteId::shared_workflows_all, "GET /workflows/shared?all=1", true, "", "", 0},
    {RouteId::workflow_share, "POST /workflows{P}/share", true, "content,key_version,title", "", 0},
    {RouteId::workflow_unshare, "POST /workflows{P}/unshare", true, "*", "", 0},
    {RouteId::shared_workflow_update, "PATCH /workflows{P}", true, "content,key_version,kind,title", "", 0},
    {RouteId::org_keys_get, "GET /organization/keys", true, "", "", 0},
    {RouteId::org_keys_create, "POST /organization/keys", true, "key_check,shares,version,workflows", "", 0},
    {RouteId::org_key_share_delete, "DELETE /organization/keys/share", true, "", "", 0},
    {RouteId::org_key_shares_add, "POST /organization/keys/shares", true, "shares,version", "", 0},
    {RouteId::chat_completions, "POST /v1/chat/completions", true, "*",
     "X-Session-Id,X-Conversation-Id,X-Client-Timeout=600", 0},
    {RouteId::web_search, "GET /v1/search?q", true, "", "X-Session-Id,X-Conversation-Id", 0},
    {RouteId::page_fetch, "GET /v1/fetch?url&start", true, "", "", 0},
    {RouteId::embeddings, "POST /v1/embeddings", true, "input,model", "X-Session-Id,X-Conversation-Id", 0},
    {RouteId::models, "GET /models", true, "", "", 0},
    {RouteId::bug_report, "POST /bug-reports", true,
     "app_version,arch,comment,context,conversation_id,error,excerpt,message_id,model,os,"
     "project_kind,session_id,source", "", 0},
};

// Throws instead of returning a default, so that a route without a row fails its test by name of
// cause. The reference points into the constant table and stays valid.
const Expected& expected_for(RouteId id) {
  for (const auto& e : kExpected) {
    if (e.id == id) return e;
  }
  throw std::logic_error("no expectation for a route");
}

// "{P}" stands for the encoded project id.
std::string with_project(std::string s) {
  // Each pass searches again from the start; this ends because the text put in contains no "{P}"
  // itself.
  for (auto at = s.find("{P}"); at != std::string::npos; at = s.find("{P}")) s.replace(at, 3, P);
  return s;
}

TEST(RouteTable, MatchesWhatThePlatformExpects) {
  // Catches a row left behind for a route that is gone, which the loop below would not visit.
  ASSERT_EQ(std::size(kExpected), all_routes().size());
  for (const Route& r : all_routes()) {
    const Expected& e = expected_for(r.id);
    SCOPED_TRACE(e.request);
    const std::string request = with_project(e.request);
    const auto space = request.find(' ');
    EXPECT_EQ(r.method, request.substr(0, space));
    // route_url refuses a count of identifiers that differs from the path's pairs, so exactly that
    // many are taken from kIds. With an empty base the result is the bare target, directly
    // comparable with the row.
    auto url = route_url(r, "", std::vector<std::string>(kIds.begin(), kIds.begin() + placeholders(r.path)));
    ASSERT_TRUE(url.has_value());
    const std::string target = request.substr(space + 1);
    // A query named without "=" is one the caller fills.
    const auto q = target.find('?');
    // "/sessions?kinds=all" has an "=" after its "?" and counts as literal; "/v1/fetch?url&start"
    // has none and counts as names to fill.
    const bool literal_query = q != std::string::npos && target.find('=', q) != std::string::npos;
    // The "||" binds tighter than the "?:", so a literal query or no query keeps the whole target.
    // Otherwise the expected URL stops before the "?", because no query values were handed to
    // route_url.
    EXPECT_EQ(*url, literal_query || q == std::string::npos ? target : target.substr(0, q));
    if (q != std::string::npos && !literal_query) {
      std::string names = target.substr(q + 1);
      // The row joins names with "&" and the table with commas: "url&start" becomes "url,start"
      // before the comparison.
      std::replace(names.begin(), names.end(), '&', ',');
      EXPECT_EQ(r.query, names);
    } else {
      EXPECT_EQ(r.query, "");
    }
    EXPECT_EQ(r.auth == Auth::bearer, e.bearer);
    EXPECT_EQ(r.body, std::string_view(e.body));
    EXPECT_EQ(r.headers, std::string_view(e.headers));
    EXPECT_EQ(r.timeout.value_or(std::chrono::seconds(0)).count(), e.timeout_s);
  }
}

class RouteWalk : public testing::FakePlatformTest {};

// Arguments are built from the lists each row declares, and the bytes expected from them are
// worked out beside them. Each send must then leave exactly one request at the fake platform,
// compared piece by piece.
TEST_F(RouteWalk, EveryRowAsThePlatformReceivesIt) {
  const auto platform = device_platform(fake().base_url());
  for (const Route& r : all_routes()) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    fake().reset();
    RouteArgs args;
    args.ids.assign(kIds.begin(), kIds.begin() + placeholders(r.path));

    // Body: members named by the table, given in reverse order; they must leave sorted.
    std::optional<std::string> body_bytes;
    const auto keys = route_list(r.body);
    if (r.body == "{}") {
      args.body = Json::object();
      body_bytes = "{}";
    } else if (r.body == "*") {
      // Both levels are out of order and one value is not ASCII: the keys must leave sorted at
      // each depth, with "é" as raw UTF-8 and not as an escape.
      args.body = Json{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", "é"}}}};
      body_bytes = R"({"alpha":{"b":"é","y":2},"zeta":1})";
    } else if (!keys.empty()) {
      // The expected bytes below follow the order of this list, so they are only right if the
      // table itself lists the members sorted.
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.body;
      Json body = Json::object();
      std::string bytes = "{";
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        body[std::string(*it)] = "v-" + std::string(*it);
      }
      for (const auto& k : keys) {
        // The text holds just "{" before the first member, hence the size test that leaves out the
        // comma. "input,model" ends as {"input":"v-input","model":"v-model"}.
        bytes += (bytes.size() > 1 ? ",\"" : "\"") + std::string(k) + "\":\"v-" + std::string(k) + "\"";
      }
      args.body = body;
      body_bytes = bytes + "}";
    }
    for (const auto& q : route_list(r.query)) {
      // A value with spaces and "&" shows that it is escaped: left raw, the "&" would start
      // another parameter.
      args.query.emplace_back(std::string(q), "prix & taxes");
    }
    // The route's own headers: the call gives those that take a value from it, the request
    // adds those whose value the table fixes.
    std::vector<http::Header> headers;
    for (const auto& h : route_list(r.headers)) {
      const auto eq = h.find('=');
      const std::string name(h.substr(0, eq));
      // "X-Session-Id" has no "=", so "h-X-Session-Id" is both passed in and expected.
      // "X-Client-Timeout=600" is split and only expected, which proves that the request adds it
      // unasked.
      if (eq == std::string_view::npos) {
        headers.push_back({name, "h-" + name});
        args.headers.push_back(headers.back());
      } else {
        headers.push_back({name, std::string(h.substr(eq + 1))});
      }
    }

    // The time-out goes on the request itself.
    EXPECT_EQ(route_request(r, platform.base_url, "tok-walk", args).timeout(),
              r.timeout ? std::optional<std::chrono::milliseconds>(*r.timeout) : std::nullopt);

    // Sent from the base URL, then (routes not sent as organisation requests) to the address
    // formed from the table.
    for (int way = 0; way < (r.organisation ? 1 : 2); ++way) {
      SCOPED_TRACE(way == 0 ? "from the base URL" : "to a formed address");
      // The second way needs an empty record, otherwise the count of one request below would find
      // two.
      fake().reset();
      if (r.organisation) {
        auto path = org_path(r.id, args.ids);
        ASSERT_TRUE(path.has_value());
        fake().add_rule(Match::any(), Action::reply_raw(404, "<html>pas ici</html>"));
        // The result has two levels: the outer one tells failure from success, the inner one
        // whether the platform had a document to give.
        auto value = org_request(platform, "tok-walk", r.method, *path, args.body);
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_FALSE(value->has_value());  // 404: no value, body not read
      } else if (way == 0) {
        FakeSleeper sleeper;
        // The token is offered even to routes that carry none, so the check on Authorization
        // further down shows that the row decides.
        auto reply = send_route(*platform.http, platform.base_url, r,
                                std::optional<std::string_view>("tok-walk"), args, sleeper);
        ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
      } else {
        // As the assistant sends: to an address formed once from the table, a composed body
        // given as the text the caller wrote.
        auto address = route_url(r, platform.base_url, args.ids);
        ASSERT_TRUE(address.has_value()) << address.error();
        // A copy, because args still serves the query checks below. For a composed body the text
        // takes the place of the Json value, and the same bytes must arrive.
        RouteArgs given = args;
        if (r.body == "*") {
          given.body.reset();
          given.json_text = body_bytes;
        }
        FakeSleeper sleeper;
        auto reply = send_route_to(*platform.http, *address, r,
                                   std::optional<std::string_view>("tok-walk"), given, sleeper);
        ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
      }

      auto reqs = fake().requests();
      ASSERT_EQ(reqs.size(), 1u);
      const auto& got = reqs[0];
      EXPECT_EQ(got.method, r.method);
      EXPECT_EQ(got.path, expected_path(r.path));
      const auto literal = r.path.find('?');
      if (literal != std::string_view::npos) {
        EXPECT_EQ(got.query, std::string(r.path.substr(literal + 1)));
      } else if (!args.query.empty()) {
        std::string raw;
        // Rebuilt in the order the arguments were given; a form-encoded space is "+", unlike the
        // %20 of a path. For page_fetch this gives "url=prix+%26+taxes&start=prix+%26+taxes".
        for (const auto& [k, v] : args.query) raw += (raw.empty() ? "" : "&") + k + "=prix+%26+taxes";
        EXPECT_EQ(got.query, raw);
        for (const auto& [k, v] : args.query) EXPECT_EQ(got.query_param(k), v);
      } else {
        // No query at all, as opposed to an empty one after a bare "?".
        EXPECT_FALSE(got.query.has_value());
      }
      if (body_bytes) {
        EXPECT_EQ(got.body, *body_bytes);
        EXPECT_EQ(got.header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(got.body, "");
        EXPECT_FALSE(got.header("Content-Type").has_value());
      }
      if (r.auth == Auth::bearer) {
        EXPECT_EQ(got.header("Authorization"), "Bearer tok-walk");
      } else {
        EXPECT_EQ(got.header_count("Authorization"), 0u);
      }
      EXPECT_EQ(got.header("X-Client-Crypto"), "1");
      for (const auto& h : headers) {
        // The count comes first because reading the value alone would not reveal a header sent
        // twice.
        EXPECT_EQ(got.header_count(h.name), 1u) << h.name;
        EXPECT_EQ(got.header(h.name), h.value) << h.name;
      }
      // Expected on sign-in routes too: the device's identity goes with the platform's client, not
      // with the session token.
      EXPECT_EQ(got.client_cn, "device-pkcs8");
    }
  }
}

// Covers how org_request turns a reply into a value or one line of text: a document, a refusal
// with its reason, a 401, a method it will not send, and a connection that fails.
TEST_F(RouteWalk, OrganisationRequestReadsEveryOtherReply) {
  const auto platform = device_platform(fake().base_url());
  fake().add_rule(Match::path("GET", "/organization/keys"), Action::reply(200, Json{{"version", 3}}));
  auto ok = org_request(platform, "t", "GET", "/organization/keys");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The first dereference opens the result, the second the optional document inside it.
  EXPECT_EQ(json::dump(**ok), R"({"version":3})");

  fake().add_rule(Match::path("POST", "/organization/keys/shares"),
                  Action::reply(409, Json{{"error", "version dépassée"}}));
  auto conflict = org_request(platform, "t", "POST", "/organization/keys/shares", Json::object());
  ASSERT_FALSE(conflict.has_value());
  // The line is the status, then the "error" member of the reply's body.
  EXPECT_EQ(conflict.error(), "409 Conflict : version dépassée");

  // The empty object offers no reason, and the text carries no status either: a 401 has its own
  // fixed wording.
  fake().add_rule(Match::path("GET", "/workflows/shared"), Action::reply_raw(401, "{}"));
  EXPECT_EQ(org_request(platform, "t", "GET", "/workflows/shared").error(), "non authentifié");

  // Taken beforehand so that the comparison after the call proves nothing went out for the bad
  // method.
  const auto before = fake().requests().size();
  EXPECT_EQ(org_request(platform, "t", "GE T", "/organization/keys").error(),
            "invalid HTTP method");
  EXPECT_EQ(fake().requests().size(), before);

  // Keeps the working client and changes only the address, so the failure can come only from the
  // connection.
  PlatformClient down{testing::FakePlatform::refused_url(), platform.http};
  auto unreachable = org_request(down, "t", "GET", "/organization/keys");
  ASSERT_FALSE(unreachable.has_value());
  // Only the start is compared, since the rest comes from the system's network error.
  EXPECT_TRUE(unreachable.error().starts_with("connexion à la gateway : ")) << unreachable.error();
}

}  // namespace
}  // namespace telva::platform
