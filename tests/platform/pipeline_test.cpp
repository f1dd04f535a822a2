// The request pipeline against the fake platform: what the exchange log records of real
// exchanges, and the connect and cut retries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform_client.hpp"
#include "platform/records.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "support/fake_platform.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::FakePlatform;
using testing::Match;
using testing::Pki;
using test::device_client;

// The text expected in the log in place of a secret's value.
const std::string kMasked = "•••••• (masqué)";

// GoogleTest builds a new fixture for each test, so the log's entries and the sleeper's recorded
// waits start empty every time.
class Pipeline : public testing::FakePlatformTest {
 protected:
  std::shared_ptr<http::Client> client_ = device_client();
  ExchangeLog log_;
  FakeSleeper sleeper_;
};

TEST_F(Pipeline, RecordsRequestAndReplyWithSecretsMasked) {
  // The account must exist because the rule below only decorates the reply: the fake platform's
  // own login answers, with a real token.
  fake().add_user("ana", "mot de passe");
  fake().add_rule(Match::path("POST", "/auth/login"),
                  Action::pass()
                      .header("X-Data-Trace", R"({"kind":"login","hops":[{"to":"annuaire","what":"identifiant"}]})")
                      .after(30ms));
  RouteArgs args;
  args.body = Json{{"username", "ana"}, {"password", "mot de passe"}};
  // No bearer token is passed, since login is the call that obtains one.
  auto reply = send_route(*client_, fake().base_url(), route(RouteId::login), std::nullopt, args,
                          sleeper_, log_);
  ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
  auto login = read_login_result(*reply);
  ASSERT_TRUE(login.has_value()) << login.error();

  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/auth/login");
  EXPECT_EQ(e.request->body, R"({"password":")" + kMasked + R"(","username":"ana"})");
  // The size is that of the body actually sent, with the password in clear, not that of the masked
  // text kept in the log.
  EXPECT_EQ(e.request->bytes, std::string(R"({"password":"mot de passe","username":"ana"})").size());
  ASSERT_TRUE(e.response.has_value());
  EXPECT_EQ(e.response->status, 200);
  EXPECT_EQ(e.response->bytes, reply->body.size());
  // The rule delays the reply by 30 ms, which gives a lower bound; there is no upper one, as a
  // loaded machine may take longer.
  EXPECT_GE(e.response->duration_ms, 30u);
  ASSERT_TRUE(e.response->body.has_value());
  // The caller's reply keeps the token in clear, which is how login->token can be searched for
  // here; only the logged copy is masked.
  EXPECT_EQ(e.response->body->find(login->token), std::string::npos);
  EXPECT_NE(e.response->body->find(R"("token":")" + kMasked + "\""), std::string::npos);
  EXPECT_EQ(json::dump(e.trace),
            R"({"hops":[{"to":"annuaire","what":"identifiant"}],"kind":"login"})");
  EXPECT_FALSE(e.error.has_value());
}

TEST_F(Pipeline, ReplyIsReturnedWhole) {
  // Uneven spacing and unsorted keys make any rewriting of the body visible: the caller must get
  // these exact bytes, while the log holds the normalised {"a":2,"b":1}.
  const std::string body = R"({"b":1,  "a":2})";
  fake().add_rule(Match::path("GET", "/account"),
                  Action::reply_raw(200, body, {{"X-One", "1"}, {"X-Two", "2"}}));
  auto reply = logged_send(*client_, http::Request("GET", fake().url("/account?x=1")), log_);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->version, "HTTP/1.1");
  EXPECT_EQ(reply->body, body);
  EXPECT_EQ(reply->url, fake().url("/account?x=1"));
  // Both lookups use a different case from the one the headers were sent in, because header names
  // ignore case.
  EXPECT_EQ(reply->header("x-one"), "1");
  EXPECT_EQ(reply->header("X-TWO"), "2");
  EXPECT_EQ(log_.snapshot()[0].path, "/account?x=1");
  EXPECT_EQ(log_.snapshot()[0].response->body, R"({"a":2,"b":1})");
}

// A loopback port that starts refusing connections and, once opened, relays each connection to
// the fake platform.
class LatePort {
 public:
  // Binding to port 0 makes the kernel choose a free port, and getsockname tells which one.
  // Closing the socket at once leaves a known port number where connections are refused.
  explicit LatePort(int target_port) : target_port_(target_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);  // nothing listens there until open()
    port_ = ntohs(a.sin_port);
  }
  // The flag is raised first so that run() and pump() leave at their next 50 ms poll. The
  // listening socket is closed only after the join, since the thread may still be polling it. If
  // open() never ran, there is no thread to join and no descriptor to close.
  ~LatePort() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int port() const { return port_; }

  // To be called once at most: assigning a new thread over a running one would end the process.
  // The ASSERT macros return early, so the relay starts only on a socket that is bound and
  // listening.
  void open() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed even if earlier connections on this port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port_);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // From here the kernel queues incoming connections itself, so a client may connect before the
    // relay thread reaches its first accept.
    ASSERT_EQ(::listen(listen_fd_, 8), 0);
    relay_ = std::thread([this] { run(); });
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  // Serves one connection at a time: a second one waits in the listen queue until pump() returns.
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for the thread; a timeout or an error
      // just leads back to the stop_ check.
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_port_);
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(in, out);
      ::close(in);
      ::close(out);
    }
  }

  // Copies bytes both ways without looking at them, so the TLS session runs end to end between the
  // client and the fake platform. It returns when either side ends or stop_ is set, and run() then
  // closes both sockets.
  void pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors go through read() as well: it then returns what is left, or 0 or -1,
        // which ends the relay below.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // p[1 - i] is the opposite side: what is read from a (i = 0) goes to b, and the reverse.
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int target_port_;
  int port_ = 0;
  // Stays -1 until open() runs, which is how the destructor knows whether there is a socket to
  // close.
  int listen_fd_ = -1;
  // Atomic because the destructor sets it while the relay thread reads it.
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// Records the waits; before the third one ends, the platform's port opens.
class OpeningSleeper : public Sleeper {
 public:
  explicit OpeningSleeper(LatePort& port) : port_(port) {}
  // Returns without really waiting, so the 12 seconds of back-off in the test cost no time.
  void sleep(std::chrono::milliseconds d) override {
    waits.push_back(d);
    // Three waits mean three refused attempts; opening here, before sleep() returns, makes the
    // fourth attempt the first that can connect.
    if (waits.size() == 3) port_.open();
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  // Held by reference, so the LatePort must outlive the sleeper; the test declares it first.
  LatePort& port_;
};

TEST_F(Pipeline, ThreeRefusedConnectsThenSuccess) {
  LatePort late(fake().api_port());
  OpeningSleeper sleeper(late);
  fake().add_rule(Match::path("POST", "/sessions/p/conversations"),
                  Action::reply(200, Json{{"id", "c1"}}));
  RouteArgs args;
  args.ids = {"p"};
  args.body = Json::object();
  // The client talks to the late port, not to the fake platform's own address, so nothing can get
  // through until the port opens.
  const std::string base = "https://127.0.0.1:" + std::to_string(late.port());
  auto reply = send_route(*client_, base, route(RouteId::conversation_create), "t", args, sleeper,
                          log_);
  ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
  // The wait grows by 2 s after each failed connect: 2, 4, then 6.
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  auto entries = log_.snapshot();
  // Every attempt has its own log entry: three with an error and no response, then the one that
  // succeeded.
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(entries[i].error.has_value());
    EXPECT_NE(entries[i].error->find("Connection refused"), std::string::npos) << *entries[i].error;
    EXPECT_FALSE(entries[i].response.has_value());
  }
  EXPECT_FALSE(entries[3].error.has_value());
  EXPECT_EQ(entries[3].response->status, 200);
  // The refused attempts never reached the platform, so a creation tried four times is carried out
  // once.
  EXPECT_EQ(fake().requests_to("/sessions/p/conversations").size(), 1u);
}

TEST_F(Pipeline, ThreeFailedHandshakesThenSuccess) {
  // Here TCP connects but TLS fails. No request has been sent at that point, so it is retried like
  // a refused connection, with the same waits.
  fake().fail_handshakes(3);
  fake().add_rule(Match::path("POST", "/sessions/p/conversations"),
                  Action::reply(200, Json{{"id", "c1"}}));
  RouteArgs args;
  args.ids = {"p"};
  args.body = Json::object();
  auto reply = send_route(*client_, fake().base_url(), route(RouteId::conversation_create), "t",
                          args, sleeper_, log_);
  ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
  EXPECT_EQ(sleeper_.waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(entries[i].error.has_value());
    EXPECT_FALSE(entries[i].response.has_value());
  }
  EXPECT_FALSE(entries[3].error.has_value());
  EXPECT_EQ(entries[3].response->status, 200);
  EXPECT_EQ(fake().handshakes_failed(), 3);
}

TEST_F(Pipeline, FourFailedConnectsEndTheOperation) {
  // With no count the handshakes keep failing, so the retries run out.
  fake().fail_handshakes(std::nullopt);
  RouteArgs args;
  args.ids = {"p", "c"};
  args.body = Json{{"role", "user"}};
  auto reply = send_route(*client_, fake().base_url(), route(RouteId::message_save), "t", args,
                          sleeper_, log_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(log_.size(), 4u);
  // Four attempts have three waits between them; after the last failure the error is returned at
  // once.
  EXPECT_EQ(sleeper_.waits().size(), 3u);
  EXPECT_TRUE(describe_send_error(failure_context(route(RouteId::message_save)), reply.error())
                  .starts_with("enregistrement de l’historique : "));
}

TEST_F(Pipeline, CutConnectionIsRerunOnceWhereTheRouteAllowsIt) {
  struct Case {
    const char* what;
    RouteId id;
    int cuts;          // requests cut before the platform answers
    bool succeeds;
    std::size_t sent;  // exchanges recorded
    std::vector<std::chrono::milliseconds> waits;
  };
  // Take "two cuts": the first request is cut, 2 s pass, the re-run is cut too and the operation
  // fails, hence two exchanges and one wait. The last two routes give up at the first cut, with
  // one exchange and no wait.
  const Case cases[] = {
      {"model call, one cut", RouteId::chat_completions, 1, true, 2, {2s}},
      {"model call, two cuts", RouteId::chat_completions, 2, false, 2, {2s}},
      {"embeddings, one cut", RouteId::embeddings, 1, true, 2, {2s}},
      {"conversation creation: connect retry only", RouteId::conversation_create, 1, false, 1, {}},
      {"conversation list: no retry", RouteId::conversations_list, 1, false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    auto client = device_client();  // a fresh connection: nothing to reuse
    ExchangeLog log;
    FakeSleeper sleeper;
    const Route& r = route(c.id);
    RouteArgs args;
    // Routes with a placeholder in their path get one id to fill it, which is enough for the
    // routes listed above.
    if (r.path.find("{}") != std::string_view::npos) args.ids = {"p"};
    if (r.method == "POST") args.body = Json::object();
    // An empty base address leaves just the path, which is what the rules match on.
    auto path = route_url(r, "", args.ids);
    ASSERT_TRUE(path.has_value());
    // Rules are used up in the order they were added: c.cuts requests are dropped, then the next
    // one gets the 200 below.
    fake().add_rule(Match::path(std::string(r.method), *path), Action::reset(), c.cuts);
    fake().add_rule(Match::path(std::string(r.method), *path), Action::reply(200, Json::object()));
    auto reply = send_route(*client, fake().base_url(), r, "t", args, sleeper, log);
    EXPECT_EQ(reply.has_value(), c.succeeds);
    if (!reply) {
      EXPECT_TRUE(is_connection_cut(reply.error()));
    }
    EXPECT_EQ(log.size(), c.sent);
    // The platform saw as many requests as the log recorded, so the client resent nothing on its
    // own.
    EXPECT_EQ(fake().requests().size(), c.sent);
    EXPECT_EQ(sleeper.waits(), c.waits);
  }
}

TEST_F(Pipeline, ReusedConnectionEndingBeforeAnyReplyResendsOnlyIdempotentRequests) {
  struct Case {
    const char* method;
    bool resent;
  };
  for (const Case c : {Case{"GET", true}, Case{"PUT", true}, Case{"DELETE", true},
                       Case{"POST", false}, Case{"PATCH", false}}) {
    SCOPED_TRACE(c.method);
    fake().reset();
    auto client = device_client();
    ExchangeLog log;
    // A first exchange leaves a connection open; the platform then drops it on the next request.
    ASSERT_TRUE(logged_send(*client, http::Request("GET", fake().url("/warm")), log));
    // The first request to /x is dropped; the 200 added next is reached only if the client sends
    // the request again.
    fake().add_rule(Match::path(c.method, "/x"), Action::reset());
    fake().add_rule(Match::path(c.method, "/x"), Action::reply(200, Json::object()));
    auto reply = logged_send(*client, http::Request(c.method, fake().url("/x")).json(Json::object()), log);
    const auto sent = fake().requests_to("/x");
    // GET, PUT and DELETE may be repeated without changing the outcome, so they are sent twice.
    // POST and PATCH might already have taken effect, so they go out once and the cut is reported.
    ASSERT_EQ(sent.size(), c.resent ? 2u : 1u);
    // Proves that /x really went out on the connection left open by /warm; on a new connection the
    // case would test something else.
    EXPECT_EQ(sent[0].connection, fake().requests_to("/warm").at(0).connection);
    EXPECT_EQ(reply.has_value(), c.resent);
    if (!reply) {
      EXPECT_TRUE(is_connection_cut(reply.error())) << reply.error().full_text();
    }
    // One entry for /warm and one for /x, even when /x was sent twice: the resend happens inside
    // the client, below the log.
    EXPECT_EQ(log.size(), 2u);  // one entry per exchange asked for
  }
}

TEST_F(Pipeline, TimeOutIsNeverRerun) {
  // The client gives up after 300 ms while the reply takes 1500 ms. The route is one that does
  // re-run after a cut, so a single entry and no wait show that a timeout is not treated as one.
  auto client = device_client(300ms);
  fake().add_rule(Match::path("POST", "/v1/chat/completions"), Action::pass().after(1500ms));
  RouteArgs args;
  args.body = Json{{"model", "m"}};
  auto reply = send_route(*client, fake().base_url(), route(RouteId::chat_completions), "t", args,
                          sleeper_, log_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is_timeout());
  EXPECT_TRUE(describe_send_error("appel au modèle", reply.error())
                  .ends_with(" — la plateforme n'a pas répondu à temps ; réessaie dans un instant"));
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_TRUE(sleeper_.waits().empty());
}

TEST_F(Pipeline, ConcurrentRequestsCompleteTheirOwnEntries) {
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    // Delays run from 240 ms for /c/0 down to 20 ms for /c/11, so replies tend to arrive in the
    // reverse order of the requests and an entry matched by arrival would get the wrong body.
    fake().add_rule(Match::path("GET", "/c/" + std::to_string(i)),
                    Action::reply(200, Json{{"n", i}}).after(std::chrono::milliseconds(20 * (kRequests - i))));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([this, i] {
      auto r = logged_send(*client_, http::Request("GET", fake().url("/c/" + std::to_string(i))),
                           log_);
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : threads) t.join();
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRequests));
  for (const auto& e : entries) {
    ASSERT_TRUE(e.response.has_value()) << *e.path;
    // substr(3) drops "/c/", so the entry for /c/7 must hold {"n":7}.
    EXPECT_EQ(*e.response->body, R"({"n":)" + e.path->substr(3) + "}");
    EXPECT_EQ(e.version, 1u);
  }
}

TEST_F(Pipeline, ClearWhileARequestIsUnderWay) {
  // The reply is held until the log has been cleared.
  fake().add_rule(Match::path("GET", "/slow"), Action::reply(200, Json::object()).hold("lent"), 1);
  std::thread slow([this] {
    EXPECT_TRUE(logged_send(*client_, http::Request("GET", fake().url("/slow")), log_));
  });
  // Once the platform holds the request, its log entry exists; without this wait the snapshot
  // could be taken before the thread had sent anything.
  EXPECT_TRUE(fake().wait_held("lent"));
  const auto entries = log_.snapshot();
  // The order matters: the snapshot keeps the entry's id, the log is cleared while the reply is
  // still held, and only then is the reply let go.
  log_.clear();
  fake().release("lent");
  slow.join();
  ASSERT_EQ(entries.size(), 1u);
  const auto first_id = entries[0].id;
  EXPECT_EQ(log_.size(), 0u);  // the late reply does not bring the entry back
  // The holding rule was limited to one request, so this second call is not held.
  ASSERT_TRUE(logged_send(*client_, http::Request("GET", fake().url("/slow")), log_));
  // Clearing empties the log but does not restart the numbering, so a late reply cannot land in a
  // newer entry with the same id.
  EXPECT_EQ(log_.snapshot()[0].id, first_id + 1);
}

TEST_F(Pipeline, TraceHeaderAcceptedOrRefused) {
  struct Case {
    const char* header;
    const char* trace;
  };
  // The second header is valid JSON but contains non-ASCII bytes, and the third is ASCII but not
  // JSON; each is refused for that reason alone.
  const Case cases[] = {
      {R"({"kind":"search","memory":false})", R"({"kind":"search","memory":false})"},
      {"{\"kind\":\"search\",\"title\":\"r\xc3\xa9sum\xc3\xa9\"}", "null"},
      {"search", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    fake().reset();
    // A log for each case, so that entry 0 below is the exchange just made.
    ExchangeLog log;
    fake().add_rule(Match::path("GET", "/t"),
                    Action::reply(200, Json::object()).header("X-Data-Trace", c.header));
    ASSERT_TRUE(logged_send(*client_, http::Request("GET", fake().url("/t")), log));
    EXPECT_EQ(json::dump(log.snapshot()[0].trace), c.trace);
  }
}

}  // namespace
}  // namespace telva::platform
