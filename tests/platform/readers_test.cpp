// Reply readers and the wording of failed statuses and sends.
#include <gtest/gtest.h>

#include <string>

#include "platform/records.hpp"
#include "platform/request.hpp"

namespace telva::platform {
namespace {

// Builds a response in memory, so the readers are tested with no connection. No header is set
// here, so what a reader returns in these tests has to come from the status and the body.
http::Response reply(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.version = "HTTP/1.1";
  r.body = std::move(body);
  return r;
}

// Folds both outcomes into one string, so a table row can hold either in the same column. The
// `<value …>` wrapper keeps a JSON text that was read apart from an error with the same wording.
// The dump does not keep the order of the reply: `{"b":1,"a":[true]}` comes out with `a` first.
std::string err(const Result<Json>& r) { return r ? "<value " + json::dump(*r) + ">" : r.error(); }

TEST(Readers, ReadJsonValueAndCheckReply) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string json_value;  // read_json_value: value as JSON text, or the error
    std::string check;       // check_reply: value as JSON text, or the error
  };
  const std::string html = "<html><body>oops</body></html>";
  // The two readers differ in two ways. On a failed status, read_json_value puts the status text
  // before the body's error, while check_reply gives the error alone. On a success status with an
  // unreadable body, read_json_value fails and check_reply answers `{}`. The 401 row uses a body
  // that is not valid UTF-8 to show that this status settles the answer whatever came with it. In
  // `[1] [2]` the second bracket is the fifth character, hence column 5.
  const Case cases[] = {
      {"401 whatever the body", 401, "\xff not even text", "non authentifié", "non authentifié"},
      {"400 with error", 400, R"({"error":"nom déjà pris"})", "400 Bad Request : nom déjà pris",
       "nom déjà pris"},
      {"404 with empty error", 404, R"({"error":""})", "404 Not Found : ", ""},
      {"409 error not a string", 409, R"({"error":{"message":"x"}})",
       "409 Conflict : erreur inconnue", "erreur inconnue"},
      {"500 HTML", 500, html, "500 Internal Server Error : erreur inconnue", "erreur inconnue"},
      {"unknown status", 599, "", "599 <unknown status code> : erreur inconnue",
       "erreur inconnue"},
      {"302 is not success", 302, "", "302 Found : erreur inconnue", "erreur inconnue"},
      {"200 object", 200, R"({"b":1,"a":[true]})", R"(<value {"a":[true],"b":1}>)",
       R"(<value {"a":[true],"b":1}>)"},
      {"204 empty body", 204, "",
       "réponse de la gateway illisible : EOF while parsing a value at line 1 column 0",
       "<value {}>"},
      {"200 value then newline", 200, "[1]\n", "<value [1]>", "<value [1]>"},
      {"200 two values", 200, "[1] [2]",
       "réponse de la gateway illisible : trailing characters at line 1 column 5", "<value {}>"},
      {"200 duplicate members, last wins", 200, R"({"a":1,"a":2})", R"(<value {"a":2}>)",
       R"(<value {"a":2}>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(err(read_json_value(reply(c.status, c.body))), c.json_value);
    EXPECT_EQ(err(check_reply(reply(c.status, c.body))), c.check);
  }
}

TEST(Readers, TypedReplies) {
  // Holds just the five members a session needs, so the rows can use it bare, followed by other
  // characters, or wrapped in brackets as a list.
  const std::string session =
      R"({"id":"p1","name":"N","working_dir":"","kind":"discussion","created_at":1})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* expected;  // nullptr: read
  };
  // The typed reader is stricter than read_json_value about repeated members: there the last one
  // wins, here a repeat is an error even for a member the record does not know, such as `x`.
  // Whitespace after the record is accepted, but one other character is not. An array in place of
  // the object is reported by its length, so one session in brackets gives "invalid length 1".
  const Case cases[] = {
      {"one record", 200, session, nullptr},
      {"trailing whitespace", 200, session + " \t\r\n", nullptr},
      {"401", 401, session, "non authentifié"},
      {"403 with error", 403, R"({"error":"interdit"})", "403 Forbidden : interdit"},
      {"trailing value", 200, session + "x",
       "réponse de la gateway illisible : trailing characters"},
      {"duplicate member", 200,
       R"({"id":"p1","id":"p2","name":"N","working_dir":"","kind":"k","created_at":1})",
       "réponse de la gateway illisible : duplicate field `id`"},
      {"duplicate unknown member", 200,
       R"({"x":1,"x":2,"id":"p1","name":"N","working_dir":"","kind":"k","created_at":1})",
       "réponse de la gateway illisible : duplicate field `x`"},
      {"missing member", 200, R"({"id":"p1","working_dir":"","kind":"k","created_at":1})",
       "réponse de la gateway illisible : missing field `name`"},
      {"list where one expected", 200, "[" + session + "]",
       "réponse de la gateway illisible : invalid length 1, expected struct SessionInfo"},
      {"string", 200, R"("p1")",
       "réponse de la gateway illisible : invalid type: string \"p1\", expected struct SessionInfo"},
      {"empty body", 200, "", "réponse de la gateway illisible : EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_session_info(reply(c.status, c.body));
    if (!c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->id, "p1");
    } else {
      ASSERT_FALSE(r.has_value());
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // The rows can then leave out what follows the message, such as a line and column.
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    }
  }
  // The same record appears twice on purpose: two entries with the same id both stay in the list.
  auto list = read_session_list(reply(200, "[" + session + "," + session + "]"));
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->size(), 2u);
  // An empty array is a successful reading of no sessions, not an error.
  EXPECT_TRUE(read_session_list(reply(200, "[]"))->empty());
  EXPECT_EQ(read_session_list(reply(200, session)).error(),
            "réponse de la gateway illisible : invalid type: map, expected a sequence");
  // This element has a wrong type for `id` and also lacks the other required members. The type
  // error is the one reported, and the text does not say which element it came from.
  EXPECT_EQ(read_session_list(reply(200, R"([{"id":1}])")).error(),
            "réponse de la gateway illisible : invalid type: integer `1`, expected a string");

  auto login = read_login_result(reply(200, R"({"token":"t","expires_at":17.5,"username":"u"})"));
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(login->token, "t");
  EXPECT_EQ(login->username, "u");
  // 17.5 has an exact binary form, so comparing the doubles for equality is sound here.
  EXPECT_EQ(login->expires_at, 17.5);
  EXPECT_EQ(read_login_result(reply(200, R"({"token":"t","username":"u"})")).error(),
            "réponse de la gateway illisible : missing field `expires_at`");

  // Only the outer array is required: an object, a string and a number are all accepted as
  // elements and left as plain JSON values.
  auto values = read_value_list(reply(200, R"([{"id":"c1"},"x",3])"));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(json::dump((*values)[0]), R"({"id":"c1"})");
  EXPECT_EQ(values->size(), 3u);
}

TEST(Wording, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // The placeholder depends on the code having no known reason phrase, not on its being a failure:
  // 299 is in the success range and gets it too.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(Wording, ErrorDetailFromBody) {
  // 300 characters is the longest detail kept whole, so the rows below sit on that edge and one
  // past it.
  const std::string t300(300, 'a');
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> detail;
  };
  // The rows fix the order of the search: `error` (or its nested `message`), then `detail`, then
  // `message`. A blank or non-string candidate is passed over: with `"error":"  "` the detail " à
  // voir " is used, trimmed. JSON with none of these members comes back as its own text, while a
  // body that starts with `<` after whitespace gives nothing. In the accented row the "é" is
  // character 301, so it is dropped whole and the result is 300 characters followed by "…".
  // Trimming also removes the no-break space.
  const Case cases[] = {
      {"blank", " \n\t ", std::nullopt},
      {"error member", R"({"error":"  trop long  "})", "trop long"},
      {"blank error then detail", R"({"error":"  ","detail":" à voir "})", "à voir"},
      {"nested message", R"({"error":{"message":"quota"},"detail":"d"})", "quota"},
      {"message last", R"({"message":"m","detail":1})", "m"},
      {"JSON without any", R"({"status":"bad"})", R"({"status":"bad"})"},
      {"HTML", "  <html>erreur</html>", std::nullopt},
      {"exactly 300", t300, t300},
      {"301", t300 + "b", t300 + "…"},
      {"300 accented", std::string(150, 'a') + std::string(150, 'e') + "é",
       std::string(150, 'a') + std::string(150, 'e') + "…"},
      {"plain text trimmed", "\u00a0 Service en maintenance \n", "Service en maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_detail_from_body(c.body), c.detail);
  }
}

TEST(Wording, HttpStatusMessage) {
  struct Case {
    const char* service;
    int status;
    const char* body;
    const char* text;
  };
  // A detail changes the 504 text more than the others: it replaces the advice to split the
  // request. For 502 and 503 the advice to retry stays and the detail is added after it. Other
  // statuses use the status text, followed by " : " and the detail only when the body yields one,
  // so an empty body with 418 ends at the reason phrase.
  const Case cases[] = {
      {"Le modèle", 504, "",
       "Le modèle n'a pas terminé à temps (erreur 504). La demande est probablement trop longue : "
       "découpe-la."},
      {"Le modèle", 504, R"({"detail":"délai amont"})",
       "Le modèle n'a pas terminé à temps (erreur 504). Détail : délai amont"},
      {"Le service d'embeddings", 503, R"({"message":"surcharge"})",
       "Le service d'embeddings n'a pas répondu (erreur 503). Réessaie dans un instant. Détail : "
       "surcharge"},
      {"La lecture de page web", 502, "<html/>",
       "La lecture de page web n'a pas répondu (erreur 502). Réessaie dans un instant."},
      {"La recherche web", 418, "", "La recherche web a répondu 418 I'm a teapot"},
      {"La recherche web", 401, "nope", "La recherche web a répondu 401 Unauthorized : nope"},
      {"Le modèle", 599, R"({"error":"x"})", "Le modèle a répondu 599 <unknown status code> : x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http_status_message(c.service, c.status, c.body), c.text);
  }
}

// The text is fixed so that the tests can spell out the whole expected message. The causes keep
// the order given, and `settings` stays at its default unless a test fills it.
http::Error error_with(std::vector<http::Cause> causes) {
  http::Error e;
  e.text = "échec de la requête GET https://h/sessions";
  e.causes = std::move(causes);
  return e;
}

TEST(Wording, DescribeSendErrorAndCutConnections) {
  using http::CauseKind;
  using http::IoKind;
  const std::string unreachable =
      " — la plateforme est injoignable (redémarrage en cours ou connexion internet coupée ?) ; "
      "réessaie dans un instant";
  const std::string cut =
      " — la connexion à la plateforme a été coupée en cours de route (réseau instable : Wi-Fi, "
      "VPN, mise en veille ?) ; vérifie ta connexion puis réessaie";
  const std::string late = " — la plateforme n'a pas répondu à temps ; réessaie dans un instant";
  // This text and `refused` end with a space because the name of the setting is appended to them.
  // Only the server certificate case then adds `authority` after the name.
  const std::string unverified =
      " — ce poste ne peut pas vérifier le certificat de la plateforme : vérifie le réglage ";
  const std::string authority = ", l'autorité de certification fournie par ton organisation";
  const std::string refused =
      " — le certificat de ce poste manque ou a été refusé par la plateforme : vérifie les réglages ";
  struct Case {
    const char* what;
    std::vector<http::Cause> causes;
    // Expected answer of is_connection_cut, checked separately from the wording because the two
    // are different functions.
    bool is_cut;
    // What must follow the error's own text; empty when the cause calls for no advice.
    std::string suffix;
  };
  // A connect cause wins even when a reset comes before it in the list, and then the error is not
  // a cut. Two kinds of time-out are told apart: one reported by the socket (`io` with
  // `timed_out`) counts as a cut, while `client_timeout` does not and gets the "late" advice. A
  // `message` cause has no finer kind, so its wording decides: "connection closed before message
  // completed" is a cut, the TLS alert text is not.
  const Case cases[] = {
      {"connect", {{CauseKind::connect, "refusée"}}, false, unreachable},
      {"connect wins over io", {{CauseKind::io, "reset", IoKind::connection_reset},
                                {CauseKind::connect, "tls"}}, false, unreachable},
      {"reset", {{CauseKind::io, "reset", IoKind::connection_reset}}, true, cut},
      {"aborted", {{CauseKind::io, "x", IoKind::connection_aborted}}, true, cut},
      {"not connected", {{CauseKind::io, "x", IoKind::not_connected}}, true, cut},
      {"broken pipe", {{CauseKind::io, "x", IoKind::broken_pipe}}, true, cut},
      {"io time-out is a cut", {{CauseKind::io, "x", IoKind::timed_out}}, true, cut},
      {"eof", {{CauseKind::io, "x", IoKind::unexpected_eof}}, true, cut},
      {"closed before the message was complete",
       {{CauseKind::message, "connection closed before message completed"}}, true, cut},
      {"client time-out", {{CauseKind::client_timeout, "délai"}}, false, late},
      {"other io", {{CauseKind::io, "x", IoKind::other}}, false, ""},
      {"other", {{CauseKind::message, "tlsv13 alert certificate required"}}, false, ""},
      {"server certificate not verified", {{CauseKind::server_certificate, "x"}}, false,
       unverified + "auth_proxy_ca" + authority},
      {"client certificate refused", {{CauseKind::client_certificate, "x"}}, false,
       refused + "auth_proxy_cert et auth_proxy_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = error_with(c.causes);
    EXPECT_EQ(is_connection_cut(e), c.is_cut);
    const auto text = describe_send_error("connexion à la gateway", e);
    // The middle part comes from full_text() itself, so these rows check only the context and the
    // suffix around it. How causes are joined is checked with literal texts at the end of this
    // test.
    EXPECT_EQ(text, "connexion à la gateway : " + e.full_text() + c.suffix);
  }
  // The settings named as the client that failed names them.
  auto named = error_with({{CauseKind::client_certificate, "x"}});
  // The order matters: certificate, key, authority. The client certificate advice takes the first
  // two and the server certificate advice the third. The table rows above leave this unset and get
  // the lower-case names. Mixing upper and lower case here shows that names are quoted as given.
  named.settings = {"AUTH_PROXY_CERT", "auth_proxy_key", "AUTH_PROXY_CA"};
  EXPECT_TRUE(describe_send_error("ctx", named).ends_with(refused + "AUTH_PROXY_CERT et auth_proxy_key"));
  // Replaces only the causes, so the settings assigned above are still in force.
  named.causes = {{CauseKind::server_certificate, "x"}};
  EXPECT_TRUE(describe_send_error("ctx", named).ends_with(unverified + "AUTH_PROXY_CA" + authority));
  // Causes deduplicated and joined; no cause part without causes.
  auto dup = error_with({{CauseKind::message, "A"}, {CauseKind::message, ""},
                         {CauseKind::message, "A"}, {CauseKind::message, "B"}});
  // Of the four causes A, empty, A, B, the empty one and the second A are dropped. The two A's are
  // not next to each other, so comparing each cause only with the one before it would not be
  // enough.
  EXPECT_EQ(describe_send_error("ctx", dup),
            "ctx : échec de la requête GET https://h/sessions (cause : A ; B)");
  EXPECT_EQ(describe_send_error("ctx", error_with({})),
            "ctx : échec de la requête GET https://h/sessions");
}

}  // namespace
}  // namespace telva::platform
