/*
 * Checks the route table and the steps that turn one of its rows into a URL, a request and a sent
 * exchange. route_url places encoded identifiers and query values, route_request adds the token,
 * headers, body and limits, and send_route sends the result with the retries the row allows. None
 * of these tests needs a running platform: requests either stop before they are sent or go to a
 * loopback port that refuses them. Attempts are read back from an ExchangeLog and waits from a
 * FakeSleeper, both created inside the test that uses them, so the retry test takes no real
 * waiting time.
 */
#include "platform/routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

namespace telva::platform {
namespace {

// A loopback port with nothing listening on it.
int closed_port() {
  // The socket is bound but never put to listen, so a later connection to its port is refused at
  // once instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at zero, which asks the system to choose a free one; getsockname writes that
  // choice back into the address. The length goes in as the room available, so it must be set
  // first.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  // The port is held in network byte order and has to be turned round before it can go into a URL.
  return ntohs(a.sin_port);
}

// Collects identifiers into a set so that a comparison ignores the table's order. The predicate is
// a plain function pointer, which a lambda converts to only if it captures nothing.
std::set<RouteId> routes_where(bool (*pred)(const Route&)) {
  std::set<RouteId> out;
  for (const auto& r : all_routes()) {
    if (pred(r)) out.insert(r.id);
  }
  return out;
}

// Comparing whole sets fails both when a listed route loses a property and when another route
// gains it.
TEST(RouteTable, LimitsAndAuthentication) {
  EXPECT_EQ(routes_where([](const Route& r) { return r.timeout.has_value(); }),
            (std::set{RouteId::session_encrypt, RouteId::conversations_import,
                      RouteId::workflow_draft}));
  for (const auto& r : all_routes()) {
    if (r.timeout) {
      EXPECT_EQ(*r.timeout, std::chrono::seconds(300));
    }
  }
  EXPECT_EQ(routes_where([](const Route& r) { return r.connect_retry; }),
            (std::set{RouteId::conversation_create, RouteId::message_save,
                      RouteId::chat_completions, RouteId::web_search, RouteId::page_fetch,
                      RouteId::embeddings}));
  // The two saves retried on a failed connection are absent here. A connection that never opened
  // delivered nothing, whereas a cut one leaves unknown whether the platform already acted, and
  // sending again could store twice.
  EXPECT_EQ(routes_where([](const Route& r) { return r.cut_retry; }),
            (std::set{RouteId::chat_completions, RouteId::web_search, RouteId::page_fetch,
                      RouteId::embeddings}));
  EXPECT_EQ(routes_where([](const Route& r) { return r.auth == Auth::none; }),
            (std::set{RouteId::login, RouteId::auth_config, RouteId::oidc_exchange}));
  // logout takes the general wording for a failure, while message_save has its own.
  EXPECT_EQ(failure_context(route(RouteId::logout)), "connexion à la gateway");
  EXPECT_EQ(failure_context(route(RouteId::message_save)), "enregistrement de l’historique");
}

// Every request reads its reply up to what its route holds, never up to the client's general
// bound: a few MiB for records and lists, more for a conversation's messages (their pictures)
// and for the model's and the assistant services' replies.
TEST(RouteTable, EveryReplyIsBoundedByWhatItsRouteHolds) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const std::set<RouteId> services = {RouteId::chat_completions, RouteId::web_search,
                                      RouteId::page_fetch, RouteId::embeddings};
  for (const auto& r : all_routes()) {
    SCOPED_TRACE(r.path);
    RouteArgs args;
    // One identifier for each pair: with a wrong count the request would not be buildable and no
    // bound could be read.
    for (auto at = r.path.find("{}"); at != std::string_view::npos; at = r.path.find("{}", at + 2)) {
      args.ids.push_back("x");
    }
    const auto request = route_request(r, "https://plateforme.example", "tok", args);
    ASSERT_TRUE(request.buildable());
    // The first match wins: 128 MiB for messages, 16 MiB for the four services, and 4 MiB, that is
    // 4194304 bytes, for the rest. A new route is therefore held to 4 MiB unless it is named here.
    const std::size_t expected = r.id == RouteId::messages_list ? 128 * MiB
                                 : services.contains(r.id)      ? 16 * MiB
                                                                : 4 * MiB;
    EXPECT_EQ(request.max_body(), expected);
  }
}

TEST(RouteUrls, IdentifiersAreOneEncodedSegment) {
  struct Case {
    RouteId id;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> query;
    const char* url;  // nullptr: refused
  };
  // In a path a space becomes %20 and "/" becomes %2F, so "c/2" stays one segment; in a query a
  // space becomes "+". The identifiers "." and ".." are refused because encoding leaves dots
  // alone, and a URL would resolve "conversations/.." to its parent. An empty identifier, a
  // missing one and one too many are refused as well.
  const Case cases[] = {
      {RouteId::sessions_all, {}, {}, "https://p.example/sessions?kinds=all"},
      {RouteId::session_rename, {"0123abcdef_-.~X"}, {}, "https://p.example/sessions/0123abcdef_-.~X"},
      {RouteId::messages_list, {"p 1", "c/2"}, {},
       "https://p.example/sessions/p%201/conversations/c%2F2/messages"},
      {RouteId::message_feedback, {"é", "?#"}, {}, "https://p.example/sessions/%C3%A9/messages/%3F%23/feedback"},
      {RouteId::conversation_delete, {"p", ".."}, {}, nullptr},
      {RouteId::conversation_delete, {"p", "."}, {}, nullptr},
      {RouteId::session_delete, {""}, {}, nullptr},
      {RouteId::session_delete, {}, {}, nullptr},
      {RouteId::sessions_list, {"extra"}, {}, nullptr},
      {RouteId::session_costs, {"p"}, {{"ids", "c1,c2"}}, "https://p.example/sessions/p/costs?ids=c1%2Cc2"},
      {RouteId::web_search, {}, {{"q", "prix & taxes = 20 %"}},
       "https://p.example/v1/search?q=prix+%26+taxes+%3D+20+%25"},
      {RouteId::page_fetch, {}, {{"url", "https://a.b/c?d=1"}, {"start", "0"}},
       "https://p.example/v1/fetch?url=https%3A%2F%2Fa.b%2Fc%3Fd%3D1&start=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(route(c.id).path));
    auto url = route_url(route(c.id), "https://p.example", c.ids, c.query);
    if (c.url) {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(*url, c.url);
      // The text being right is not enough: the request class must accept the same URL.
      EXPECT_TRUE(http::Request("GET", *url).buildable());
    } else {
      EXPECT_FALSE(url.has_value());
    }
  }
  // org_path applies the same encoding and the same refusals, but returns the path without a base.
  EXPECT_EQ(*org_path(RouteId::workflow_share, {"w 1"}), "/workflows/w%201/share");
  EXPECT_FALSE(org_path(RouteId::workflow_share, {".."}).has_value());
}

TEST(RouteRequests, UnbuildableRequestsAreNeitherSentNorLogged) {
  auto client = http::Client::create({});
  ASSERT_TRUE(client.has_value());
  ExchangeLog log;
  FakeSleeper sleeper;
  const auto& r = route(RouteId::conversation_create);
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string token;
    const char* cause;
  };
  // A line feed in a token would end the header and begin a second one, so control characters are
  // refused. The length 2 is needed for the last token, since a plain literal would stop before
  // its NUL.
  const Case cases[] = {
      {"dot-dot conversation", {".."}, "t", "identifiant « .. » impossible à placer dans le chemin"},
      {"token with a line feed", {"p"}, "t\nX-Injected: 1",
       "valeur invalide pour l'en-tête « Authorization » (caractère de contrôle)"},
      {"token with NUL", {"p"}, std::string("t\0", 2),
       "valeur invalide pour l'en-tête « Authorization » (caractère de contrôle)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteArgs args;
    args.ids = c.ids;
    args.body = Json::object();
    // Nothing has to answer at this address, as the request is refused before any connection.
    auto reply = send_route(**client, "https://127.0.0.1:9", r, c.token, args, sleeper, log);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().unbuildable);
    EXPECT_EQ(describe_send_error(failure_context(r), reply.error()),
              std::string("création de la conversation : requête impossible à construire (cause : ") +
                  c.cause + ")");
  }
  // A base address that is not a URL.
  auto bad_base = send_route(**client, "platform.example", route(RouteId::sessions_list), "t", {},
                             sleeper, log);
  // The base is simply followed by the route's path, so the cause quotes
  // "platform.example/sessions", which has no scheme.
  ASSERT_FALSE(bad_base.has_value());
  EXPECT_EQ(describe_send_error(kGatewayContext, bad_base.error()),
            "connexion à la gateway : requête impossible à construire (cause : adresse invalide « "
            "platform.example/sessions »)");
  // One log and one sleeper served all four sends, so these two checks cover them together.
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(sleeper.waits().empty());  // not a connect failure: never retried
}

// Fixes the order Authorization, Content-Type, then the route's own headers, and the sorted body:
// "z" is given before "a" and leaves after it.
TEST(RouteRequests, HeadersInOrderAndTokenOnlyWhereTheRouteCarriesIt) {
  RouteArgs args;
  args.ids = {"p"};
  args.body = Json{{"z", 1}, {"a", 2}};
  args.headers = {{"x-files-key", "a2V5"}};
  auto req = route_request(route(RouteId::session_encrypt), "https://h", "tok", args);
  ASSERT_TRUE(req.buildable());
  ASSERT_EQ(req.headers().size(), 3u);
  EXPECT_EQ(req.headers()[0].name, "Authorization");
  EXPECT_EQ(req.headers()[0].value, "Bearer tok");
  EXPECT_EQ(req.headers()[1].name, "Content-Type");
  EXPECT_EQ(req.headers()[2].name, "x-files-key");
  EXPECT_EQ(*req.body(), R"({"a":2,"z":1})");
  EXPECT_EQ(req.timeout(), std::chrono::seconds(300));

  // A token is supplied here and must be left out, because the login route carries none. In the
  // opposite case just below, a route that needs a token and gets none must not be buildable.
  auto login = route_request(route(RouteId::login), "https://h", "signed-in-token", {});
  EXPECT_FALSE(login.header_value("Authorization").has_value());
  auto missing = route_request(route(RouteId::account), "https://h", std::nullopt, {});
  EXPECT_FALSE(missing.buildable());
}

// Four attempts are one first send and three retries, with a wait before each retry.
TEST(Retries, UnreachablePlatformIsTriedFourTimes) {
  auto client = http::Client::create({});
  ASSERT_TRUE(client.has_value());
  const std::string base = "https://127.0.0.1:" + std::to_string(closed_port());

  // The model call: connect retry (2, 4, 6 s), then no cut retry for a refused connection.
  ExchangeLog log;
  FakeSleeper sleeper;
  RouteArgs args;
  args.body = Json{{"model", "m"}};
  auto chat = send_route(**client, base, route(RouteId::chat_completions), "t", args, sleeper, log);
  ASSERT_FALSE(chat.has_value());
  EXPECT_TRUE(chat.error().is_connect());
  EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{
                                 std::chrono::seconds(2), std::chrono::seconds(4),
                                 std::chrono::seconds(6)}));
  auto entries = log.snapshot();
  // Every attempt leaves its own entry, with an error and no response.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(*e.path, "/v1/chat/completions");
    EXPECT_FALSE(e.response.has_value());
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(e.version, 1u);
  }
  const auto text = describe_send_error("appel au modèle", chat.error());
  // The cause in the middle comes from the network layer, so only the two ends of the sentence are
  // compared.
  EXPECT_TRUE(text.starts_with("appel au modèle : échec de la requête POST " + base +
                               "/v1/chat/completions (cause : "))
      << text;
  EXPECT_TRUE(text.ends_with(" — la plateforme est injoignable (redémarrage en cours ou "
                             "connexion internet coupée ?) ; réessaie dans un instant"))
      << text;

  // A route without retry is sent once.
  ExchangeLog once_log;
  // A fresh sleeper and log, since the first ones already hold the waits and attempts of the model
  // call.
  FakeSleeper no_wait;
  RouteArgs list;
  list.ids = {"p"};
  auto conv = send_route(**client, base, route(RouteId::conversations_list), "t", list, no_wait,
                         once_log);
  ASSERT_FALSE(conv.has_value());
  EXPECT_EQ(once_log.size(), 1u);
  EXPECT_TRUE(no_wait.waits().empty());
}

}  // namespace
}  // namespace telva::platform
