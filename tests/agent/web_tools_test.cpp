/*
 * Runs web search and page reading against a fake platform, checking both the French text returned
 * to the model and the requests sent. A call is first compared with earlier ones, then counted and
 * held to its limit, and after that sent, with retries when the connection fails. Each tool has
 * its own state for counts and past calls, while one RefusalState, shared by both, counts refusals
 * and lists the tools to hide. Tests queue the platform's replies before the calls that use them.
 */
#include "agent/web_tools.hpp"

#include <gtest/gtest.h>

#include "agent/outcome_print.hpp"
#include "support/fake_platform.hpp"

namespace telva::agent {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::FakePlatform;
using testing::Pki;

Json result(std::string title, std::string url, std::string content) {
  return Json{{"title", std::move(title)}, {"url", std::move(url)}, {"content", std::move(content)}};
}

Action results(Json list) { return Action::reply(200, Json{{"results", std::move(list)}}); }
Action no_results() { return results(Json::array()); }
Action page(Json reply) { return Action::reply(200, std::move(reply)); }

// Ends each no-result message, after any note on quotes or silent engines.
const std::string kNoResultTail =
    " Essaie au plus une requête plus courte (2 à 4 mots-clés, sans guillemets). Après 3 "
    "recherches vides, la recherche web ne sera plus disponible pour cette question : réponds "
    "alors avec les documents du projet et tes connaissances, en indiquant clairement ce que tu "
    "n'as pas pu vérifier.";
const std::string kSearchLimit =
    "Limite de 8 recherches web atteinte pour cette réponse. N'effectue plus de nouvelle "
    "recherche : réponds maintenant avec les informations déjà réunies, même partielles, en "
    "précisant si besoin ce qui reste incertain.";

// GoogleTest builds a new fixture for each test, so counts, remembered calls and hidden tools
// start afresh, while calls within one test add up as they would in a turn.
class WebToolsTest : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    Env env({{"AUTH_PROXY_URL", fake().base_url()},
             {"AUTH_PROXY_CERT", Pki::client_cert()},
             {"AUTH_PROXY_KEY", Pki::client_key()},
             {"AUTH_PROXY_CA", Pki::ca()}});
    auto built = build_agent_context("", "discussion", "/tmp/app", "projet-1", "", {.env = env});
    ASSERT_TRUE(built) << built.error();
    ctx_ = std::move(*built);
    // `build_agent_context` is not given the conversation, so its id is set afterwards; the search
    // test expects it back in the `X-Conversation-Id` header.
    set_conversation_id(ctx_, "conv-7");
    token_ = fake().token_for("marie");
  }

  // Takes Json rather than a string so that a test can pass a query of the wrong type.
  ToolOutcome search(const Json& query) {
    return search_web(ctx_, token_, web_, refusal_, Json{{"query", query}}, services());
  }
  ToolOutcome read(const Json& arguments) {
    auto progress = [this](std::string_view stage, std::string_view detail) {
      events_.push_back(std::string(stage) + "|" + std::string(detail));
    };
    return read_web_page(ctx_, token_, pages_, refusal_, arguments, progress, services());
  }
  // Both entries refer to the fixture's own objects, which is why tests can read the waits and the
  // logged exchanges after the call.
  WebToolServices services() { return {.sleeper = sleeper_, .log = log_}; }
  bool hidden(std::string_view tool) const { return refusal_.hidden_tools.contains(tool); }

  AgentContext ctx_;
  std::string token_;
  WebSearchState web_;
  PageReadState pages_;
  RefusalState refusal_;
  FakeSleeper sleeper_;
  platform::ExchangeLog log_;
  std::vector<std::string> events_;
};

TEST_F(WebToolsTest, SearchSendsTheQueryWithTheProjectHeadersAndShowsFiveResults) {
  Json seven = Json::array();
  for (int k = 1; k <= 7; ++k) {
    seven.push_back(result("Titre " + std::to_string(k), "https://ex.fr/" + std::to_string(k),
                           "extrait " + std::to_string(k)));
  }
  // Malformed entries are shown with empty fields instead of being skipped. They still use up
  // places: the five lines shown are entries 1 to 5, and "Titre 6" does not move up to replace the
  // second.
  seven[1] = Json::array({"pas un objet"});
  seven[2]["title"] = 3;
  fake().queue_search({results(seven)});
  EXPECT_EQ(search("taux TVA & \"réduit\""),
            ToolOutcome::success("- Titre 1 (https://ex.fr/1)\n  extrait 1\n"
                                 "-  ()\n  \n"
                                 "-  (https://ex.fr/3)\n  extrait 3\n"
                                 "- Titre 4 (https://ex.fr/4)\n  extrait 4\n"
                                 "- Titre 5 (https://ex.fr/5)\n  extrait 5"));
  auto reqs = fake().requests_to("/v1/search");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The ampersand and quotes come back intact, so the query was encoded; sent raw, the text after
  // `&` would have become another parameter.
  EXPECT_EQ(reqs[0].query_param("q"), "taux TVA & \"réduit\"");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(reqs[0].header("X-Session-Id"), "projet-1");
  EXPECT_EQ(reqs[0].header("X-Conversation-Id"), "conv-7");
  EXPECT_EQ(log_.snapshot().size(), 1u);
  EXPECT_EQ(web_.count, 1u);
  EXPECT_EQ(web_.empty_results, 0u);
}

TEST_F(WebToolsTest, SearchReplyForms) {
  struct Case {
    std::string query;
    Action reply;
    ToolOutcome outcome;
  };
  // A missing `results` key is treated like an empty list, and a quoted query adds "même sans
  // guillemets". Silent engines are named when nothing was found, skipping entries that are not
  // strings; the relaxed search, which has a result, does not mention its engine "a".
  const Case cases[] = {
      {"loi", no_results(),
       ToolOutcome::success("Aucun résultat pour « loi »." + kNoResultTail)},
      {"\"loi exacte\"", Action::reply(200, Json::object()),
       ToolOutcome::success("Aucun résultat pour « \"loi exacte\" », même sans guillemets." +
                            kNoResultTail)},
      {"décret",
       Action::reply(200, Json{{"results", Json::array()},
                               {"unresponsive_engines", Json::array({"a", 3, "b"})}}),
       ToolOutcome::success("Aucun résultat pour « décret ». Moteurs de recherche qui n'ont pas "
                            "répondu : a, b — la recherche web est peut-être partiellement "
                            "indisponible." + kNoResultTail)},
      {"\"arrêté 2024\"",
       Action::reply(200, Json{{"results", Json::array({result("T", "u", "c")})},
                               {"relaxed_query", "arrêté 2024"},
                               {"unresponsive_engines", Json::array({"a"})}}),
       ToolOutcome::success("(Aucun résultat pour la requête exacte : résultats de la recherche "
                            "élargie « arrêté 2024 », sans guillemets.)\n- T (u)\n  c")},
      {"texte", Action::reply_raw(200, "pas du json"),
       ToolOutcome::error("réponse recherche web illisible : ")},  // prefix checked below
  };
  for (const auto& c : cases) {
    fake().queue_search({c.reply});
    auto got = search(c.query);
    // An expected text ending in ": " is compared as a prefix, because the details of the JSON
    // error follow it.
    if (c.outcome.text.ends_with(": ")) {
      EXPECT_TRUE(got.is_error && got.text.starts_with(c.outcome.text)) << got.text;
    } else {
      EXPECT_EQ(got, c.outcome) << c.query;
    }
  }
  // Only successes that found nothing count as empty: the three no-result replies.
  EXPECT_EQ(web_.empty_results, 3u);
  // Five searches stay under the limit of eight, so it is the three empty results that hid the
  // tool.
  EXPECT_TRUE(hidden("search_web"));
}

TEST_F(WebToolsTest, RepeatedQueriesDifferingByCaseAndOuterSpacesAreRefused) {
  fake().queue_search({no_results()});
  EXPECT_FALSE(search("Taux TVA").is_error);
  // The no-break space is trimmed like the ordinary ones and case is folded, so this matches "Taux
  // TVA". The message still quotes the query exactly as it was given.
  auto again = search("  taux tva\u00a0");
  EXPECT_EQ(again, ToolOutcome::error(
                       "Cette recherche (« " + std::string("  taux tva\u00a0") +
                       " ») a déjà été effectuée dans ce tour : les résultats seraient identiques. "
                       "Réponds avec les informations déjà obtenues, ou reformule une requête "
                       "nettement différente si c'est réellement nécessaire."));
  EXPECT_EQ(refusal_.refused, 1u);
  // A repeat is stopped before counting and sending, so it does not use up one of the eight
  // searches.
  EXPECT_EQ(web_.count, 1u);
  EXPECT_EQ(fake().requests_to("/v1/search").size(), 1u);
  // Spaces between the words are not folded: another query.
  fake().queue_search({no_results()});
  EXPECT_FALSE(search("taux  tva").is_error);
  EXPECT_EQ(web_.count, 2u);
}

TEST_F(WebToolsTest, TheNinthSearchIsRefusedAndTheToolHiddenAfterTheEighth) {
  // The queries must differ, or the second would be refused as a repeat before the limit came into
  // play. Each finds something, so empty results cannot hide the tool early.
  for (int k = 1; k <= 8; ++k) {
    fake().queue_search({results(Json::array({result("t", "u", "c")}))});
    // Counted before it runs: the eighth hides the tool already.
    EXPECT_FALSE(search("question " + std::to_string(k)).is_error) << k;
    EXPECT_EQ(hidden("search_web"), k == 8) << k;
  }
  EXPECT_EQ(search("question 9"), ToolOutcome::error(kSearchLimit));
  EXPECT_EQ(refusal_.refused, 1u);
  EXPECT_EQ(fake().requests_to("/v1/search").size(), 8u);
  // The refused query is remembered: asked again, it is a repeat.
  auto repeat = search("QUESTION 9");
  EXPECT_TRUE(repeat.text.starts_with("Cette recherche (« QUESTION 9 »)")) << repeat.text;
  EXPECT_EQ(refusal_.refused, 2u);
  // Eight served searches plus "question 9", which was counted before the limit refused it, make
  // 9. The repeat adds nothing, since the comparison with earlier queries comes first.
  EXPECT_EQ(web_.count, 9u);
}

TEST_F(WebToolsTest, EmptyQueriesAreCountedAndSentButNeverRepeats) {
  fake().queue_search({no_results(), no_results(), no_results()});
  EXPECT_FALSE(search("").is_error);
  EXPECT_FALSE(search(" ").is_error);
  EXPECT_FALSE(search(Json(5)).is_error);  // not a string: the empty text
  auto reqs = fake().requests_to("/v1/search");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query_param("q"), "");
  EXPECT_EQ(reqs[1].query_param("q"), " ");
  EXPECT_EQ(web_.count, 3u);
  // Blank queries are not remembered, which is why the second and third are sent instead of being
  // refused as repeats of the first.
  EXPECT_TRUE(web_.queries.empty());
  EXPECT_EQ(refusal_.refused, 0u);
}

TEST_F(WebToolsTest, ThreeEmptySearchesHideTheToolWithoutRefusingMore) {
  fake().queue_search({no_results(), no_results()});
  search("a");
  search("b");
  EXPECT_FALSE(hidden("search_web"));
  // A failed search counts toward the limit but never as an empty result.
  fake().queue_search({Action::reply(503, Json{{"error", "moteur en panne"}})});
  auto failed = search("c");
  // A 503 has its own wording, which invites a retry and adds the service's `error` text as the
  // detail.
  EXPECT_EQ(failed, ToolOutcome::error("La recherche web n'a pas répondu (erreur 503). Réessaie "
                                       "dans un instant. Détail : moteur en panne"));
  EXPECT_EQ(web_.empty_results, 2u);
  EXPECT_FALSE(hidden("search_web"));
  // "d" brings the empty results from 2 to 3, which hides the tool; the second reply is for "e".
  fake().queue_search({no_results(), results(Json::array({result("t", "u", "c")}))});
  search("d");
  EXPECT_TRUE(hidden("search_web"));
  // Withdrawn, yet a new call is still served: only the limit and repeats refuse.
  EXPECT_EQ(search("e"), ToolOutcome::success("- t (u)\n  c"));
  EXPECT_EQ(refusal_.refused, 0u);
}

TEST_F(WebToolsTest, StatusFailuresAreWordedAsTheServicesOwn) {
  // The fake platform itself rejects this unknown token, so no reply is queued for either call.
  token_ = "jeton-inconnu";
  EXPECT_EQ(search("x"), ToolOutcome::error("La recherche web a répondu 401 Unauthorized : "
                                            "invalid or missing token"));
  EXPECT_EQ(read(Json{{"url", "https://ex.fr"}}),
            ToolOutcome::error("La lecture de page web a répondu 401 Unauthorized : invalid or "
                               "missing token"));
}

TEST_F(WebToolsTest, ConnectionFailuresAreRetried) {
  // No connection at all: 2, 4 and 6 s between four attempts.
  ctx_.search_url = FakePlatform::refused_url() + "/v1/search";
  auto unreachable = search("x");
  ASSERT_TRUE(unreachable.is_error);
  EXPECT_TRUE(unreachable.text.starts_with("recherche web : ")) << unreachable.text;
  EXPECT_EQ(sleeper_.waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  EXPECT_EQ(log_.snapshot().size(), 4u);

  // A cut connection: once more after 2 s.
  FakeSleeper cut_sleeper;
  fake().queue_fetch({Action::close(), page(Json{{"url", "https://ex.fr"}, {"text", "T"}})});
  auto read_again = read_web_page(ctx_, token_, pages_, refusal_, Json{{"url", "https://ex.fr"}},
                                  {}, {.sleeper = cut_sleeper, .log = log_});
  EXPECT_EQ(read_again, ToolOutcome::success("[S?] https://ex.fr\nT"));
  EXPECT_EQ(cut_sleeper.waits(), std::vector<std::chrono::milliseconds>{2s});
  // The cut connection had already delivered its request, so both attempts appear here.
  EXPECT_EQ(fake().requests_to("/v1/fetch").size(), 2u);
}

TEST_F(WebToolsTest, PageRequestAndExtractForms) {
  fake().queue_fetch({page(Json{{"url", "https://ex.fr/p"},
                                {"title", "Décret"},
                                {"text", "début"},
                                {"start", 0},
                                {"total_chars", 45000},
                                {"next_start", 20000}})});
  // The extract line ends at `next_start` when there is one. `[S?]` stands where the source number
  // goes: in a whole turn the page text begins with a number such as `[S4]`.
  EXPECT_EQ(read(Json{{"url", "  https://ex.fr/p?a=1&b=2 "}}),
            ToolOutcome::success("Extrait : caractères 0 à 20000 sur 45000. Pour la suite, "
                                 "rappelle read_web_page avec start=20000.\n"
                                 "[S?] https://ex.fr/p · Décret\ndébut"));
  auto reqs = fake().requests_to("/v1/fetch");
  ASSERT_EQ(reqs.size(), 1u);
  // The address is trimmed and percent-encoded, so its own `&b=2` stays inside `url`, and
  // `start=0` is sent even when the model gave none. The progress event below keeps the address as
  // typed.
  EXPECT_EQ(reqs[0].query, "url=https%3A%2F%2Fex.fr%2Fp%3Fa%3D1%26b%3D2&start=0");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token_);
  // Unlike a search, a page read carries the token but neither the session nor the conversation
  // header.
  EXPECT_FALSE(reqs[0].header("X-Session-Id"));
  EXPECT_FALSE(reqs[0].header("X-Conversation-Id"));
  EXPECT_EQ(events_, std::vector<std::string>{"tool|Lecture de la page   https://ex.fr/p?a=1&b=2 "});

  struct Case {
    Json reply;
    std::string text;
  };
  // Without `next_start` the extract runs to the total and is marked as the end of the page. A
  // reply with no position fields at all gets no extract line, and an empty title leaves out the
  // separator.
  const Case cases[] = {
      {Json{{"url", "u"}, {"text", "fin"}, {"start", 12000}, {"total_chars", 13000}},
       "Extrait : caractères 12000 à 13000 sur 13000 (fin de la page).\n[S?] u\nfin"},
      {Json{{"url", "u"}, {"text", "éé"}, {"start", 5}},  // total counted in characters
       "Extrait : caractères 5 à 2 sur 2 (fin de la page).\n[S?] u\néé"},
      {Json{{"url", "u"}, {"title", ""}, {"text", "tout"}}, "[S?] u\ntout"},
      {Json{{"text", "x"}}, "[S?] \nx"},
  };
  // The address stays the same, so each read needs a new `start` to avoid being refused as a
  // repeat. The text shows the position from the reply: the first case asks for 1 and prints
  // 12000.
  std::uint64_t start = 1;
  for (const auto& c : cases) {
    fake().queue_fetch({page(c.reply)});
    EXPECT_EQ(read(Json{{"url", "https://ex.fr/p"}, {"start", start++}}), ToolOutcome::success(c.text))
        << c.reply.dump();
  }
  // A negative `start` in the reply makes it unreadable, whereas a negative one in the model's
  // arguments is taken as 0.
  fake().queue_fetch({page(Json{{"url", "u"}, {"start", -1}})});
  auto bad = read(Json{{"url", "https://ex.fr/p"}, {"start", start++}});
  EXPECT_TRUE(bad.is_error && bad.text.starts_with("réponse de lecture de page illisible : "))
      << bad.text;
}

TEST_F(WebToolsTest, PageFailures) {
  // Used in order by the next four reads. A 422 means that the page could not be read and gets its
  // own wording, with "raison inconnue" when the body gives no detail; the 500 gets the general
  // status wording.
  fake().queue_fetch({Action::reply(422, Json{{"detail", "page protégée"}}),
                      Action::reply_raw(422, ""), Action::reply(500, Json{{"error", "boom"}}),
                      Action::reply_raw(200, "{")});
  EXPECT_EQ(read(Json{{"url", " https://a.fr "}}),
            ToolOutcome::error("Page illisible ( https://a.fr ) : page protégée"));
  EXPECT_EQ(read(Json{{"url", "https://b.fr"}}),
            ToolOutcome::error("Page illisible (https://b.fr) : raison inconnue"));
  EXPECT_EQ(read(Json{{"url", "https://c.fr"}}),
            ToolOutcome::error("La lecture de page web a répondu 500 Internal Server Error : boom"));
  auto unreadable = read(Json{{"url", "https://d.fr"}});
  EXPECT_TRUE(unreadable.is_error &&
              unreadable.text.starts_with("réponse de lecture de page illisible : "))
      << unreadable.text;
  // An empty address is refused before anything is sent, but still counted.
  EXPECT_EQ(read(Json{{"url", "   "}}), ToolOutcome::error("url ne peut pas être vide"));
  // An address that is not a string counts as empty. With `start` 1 its key differs from that of
  // the blank address before it, so this cannot be taken for a repeat.
  EXPECT_EQ(read(Json{{"url", 3}, {"start", 1}}), ToolOutcome::error("url ne peut pas être vide"));
  EXPECT_EQ(fake().requests_to("/v1/fetch").size(), 4u);
  // Four reads sent plus two empty addresses make 6; an invalid address is an error but not a
  // refusal.
  EXPECT_EQ(pages_.count, 6u);
  EXPECT_EQ(refusal_.refused, 0u);
}

// A search or page reply larger than 16 MiB is not read.
TEST_F(WebToolsTest, RepliesPastSixteenMebibytesAreRefused) {
  // The shift binds tighter than `|`, so the size is 16777216 + 1 bytes, one more than the limit
  // named in the message. With status 200, the size is the reason for the failure.
  const std::string huge(std::size_t{16} << 20 | 1, ' ');
  fake().queue_search({Action::reply_raw(200, huge)});
  fake().queue_fetch({Action::reply_raw(200, huge)});
  const std::string cause = " (cause : réponse de plus de 16777216 octets)";
  // Both calls finish, search first, before the loop body checks either outcome.
  for (const auto& got : {search("gros"), read(Json{{"url", "https://gros.fr"}})}) {
    EXPECT_TRUE(got.is_error) << got.text;
    EXPECT_NE(got.text.find(cause), std::string::npos) << got.text;
  }
}

TEST_F(WebToolsTest, PagesAreKeyedByTrimmedAddressAndStart) {
  auto ok = [] { return page(Json{{"url", "u"}, {"text", "t"}}); };
  fake().queue_fetch({ok(), ok()});
  EXPECT_FALSE(read(Json{{"url", "https://ex.fr"}, {"start", 0}}).is_error);
  EXPECT_FALSE(read(Json{{"url", "https://ex.fr"}, {"start", 12000}}).is_error);
  const std::string repeat =
      "Cette page (« https://ex.fr   ») a déjà été lue à cette position dans ce tour. Utilise le "
      "texte déjà obtenu, ou passe `start` pour lire la suite.";
  // Trimmed, and with `start` defaulting to 0, this is the first read again. The message quotes
  // the address untrimmed: its two trailing spaces plus the one before the closing quote make the
  // three in `repeat`.
  EXPECT_EQ(read(Json{{"url", "https://ex.fr  "}}), ToolOutcome::error(repeat));
  // A start that is not a non-negative integer counts as 0.
  for (const Json& start : {Json("12000"), Json(-5), Json(1.5), Json(nullptr)}) {
    EXPECT_TRUE(read(Json{{"url", "https://ex.fr"}, {"start", start}}).is_error) << start.dump();
  }
  // One repeat with trailing spaces and four with unusable starts make 5; none of them is counted
  // as a read or sent.
  EXPECT_EQ(refusal_.refused, 5u);
  EXPECT_EQ(pages_.count, 2u);
  EXPECT_EQ(fake().requests_to("/v1/fetch").size(), 2u);
}

TEST_F(WebToolsTest, TheEleventhPageReadIsRefusedAndTheToolHiddenAtTen) {
  for (int k = 1; k <= 10; ++k) {
    fake().queue_fetch({page(Json{{"url", "u"}, {"text", "t"}})});
    EXPECT_FALSE(read(Json{{"url", "https://ex.fr/" + std::to_string(k)}}).is_error) << k;
    // The read is counted before it runs, so the tenth hides the tool although it is itself
    // served.
    EXPECT_EQ(hidden("read_web_page"), k == 10) << k;
  }
  EXPECT_EQ(read(Json{{"url", "https://ex.fr/11"}}),
            ToolOutcome::error("Limite de 10 lectures de pages web atteinte pour cette réponse. "
                               "Réponds maintenant avec les informations déjà réunies, en citant "
                               "tes sources."));
  EXPECT_EQ(refusal_.refused, 1u);
  EXPECT_EQ(fake().requests_to("/v1/fetch").size(), 10u);
  EXPECT_EQ(events_.size(), 10u);  // a refused read emits nothing
  // The address refused by the limit was remembered, so asking again gives the repeat message:
  // that check comes before the limit here too.
  auto repeat = read(Json{{"url", "https://ex.fr/11"}});
  EXPECT_TRUE(repeat.text.starts_with("Cette page (« https://ex.fr/11 »)")) << repeat.text;
}

}  // namespace
}  // namespace telva::agent
