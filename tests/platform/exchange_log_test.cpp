#include "platform/exchange_log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/text.hpp"

namespace telva::platform {
namespace {

const std::string kMasked = "•••••• (masqué)";

TEST(LoggedBody, MasksSecretsAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"login request", R"({"username":"ana","password":"hunter2"})",
       R"({"password":")" + kMasked + R"(","username":"ana"})"},
      {"login reply", R"({"token":"abc","expires_at":1,"username":"ana","refresh_token":"r","id_token":"i"})",
       R"({"expires_at":1,"id_token":")" + kMasked + R"(","refresh_token":")" + kMasked +
           R"(","token":")" + kMasked + R"(","username":"ana"})"},
      {"array of objects", R"([{"token":"a"},{"x":{"code":"1234","code_verifier":"v"}}])",
       R"([{"token":")" + kMasked + R"("},{"x":{"code":")" + kMasked + R"(","code_verifier":")" +
           kMasked + R"("}}])"},
      {"secret key holding an object is walked",
       R"({"token":{"access_token":"a","n":1},"Password":"kept"})",
       R"({"Password":"kept","token":{"access_token":")" + kMasked + R"(","n":1}})"},
      {"secret key holding a number is kept", R"({"code":404})", R"({"code":404})"},
      {"every secret key",
       R"({"new_password":"a","current_password":"b","access_token":"c","password":"d"})",
       R"({"access_token":")" + kMasked + R"(","current_password":")" + kMasked +
           R"(","new_password":")" + kMasked + R"(","password":")" + kMasked + R"("})"},
      {"JSON string stays text", R"("token")", R"("token")"},
      {"JSON number stays text", " 42 ", " 42 "},
      {"not JSON", "plain text", "plain text"},
      {"invalid UTF-8", "a\xff\xfe" "b", "a\uFFFD\uFFFD" "b"},
      {"spacing lost", "{ \"b\" : 1 ,\n \"a\" : [ 1 , 2 ] }", R"({"a":[1,2],"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log_body_text(c.body), c.logged);
  }
}

TEST(LoggedBody, CutsLongTextsAfterMasking) {
  // A masked object longer than the limit. The secret comes first and survives the cut, masked:
  // cutting the raw body first would leave text that is no longer JSON, and the secret in clear.
  const std::string secret = "SECRET-VALUE-THAT-MUST-NOT-LEAK";
  const std::string filler(kLoggedBodyLimit, 'x');
  const auto logged = log_body_text(R"({"password":")" + secret + R"(","zz":")" + filler + R"("})");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->find(secret), std::string::npos);
  EXPECT_TRUE(logged->starts_with(R"({"password":")" + kMasked + R"(","zz":"xxx)"));
  const std::string marker(kCutMarker);
  EXPECT_TRUE(logged->ends_with("x" + marker));
  EXPECT_EQ(text::char_count(*logged), kLoggedBodyLimit + text::char_count(marker));

  // Text: the cut counts characters, not bytes.
  std::string accented;
  for (std::size_t i = 0; i < kLoggedBodyLimit + 1; ++i) accented += "é";
  const auto cut = log_body_text(accented);
  EXPECT_EQ(cut->size(), kLoggedBodyLimit * 2 + marker.size());
  // Exactly at the limit: unchanged.
  const std::string exact(kLoggedBodyLimit, 'y');
  EXPECT_EQ(log_body_text(exact), exact);
}

TEST(LoggedBody, FromTheValueABodyWasWrittenFrom) {
  // The text logged from the value is the text logged from the body read again, and the value
  // handed to a reader of the reply is the one the body reads as.
  const std::string long_text(kLoggedBodyLimit + 10, 'z');
  const Json values[] = {
      Json{{"input", Json::array({"un", "deux « é »", std::string("nul\0ici", 7)})},
           {"model", "bge-multilingual-gemma2"}},
      Json{{"data", Json::array({Json{{"embedding", {0.1, -2.5e-7, 1e300, 3, -4}}, {"index", 0}}})}},
      Json{{"password", "secret"}, {"username", "ana"}},
      Json{{"nested", Json::array({Json{{"token", "t"}}, Json{{"code", 404}}})}},
      Json{{"text", "octets \xff\xfe invalides"}},
      Json{{"cl\xe9", "une clé qui n'est pas UTF-8"}, {"cl\xef", 2}},
      Json{{"nombres", {std::numeric_limits<double>::quiet_NaN(), -0.0,
                        std::numeric_limits<double>::infinity(), 18446744073709551615u,
                        -9223372036854775807LL - 1, 0.30000000000000004}}},
      Json{{"long", long_text}},
      Json::array({1, "deux", nullptr, true, Json::object()}),
      Json::array(),
  };
  for (const Json& v : values) {
    const std::string body = json::dump(v);
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(log_body_text_of(body, v), log_body_text(body));
    const LoggedBody logged = log_body(body);
    EXPECT_EQ(logged.text, log_body_text(body));
    // The strict reader's value; none for the keys that meet once made UTF-8 (a member
    // named twice, which the log keeps and the strict reader refuses).
    auto read = json::parse(body);
    ASSERT_EQ(logged.reading.has_value(), read.has_value());
    if (read) {
      ASSERT_TRUE(logged.reading->has_value());
      EXPECT_EQ(**logged.reading, *read);
    }
  }
}

// What a reader of the same body gets from the log's one reading: the strict reader's value or
// error, or nothing when the log read something else than the body as it stands.
TEST(LoggedBody, TheReadingHandedOverIsTheStrictReaders) {
  for (const std::string body : {"42", "\"texte\"", "[1,2", "{\"a\":}", "[1] [2]", "nul",
                                 R"({"a":[1,{"b":2}]})"}) {
    SCOPED_TRACE(body);
    const LoggedBody logged = log_body(body);
    const auto strict = json::parse_within(body, json::Duplicates::refuse, {});
    ASSERT_TRUE(logged.reading.has_value());
    ASSERT_EQ(logged.reading->has_value(), strict.has_value());
    if (strict) {
      EXPECT_EQ(**logged.reading, *strict);
    } else {
      EXPECT_EQ(logged.reading->error().message, strict.error().message);
    }
  }
  // A body that is not UTF-8 is read after its repair, and an empty one not at all: nothing is
  // handed over.
  EXPECT_FALSE(log_body("{\"a\":\"\xff\"}").reading.has_value());
  EXPECT_FALSE(log_body("").reading.has_value());
}

// A body read within limits that it exceeds is not logged at all: its secrets could only be
// masked by reading it. Within them, or when it is no JSON, it is logged as ever.
TEST(LoggedBody, ABodyPastTheLimitsIsNotLogged) {
  const std::string body = R"([{"token":"jeton-secret"},1,2])";  // five values
  const LoggedBody past = log_body(body, json::Limits{.max_values = 4});
  EXPECT_FALSE(past.text.has_value());
  ASSERT_TRUE(past.reading.has_value());
  ASSERT_FALSE(past.reading->has_value());
  EXPECT_TRUE(past.reading->error().over_limit);
  const LoggedBody within = log_body(body, json::Limits{.max_values = 5});
  EXPECT_EQ(within.text, R"x([{"token":"•••••• (masqué)"},1,2])x");
  EXPECT_EQ(log_body("[1,2,x]", json::Limits{.max_values = 4}).text, "[1,2,x]");
}

// The value handed over is the strict reader's: a body that names a member twice is logged
// (with the member's last value) but leaves its reader to read it, and to refuse it.
TEST(LoggedBody, TheValueOfABodyThatNamesAMemberTwiceIsNotHandedOver) {
  const LoggedBody twice = log_body(R"({"a":1,"a":2})");
  EXPECT_EQ(twice.text, R"({"a":2})");
  EXPECT_FALSE(twice.reading.has_value());
  const LoggedBody nested = log_body(R"([{"id":1},{"id":2,"role":"user","role":"tool"}])");
  EXPECT_EQ(nested.text, R"([{"id":1},{"id":2,"role":"tool"}])");
  EXPECT_FALSE(nested.reading.has_value());
}

// A long array or object is logged cut as its whole text would be, whatever the width of its
// characters and wherever the cut falls.
TEST(LoggedBody, LongListsAreCutAsTheirWholeText) {
  const auto cut = [](const std::string& text) {
    if (text::char_count(text) <= kLoggedBodyLimit) return text;
    return text.substr(0, text::byte_offset_of_char(text, kLoggedBodyLimit)) +
           std::string(kCutMarker);
  };
  for (const std::string unit : {"a", "é", "😀", "\n"}) {
    for (const std::size_t per_item : {std::size_t{7}, std::size_t{997}, kLoggedBodyLimit / 3}) {
      Json list = Json::array();
      Json object = Json::object();
      std::string item;
      for (std::size_t i = 0; i < per_item; ++i) item += unit;
      for (std::size_t i = 0; list.size() * per_item < 2 * kLoggedBodyLimit; ++i) {
        list.push_back(Json{{"content", item}, {"id", i}});
        object["k" + std::to_string(i)] = item;
      }
      for (const Json& v : {list, object, Json::array({list})}) {
        const std::string body = json::dump(v);
        SCOPED_TRACE(unit + " × " + std::to_string(per_item) + ", " + body.substr(0, 20));
        const LoggedBody logged = log_body(body);
        EXPECT_EQ(logged.text, cut(body));
        ASSERT_TRUE(logged.reading.has_value() && logged.reading->has_value());
        EXPECT_EQ(**logged.reading, v);
      }
    }
  }
}

TEST(Trace, AcceptedAndRefusedHeaders) {
  struct Case {
    const char* what;
    std::optional<std::string_view> header;
    std::string trace;  // JSON text
  };
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"object", R"({"kind":"chat","hops":[{"to":"model","what":"texte"}]})",
       R"({"hops":[{"to":"model","what":"texte"}],"kind":"chat"})"},
      {"tab and spaces", "\t{\"kind\": \"search\"}", R"({"kind":"search"})"},
      {"non-ASCII", R"({"kind":"chat","title":"modèle"})", "null"},
      {"not JSON", "chat", "null"},
      {"empty", "", "null"},
      {"control character", "{\"a\":1}\x01", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::dump(trace_from_header(c.header)), c.trace);
  }
}

ExchangeEntry platform_entry(std::string path) {
  ExchangeEntry e;
  e.method = "GET";
  e.path = std::move(path);
  e.request = LoggedRequest{std::nullopt, 0};
  return e;
}

TEST(ExchangeLogRing, KeepsTheNewest300WithIdsNeverReset) {
  FakeClock clock(1700000000.25);
  ExchangeLog log(clock);
  for (int i = 1; i <= 301; ++i) log.push(platform_entry("/n/" + std::to_string(i)));
  auto all = log.snapshot();
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_EQ(all.back().id, 301u);
  EXPECT_EQ(*all.front().path, "/n/2");
  EXPECT_EQ(all.front().at, 1700000000250.0);
  // An update to an entry dropped from the ring is lost without notice.
  log.set_error(1, "trop tard");
  for (const auto& e : log.snapshot()) EXPECT_FALSE(e.error.has_value());

  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.push(platform_entry("/after")), 302u);
}

TEST(ExchangeLogRing, ClearDuringARequestDropsItsLateReply) {
  ExchangeLog log;
  const auto id = log.push(platform_entry("/slow"));
  log.clear();
  log.set_response(id, LoggedResponse{200, "{}", 2, 5}, nullptr);
  log.set_error(id, "coupée");
  EXPECT_EQ(log.size(), 0u);
  const auto next = log.push(platform_entry("/next"));
  EXPECT_EQ(next, id + 1);
  log.set_response(next, LoggedResponse{204, std::nullopt, 0, 1}, Json{{"kind", "x"}});
  auto e = log.snapshot().at(0);
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.response->status, 204);
}

TEST(ExchangeLogRing, ConcurrentRequestsUpdateTheirOwnEntries) {
  ExchangeLog log;
  constexpr int kThreads = 8;
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const auto id = log.push(platform_entry(path));
        if (i % 2) {
          log.set_error(id, "erreur " + path);
        } else {
          log.set_response(id, LoggedResponse{200 + t, path, path.size(), 1}, nullptr);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = log.snapshot();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& e = all[i];
    EXPECT_EQ(e.id, i + 1);
    EXPECT_EQ(e.version, 1u);
    if (e.error) {
      EXPECT_EQ(*e.error, "erreur " + *e.path);
      EXPECT_FALSE(e.response.has_value());
    } else {
      ASSERT_TRUE(e.response.has_value());
      EXPECT_EQ(*e.response->body, *e.path);  // each reply landed in its own entry
    }
  }
}

TEST(ExchangeLogEntries, WrittenInDeclaredOrder) {
  FakeClock clock(0.5);
  ExchangeLog log(clock);
  ExchangeEntry e = platform_entry("/sessions?kinds=all");
  e.method = "POST";
  e.request = LoggedRequest{R"({"a":1})", 7};
  const auto id = log.push(e);
  log.set_response(id, LoggedResponse{201, std::nullopt, 0, 12},
                   Json{{"kind", "project_create"}, {"hops", Json::array()}});
  log.record_local("Message gardé sur ce poste", "history.db", "",
                   {StoredItem{"history.db", "le message", "chiffré"}});
  clock.set_unix(-5);
  log.push(platform_entry("/pending"));

  auto all = log.snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(json::dump(write_exchange_entry(all[0])),
            R"({"id":1,"version":1,"at":500.0,"method":"POST","path":"/sessions?kinds=all",)"
            R"("request":{"body":"{\"a\":1}","bytes":7},)"
            R"("response":{"status":201,"body":null,"bytes":0,"duration_ms":12},)"
            R"("trace":{"hops":[],"kind":"project_create"},"error":null})");
  EXPECT_EQ(json::dump(write_exchange_entry(all[1])),
            R"({"id":2,"version":0,"at":500.0,"response":null,"trace":null,"error":null,)"
            R"("local":{"title":"Message gardé sur ce poste","where":"history.db","detail":"",)"
            R"("stored":[{"where":"history.db","what":"le message","form":"chiffré"}]}})");
  // Before the epoch the time reads 0.
  EXPECT_EQ(json::dump(write_exchange_entry(all[2])),
            R"({"id":3,"version":0,"at":0.0,"method":"GET","path":"/pending",)"
            R"("request":{"body":null,"bytes":0},"response":null,"trace":null,"error":null})");
}

TEST(ExchangeLogCommands, ListAndClearTheProcessLog) {
  exchange_log_clear();
  EXPECT_EQ(json::dump(*exchange_log_entries()), "[]");
  const auto a = record_local_exchange("t", "w", "d", {});
  const auto b = push_log_entry(platform_entry("/x"));
  EXPECT_EQ(b, a + 1);
  auto listed = *exchange_log_entries();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], a);
  EXPECT_EQ(listed[1]["path"], "/x");
  EXPECT_EQ(exchange_log_snapshot().size(), 2u);
  EXPECT_TRUE(clear_exchange_log()->is_null());
  EXPECT_EQ(json::dump(*exchange_log_entries()), "[]");
  EXPECT_EQ(push_log_entry(platform_entry("/y")), b + 1);
  exchange_log_clear();
}

}  // namespace
}  // namespace telva::platform
