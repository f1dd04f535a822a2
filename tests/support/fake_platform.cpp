/*
 * Runs the fake server as a Python child process and steers it over HTTP. start() spawns the
 * script, waits for its READY line and takes two ports from it: base_url() points at the API port
 * over https, while control() exchanges JSON with the control port on loopback. Match, Action and
 * the model helpers only build the JSON that add_rule() and the queue methods send, and
 * read_record() turns the fake's log back into RecordedRequest values. stop() ends the child; the
 * test fixture uses one shared instance and resets it in SetUp().
 */
#include "support/fake_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "core/encoding.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace telva::testing {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr auto kStopDeadline = std::chrono::seconds(3);

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The fake writes header bytes as latin-1 code points; this gives the bytes back.
std::string latin1_bytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // next_code_point() has to move i forward, as nothing else ends the loop. A header byte E9
    // arrives as U+00E9, which is C3 A9 in UTF-8, and leaves as the single byte E9.
    char32_t cp = text::next_code_point(utf8, i);
    if (cp < 0x100) {
      out.push_back(static_cast<char>(cp));
    } else {
      // A code point from U+0100 up fits no single byte, so it stays UTF-8.
      text::append_utf8(out, cp);
    }
  }
  return out;
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Prefers the virtual environment of the source tree, then the system interpreter. The last result
// is a bare name, which works because start() spawns with posix_spawnp.
std::string python_program() {
  const std::filesystem::path venv = std::filesystem::path(TELVA_SOURCE_DIR) / "build/venv/bin/python";
  if (::access(venv.c_str(), X_OK) == 0) return venv.string();
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";  // searched in PATH
}

// libcurl treats a result that differs from the byte count it passed as a write error and aborts
// the transfer, so the full chunk size is returned.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// call_once keeps threads that start fakes at the same time from running the global setup twice.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Text fields other than the method and client_cn go through latin1_bytes(), so tests compare the
// bytes that were on the wire. A query or client_cn that is not a string, such as null, leaves the
// field unset.
RecordedRequest read_record(const Json& j) {
  RecordedRequest r;
  r.seq = j.at("seq").get<std::int64_t>();
  r.connection = j.at("connection").get<std::int64_t>();
  r.method = j.at("method").get<std::string>();
  r.target = latin1_bytes(j.at("target").get<std::string>());
  r.path = latin1_bytes(j.at("path").get<std::string>());
  if (j.at("query").is_string()) r.query = latin1_bytes(j.at("query").get<std::string>());
  for (const auto& h : j.at("headers")) {
    r.headers.emplace_back(latin1_bytes(h.at(0).get<std::string>()),
                           latin1_bytes(h.at(1).get<std::string>()));
  }
  auto body = base64::decode(j.at("body_b64").get<std::string>());
  if (!body) throw FakePlatformError("fake platform: bad body_b64: " + body.error());
  r.body.assign(body->begin(), body->end());
  // A body that is not JSON is no error: json stays unset and body still holds the raw bytes.
  if (auto parsed = json::parse_value(r.body)) r.json = std::move(*parsed);
  if (j.at("client_cn").is_string()) r.client_cn = j.at("client_cn").get<std::string>();
  return r;
}

// Holds a bound, never listening socket so that its port refuses connections.
struct RefusedPort {
  int fd = -1;
  int port = 0;
  RefusedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw FakePlatformError(errno_text("socket"));
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname()
    // reports which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw FakePlatformError(errno_text("bind"));
    }
    port = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd); }
};

}  // namespace

// --- PKI, matches, actions, model replies -------------------------------------------------

std::string Pki::path(std::string_view file_name) {
  return (std::filesystem::path(TELVA_PKI_DIR) / file_name).string();
}

// An empty method and By::any add no key, so a Match with both gives an empty object.
Json Match::to_json() const {
  Json j = Json::object();
  if (!method.empty()) j["method"] = method;
  switch (by) {
    case By::any: break;
    case By::path: j["path"] = value; break;
    case By::prefix: j["prefix"] = value; break;
    case By::regex: j["regex"] = value; break;
  }
  return j;
}

Action Action::reply(int status, Json json_body) {
  Action a;
  a.kind = Kind::reply;
  a.status = status;
  a.json = std::move(json_body);
  return a;
}

// Takes the body as raw bytes, for replies that are not JSON or are deliberately malformed;
// to_json() carries them in base64.
Action Action::reply_raw(int status, std::string body, HeaderList headers) {
  Action a;
  a.kind = Kind::reply;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

Action Action::partial(std::optional<std::size_t> bytes) {
  Action a = with_kind(Kind::partial);
  a.partial_bytes = bytes;
  return a;
}

// Like the other const builders here, this changes a copy and returns it, so calls can be chained
// and a stored Action can be the base of several variants. Adding a name twice keeps both headers.
Action Action::header(std::string name, std::string value) const {
  Action a = *this;
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

Action Action::after(std::chrono::milliseconds delay) const {
  Action a = *this;
  a.delay_head = delay;
  return a;
}

// Replaces any earlier split as well: leaving out split clears one set by a previous call.
Action Action::pause_in_body(std::chrono::milliseconds delay,
                             std::optional<std::size_t> split) const {
  Action a = *this;
  a.delay_body = delay;
  a.split_at = split;
  return a;
}

// Keeps the status, body, headers and delays of the reply it is called on and changes only how it
// is sent, whereas partial() starts without a reply of its own.
Action Action::cut(std::optional<std::size_t> bytes) const {
  Action a = *this;
  a.kind = Kind::partial;
  a.partial_bytes = bytes;
  return a;
}

Action Action::hold(std::string name) const {
  Action a = *this;
  a.hold_name = std::move(name);
  return a;
}

Action Action::hold_before(std::string name) const {
  Action a = *this;
  a.hold_before_name = std::move(name);
  return a;
}

Json Action::to_json() const {
  // Indexed by the value of kind, so the order must follow the Kind enumerators; a new kind needs
  // its name at the same place.
  static constexpr const char* kKinds[] = {"reply", "pass", "close", "reset", "partial"};
  Json j = Json::object();
  j["kind"] = kKinds[static_cast<int>(kind)];
  // The status goes out only together with a body. An empty body that was set still counts, as
  // presence is tested and not length.
  if (json || body) j["status"] = status;
  if (json) j["json"] = *json;
  if (body) j["body_b64"] = base64::encode(*body);
  if (!headers.empty()) {
    Json hs = Json::array();
    // Headers travel as an array of [name, value] pairs, not as an object, which keeps their order
    // and repeated names.
    for (const auto& [n, v] : headers) hs.push_back({n, v});
    j["headers"] = std::move(hs);
  }
  // Zero delays are left out, while split_at and partial_bytes are optionals, so a 0 set there is
  // sent.
  if (delay_head.count() > 0) j["delay_head_ms"] = delay_head.count();
  if (delay_body.count() > 0) j["delay_body_ms"] = delay_body.count();
  if (split_at) j["split_at"] = *split_at;
  if (partial_bytes) j["partial_bytes"] = *partial_bytes;
  if (hold_name) j["hold"] = *hold_name;
  if (hold_before_name) j["hold_before"] = *hold_before_name;
  return j;
}

namespace model {

Json answer(std::string text, Json finish_reason) {
  return content(Json(std::move(text)), std::move(finish_reason));
}

Json content(Json content, Json finish_reason) {
  return {{"content", std::move(content)}, {"finish_reason", std::move(finish_reason)}};
}

Json call(std::string id, std::string name, Json arguments) {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(arguments)}};
}

// The arguments go out as a JSON string holding the text as given, so a test can send arguments
// that do not parse.
Json call_text(std::string id, std::string name, std::string arguments_text) {
  return call(std::move(id), std::move(name), Json(std::move(arguments_text)));
}

Json tool_calls(std::vector<Json> calls, Json content, Json finish_reason) {
  return {{"content", std::move(content)},
          {"tool_calls", Json(std::move(calls))},
          {"finish_reason", std::move(finish_reason)}};
}

Json message(Json message, Json finish_reason) {
  return {{"message", std::move(message)}, {"finish_reason", std::move(finish_reason)}};
}

// Turns an item built by the helpers above into a partial one. Without bytes the key is left out
// rather than sent as null.
Json cut(Json item, std::optional<std::size_t> bytes) {
  item["kind"] = "partial";
  if (bytes) item["partial_bytes"] = *bytes;
  return item;
}

}  // namespace model

// --- Recorded requests --------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The first header of that name wins; header_count() tells whether there are more.
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
  return n;
}

// With the query "a=1&b&a=2", "a" gives "1" from its first pair, "b" gives an empty string because
// it has no '=', and "c" gives nullopt. Names are decoded before they are compared, so an escaped
// name is found too.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (url::form_decode(key) == name) {
      return eq == std::string_view::npos ? std::string{} : url::form_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// --- The process --------------------------------------------------------------------------

std::unique_ptr<FakePlatform> FakePlatform::start() {
  curl_init_once();
  // Owned from the start, so that once pid_ is set, a throw further down runs stop() through the
  // destructor and no child is left behind.
  std::unique_ptr<FakePlatform> fake(new FakePlatform());
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1], its
  // own stdin could never reach end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) throw FakePlatformError(errno_text("pipe2"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw FakePlatformError(errno_text("pipe2"));
  }
  const std::string python = python_program();
  const std::string script = std::string(TELVA_SOURCE_DIR) + "/tests/support/fake_platform.py";
  // -I isolates the interpreter from PYTHON* variables and the user's site directory; -B keeps it
  // from writing bytecode files into the source tree.
  std::vector<std::string> args = {python, "-I", "-B", script, "--pki", TELVA_PKI_DIR};
  std::vector<char*> argv;
  // argv and envp point into the strings of args and env, so neither vector may change or go away
  // before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = Env::process().for_child();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so these two descriptors survive the
  // exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child now has its own copies, so the parent closes its duplicates of the child's ends.
  // With out[1] still open here, the read loop would never see end of file if the child died
  // early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // posix_spawnp returns the error number instead of setting errno, hence rc.
    throw FakePlatformError("fake platform: cannot start " + python + ": " + std::strerror(rc));
  }
  fake->pid_ = pid;
  fake->owner_ = ::getpid();
  fake->stdin_fd_ = in[1];

  // Wait for "READY {...}\n".
  std::string line;
  // One deadline covers the whole line, so output that arrives in small pieces cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // With no time left poll is skipped and ready is 0, the same as a poll that timed out; the
    // message below relies on that to tell lateness from a child that ended.
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char buf[512];
    ssize_t n = ready > 0 ? ::read(out[0], buf, sizeof buf) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out[0]);
      throw FakePlatformError(ready == 0 ? "fake platform: not ready in time"
                                         : "fake platform: ended before it was ready");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Cuts the newline and whatever was read after it, leaving just the READY line to parse.
  line.resize(line.find('\n'));
  constexpr std::string_view kReady = "READY ";
  auto info = line.starts_with(kReady) ? json::parse_value(line.substr(kReady.size()))
                                       : Result<Json>(fail("no READY line"));
  if (!info || !info->is_object()) {
    throw FakePlatformError("fake platform: unexpected first line: " + line);
  }
  fake->api_port_ = info->value("api_port", 0);
  fake->control_port_ = info->value("control_port", 0);
  return fake;
}

// Asks the child to end with SIGTERM, polls for its exit and kills it if it outlasts
// kStopDeadline. A second call does nothing, so an explicit stop() followed by the destructor is
// fine.
void FakePlatform::stop() {
  // A forked copy of this program (a death test) must not end the parent's fake.
  if (pid_ <= 0 || ::getpid() != owner_) return;
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Besides the normal exit, an error such as ECHILD ends the loop, as there is then no child to
    // wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // After SIGKILL a blocking wait collects the child so that it does not stay a zombie; only
      // an interrupted wait is repeated.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

FakePlatform::~FakePlatform() { stop(); }

// Starts the fake on first use and keeps it until the program exits. If start() throws, instance
// stays empty and the next caller tries again.
FakePlatform& FakePlatform::shared() {
  static std::mutex mu;
  static std::unique_ptr<FakePlatform> instance;
  std::lock_guard lock(mu);
  if (!instance) instance = start();
  return *instance;
}

std::string FakePlatform::base_url() const {
  return "https://127.0.0.1:" + std::to_string(api_port_);
}

std::string FakePlatform::url(std::string_view path) const {
  return base_url() + std::string(path);
}

int FakePlatform::refused_port() {
  // The static socket stays bound until the program exits, so no other process is given the port
  // while tests expect it to refuse.
  static RefusedPort port;
  return port.port;
}

std::string FakePlatform::refused_url() {
  return "https://127.0.0.1:" + std::to_string(refused_port());
}

// --- Control calls ------------------------------------------------------------------------

Json FakePlatform::control(std::string_view method, std::string_view path,
                           const std::optional<Json>& body) {
  const std::string what = "fake platform " + std::string(method) + " " + std::string(path);
  CURL* h = curl_easy_init();
  if (!h) throw FakePlatformError(what + ": curl_easy_init failed");
  const std::string target =
      "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
  const std::string method_text(method);
  const std::string payload = body ? json::dump(*body) : std::string();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Keeps proxy settings in the environment from diverting these loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Must stay longer than the 15 seconds that wait_held() asks the fake to wait, or the transfer
  // would end before the answer comes.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    // libcurl does not copy this buffer, so payload has to live until the transfer is done. The
    // explicit size lets it send the text without looking for a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw FakePlatformError(what + ": " + curl_easy_strerror(rc));
  auto value = json::parse_value(reply);
  // Only 200 counts as success. The error text comes from the reply's "error" member if there is
  // one, otherwise from the reply as received.
  if (status != 200) {
    std::string msg = value && value->is_object() && value->contains("error")
                          ? value->at("error").dump()
                          : reply;
    throw FakePlatformError(what + ": " + std::to_string(status) + " " + msg);
  }
  // Even a successful reply must be JSON, including for callers that ignore the result.
  if (!value) throw FakePlatformError(what + ": unreadable reply: " + value.error());
  return *value;
}

void FakePlatform::reset() { control("POST", "/control/reset", Json::object()); }

int FakePlatform::add_rule(const Match& match, const Action& action, std::optional<int> times) {
  Json rule = {{"match", match.to_json()}, {"action", action.to_json()}};
  // An absent count is sent as an explicit null, not left out. The returned id is the one the fake
  // gave the rule.
  rule["times"] = times ? Json(*times) : Json(nullptr);
  return control("POST", "/control/rules", rule).at("id").get<int>();
}

void FakePlatform::fail_handshakes(std::optional<int> count) {
  control("POST", "/control/handshake-failures", Json{{"count", count ? Json(*count) : Json()}});
}

void FakePlatform::set_client_cert(ClientCert mode) {
  const char* name = mode == ClientCert::http        ? "http"
                     : mode == ClientCert::handshake ? "handshake"
                                                     : "off";
  control("POST", "/control/config", Json{{"client_cert", name}});
}

void FakePlatform::reset_refused_handshakes() {
  control("POST", "/control/config", Json{{"refusal", "reset"}});
}

// Takes items as the model helpers build them and sends them unchanged; queue_search() and
// queue_fetch() take Actions and convert each one.
void FakePlatform::queue_model(const std::vector<Json>& items) {
  control("POST", "/control/queue/chat", Json{{"items", items}});
}

void FakePlatform::queue_search(const std::vector<Action>& replies) {
  Json items = Json::array();
  for (const auto& a : replies) items.push_back(a.to_json());
  control("POST", "/control/queue/search", Json{{"items", items}});
}

// The fake does the waiting, for up to 15 seconds, and reports how many are held; fewer than count
// gives false rather than an exception.
bool FakePlatform::wait_held(const std::string& name, int count) {
  const Json reply = control("POST", "/control/wait-held",
                             Json{{"name", name}, {"count", count}, {"timeout_ms", 15000}});
  return reply.at("held").get<int>() >= count;
}

void FakePlatform::release(const std::string& name) {
  control("POST", "/control/release", Json{{"name", name}});
}

void FakePlatform::queue_fetch(const std::vector<Action>& replies) {
  Json items = Json::array();
  for (const auto& a : replies) items.push_back(a.to_json());
  control("POST", "/control/queue/fetch", Json{{"items", items}});
}

// password overrides a "password" member in extra, and an extra that is not an object is ignored.
// For user "ann" the patch is {"users": {"ann": {..., "password": "..."}}}.
void FakePlatform::add_user(const std::string& username, const std::string& password,
                            const Json& extra) {
  Json user = extra.is_object() ? extra : Json::object();
  user["password"] = password;
  patch_state(Json{{"users", {{username, user}}}});
}

std::string FakePlatform::token_for(const std::string& username) {
  return control("POST", "/control/token", Json{{"username", username}})
      .at("token")
      .get<std::string>();
}

Json FakePlatform::state() { return control("GET", "/control/state"); }
void FakePlatform::patch_state(const Json& merge_patch) {
  control("PATCH", "/control/state", merge_patch);
}
void FakePlatform::put_state(const Json& state) { control("PUT", "/control/state", state); }

Json FakePlatform::requests_reply() { return control("GET", "/control/requests"); }

std::vector<RecordedRequest> FakePlatform::requests() {
  std::vector<RecordedRequest> out;
  const Json reply = requests_reply();
  for (const auto& r : reply.at("requests")) out.push_back(read_record(r));
  return out;
}

// Compares the path exactly, without the query, and keeps the order of the log. Every call fetches
// and decodes the whole log again.
std::vector<RecordedRequest> FakePlatform::requests_to(std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// This and handshakes_failed() each ask the fake anew, so the two numbers may come from different
// moments.
int FakePlatform::connections_accepted() { return requests_reply().at("connections").get<int>(); }
int FakePlatform::handshakes_failed() {
  return requests_reply().at("handshakes_failed").get<int>();
}

void FakePlatformTest::SetUp() {
  // The process is shared between tests, so rules, queues and state are not private to one test;
  // the reset has to come before a test sets up its own.
  fake_ = &FakePlatform::shared();
  fake_->reset();
}

}  // namespace telva::testing
