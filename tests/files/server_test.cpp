/*
 * Runs a real LocalServer on loopback and talks to it through libcurl, comparing statuses, bodies
 * and headers, then reading the disk to see what the requests changed. The fixture fills a project
 * folder, pins it into slot_ and shares that slot with the server, so a test can swap the folder
 * while the server runs. start() binds, runs the server on thread_ and creates client_, so it
 * comes before any request sent through the fixture; stop() undoes the server and thread. Most
 * route checks are tables sent in order over one client. Two tests at the edges need no fixture
 * and call query_path_param and bind_failure_message directly.
 */
#include "files/server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/diag.hpp"
#include "files/fileops.hpp"
#include "shell/app_state.hpp"
#include "support/fake_ports.hpp"
#include "support/project_folder.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* kToken = "s3cr3t-t0ken";
// Compared byte for byte inside the JSON error, so a change of wording in the server fails the
// refusal table below.
const std::string kOutside = "Chemin hors du dossier de travail autorisé";

struct HttpReply {
  long status = 0;
  std::string body;
  // Holds status lines too, including that of an interim reply, which is how a test can look for
  // "HTTP/1.1 100 Continue" here.
  std::vector<std::string> header_lines;
  // 0 means the request went out on a connection kept from an earlier call.
  long connects = -1;  // new connections this request needed
  std::string error;   // the transfer failed

  // Compares the whole line, name and value, with regard to case; call() has already cut the line
  // ending.
  bool has_header(const std::string& line) const {
    for (const auto& h : header_lines) {
      if (h == line) return true;
    }
    return false;
  }
};

// A real HTTP client on 127.0.0.1; one handle, so consecutive calls may share a connection.
class HttpClient {
 public:
  // The handle lives as long as the client, so its open connections outlast a single call.
  explicit HttpClient(std::uint16_t port) : port_(port), curl_(curl_easy_init()) {}
  ~HttpClient() { curl_easy_cleanup(curl_); }

  // Builds the request from scratch on the shared handle and blocks until the reply is complete or
  // the transfer fails. A missing body sends none, while an empty string still sends a body of
  // length 0.
  HttpReply call(const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers = {},
                 const std::optional<std::string>& body = std::nullopt) {
    HttpReply reply;
    // Clears the options of the previous call, such as the one that made it a HEAD, but keeps live
    // connections. A new handle here would lose the reuse that `connects` measures.
    curl_easy_reset(curl_);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from squashing "/./" and "/../" in the URL path, so the target goes out as the
    // test wrote it.
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    // A proxy set in the environment must not get between the client and the loopback server.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    // A server that hangs shows up as reply.error after 30 seconds instead of blocking the test
    // run.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    if (method == "HEAD") {
      // Replacing just the method word with HEAD would leave libcurl waiting for the body that
      // Content-Length announces; this option tells it that none follows.
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || body) {
      // Sends the method word as given, so "get" in lower case reaches the server unchanged. A GET
      // with a body needs this as well, since setting POSTFIELDS alone turns the request into a
      // POST.
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // libcurl does not copy these bytes; the caller's string stays alive until the transfer
      // ends. The explicit size below keeps libcurl from measuring the body with strlen, which
      // would stop at a zero byte.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // Unless a test asks for it, no "Expect: 100-continue" (curl adds it to large bodies).
    bool expect = false;
    for (const auto& h : headers) expect = expect || h.starts_with("Expect:");
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add itself.
    if (!expect) list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning fewer than s * n bytes would make libcurl abort the
    // transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    // libcurl calls this once per header line, status lines included. The blank line that ends a
    // header block is stored as an empty string.
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      std::string line(p, s * n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      static_cast<std::vector<std::string>*>(out)->push_back(line);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.header_lines);
    const CURLcode rc = curl_easy_perform(curl_);
    // The handle refers to the list without copying it, so it can be freed only after the
    // transfer.
    curl_slist_free_all(list);
    // Stays empty on success; expect_routes relies on that to tell a refused request from a broken
    // transfer.
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.connects);
    return reply;
  }

 private:
  std::uint16_t port_;
  CURL* curl_;
};

std::string bearer(const std::string& token = kToken) { return "Authorization: Bearer " + token; }

// A server on a free port serving the folder `proj`; `outside` holds what it must never reach.
class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(proj_ + "/notes.txt", "é\"\n");
    // This name and the next differ only in a space and a plus. A decoder that turned "+" into a
    // space would answer "espace" where "plus" is expected.
    write_file(proj_ + "/a b.txt", "espace");
    write_file(proj_ + "/a+b.txt", "plus");
    write_file(proj_ + "/sub/a.txt", "a");
    // Both links lead out of the project, one to a folder and one to a single file. They still
    // appear by name in the listing of the top folder, but reading or writing through them is
    // refused.
    folder_.link("../outside", "docs");
    folder_.link("../outside/secret.txt", "secret_link");
    slot_->set(folder_.pinned());
  }

  // Covers tests that leave the server running; destroying a thread that is still joinable would
  // end the process. After an earlier stop() this does nothing.
  void TearDown() override { stop(); }

  // Port 0 lets the system pick a free port, which server_->port() then reports to the client.
  // server_ has to be set before the thread starts, because the lambda uses it. Passing
  // std::nullopt starts a server without a token, and a second start needs a stop() first, as
  // assigning over a joinable thread ends the process.
  void start(std::optional<std::string> token = kToken) {
    auto bound = LocalServer::bind({slot_, std::move(token), 0});
    ASSERT_TRUE(bound) << bound.error().text;
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->run(); });
    client_.emplace(server_->port());
  }

  // The order matters: stop() makes run() return, join() waits for that, and only then may the
  // server be destroyed, since the thread uses it until the end. An empty server_ means nothing is
  // running.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  // Sends the valid token by default; passing {} sends no Authorization header at all.
  HttpReply get(const std::string& target, std::vector<std::string> headers = {bearer()}) {
    return client_->call("GET", target, headers);
  }
  HttpReply post(const std::string& target, const std::string& body,
                 std::vector<std::string> headers = {bearer()}) {
    return client_->call("POST", target, headers, body);
  }

  // Names what lies directly in root_ and in root_/outside, without descending further, so writes
  // inside the project do not change the result. Sorting is needed because directory_iterator
  // promises no order.
  std::vector<std::string> outside_entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root_)) names.push_back(e.path().filename());
    for (const auto& e : stdfs::directory_iterator(root_ + "/outside")) {
      names.push_back("outside/" + e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ProjectBesideSecret folder_;
  // This reference and the next point into folder_, which therefore has to be declared before
  // them.
  const std::string& root_ = folder_.root;
  const std::string& proj_ = folder_.proj;
  // The server holds the same slot, so set() or clear() in a test takes effect on a running
  // server.
  std::shared_ptr<shell::WorkingFolderSlot> slot_ = std::make_shared<shell::WorkingFolderSlot>();
  std::unique_ptr<LocalServer> server_;
  std::thread thread_;
  // Empty until the server has a port; each start replaces the client, and with it any kept
  // connection.
  std::optional<HttpClient> client_;
};

struct RouteCase {
  std::string method;
  std::string target;
  // In the tables {} means no body, while "" sends an empty one.
  std::optional<std::string> body;
  long status;
  std::string reply;  // exact, or the beginning when `prefix`
  bool prefix = false;
};

// Sends the cases in order over one connection handle, so a later row can read what an earlier row
// wrote. Refusals must carry the JSON content type just as successes do.
void expect_routes(const std::vector<RouteCase>& cases, HttpClient& client,
                   const std::vector<std::string>& headers) {
  for (const auto& c : cases) {
    const auto r = client.call(c.method, c.target, headers, c.body);
    const std::string what = c.method + " " + c.target + (c.body ? " " + *c.body : "");
    // Stops the table here, because status and body mean nothing after a failed transfer. The
    // checks below let the remaining rows run.
    ASSERT_EQ(r.error, "") << what;
    EXPECT_EQ(r.status, c.status) << what << " -> " << r.body;
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << what << " -> " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << what;
    }
    EXPECT_TRUE(r.has_header("Content-Type: application/json; charset=utf-8")) << what;
  }
}

// Separates "no path" (std::nullopt) from "empty path" (""). The key is compared undecoded and
// with regard to case, so neither "p%61th" nor "PATH" counts.
TEST(QueryPathParam, TakesTheFirstPathPairDecoded) {
  // In "100%25%zz%4" only "%25" is a full escape and becomes "%"; "%zz" and "%4" stay, giving
  // "100%%zz%4". A value keeps its later "=" signs, a pair without "=" ahead of path ends the
  // search, and "%FF" gives nothing because the decoded byte is not UTF-8.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/read", std::nullopt},
      {"/read?", std::nullopt},
      {"/read?path=", ""},
      {"/read?path=a%20b.txt", "a b.txt"},
      {"/read?path=a+b.txt", "a+b.txt"},
      {"/read?path=%C3%A9t%C3%A9", "été"},
      {"/read?path=100%25%zz%4", "100%%zz%4"},
      {"/read?path=a=b", "a=b"},
      {"/read?y=1&path=a&path=b", "a"},
      {"/read?x&path=a.txt", std::nullopt},
      {"/read?PATH=a", std::nullopt},
      {"/read?p%61th=a", std::nullopt},
      {"/read?path=%FF", std::nullopt},
      {"/read?path=a?b", "a?b"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(query_path_param(target), expected) << target;
  }
}

TEST_F(LoopbackServer, ServesEveryRoute) {
  start();
  // The space (32) sorts before the plus (43), so "a b.txt" comes first.
  const std::string top = R"(["a b.txt","a+b.txt","docs","notes.txt","secret_link","sub"])";
  // The row order counts: the reads of f.txt and two.docx depend on the writes just before them.
  // Those writes also show that missing parent folders are created and that an unknown field such
  // as "extra" is ignored.
  expect_routes(
      {
          {"GET", "/status", {}, 200,
           R"({"working_dir":")" + proj_ + R"(","port":)" + std::to_string(server_->port()) + "}"},
          {"GET", "/status?path=x", {}, 200,
           R"({"working_dir":")" + proj_ + R"(","port":)" + std::to_string(server_->port()) + "}"},
          {"GET", "/list", {}, 200, top},
          {"GET", "/list?path=", {}, 200, top},
          {"GET", "/list?path=sub", {}, 200, R"(["a.txt"])"},
          {"GET", "/read?path=notes.txt", {}, 200, R"({"content":"é\"\n"})"},
          {"GET", "/read?path=a%20b.txt", {}, 200, R"({"content":"espace"})"},
          {"GET", "/read?path=a+b.txt", {}, 200, R"({"content":"plus"})"},
          {"GET", "/read?path=sub//./a.txt", {}, 200, R"({"content":"a"})"},
          // no usable path: the folder itself is read
          {"GET", "/read", {}, 400, R"j({"error":"Is a directory (os error 21)"})j"},
          {"GET", "/read?x&path=a.txt", {}, 400, R"j({"error":"Is a directory (os error 21)"})j"},
          {"GET", "/read?path=%FF", {}, 400, R"j({"error":"Is a directory (os error 21)"})j"},
          {"GET", "/read?path=missing.txt", {}, 400,
           R"j({"error":"Fichier ou dossier introuvable (os error 2)"})j"},
          {"GET", "/read_docx?path=notes.txt", {}, 400, R"({"error":"docx illisible : )", true},
          {"POST", "/write", R"({"path":"new/dir/f.txt","content":"écrit","extra":1})", 200,
           R"({"ok":true})"},
          {"GET", "/read?path=new/dir/f.txt", {}, 200, R"({"content":"écrit"})"},
          {"POST", "/write_docx", R"({"path":"d/two.docx","paragraphs":["A","B"]})", 200,
           R"({"ok":true})"},
          {"GET", "/read_docx?path=d/two.docx", {}, 200, R"({"content":"A\nB"})"},
      },
      *client_, {bearer()});
  // Reads the disk directly, so a write and a read route that were wrong in the same way would not
  // pass.
  EXPECT_EQ(read_file(proj_ + "/new/dir/f.txt"), "écrit");
  EXPECT_EQ(read_docx_text(folder_.pinned(), proj_ + "/d/two.docx").value_or("?"), "A\nB");
}

TEST_F(LoopbackServer, NoRouteLeavesTheFolder) {
  start();
  const std::string refused = R"({"error":")" + kOutside + R"("})";
  // Taken before any request, to be compared with the same listing after the last one.
  const auto before = outside_entries();
  std::vector<RouteCase> cases;
  // An absolute path is refused even when it points inside the project, as proj_ + "/notes.txt"
  // does. "%2E%2E" is decoded before the check, and "sub/../../outside" goes into sub, back to the
  // project, then up to root_ and into outside.
  for (const std::string& path :
       {std::string("../outside/secret.txt"), std::string("/etc/hosts"),
        std::string("docs/secret.txt"), std::string("secret_link"), std::string("docs"),
        std::string(".."), proj_ + "/notes.txt", std::string("%2E%2E/outside/secret.txt"),
        std::string("sub/../../outside/secret.txt")}) {
    cases.push_back({"GET", "/read?path=" + path, {}, 400, refused});
    // The same refusal is expected although none of these targets is a docx, so the path check has
    // to come before the file is parsed.
    cases.push_back({"GET", "/read_docx?path=" + path, {}, 400, refused});
  }
  for (const std::string path : {"..", "docs", "%2E%2E", "sub/../.."}) {
    cases.push_back({"GET", "/list?path=" + path, {}, 400, refused});
  }
  // These targets mostly do not exist yet. "docs/new/evil.txt" also needs a new folder behind the
  // link, which would show up as "outside/new" if it were created before the refusal.
  for (const std::string path : {"../evil.txt", "docs/evil.txt", "/tmp/evil.txt", "secret_link",
                                 "docs/new/evil.txt", "sub/../../evil.txt"}) {
    cases.push_back(
        {"POST", "/write", R"({"path":")" + path + R"(","content":"x"})", 400, refused});
    cases.push_back(
        {"POST", "/write_docx", R"({"path":")" + path + R"(","paragraphs":["x"]})", 400, refused});
  }
  expect_routes(cases, *client_, {bearer()});
  EXPECT_EQ(outside_entries(), before);
  // The listing compares names only; a write through secret_link would change the content and
  // leave the names alone.
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
  EXPECT_FALSE(stdfs::exists("/tmp/evil.txt"));
}

TEST_F(LoopbackServer, RefusesBodiesThatAreNotTheRecord) {
  start();
  // A body that is not UTF-8 gets the read error rather than the JSON one. "5" is refused for its
  // type, but "[]" for its length, 0 elements instead of 2.
  expect_routes(
      {
          {"POST", "/write", R"({"path":"a.txt"})", 400,
           R"({"error":"json invalide : missing field `content`"})"},
          {"POST", "/write", R"({"path":"a.txt","content":"x","content":"y"})", 400,
           R"({"error":"json invalide : duplicate field `content`)", true},
          {"POST", "/write", R"({"path":5,"content":"x"})", 400,
           R"({"error":"json invalide : invalid type: integer `5`, expected a string"})"},
          {"POST", "/write", "5", 400,
           R"({"error":"json invalide : invalid type: integer `5`, expected struct WriteBody"})"},
          {"POST", "/write", "", 400, R"({"error":"json invalide : )", true},
          {"POST", "/write", "{\"path\":\"a.txt\",\"content\":\"\xff\"}", 400,
           R"({"error":"lecture du corps impossible : stream did not contain valid UTF-8"})"},
          {"POST", "/write_docx", R"({"path":"a.docx"})", 400,
           R"({"error":"json invalide : missing field `paragraphs`"})"},
          {"POST", "/write_docx", R"({"path":"a.docx","paragraphs":"A"})", 400,
           R"({"error":"json invalide : invalid type: string \"A\", expected a sequence"})"},
          {"POST", "/write_docx", R"({"path":"a.docx","paragraphs":["A",3]})", 400,
           R"({"error":"json invalide : invalid type: integer `3`, expected a string"})"},
          {"POST", "/write_docx", "[]", 400,
           R"({"error":"json invalide : invalid length 0, expected struct WriteDocxBody with 2 elements"})"},
      },
      *client_, {bearer()});
  // Several refused bodies carry a usable path, so a file created before the whole record was
  // checked would be found here.
  EXPECT_FALSE(stdfs::exists(proj_ + "/a.txt"));
  EXPECT_FALSE(stdfs::exists(proj_ + "/a.docx"));
}

TEST_F(LoopbackServer, UnknownRoutesAnswerNotFoundBeforeAnyTokenCheck) {
  start();
  const std::string not_found = R"({"error":"not_found"})";
  std::vector<RouteCase> cases = {
      {"PUT", "/write", R"({"path":"a.txt","content":"x"})", 404, not_found},
      {"GET", "/write", {}, 404, not_found},
      {"POST", "/read", "{}", 404, not_found},
      {"GET", "/Status", {}, 404, not_found},
      {"GET", "/status/", {}, 404, not_found},
      {"GET", "/", {}, 404, not_found},
      {"DELETE", "/read?path=notes.txt", {}, 404, not_found},
      {"get", "/status", {}, 404, not_found},
  };
  expect_routes(cases, *client_, {bearer()});
  // The same table without a token must still give 404 and not 401, which shows that the route is
  // looked up first.
  expect_routes(cases, *client_, {});
  EXPECT_FALSE(stdfs::exists(proj_ + "/a.txt"));

  // HEAD is no route either; the reply's body does not spill into the next reply.
  const auto head = client_->call("HEAD", "/status", {bearer()});
  EXPECT_EQ(head.status, 404);
  const auto after = get("/status");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body.starts_with(R"({"working_dir":)")) << after.body;
}

TEST_F(LoopbackServer, RefusesEveryRequestWithoutTheExactBearerToken) {
  start();
  const std::string token = kToken;
  std::string one_off = token;
  // Same length as the real token and different only in its last character, so a comparison that
  // stopped early would accept it.
  one_off.back() = static_cast<char>(one_off.back() + 1);
  // Two Authorization headers are refused even if both are valid, and a second one spelled in
  // lower case counts as well. The scheme is matched with regard to case and takes exactly one
  // space after it.
  const std::vector<std::vector<std::string>> refused_headers = {
      {},
      {"Authorization: bearer " + token},
      {"Authorization: Bearer " + one_off},
      {"Authorization: Bearer " + token + "x"},
      {"Authorization: Bearer " + token.substr(1)},
      {"Authorization: Bearer  " + token},
      {"Authorization: Bearer" + token},
      {"Authorization: Basic " + token},
      {"Authorization: " + token},
      {bearer(), bearer()},
      {bearer(), "authorization: Bearer other"},
  };
  for (const auto& headers : refused_headers) {
    for (const auto& [method, target, body] :
         std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"GET", "/status", {}},
             {"GET", "/read?path=notes.txt", {}},
             {"POST", "/write", R"({"path":"a.txt","content":"x"})"}}) {
      const auto r = client_->call(method, target, headers, body);
      const std::string what = ::testing::PrintToString(headers) + " " + target;
      EXPECT_EQ(r.status, 401) << what;
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << what;
      EXPECT_TRUE(r.has_header("WWW-Authenticate: Bearer")) << what;
    }
  }
  EXPECT_FALSE(stdfs::exists(proj_ + "/a.txt"));

  // The header's name is matched without regard to case; its value is not.
  const auto ok = client_->call("GET", "/status", {"aUtHoRiZaTiOn: Bearer " + token});
  EXPECT_EQ(ok.status, 200);
}

// A missing, empty or blank token locks the server instead of opening it; the third value ends in
// a no-break space, which counts as blank too. /status is used because it answers even without a
// working folder.
TEST_F(LoopbackServer, WithoutAConfiguredTokenNothingIsServed) {
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\u00a0")}) {
    start(token);
    // The last header repeats the configured value, so a plain equality check on a blank token
    // would let it in.
    for (const auto& headers : std::vector<std::vector<std::string>>{
             {}, {"Authorization: Bearer "}, {"Authorization: Bearer " + token.value_or("")}}) {
      const auto r = client_->call("GET", "/status", headers);
      EXPECT_EQ(r.status, 401) << ::testing::PrintToString(headers);
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    }
    // The next round starts a new server on the same members, so this thread has to be joined
    // first.
    stop();
  }
}

TEST_F(LoopbackServer, WithoutAWorkingFolderOnlyStatusAnswers) {
  start();
  slot_->clear();
  const std::string no_dir = R"({"error":"no_working_dir"})";
  // "not even json" gets the folder error and not a JSON error, so the folder is checked before
  // the body is parsed.
  expect_routes(
      {
          {"GET", "/status", {}, 200,
           R"({"working_dir":null,"port":)" + std::to_string(server_->port()) + "}"},
          {"GET", "/list", {}, 400, no_dir},
          {"GET", "/read?path=notes.txt", {}, 400, no_dir},
          {"GET", "/read_docx?path=a.docx", {}, 400, no_dir},
          {"POST", "/write", R"({"path":"a.txt","content":"x"})", 400, no_dir},
          {"POST", "/write_docx", "not even json", 400, no_dir},
      },
      *client_, {bearer()});
  // The folder is read again for every request.
  slot_->set(files::pin_folder(proj_ + "/sub").value());
  EXPECT_EQ(get("/list").body, R"(["a.txt"])");
}

TEST_F(LoopbackServer, KeepsTheConnectionAcrossRefusalsAndTakesLargeBodies) {
  start();
  // Opens the connection that the following requests are expected to reuse.
  EXPECT_EQ(client_->call("GET", "/status").status, 401);
  const auto refused = client_->call("POST", "/write", {}, R"({"path":"a.txt","content":"x"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.connects, 0) << "the connection was not kept after a refusal";
  // The refused POST carried a body; had its bytes been left unread on the kept connection, they
  // would be taken for the start of this request.
  const auto status = get("/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.connects, 0);

  // A body announced with "Expect: 100-continue" is asked for and written whole.
  const std::string big(3 << 20, 'z');
  const auto written = post("/write", R"({"path":"big.txt","content":")" + big + R"("})",
                            {bearer(), "Expect: 100-continue"});
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_TRUE(written.has_header("HTTP/1.1 100 Continue"));
  // Compared inside EXPECT_TRUE so that a failure does not print both 3 MB strings.
  EXPECT_TRUE(read_file(proj_ + "/big.txt") == big);

  // Refused on its head alone: the client is not asked for the body.
  const auto unasked = client_->call("POST", "/write", {"Expect: 100-continue"},
                                     R"({"path":"c.txt","content":")" + big + R"("})");
  EXPECT_EQ(unasked.status, 401);
  EXPECT_FALSE(unasked.has_header("HTTP/1.1 100 Continue"));
  EXPECT_FALSE(stdfs::exists(proj_ + "/c.txt"));
}

// On a full disk a write answers the system's error and the file keeps its old content.
TEST_F(LoopbackServer, AWriteOnAFullDiskAnswersTheErrorAndKeepsTheFile) {
  start();
  const std::string full = R"j({"error":"File too large (os error 27)"})j";
  const std::string text = R"({"path":"notes.txt","content":")" + std::string(4096, 'n') + R"("})";
  // Aimed at the existing notes.txt as well, so the check on the old content holds for both
  // routes.
  const std::string word = R"({"path":"notes.txt","paragraphs":["A","B"]})";
  for (const auto& [route, body] : {std::pair{"/write", text}, std::pair{"/write_docx", word}}) {
    SCOPED_TRACE(route);
    HttpReply r;
    {
      // The server runs in this same process, so a limit set here reaches its writes. The
      // 4096-byte text is well past 1024, and the block ends the limit before the checks.
      testing::FileSizeLimit limit(1024);
      r = post(route, body);
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, full);
    // A write straight into the file would have left it cut short or partly replaced.
    EXPECT_EQ(read_file(proj_ + "/notes.txt"), "é\"\n");
  }
}

TEST_F(LoopbackServer, RefusesBodiesPastTheLimitAfterTheTokenCheck) {
  // Repeats what start() does, because the fourth value, a body limit of 1024 bytes, has no
  // parameter there.
  auto bound = LocalServer::bind({slot_, kToken, 0, 1024});
  ASSERT_TRUE(bound);
  server_ = std::move(*bound);
  thread_ = std::thread([this] { server_->run(); });
  client_.emplace(server_->port());

  // The wrapper adds 31 bytes to the 2000, so the body is 2031 bytes against a limit of 1024.
  const std::string body = R"({"path":"big.txt","content":")" + std::string(2000, 'z') + R"("})";
  const std::string too_large =
      R"({"error":"lecture du corps impossible : corps de requête trop volumineux"})";
  auto r = post("/write", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, too_large);
  // A chunked body announces no length, so the limit has to be applied while the bytes are read.
  r = post("/write", body, {bearer(), "Transfer-Encoding: chunked"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, too_large);
  // The same oversized body without a token gives 401, so the token is checked before the size.
  r = post("/write", body, {});
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(stdfs::exists(proj_ + "/big.txt"));
  // Within the limit, the same connection goes on.
  r = post("/write", R"({"path":"small.txt","content":"ok"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_file(proj_ + "/small.txt"), "ok");
}

TEST_F(LoopbackServer, ASecondInstanceSaysSoAndEndsWithCodeOne) {
  start();
  // Has to exist before the call below to collect the line it logs.
  diag::Capture lines;
  testing::FakeDialogs dialogs;
  testing::FakeAppControl app;
  const std::uint16_t taken = server_->port();
  // Given a port already in use, this returns once the failure is reported, so it can run on the
  // test's own thread.
  local_server_main({slot_, kToken, taken}, dialogs, app);

  const auto shown = dialogs.shown();
  // Stops the test here if the count is wrong, since shown[0] is read next.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "message");
  EXPECT_EQ(shown[0].title, "Impossible de démarrer");
  EXPECT_EQ(shown[0].text,
            "Une autre instance de l'application est déjà lancée.\n\nCette fenêtre va se fermer : "
            "utilisez l'instance déjà ouverte.");
  EXPECT_EQ(shown[0].level, DialogLevel::warning);
  EXPECT_EQ(app.exit_codes(), std::vector<int>{1});
  // The log line names the port and the system's cause, which the dialog leaves out; 98 is the
  // Linux number for an address in use.
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"[telva-desk] impossible de démarrer le serveur local (port " +
                                     std::to_string(taken) +
                                     ") : Address already in use (os error 98)"});
  // The first instance goes on.
  EXPECT_EQ(get("/status").status, 200);
}

// With false as the first field, the text gives the port and the cause instead of speaking of
// another instance.
TEST(LocalServerBind, OtherFailuresNameThePortAndTheCause) {
  EXPECT_EQ(bind_failure_message({false, "Permission refusée (os error 13)"}, 8765),
            "Impossible de démarrer le serveur local de l'application (port 8765) : Permission "
            "refusée (os error 13)\n\nL'application va se fermer.");
}

}  // namespace
}  // namespace telva::files
