// The fake platform for tests: tests/support/fake_platform.py run as a child process, with
// typed calls to its control API. Every test that talks to "the platform" talks to it.
//
// One process per test program, started on first use and shared by every test; each test
// begins with a reset (FakePlatformTest does it). The process is ended by its pid when the
// program exits, and ends by itself if the program dies (it watches its standard input).
//
//   class MyTest : public telva::testing::FakePlatformTest {};
//   TEST_F(MyTest, X) {
//     fake().add_user("marie", "mot de passe");
//     fake().add_rule(Match::path("GET", "/account"), Action::reply(503, {{"error", "x"}}));
//     fake().queue_model({model::answer("Bonjour")});
//     ... the code under test talks to fake().base_url() with Pki::client_cert() ...
//     auto reqs = fake().requests();
//   }
//
// Control calls that fail throw FakePlatformError, which fails the test with its message.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace telva::testing {

class FakePlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The certificates made by make_pki.sh (see that script for what each one is).
struct Pki {
  static std::string path(std::string_view file_name);
  static std::string ca() { return path("ca.pem"); }
  static std::string server_cert() { return path("server.pem"); }
  static std::string server_key() { return path("server.key"); }
  static std::string client_cert() { return path("client.pem"); }  // CN device-pkcs8
  static std::string client_key() { return path("client.key"); }   // PKCS#8 EC
  static std::string client_chain() { return path("client-chain.pem"); }
  static std::string client_rsa_cert() { return path("client-rsa.pem"); }  // CN device-rsa
  static std::string client_rsa_key() { return path("client-rsa.key"); }   // PKCS#1 RSA
  static std::string client_ec_cert() { return path("client-ec.pem"); }    // CN device-sec1
  static std::string client_ec_key() { return path("client-ec.key"); }     // SEC1 EC
  static std::string other_ca() { return path("other-ca.pem"); }
  static std::string other_client_cert() { return path("other-client.pem"); }
  static std::string other_client_key() { return path("other-client.key"); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Which API requests a rule applies to: a method (empty: any) and the path without query,
// compared exactly, by prefix or by a regular expression over the whole path.
struct Match {
  enum class By { any, path, prefix, regex };
  std::string method;
  By by = By::any;
  std::string value;

  static Match any(std::string method = {}) { return {std::move(method), By::any, {}}; }
  static Match path(std::string method, std::string path) {
    return {std::move(method), By::path, std::move(path)};
  }
  static Match prefix(std::string method, std::string prefix) {
    return {std::move(method), By::prefix, std::move(prefix)};
  }
  static Match regex(std::string method, std::string regex) {
    return {std::move(method), By::regex, std::move(regex)};
  }
  Json to_json() const;
};

// What the fake does with a request: a reply and how it travels.
struct Action {
  enum class Kind {
    reply,    // the reply below
    pass,     // the route answers (delays and extra headers still apply)
    close,    // no reply: the connection is closed once the request is read
    reset,    // TCP reset once the request is read
    partial,  // Content-Length of the whole body, part of the body, then a close
  };
  Kind kind = Kind::pass;
  int status = 200;
  std::optional<Json> json;         // JSON body
  std::optional<std::string> body;  // raw body bytes
  HeaderList headers;
  std::chrono::milliseconds delay_head{0};
  std::chrono::milliseconds delay_body{0};
  std::optional<std::size_t> split_at;       // bytes sent before the pause in the body
  std::optional<std::size_t> partial_bytes;  // bytes sent by `partial`
  std::optional<std::string> hold_name;      // kept until released (FakePlatform::release)
  std::optional<std::string> hold_before_name;  // the request kept before the route acts

  static Action reply(int status, Json json_body);
  static Action reply_raw(int status, std::string body, HeaderList headers = {});
  static Action pass() { return {}; }
  static Action close() { return with_kind(Kind::close); }
  static Action reset() { return with_kind(Kind::reset); }
  // The route's reply, cut after `bytes` bytes of its body (default half).
  static Action partial(std::optional<std::size_t> bytes = std::nullopt);

  Action header(std::string name, std::string value) const;
  Action after(std::chrono::milliseconds delay) const;  // before the head
  Action pause_in_body(std::chrono::milliseconds delay,
                       std::optional<std::size_t> split = std::nullopt) const;
  // This reply, delivered cut after `bytes` bytes of its body (default half).
  Action cut(std::optional<std::size_t> bytes = std::nullopt) const;
  // This reply, made (the route's state changes done) but kept until release(name): the
  // request is on its way while the test does what must happen meanwhile.
  Action hold(std::string name) const;
  // The request kept, before the route acts on it, until release(name): what the test does
  // meanwhile happens before the request's changes.
  Action hold_before(std::string name) const;
  Json to_json() const;

 private:
  static Action with_kind(Kind k) {
    Action a;
    a.kind = k;
    return a;
  }
};

// Scripted model replies for POST /v1/chat/completions (queue_model).
namespace model {
// A final answer.
Json answer(std::string text, Json finish_reason = "stop");
// A reply whose `content` is given as it is: null, a text, an array of parts...
Json content(Json content, Json finish_reason = "stop");
// One tool call: `arguments` an object written as JSON text by the fake.
Json call(std::string id, std::string name, Json arguments);
// One tool call whose arguments text is sent unchanged (cut or invalid arguments).
Json call_text(std::string id, std::string name, std::string arguments_text);
// A reply asking for tools.
Json tool_calls(std::vector<Json> calls, Json content = nullptr,
                Json finish_reason = "tool_calls");
// The assistant message exactly as given (any JSON value).
Json message(Json message, Json finish_reason = "stop");
// Any of the above, delivered cut after `bytes` bytes of the body.
Json cut(Json item, std::optional<std::size_t> bytes = std::nullopt);
}  // namespace model

// One request as the fake received it.
struct RecordedRequest {
  std::int64_t seq = 0;
  std::int64_t connection = 0;  // same number: same kept-alive connection
  std::string method;
  std::string target;  // raw request target
  std::string path;
  std::optional<std::string> query;  // raw, without "?"
  HeaderList headers;                // raw, in order
  std::string body;                  // raw bytes
  std::optional<Json> json;          // the body, when it is strict JSON
  std::optional<std::string> client_cn;

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // First query parameter of that name, form-decoded.
  std::optional<std::string> query_param(std::string_view name) const;
};

class FakePlatform {
 public:
  enum class ClientCert {
    http,       // missing certificate: 403 on the request (default)
    handshake,  // missing certificate: the TLS handshake fails
    off,        // not required
  };

  // Starts a new process; throws FakePlatformError when it cannot.
  static std::unique_ptr<FakePlatform> start();
  // The program's shared instance, started on first use.
  static FakePlatform& shared();

  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int api_port() const { return api_port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const;                   // "https://127.0.0.1:{port}"
  std::string url(std::string_view path) const;  // base_url() + path

  // A port on 127.0.0.1 where nothing listens (held by this program, so nobody takes it).
  static int refused_port();
  static std::string refused_url();  // "https://127.0.0.1:{refused_port}"

  void reset();
  // Adds a fault or reply rule; `times` nullopt means always. Rules are tried in the order
  // added; several one-time rules on the same match form a queue. Answers the rule's id.
  int add_rule(const Match& match, const Action& action, std::optional<int> times = 1);
  // The next `count` TLS handshakes fail (nullopt: all of them, until reset).
  void fail_handshakes(std::optional<int> count);
  void set_client_cert(ClientCert mode);
  // A refused handshake ends with a reset at once, instead of reading the client's request
  // first (until reset): the client then often never reads the server's alert.
  void reset_refused_handshakes();

  // Scripted queues: model replies (see namespace model) and web search / page replies.
  void queue_model(const std::vector<Json>& items);
  void queue_search(const std::vector<Action>& replies);
  void queue_fetch(const std::vector<Action>& replies);

  // Held replies (Action::hold): waits until `count` replies of that name are held (or were
  // released); false when they did not come in time. release() lets them go, and later
  // replies of that name are no longer held.
  bool wait_held(const std::string& name, int count = 1);
  void release(const std::string& name);

  // Routes' state.
  void add_user(const std::string& username, const std::string& password,
                const Json& extra = Json::object());
  // A valid bearer token for that user (created when missing), as a sign-in would give.
  std::string token_for(const std::string& username);
  Json state();
  void patch_state(const Json& merge_patch);
  void put_state(const Json& state);

  std::vector<RecordedRequest> requests();
  // The requests whose path is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path);
  int connections_accepted();
  int handshakes_failed();

 private:
  FakePlatform() = default;
  Json control(std::string_view method, std::string_view path,
               const std::optional<Json>& body = std::nullopt);
  Json requests_reply();
  void stop();

  pid_t pid_ = -1;
  pid_t owner_ = -1;   // the process that started it
  int stdin_fd_ = -1;  // the child ends when this closes
  int api_port_ = 0;
  int control_port_ = 0;
};

// Base class of tests that use the shared fake: it is reset before each test.
class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  FakePlatform& fake() { return *fake_; }

 private:
  FakePlatform* fake_ = nullptr;
};

}  // namespace telva::testing
