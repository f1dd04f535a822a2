#include "files/gateway_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "files/fileops.hpp"
#include "shell/app_state.hpp"
#include "support/project_folder.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_server.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::UpgradeRequest;
using testing::write_file;
using testing::WsServerOptions;
using testing::WsTestServer;

std::string pki(const std::string& name) { return std::string(TELVA_PKI_DIR) + "/" + name; }

GatewayConfig config_for(const std::string& url, const std::string& cert = "client.pem",
                         const std::string& key = "client.key", const std::string& ca = "ca.pem") {
  return GatewayConfig{url, pki(cert), pki(key), pki(ca)};
}

// Records the pauses and returns at once; runs `on_sleep` during each one.
class ScriptedSleeper : public Sleeper {
 public:
  std::function<void()> on_sleep;
  std::vector<std::chrono::milliseconds> waits;
  void sleep(std::chrono::milliseconds d) override {
    waits.push_back(d);
    if (on_sleep) on_sleep();
  }
};

// Runs the bridge on a thread of its own. Ending the scope cuts the server's connections until
// the bridge has returned, so a failed assertion never leaves it blocked.
template <class T>
class Background {
 public:
  Background(WsTestServer& server, std::function<T()> body)
      : server_(server), future_(std::async(std::launch::async, std::move(body))) {}
  ~Background() {
    if (!future_.valid()) return;
    while (future_.wait_for(100ms) != std::future_status::ready) server_.cut_all();
  }
  // The bridge's result; one that is still running after a while fails the test and is cut.
  T get() {
    if (future_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge did not return";
      while (future_.wait_for(100ms) != std::future_status::ready) server_.cut_all();
    }
    return future_.get();
  }

 private:
  WsTestServer& server_;
  std::future<T> future_;
};

// proj is the working folder; outside holds what the bridge must never reach.
class BridgeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(proj_ + "/notes.txt", "é\"\n");
    write_file(proj_ + "/sub/a.txt", "a");
    folder_.link("../outside", "docs");
    folder_.link("../outside/secret.txt", "secret_link");
    slot_.set(folder_.pinned());
  }

  std::string reply_to(const std::string& request) {
    return gateway_response_text(handle_gateway_request(request, slot_));
  }

  testing::ProjectBesideSecret folder_;
  const std::string& root_ = folder_.root;
  const std::string& proj_ = folder_.proj;
  shell::WorkingFolderSlot slot_;
};

struct ReplyCase {
  std::string request;
  std::string reply;    // the exact reply, or its beginning when `prefix`
  bool prefix = false;
};

void expect_replies(const std::vector<ReplyCase>& cases,
                    const std::function<std::string(const std::string&)>& answer) {
  for (const auto& c : cases) {
    const std::string got = answer(c.request);
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.reply)) << c.request << "\n  got " << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.request;
    }
  }
}

TEST_F(BridgeFolder, AnswersEachMethodAndEachMalformedRequest) {
  const std::string status = R"({"result":{"working_dir":")" + proj_ + R"("}})";
  const std::string top = R"(["docs","notes.txt","secret_link","sub"])";
  const std::string outside = "Chemin hors du dossier de travail autorisé";
  expect_replies(
      {
          {R"({"id":"1","method":"status"})", R"({"id":"1",)" + status.substr(1)},
          {R"({"id":"3","method":"status","extra":true})", R"({"id":"3",)" + status.substr(1)},
          {R"(["4","status"])", R"({"id":"4",)" + status.substr(1)},
          {R"({"id":"d","method":"delete"})", R"({"id":"d","error":"méthode inconnue : delete"})"},
          {R"({"id":"S","method":"Status"})", R"({"id":"S","error":"méthode inconnue : Status"})"},
          // list: a path of the wrong type, or no usable params, lists the top level
          {R"({"id":"l1","method":"list"})", R"({"id":"l1","result":)" + top + "}"},
          {R"({"id":"l2","method":"list","params":null})", R"({"id":"l2","result":)" + top + "}"},
          {R"({"id":"l3","method":"list","params":{}})", R"({"id":"l3","result":)" + top + "}"},
          {R"({"id":"l4","method":"list","params":{"path":"."}})",
           R"({"id":"l4","result":)" + top + "}"},
          {R"({"id":"l5","method":"list","params":{"path":5}})",
           R"({"id":"l5","result":)" + top + "}"},
          {R"(["l6","list",{"path":"sub"}])", R"({"id":"l6","result":["a.txt"]})"},
          {R"({"id":"l7","method":"list","params":{"path":"docs"}})",
           R"({"id":"l7","error":")" + outside + R"("})"},
          // read: non-ASCII text comes back as UTF-8, only quotes and controls escaped
          {R"({"id":"r1","method":"read","params":{"path":"notes.txt"}})",
           R"({"id":"r1","result":{"content":"é\"\n"}})"},
          {R"({"id":"r2","method":"read"})", R"j({"id":"r2","error":"Is a directory (os error 21)"})j"},
          {R"({"id":"r3","method":"read","params":{"path":"/etc/hosts"}})",
           R"({"id":"r3","error":")" + outside + R"("})"},
          {R"({"id":"r4","method":"read","params":{"path":")" + proj_ + R"(/notes.txt"}})",
           R"({"id":"r4","error":")" + outside + R"("})"},
          {R"({"id":"r5","method":"read","params":{"path":"../outside/secret.txt"}})",
           R"({"id":"r5","error":")" + outside + R"("})"},
          {R"({"id":"r6","method":"read","params":{"path":"docs/secret.txt"}})",
           R"({"id":"r6","error":")" + outside + R"("})"},
          {R"({"id":"r7","method":"read","params":{"path":"secret_link"}})",
           R"({"id":"r7","error":")" + outside + R"("})"},
          {R"({"id":"r8","method":"read","params":{"path":"missing.txt"}})",
           R"j({"id":"r8","error":"Fichier ou dossier introuvable (os error 2)"})j"},
          {R"({"id":"x1","method":"read_docx","params":{"path":"notes.txt"}})",
           R"({"id":"x1","error":"docx illisible : )", true},
          {R"({"id":"x2","method":"read_docx","params":{"path":"docs/secret.txt"}})",
           R"({"id":"x2","error":")" + outside + R"("})"},
          // malformed requests: the id is unknown, the folder is not consulted
          {"hello", R"({"id":"?","error":"requête invalide : )", true},
          {R"({"id":7,"method":"status"})",
           R"({"id":"?","error":"requête invalide : invalid type: integer `7`, expected a string"})"},
          {R"({"id":"1","id":"2","method":"status"})",
           R"({"id":"?","error":"requête invalide : duplicate field `id`)", true},
          {R"({"id":"1"})", R"({"id":"?","error":"requête invalide : missing field `method`"})"},
          {R"(["1"])",
           R"({"id":"?","error":"requête invalide : invalid length 1, expected struct IncomingRequest with 3 elements"})"},
          {"5",
           R"({"id":"?","error":"requête invalide : invalid type: integer `5`, expected struct IncomingRequest"})"},
      },
      [&](const std::string& r) { return reply_to(r); });
}

TEST_F(BridgeFolder, WithoutAFolderEveryMethodAnswersNoWorkingDir) {
  slot_.clear();
  expect_replies(
      {
          {R"({"id":"1","method":"status"})", R"({"id":"1","error":"no_working_dir"})"},
          {R"({"id":"2","method":"delete"})", R"({"id":"2","error":"no_working_dir"})"},
          {R"({"id":"3","method":"write","params":{"path":"a.txt","content":"x"}})",
           R"({"id":"3","error":"no_working_dir"})"},
          {"[]", R"({"id":"?","error":"requête invalide : )", true},
      },
      [&](const std::string& r) { return reply_to(r); });
  EXPECT_FALSE(stdfs::exists(proj_ + "/a.txt"));
}

TEST_F(BridgeFolder, WritesStayInsideTheFolder) {
  const std::string outside = "Chemin hors du dossier de travail autorisé";
  expect_replies(
      {
          {R"({"id":"w1","method":"write","params":{"path":"new/dir/f.txt","content":"x"}})",
           R"({"id":"w1","result":{"ok":true}})"},
          {R"({"id":"w2","method":"write","params":{"path":"notes.txt"}})",
           R"({"id":"w2","result":{"ok":true}})"},
          {R"({"id":"w3","method":"write","params":{"path":"docs/evil.txt","content":"x"}})",
           R"({"id":"w3","error":")" + outside + R"("})"},
          {R"({"id":"w4","method":"write","params":{"path":"../evil.txt","content":"x"}})",
           R"({"id":"w4","error":")" + outside + R"("})"},
          {R"({"id":"w5","method":"write","params":{"path":"secret_link","content":"x"}})",
           R"({"id":"w5","error":")" + outside + R"("})"},
          {R"({"id":"w6","method":"write","params":{"path":"sub/a.txt/x","content":"x"}})",
           R"j({"id":"w6","error":"Not a directory (os error 20)"})j"},
          {R"({"id":"d1","method":"write_docx","params":{"path":"a.docx","paragraphs":["A",3,"B"]}})",
           R"({"id":"d1","result":{"ok":true}})"},
          {R"({"id":"d2","method":"read_docx","params":{"path":"a.docx"}})",
           R"({"id":"d2","result":{"content":"A\nB"}})"},
          {R"({"id":"d3","method":"write_docx","params":{"path":"docs/x.docx","paragraphs":["A"]}})",
           R"({"id":"d3","error":")" + outside + R"("})"},
          {R"({"id":"d4","method":"write_docx","params":{"path":"empty.docx","paragraphs":"A"}})",
           R"({"id":"d4","result":{"ok":true}})"},
      },
      [&](const std::string& r) { return reply_to(r); });
  EXPECT_EQ(read_file(proj_ + "/new/dir/f.txt"), "x");
  EXPECT_EQ(read_file(proj_ + "/notes.txt"), "");
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/evil.txt"));
  EXPECT_FALSE(stdfs::exists(root_ + "/evil.txt"));
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/x.docx"));
  EXPECT_EQ(read_docx_text(folder_.pinned(), proj_ + "/empty.docx").value_or("?"), "");
}

// On a full disk a write answers the system's error and the file keeps its old content.
TEST_F(BridgeFolder, AWriteOnAFullDiskAnswersTheErrorAndKeepsTheFile) {
  const std::vector<ReplyCase> cases = {
      {R"({"id":"w","method":"write","params":{"path":"notes.txt","content":")" +
           std::string(4096, 'n') + R"("}})",
       R"j({"id":"w","error":"File too large (os error 27)"})j"},
      {R"({"id":"d","method":"write_docx","params":{"path":"notes.txt","paragraphs":["A"]}})",
       R"j({"id":"d","error":"File too large (os error 27)"})j"},
  };
  testing::FileSizeLimit limit(1024);
  expect_replies(cases, [&](const std::string& r) { return reply_to(r); });
  EXPECT_EQ(read_file(proj_ + "/notes.txt"), "é\"\n");
}

TEST(GatewayUrl, GivesTheConnectionPointOfEachUrl) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_field, target;
  };
  const Case cases[] = {
      {"wss://host:9443/bridge?x=1", true, "host", "9443", "host:9443", "/bridge?x=1"},
      {"wss://host", true, "host", "443", "host", "/"},
      {"ws://localhost/a/b", false, "localhost", "80", "localhost", "/a/b"},
      {"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/"},
      {"ws://[::1]/x", false, "::1", "80", "[::1]", "/x"},
      {"wss://user:secret@host:8443/p#frag", true, "host", "8443", "host:8443", "/p"},
      {"wss://[::1]:9000/x", true, "::1", "9000", "[::1]:9000", "/x"},
  };
  for (const auto& c : cases) {
    auto e = parse_gateway_url(c.url);
    ASSERT_TRUE(e) << c.url << ": " << e.error();
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->host_field, c.host_field) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
  }
  for (const std::string bad : {"ftp://host/x", "https://host/", "not a url", "wss://", ""}) {
    auto e = parse_gateway_url(bad);
    EXPECT_FALSE(e) << bad;
  }
  // The log names the endpoint without its user information.
  EXPECT_EQ(gateway_url_for_log("wss://user:secret@host:8443/p?q=a@b"), "wss://host:8443/p?q=a@b");
  EXPECT_EQ(gateway_url_for_log("wss://a@b@host/"), "wss://host/");
  EXPECT_EQ(gateway_url_for_log("wss://host/p?q=a@b"), "wss://host/p?q=a@b");
  // In clear only to this computer: the folder's files would cross the network unprotected.
  for (const std::string remote : {"ws://host/a/b", "ws://10.0.0.2:80/", "WS://gateway.example/",
                                    "ws://localhost./", "ws://LocalHost.:8080/x"}) {
    auto e = parse_gateway_url(remote);
    ASSERT_FALSE(e) << remote;
    EXPECT_EQ(e.error(),
              "connexion en clair refusée : une adresse « ws:// » n'est admise que vers cet "
              "ordinateur (localhost, 127.0.0.1, ::1) ; utilisez « wss:// »")
        << remote;
  }
  auto ftp = parse_gateway_url("ftp://host/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "schéma d'adresse non pris en charge : « ftp »");
  // The URL may carry a password: it is never repeated in an error.
  auto with_password = parse_gateway_url("wss://user:secret@ho st/");
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().find("secret"), std::string::npos);
}

class GatewayTlsFiles : public ::testing::Test {
 protected:
  std::string fixture(const std::string& name, const std::string& content) {
    const std::string path = (tmp_.path() / name).string();
    write_file(path, content);
    return path;
  }
  TempDir tmp_;
};

TEST_F(GatewayTlsFiles, ReadsOnlyWhatEachFileMustHold) {
  const std::string ca = read_file(pki("ca.pem"));
  const std::string client_key = read_file(pki("client.key"));
  const std::string rsa_key = read_file(pki("client-rsa.key"));
  const std::string missing = (tmp_.path() / "missing.pem").string();
  const std::string truncated = fixture("truncated.pem", ca.substr(0, ca.size() / 2));
  const std::string not_der = fixture(
      "notder.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  struct Case {
    std::string what;
    GatewayConfig config;
    std::optional<std::string> error;  // none: accepted
    bool prefix = false;
  };
  const std::string no_key = no_private_key_error();
  const std::string enoent = "Fichier ou dossier introuvable (os error 2)";
  const std::vector<Case> cases = {
      {"the test identity", config_for("wss://x/"), std::nullopt},
      {"a chain with its CA", config_for("wss://x/", "client-chain.pem"), std::nullopt},
      {"a PKCS #1 key before the PKCS #8 one is skipped",
       {"wss://x/", pki("client.pem"), fixture("two.key", rsa_key + client_key), pki("ca.pem")},
       std::nullopt},
      {"blocks of other types in the CA file are skipped",
       {"wss://x/", pki("client.pem"), pki("client.key"), fixture("mixed.pem", client_key + ca)},
       std::nullopt},
      {"missing CA file", {"wss://x/", pki("client.pem"), pki("client.key"), missing}, enoent},
      {"missing certificate file", {"wss://x/", missing, pki("client.key"), pki("ca.pem")}, enoent},
      {"missing key file", {"wss://x/", pki("client.pem"), missing, pki("ca.pem")}, enoent},
      {"PKCS #1 key only", config_for("wss://x/", "client-rsa.pem", "client-rsa.key"), no_key},
      {"SEC 1 key only", config_for("wss://x/", "client-ec.pem", "client-ec.key"), no_key},
      {"no key at all", config_for("wss://x/", "client.pem", "client.pem"), no_key},
      {"a block without its end line",
       {"wss://x/", pki("client.pem"), pki("client.key"), truncated}, "PEM mal formé", true},
      {"a certificate block that is not a certificate",
       {"wss://x/", pki("client.pem"), pki("client.key"), not_der}, "certificat illisible", true},
      {"a key that is not the certificate's",
       config_for("wss://x/", "client.pem", "other-client.key"), "clé privée refusée", true},
      {"a certificate file without certificate",
       {"wss://x/", pki("client.key"), pki("client.key"), pki("ca.pem")},
       "aucun certificat client dans le fichier fourni"},
  };
  for (const auto& c : cases) {
    auto tls = load_gateway_tls(c.config);
    if (!c.error) {
      EXPECT_TRUE(tls) << c.what << ": " << tls.error();
    } else if (tls) {
      ADD_FAILURE() << c.what << ": accepted";
    } else if (c.prefix) {
      EXPECT_TRUE(tls.error().starts_with(*c.error)) << c.what << ": " << tls.error();
    } else {
      EXPECT_EQ(tls.error(), *c.error) << c.what;
    }
  }
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

class BridgeOverNetwork : public BridgeFolder {};

TEST_F(BridgeOverNetwork, ServesEveryMethodInArrivalOrderOverMutualTls) {
  diag::Capture lines;
  WsTestServer server;
  const auto config = config_for(server.url("/bridge?x=1"));
  Background<Status> bridge(server, [&] { return gateway_serve(config, slot_); });
  auto peer = server.accept();
  ASSERT_TRUE(peer) << server.last_failure();

  // The opening handshake carries its own fields and nothing else.
  const UpgradeRequest& up = peer->request();
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/bridge?x=1");
  std::set<std::string> names;
  for (const auto& [name, value] : up.headers) names.insert(lower(name));
  EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "sec-websocket-key",
                                          "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(up.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(lower(up.header("Upgrade").value_or("")), "websocket");
  EXPECT_EQ(up.header("Sec-WebSocket-Version"), "13");
  auto key = base64::decode(up.header("Sec-WebSocket-Key").value_or(""));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);

  // Sent back to back, with frames that need no answer in between: one reply per request,
  // in the order sent, each request seeing the effect of the one before.
  const std::vector<std::pair<std::string, std::string>> exchange = {
      {R"({"id":"1","method":"status"})",
       R"({"id":"1","result":{"working_dir":")" + proj_ + R"("}})"},
      {R"({"id":"2","method":"write","params":{"path":"out/n.txt","content":"un"}})",
       R"({"id":"2","result":{"ok":true}})"},
      {R"({"id":"3","method":"read","params":{"path":"out/n.txt"}})",
       R"({"id":"3","result":{"content":"un"}})"},
      {R"({"id":"4","method":"list","params":{"path":"out"}})", R"({"id":"4","result":["n.txt"]})"},
      {R"({"id":"5","method":"write_docx","params":{"path":"out/d.docx","paragraphs":["A","B"]}})",
       R"({"id":"5","result":{"ok":true}})"},
      {R"({"id":"6","method":"read_docx","params":{"path":"out/d.docx"}})",
       R"({"id":"6","result":{"content":"A\nB"}})"},
      {R"({"id":"7","method":"read","params":{"path":"docs/secret.txt"}})",
       R"({"id":"7","error":"Chemin hors du dossier de travail autorisé"})"},
      {"hello", R"({"id":"?","error":"requête invalide : )"},
  };
  for (std::size_t i = 0; i < exchange.size(); ++i) {
    peer->send_text(exchange[i].first);
    if (i == 2) peer->send_binary("\x01\x02");
    if (i == 4) peer->ping();
  }
  peer->send_text(R"({"id":"last","method":"list","params":{"path":"sub"}})");
  for (const auto& [request, reply] : exchange) {
    auto got = peer->read_text();
    ASSERT_TRUE(got) << "no reply to " << request;
    EXPECT_TRUE(got->starts_with(reply)) << *got;
  }
  // Nothing was answered to the frames that carry no request.
  EXPECT_EQ(peer->read_text(), R"({"id":"last","result":["a.txt"]})");

  peer->close();
  auto served = bridge.get();
  EXPECT_TRUE(served) << served.error();
  EXPECT_TRUE(lines.contains("[gateway_client] connecté à " + config.url));
}

TEST_F(BridgeOverNetwork, VerifiesTheServerByNameAndTriesEachAddress) {
  WsTestServer server;
  // "localhost" may resolve to ::1 first, where nothing listens.
  const auto config = config_for("wss://localhost:" + std::to_string(server.port()) + "/");
  Background<Status> bridge(server, [&] { return gateway_serve(config, slot_); });
  auto peer = server.accept();
  ASSERT_TRUE(peer) << server.last_failure();
  EXPECT_EQ(peer->request().header("Host"), "localhost:" + std::to_string(server.port()));
  peer->send_text(R"(["1","list",{"path":"sub"}])");
  EXPECT_EQ(peer->read_text(), R"({"id":"1","result":["a.txt"]})");
  peer->close();
  EXPECT_TRUE(bridge.get());
}

TEST_F(BridgeOverNetwork, RefusedConnectionsEndTheAttemptWithAnError) {
  const std::string empty_ca = (folder_.tmp.path() / "empty.pem").string();
  write_file(empty_ca, "");
  struct Case {
    std::string what;
    WsServerOptions server;
    std::function<GatewayConfig(const WsTestServer&)> config;
    std::string error_part;  // a piece of the error text ("" when any error will do)
  };
  const std::vector<Case> cases = {
      {"server certificate from a CA that is not configured",
       {.cert = "other-server.pem", .key = "other-server.key"},
       [](const WsTestServer& s) { return config_for(s.url()); }, "certificate verify failed"},
      {"configured roots only: an empty CA file trusts nobody", {},
       [&](const WsTestServer& s) {
         return GatewayConfig{s.url(), pki("client.pem"), pki("client.key"), empty_ca};
       },
       "certificate verify failed"},
      {"server certificate for another address", {.address = "127.0.0.2"},
       [](const WsTestServer& s) { return config_for(s.url()); }, "mismatch"},
      {"client certificate the server does not trust", {},
       [](const WsTestServer& s) {
         return config_for(s.url(), "other-client.pem", "other-client.key");
       },
       ""},
      {"upgrade refused", {.refuse_upgrade = true},
       [](const WsTestServer& s) { return config_for(s.url()); }, ""},
      {"plain server behind a wss URL", {.tls = false},
       [](const WsTestServer& s) {
         return config_for("wss://127.0.0.1:" + std::to_string(s.port()) + "/");
       },
       ""},
  };
  for (const auto& c : cases) {
    WsTestServer server(c.server);
    const auto config = c.config(server);
    Background<Status> bridge(server, [&] { return gateway_serve(config, slot_); });
    auto served = bridge.get();
    ASSERT_FALSE(served) << c.what;
    EXPECT_NE(served.error().find(c.error_part), std::string::npos)
        << c.what << ": " << served.error();
    EXPECT_FALSE(server.accept(0s)) << c.what;
  }
}

// "localhost" is this computer whatever the resolver answers: the bridge connects to a
// loopback address for it itself. Shown in a child process with its own view of /etc/hosts,
// where the name stands for another address.
TEST_F(BridgeOverNetwork, LocalhostIsThisComputerWhateverTheHostsFileSays) {
  const std::string hosts = (folder_.tmp.path() / "hosts").string();
  write_file(hosts, "127.0.0.9 localhost\n");
  constexpr int kNoPrivateHosts = 77;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      std::_Exit(kNoPrivateHosts);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0 || !found) std::_Exit(kNoPrivateHosts);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (ntohl(v4->sin_addr.s_addr) != 0x7f000009) std::_Exit(kNoPrivateHosts);
    ::freeaddrinfo(found);

    WsTestServer server({.tls = false});  // on 127.0.0.1 only
    const auto config = config_for("ws://localhost:" + std::to_string(server.port()) + "/");
    auto bridge = std::async(std::launch::async, [&] { return gateway_serve(config, slot_); });
    auto peer = server.accept(10s);
    if (!peer) std::_Exit(1);
    peer->send_text(R"({"id":"h","method":"read","params":{"path":"sub/a.txt"}})");
    if (peer->read_text() != R"({"id":"h","result":{"content":"a"}})") std::_Exit(2);
    peer->close();
    std::_Exit(bridge.get() ? 0 : 3);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoPrivateHosts) GTEST_SKIP() << "no private view of /etc/hosts here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no connection to 127.0.0.1";
}

TEST_F(BridgeOverNetwork, PlainWebsocketStillNeedsTheThreeFiles) {
  WsTestServer server({.tls = false});
  auto missing_ca = config_for(server.url());
  missing_ca.ca = (folder_.tmp.path() / "missing.pem").string();
  auto refused = gateway_serve(missing_ca, slot_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Fichier ou dossier introuvable (os error 2)");
  EXPECT_FALSE(server.accept(0s));

  const auto config = config_for(server.url());
  Background<Status> bridge(server, [&] { return gateway_serve(config, slot_); });
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"id":"p","method":"read","params":{"path":"sub/a.txt"}})");
  EXPECT_EQ(peer->read_text(), R"({"id":"p","result":{"content":"a"}})");
  peer->close();
  EXPECT_TRUE(bridge.get());
}

TEST_F(BridgeOverNetwork, ATextMessageThatIsNotUtf8EndsTheConnection) {
  WsTestServer server;
  const auto config = config_for(server.url());
  Background<Status> bridge(server, [&] { return gateway_serve(config, slot_); });
  auto peer = server.accept();
  ASSERT_TRUE(peer) << server.last_failure();
  // A pong asks for nothing: the request after it gets the first reply.
  peer->pong();
  peer->send_text(R"({"id":"1","method":"read","params":{"path":"sub/a.txt"}})");
  EXPECT_EQ(peer->read_text(), R"({"id":"1","result":{"content":"a"}})");
  peer->send_text("{\"id\":\"\xff\",\"method\":\"status\"}");
  EXPECT_EQ(peer->read_text(), std::nullopt);
  auto served = bridge.get();
  EXPECT_FALSE(served) << "a broken message was taken for the gateway's close";
}

// A message longer than the bridge takes is answered with an error, and the connection goes on;
// one of exactly the largest size is served.
TEST_F(BridgeOverNetwork, AMessageOverTheLargestSizeIsAnsweredAndTheConnectionGoesOn) {
  WsTestServer server;
  const auto config = config_for(server.url());
  Background<Status> bridge(server, [&] { return gateway_serve(config, slot_); });
  auto peer = server.accept();
  ASSERT_TRUE(peer) << server.last_failure();
  const auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  peer->send_text(padded(R"({"id":"g","method":"read","params":{"path":"sub/a.txt"}})",
                         kMaxBridgeMessageBytes + 1));
  EXPECT_EQ(peer->read_text(),
            R"({"id":"?","error":"requête invalide : message de plus de 16 Mio"})");
  peer->send_text(padded(R"({"id":"m","method":"read","params":{"path":"sub/a.txt"}})",
                         kMaxBridgeMessageBytes));
  EXPECT_EQ(peer->read_text(), R"({"id":"m","result":{"content":"a"}})");
  peer->close();
  EXPECT_TRUE(bridge.get());
}

// A listening socket that takes connections and never says anything: a stalled gateway.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent listener: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket resets the connections it holds, so nothing waits on it any more.
  ~SilentListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A gateway that accepts the connection and then stays silent ends the attempt once the
// deadline has passed, and the bridge tries again.
TEST(GatewayLoop, AStalledGatewayEndsTheAttemptAtTheDeadline) {
  struct Case {
    const char* scheme;
    const char* step;
  };
  for (const Case c : {Case{"wss", "poignée de main TLS"}, Case{"ws", "ouverture du websocket"}}) {
    SCOPED_TRACE(c.scheme);
    SilentListener gateway;
    GatewayConfig config =
        config_for(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(gateway.port()) + "/");
    config.handshake_timeout = 200ms;
    diag::Capture lines;
    shell::WorkingFolderSlot slot;
    ScriptedSleeper sleeper;
    auto loop = std::async(std::launch::async, [&] {
      gateway_reconnect_loop(config, slot, {.sleeper = &sleeper, .max_attempts = 2});
    });
    if (loop.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge still waits for the silent gateway";
      gateway.close();
      loop.wait();
      continue;
    }
    const std::string failed = "[gateway_client] erreur de connexion : la gateway n'a pas "
                               "répondu dans le délai de 200 ms (" + std::string(c.step) + ")";
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{
                  failed, "[gateway_client] nouvelle tentative de connexion…", failed}));
  }
}

TEST(GatewayLoop, AnAttemptThatCannotStartIsTriedAgainForever) {
  struct Case {
    GatewayConfig config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {config_for("ftp://127.0.0.1/x"), "schéma d'adresse non pris en charge : « ftp »"},
      {config_for("wss://127.0.0.1/x", "client-rsa.pem", "client-rsa.key"), no_private_key_error()},
  };
  for (const auto& c : cases) {
    diag::Capture lines;
    shell::WorkingFolderSlot slot;
    ScriptedSleeper sleeper;
    gateway_reconnect_loop(c.config, slot, {.sleeper = &sleeper, .max_attempts = 3});
    const std::string failed = "[gateway_client] erreur de connexion : " + c.error;
    const std::string retry = "[gateway_client] nouvelle tentative de connexion…";
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{failed, retry, failed, retry, failed}))
        << c.config.url;
    EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>(2, 3000ms));
  }
}

TEST_F(BridgeOverNetwork, TriesAgainThreeSecondsAfterEveryEnd) {
  diag::Capture lines;
  WsTestServer server;
  // The first attempt finds no CA file; it appears during the pause.
  const std::string ca = (folder_.tmp.path() / "later" / "ca.pem").string();
  GatewayConfig config{server.url(), pki("client.pem"), pki("client.key"), ca};
  ScriptedSleeper sleeper;
  sleeper.on_sleep = [&] {
    if (sleeper.waits.size() == 1) write_file(ca, read_file(pki("ca.pem")));
  };
  Background<int> bridge(server, [&] {
    gateway_reconnect_loop(config, slot_, {.sleeper = &sleeper, .max_attempts = 4});
    return 0;
  });

  // Second attempt: connected, then closed by the gateway; third: cut without a close frame.
  auto first = server.accept();
  ASSERT_TRUE(first) << server.last_failure();
  first->close();
  auto second = server.accept();
  ASSERT_TRUE(second) << server.last_failure();
  second->send_text(R"({"id":"s","method":"status"})");
  EXPECT_TRUE(second->read_text());
  server.cut_all();
  auto third = server.accept();
  ASSERT_TRUE(third) << server.last_failure();
  third->close();
  bridge.get();

  const std::string connected = "[gateway_client] connecté à " + config.url;
  const std::string retry = "[gateway_client] nouvelle tentative de connexion…";
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 10u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "[gateway_client] erreur de connexion : Fichier ou dossier introuvable (os error 2)");
  EXPECT_EQ(got[1], retry);
  EXPECT_EQ(got[2], connected);
  EXPECT_EQ(got[3], "[gateway_client] connexion fermée par la gateway");
  EXPECT_EQ(got[4], retry);
  EXPECT_EQ(got[5], connected);
  EXPECT_TRUE(got[6].starts_with("[gateway_client] erreur de connexion : ")) << got[6];
  EXPECT_EQ(got[7], retry);
  EXPECT_EQ(got[8], connected);
  EXPECT_EQ(got[9], "[gateway_client] connexion fermée par la gateway");
  EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>(3, 3000ms));
}

}  // namespace
}  // namespace telva::files
