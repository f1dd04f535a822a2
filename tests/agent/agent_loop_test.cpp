/*
 * Runs whole turns of the agent loop against scripted model replies and a replaceable tool
 * function, then checks what was stored, what the model was sent and how the turn ended. The
 * fixture's members are the shared state: script and next_reply supply replies, store_failure and
 * during_model_call inject trouble, and calls, executed, stored and events record the result. A
 * test that runs several cases clears the records it checks and sets the script anew before each
 * run. A turn ends with a stored answer, or with an error that is normally stored as a record of
 * its own.
 */
#include "agent/agent_loop.hpp"

#include <gtest/gtest.h>

#include "agent/tool_results.hpp"
#include "core/text.hpp"
#include "turn_fixture.hpp"

namespace telva::agent::test {
namespace {

using Lines = std::vector<std::string>;

class AgentLoopTest : public TurnFixture {};

ToolOutcome answer_ok(ToolCallEnv&, std::string_view, const Json&) {
  return ToolOutcome::success("fait");
}

TEST_F(AgentLoopTest, ToolCallThenFinalAnswerStoresEachStepAndReportsIt) {
  // Numbering goes on from the highest source already cited, wherever it stands: S7 in the system
  // message makes the next ones S8 and S9.
  messages.set(0, Json{{"role", "system"}, {"content", "Cite tes sources comme [S4][S7]."}});
  script({tool_calls({call("c1", "list_directory", {{"path", "."}})}),
          answer("Voici la réponse [S8].")});
  tool = [](ToolCallEnv&, std::string_view, const Json&) {
    // Each [S?] is a slot that the loop fills with the next number, in order of appearance.
    return ToolOutcome::success("[S?] a.txt\nligne\n[S?] b.txt");
  };

  auto result = run();
  ASSERT_TRUE(result) << result.error();

  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].first, "list_directory");
  EXPECT_EQ(executed[0].second, (Json{{"path", "."}}));

  EXPECT_EQ(stored_roles(), (Lines{"assistant", "tool", "assistant"}));
  EXPECT_EQ(stored[0]["tool_calls"][0]["id"], "c1");
  // The stored form keeps is_error, which the copy sent to the model below does not have.
  EXPECT_EQ(stored[1], (Json{{"role", "tool"},
                             {"tool_call_id", "c1"},
                             {"content", "[S8] a.txt\nligne\n[S9] b.txt"},
                             {"is_error", false}}));
  EXPECT_EQ(stored[2]["content"], "Voici la réponse [S8].");

  // The second call saw the reply and the tool's result in model form.
  ASSERT_EQ(calls.size(), 2u);
  // Two opening messages, the reply and the tool result; the final answer then makes the five of
  // result.
  EXPECT_EQ(calls[1].messages.size(), 4u);
  EXPECT_EQ(calls[1].messages[3], (Json{{"role", "tool"},
                                        {"tool_call_id", "c1"},
                                        {"content", "[S8] a.txt\nligne\n[S9] b.txt"}}));
  EXPECT_FALSE(calls[0].forced);
  EXPECT_EQ(calls[0].tool_names.front(), "list_directory");
  EXPECT_EQ(result->size(), 5u);

  EXPECT_EQ(events->lines(),
            (Lines{"model: Envoi de la requête au modèle (appel n°1)",
                          "model-response: Réponse reçue du modèle (appel n°1)",
                          "tool: Exécution de l’outil list_directory",
                          "result: Résultat reçu de list_directory",
                          "model: Envoi de la requête au modèle (appel n°2)",
                          "model-response: Réponse reçue du modèle (appel n°2)"}));
}

TEST_F(AgentLoopTest, HundredModelCallsAtMostWithTheEmptyRetryCountingAsOne) {
  script({answer("   ")});  // empty: retried once, and that retry is a call of its own
  // Serves the replies after the scripted one, so the model never stops asking for tools.
  next_reply = [](std::size_t i) {
    return Result<Json>(tool_calls({call("c" + std::to_string(i), "get_file_info")}));
  };
  tool = answer_ok;

  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Limite de 100 appels au modèle atteinte.");
  // One blank reply plus 99 replies with one tool call each: 100 model calls, 99 tools run. The
  // limit then stops the turn before a call 101.
  EXPECT_EQ(calls.size(), 100u);
  EXPECT_EQ(executed.size(), 99u);
  EXPECT_EQ(last_stored(), (Json{{"role", "error"}, {"content", result.error()}}));
}

TEST_F(AgentLoopTest, TheFourHundredAndFirstToolCallStopsTheTurn) {
  std::vector<Json> many;
  // 399 calls here leave room for one more: b1 is number 400 and runs, b2 would be 401 and ends
  // the turn.
  for (int i = 0; i < 399; ++i) many.push_back(call("a" + std::to_string(i), "get_file_info"));
  script({tool_calls(many),
          tool_calls({call("b1", "get_file_info"), call("b2", "get_file_info"),
                      call("b3", "get_file_info")})});
  tool = answer_ok;

  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Limite de 400 appels d’outils atteinte.");
  EXPECT_EQ(executed.size(), 400u);
  // The second reply is stored with its three calls; only the first got a result.
  const Json& second_reply = stored[1 + 399];
  // Index 400: the first reply sits at 0 and its 399 results at 1 to 399.
  EXPECT_EQ(second_reply["tool_calls"].size(), 3u);
  EXPECT_EQ(stored[stored.size() - 2]["tool_call_id"], "b1");
  EXPECT_EQ(last_stored()["role"], "error");
}

TEST_F(AgentLoopTest, AfterFourRefusalsThreeForcedCallsAreMadeThenTheStallText) {
  script({tool_calls({call("r1", "search_web"), call("r2", "search_web"),
                      call("r3", "search_web"), call("r4", "search_web")})});
  next_reply = [](std::size_t i) {
    return Result<Json>(tool_calls({call("l" + std::to_string(i), "list_directory")}));
  };
  tool = [](ToolCallEnv& env, std::string_view name, const Json& args) {
    if (name == "search_web") {
      // Raised by hand, once per search_web call, so the first reply brings it to 4. Other tools
      // go through the real execute_tool_call, whose reaction to that count is what is tested.
      ++env.states.refusal.refused;
      return ToolOutcome::error("déjà cherché");
    }
    return execute_tool_call(env, name, args);
  };

  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kStallText);
  // One free call and three forced ones. The model answers each forced call with another tool
  // call, and after the third the turn gives up.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].forced);
  EXPECT_TRUE(calls[1].forced && calls[2].forced && calls[3].forced);
  // Once refused exceeds 3, the executor answers the nudge instead of running the tool.
  EXPECT_EQ(stored[stored.size() - 2]["content"], "Erreur : " + std::string(kFinalAnswerNudge));
  EXPECT_EQ(stored[stored.size() - 2]["is_error"], true);
  EXPECT_EQ(last_stored()["content"], kStallText);
}

// Which replies are empty (retried once) and which answer.
TEST_F(AgentLoopTest, EmptyRepliesAreRetriedOnceAndAnswersEndTheTurn) {
  struct Case {
    const char* what;
    Json message;
    bool empty;
  };
  // An image alone or a blank text part counts as empty, a non-breaking space included, while a
  // number or an object counts as an answer.
  const std::vector<Case> cases = {
      {"blank text, no calls", {{"role", "assistant"}, {"content", "  \n"}, {"tool_calls", Json::array()}}, true},
      {"null content", {{"role", "assistant"}, {"content", nullptr}}, true},
      {"no content", {{"role", "assistant"}}, true},
      {"message null", nullptr, true},
      {"image part only", {{"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}})}}, true},
      {"blank text part", {{"content", Json::array({{{"type", "text"}, {"text", " \u00a0"}}})}}, true},
      {"text part", {{"content", Json::array({{{"type", "text"}, {"text", "oui"}}})}}, false},
      {"plain text", {{"content", "oui"}}, false},
      {"a number", {{"content", 4}}, false},
      {"an object", {{"content", {{"a", 1}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    stored.clear();
    // The second reply is there for the retry; a row that is not empty leaves it unused.
    script({reply_message(c.message), answer("fin")});
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    if (c.empty) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].messages.back(), (Json{{"role", "user"}, {"content", kEmptyReplyNudge}}));
      EXPECT_EQ(stored_roles(), Lines{"assistant"});  // the empty reply is not stored
      EXPECT_EQ(stored[0]["content"], "fin");
    } else {
      EXPECT_EQ(calls.size(), 1u);
      // Stored as received: content that is not text is not converted.
      EXPECT_EQ(stored[0], c.message);
    }
  }
}

TEST_F(AgentLoopTest, ASecondEmptyReplyEndsTheTurnAndLengthIsNeverRetried) {
  struct Case {
    std::vector<Result<Json>> replies;
    std::size_t calls;
    std::string text;
  };
  const std::string retried_text =
      "Le modèle n'a renvoyé aucune réponse, même après une nouvelle tentative. Réessaie ta "
      "question, éventuellement reformulée.";
  // A finish reason of "length" ends the turn at once, on the first reply or on the retry, with
  // its own text; null or 7 as the reason is handled like a plain empty reply.
  const std::vector<Case> cases = {
      {{answer("  \n"), answer("")}, 2, retried_text},
      {{answer("", "length")}, 1, empty_answer_text("length")},
      {{answer(""), answer("", "length")}, 2, empty_answer_text("length")},
      {{answer("", nullptr), answer("", 7)}, 2, retried_text},
  };
  for (const auto& c : cases) {
    calls.clear();
    stored.clear();
    script(c.replies);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(calls.size(), c.calls);
    EXPECT_EQ(stored_roles(), Lines{"error"});
  }
  EXPECT_NE(empty_answer_text("length").find("tout le temps de réponse disponible"),
            std::string::npos);
  // The reason is matched exactly, so upper case falls back to the general text.
  EXPECT_EQ(empty_answer_text("LENGTH"), retried_text);
}

TEST_F(AgentLoopTest, RepliesWithoutAMessageAndModelFailuresStopWithAnErrorRecord) {
  // Each shape lacks a usable message at a different depth: no choices, an empty list, a choice
  // without a message, a choice that is not an object, choices that are not a list, and a reply
  // that is a bare string.
  const std::vector<Result<Json>> replies = {
      Json::object(),
      Json{{"choices", Json::array()}},
      Json{{"choices", Json::array({Json::object()})}},
      Json{{"choices", Json::array({1})}},
      Json{{"choices", {{"message", "x"}}}},
      Json("texte"),
  };
  for (const auto& reply : replies) {
    stored.clear();
    script({reply});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "réponse du modèle sans message");
    EXPECT_EQ(stored, std::vector<Json>({Json{{"role", "error"}, {"content", result.error()}}}));
  }

  // A failed call is different: its own text is passed on and stored, not the one about a missing
  // message.
  stored.clear();
  script({Result<Json>(fail("appel au modèle : délai dépassé"))});
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "appel au modèle : délai dépassé");
  EXPECT_EQ(stored, std::vector<Json>({Json{{"role", "error"}, {"content", failed.error()}}}));
}

// The error record is bounded whatever the failure's text: it is stored with the conversation
// and sent back with it every time it is opened. The text answered is the text stored.
TEST_F(AgentLoopTest, TheStoredErrorTextIsBounded) {
  struct Case {
    std::string error;
    std::string stored;
  };
  std::string head = "appel au modèle : ";
  // The 18 characters of the opening words plus kStoredErrorChars times "é" make head longer than
  // the limit. "é" takes two bytes in UTF-8, so a limit counted in bytes would cut elsewhere than
  // byte_offset_of_char does.
  for (std::size_t i = 0; i < kStoredErrorChars; ++i) head += "é";
  // At the limit the text stays whole; one character more, and it is cut to the limit with an
  // ellipsis added, so the stored text is one character over it. The last row adds 8 MiB.
  const Case cases[] = {
      {head.substr(0, text::byte_offset_of_char(head, kStoredErrorChars)),
       head.substr(0, text::byte_offset_of_char(head, kStoredErrorChars))},
      {head.substr(0, text::byte_offset_of_char(head, kStoredErrorChars + 1)),
       head.substr(0, text::byte_offset_of_char(head, kStoredErrorChars)) + "…"},
      {head + std::string(8 << 20, 'x'),
       head.substr(0, text::byte_offset_of_char(head, kStoredErrorChars)) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::char_count(c.error));
    stored.clear();
    script({Result<Json>(fail(c.error))});
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (Json{{"role", "error"}, {"content", c.stored}}));
  }
}

TEST_F(AgentLoopTest, FaultyArgumentsBecomeErrorResultsWithoutRunningTheTool) {
  // The string and the object are both left open, as when a reply runs out of length in the middle
  // of a call.
  const std::string cut_write = R"({"path": "rapport.md", "content": "Début du rapp)";
  auto reader_message = [](std::string_view text) {
    return json::parse(text).error().message;
  };
  struct Case {
    Json call;
    Json finish;
    std::string result;
  };
  // Arguments that break off are reported as cut even when the finish reason is "tool_calls";
  // {"path": "a.docx" is 17 characters with its closing brace absent. The same broken text, 11
  // characters, is called cut under "length" but invalid JSON under "stop". An array parses well
  // and is refused for not being an object.
  const std::vector<Case> cases = {
      {call_text("w", "write_file", cut_write), "tool_calls",
       "Erreur : ton appel à write_file a été coupé avant la fin : ses arguments (" +
           std::to_string(text::char_count(cut_write)) +
           " caractères reçus) dépassent la longueur maximale d'une réponse. Rien n'a été "
           "exécuté. Ne renvoie pas le même appel : écris le fichier en plusieurs appels de "
           "write_file de moins de 15 000 caractères chacun : le premier sans append, les "
           "suivants avec append = true."},
      {call_text("o", "write_office_file", "{\"path\": \"a.docx\""), "tool_calls",
       "Erreur : ton appel à write_office_file a été coupé avant la fin : ses arguments (17 "
       "caractères reçus) dépassent la longueur maximale d'une réponse. Rien n'a été exécuté. "
       "Ne renvoie pas le même appel : découpe ce que tu veux écrire en plusieurs appels plus "
       "courts (par exemple un document par parties ou par sections)."},
      {call_text("l", "list_directory", "pas du JSON"), "length",
       "Erreur : ton appel à list_directory a été coupé avant la fin : ses arguments (11 "
       "caractères reçus) dépassent la longueur maximale d'une réponse. Rien n'a été exécuté. "
       "Ne renvoie pas le même appel : découpe ce que tu veux écrire en plusieurs appels plus "
       "courts (par exemple un document par parties ou par sections)."},
      {call_text("n", "list_directory", "pas du JSON"), "stop",
       "Erreur : arguments JSON invalides : " + reader_message("pas du JSON")},
      {call_text("a", "list_directory", "[1, 2]"), "tool_calls",
       "Erreur : les arguments d’outil doivent être un objet JSON"},
  };
  tool = answer_ok;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    stored.clear();
    executed.clear();
    script({tool_calls({c.call}, c.finish), answer("fin")});
    ASSERT_TRUE(run());
    EXPECT_TRUE(executed.empty());
    EXPECT_TRUE(dialogs->shown().empty());
    // Reply, error result, final answer: the fault goes back to the model and the turn carries on.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1]["content"], c.result);
    EXPECT_EQ(stored[1]["is_error"], true);
    EXPECT_EQ(stored[1]["tool_call_id"], c.call["id"]);
  }
}

TEST_F(AgentLoopTest, MissingOrMistypedCallMembersReadAsEmptyAndObjectArgumentsAsNone) {
  // The id is a number, and the arguments are an object where text is expected: the id reads as
  // empty and the arguments as {}. The second entry is not an object at all, and still counts as a
  // call, with an empty name.
  Json odd_call = {{"id", 5}, {"function", {{"name", "get_file_info"}, {"arguments", {{"path", "x"}}}}}};
  script({tool_calls({odd_call, Json("pas un objet")}), answer("fin")});
  tool = answer_ok;
  ASSERT_TRUE(run());
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(executed[0], (std::pair<std::string, Json>{"get_file_info", Json::object()}));
  EXPECT_EQ(executed[1].first, "");
  EXPECT_EQ(stored[1]["tool_call_id"], "");
  const Lines lines = events->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tool: Exécution de l’outil "), lines.end());
}

TEST_F(AgentLoopTest, ResultsAreMarkedByToolAndOnlySuccessesAreNumbered) {
  // S2 cited by the user makes S3 the next number; S4 follows in the second result, and the failed
  // search uses none.
  messages.set(1, Json{{"role", "user"}, {"content", "Lis [S2]"}});
  script({tool_calls({call("t", "read_text_file", {{"path", "  notes.txt "}}),
                      call("b", "read_files_batch", {{"paths", {"a.txt"}}}),
                      call("e", "search_web", {{"query", "x"}})}),
          answer("fin")});
  tool = [](ToolCallEnv&, std::string_view name, const Json&) {
    if (name == "read_text_file") return ToolOutcome::success("bonjour");
    if (name == "read_files_batch") return ToolOutcome::success("===== a.txt =====\ntexte");
    return ToolOutcome::error("[S?] pas numéroté");
  };
  ASSERT_TRUE(run());
  // A single file gets its marker in front, with the path trimmed of its spaces; a batch gets one
  // under the heading of its file.
  EXPECT_EQ(stored[1]["content"], "[S3] notes.txt\nbonjour");
  EXPECT_EQ(stored[2]["content"], "===== a.txt =====\n[S4] a.txt\ntexte");
  EXPECT_EQ(stored[3]["content"], "Erreur : [S?] pas numéroté");
}

TEST_F(AgentLoopTest, TheModelReceivesACappedCopyWhileTheWholeResultIsStored) {
  const std::string big(kToolResultChars + 1, 'x');
  script({tool_calls({call("c", "get_file_info")}), answer("fin")});
  tool = [&](ToolCallEnv&, std::string_view, const Json&) { return ToolOutcome::success(big); };
  ASSERT_TRUE(run());
  EXPECT_EQ(stored[1]["content"], big);
  EXPECT_EQ(calls[1].messages.back()["content"], cap_tool_result(big));
  EXPECT_NE(calls[1].messages.back()["content"], big);
}

// The cancel flag is looked at before the first call, at an empty reply, after a stored reply,
// before each tool call, after a reply's tool calls and after the empty-reply nudge.
TEST_F(AgentLoopTest, CancellingStopsAtEachCheckpoint) {
  struct Case {
    const char* where;
    std::vector<Result<Json>> replies;
    // Sets where the flag is raised; it gets the fixture, as the table is built before the run it
    // changes.
    std::function<void(AgentLoopTest&)> arm;
    std::size_t model_calls;
    std::size_t tools_run;
    std::vector<std::string> roles;
  };
  auto cancel_now = [](AgentLoopTest& t) { t.cancelled = true; };
  const std::vector<Case> cases = {
      {"before the first call", {}, cancel_now, 0, 0, {"error"}},
      {"at an empty reply",
       {answer("")},
       [](AgentLoopTest& t) { t.during_model_call = [&t] { t.cancelled = true; }; },
       1, 0, {"assistant", "error"}},
      {"after the stored reply",
       {tool_calls({call("c", "get_file_info")})},
       [](AgentLoopTest& t) { t.during_model_call = [&t] { t.cancelled = true; }; },
       1, 0, {"assistant", "error"}},
      {"before the next tool call",
       {tool_calls({call("c1", "get_file_info"), call("c2", "get_file_info")})},
       [](AgentLoopTest& t) {
         // Raised inside the first tool: its result is still stored, and c2 is not run.
         t.tool = [&t](ToolCallEnv&, std::string_view, const Json&) {
           t.cancelled = true;
           return ToolOutcome::success("ok");
         };
       },
       1, 1, {"assistant", "tool", "error"}},
      {"after the tool calls",
       {tool_calls({call("c1", "get_file_info")})},
       [](AgentLoopTest& t) {
         // Raised by the event that reports a tool's result, so the loop sees it after the last
         // call.
         t.events->hook = [&t](const std::string& stage, const std::string&) {
           if (stage == "result") t.cancelled = true;
         };
       },
       1, 1, {"assistant", "tool", "error"}},
      {"after the empty-reply nudge",
       {answer("")},
       [](AgentLoopTest& t) {
         // The detail text singles out the retry message. The empty reply is left out of the store
         // here, whereas a cancellation during the model call, in the second row, keeps it.
         t.events->hook = [&t](const std::string&, const std::string& detail) {
           if (detail == "Réponse vide du modèle : nouvelle tentative…") t.cancelled = true;
         };
       },
       1, 0, {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    cancelled = false;
    calls.clear();
    executed.clear();
    stored.clear();
    // Hooks from the row before would raise the flag again in this one.
    during_model_call = nullptr;
    events->hook = nullptr;
    tool = answer_ok;
    script(c.replies);
    c.arm(*this);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Traitement annulé.");
    EXPECT_EQ(calls.size(), c.model_calls);
    EXPECT_EQ(executed.size(), c.tools_run);
    EXPECT_EQ(stored_roles(), c.roles);
    EXPECT_EQ(last_stored()["content"], "Traitement annulé.");
  }
}

TEST_F(AgentLoopTest, AStorageFailureEndsTheTurnWithoutAnErrorRecord) {
  struct Case {
    const char* role;  // the stored message that fails
    std::string text;
    std::size_t tools_run;
  };
  // The order of storing shows in tools_run: the reply and the approval are stored before the tool
  // runs, so a failure there leaves it at 0. The tool's result comes after the action, which is
  // why that text warns against running it again.
  const std::vector<Case> cases = {
      {"assistant", "historique local : disque plein", 0},
      {"approval", "historique local : disque plein", 0},
      {"tool",
       "L’outil write_file a terminé, mais son résultat n’a pas pu être enregistré : "
       "historique local : disque plein. Ne pas relancer automatiquement l’action.",
       1},
  };
  // Without a person to ask, the approval is given by itself, yet its record is still stored and
  // can fail.
  auto_approve = true;
  tool = answer_ok;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    stored.clear();
    executed.clear();
    std::string failing = c.role;
    store_failure = [failing](const Json& m) -> std::optional<std::string> {
      if (m.value("role", "") == failing) return "historique local : disque plein";
      return std::nullopt;
    };
    script({tool_calls({call("w", "write_file", {{"path", "a.txt"}, {"content", "x"}})})});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(executed.size(), c.tools_run);
    // The store would accept an error record, since only one role is refused; none may be there.
    for (const auto& m : stored) EXPECT_NE(m["role"], "error");
  }
}

// The answer the model wrote is not lost when it cannot be stored: the turn's failure text
// carries it after the storage error.
TEST_F(AgentLoopTest, AnAnswerThatCannotBeStoredStaysInTheFailureText) {
  const std::string intro =
      "historique local : disque plein\n\nRéponse de l'assistant, non enregistrée dans "
      "l'historique du projet :\n\n";
  struct Case {
    const char* what;
    Json reply;
    std::string text;
  };
  // Text parts are joined with a line feed and the image is left out. Words before tool calls are
  // kept as well; calls alone have no text to save, so the storage error stands by itself.
  const std::vector<Case> cases = {
      {"a text", answer("Voici la **réponse**."), intro + "Voici la **réponse**."},
      {"text parts",
       reply_message(Json{{"role", "assistant"},
                          {"content",
                           Json::array({Json{{"type", "text"}, {"text", "Première partie."}},
                                        Json{{"type", "image_url"}, {"image_url", "x"}},
                                        Json{{"type", "text"}, {"text", "Seconde partie."}}})}}),
       intro + "Première partie.\nSeconde partie."},
      {"tool calls with words before them",
       reply_message(Json{{"role", "assistant"},
                          {"content", "Je lis le fichier."},
                          {"tool_calls", Json::array({call("r", "read_text_file")})}},
                     "tool_calls"),
       intro + "Je lis le fichier."},
      {"tool calls alone", tool_calls({call("r", "read_text_file")}),
       "historique local : disque plein"},
  };
  store_failure = [](const Json& m) -> std::optional<std::string> {
    if (m.value("role", "") == "assistant") return "historique local : disque plein";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stored.clear();
    script({c.reply});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    // Not even an error record, though the store refuses only assistant messages.
    EXPECT_TRUE(stored.empty());
  }
}

TEST_F(AgentLoopTest, AnErrorRecordThatCannotBeStoredIsNamedInTheText) {
  // Refuses every message, so the error record fails too; the first error leads and the storage
  // error follows in brackets.
  store_failure = [](const Json&) -> std::optional<std::string> { return "conversation introuvable"; };
  script({Result<Json>(fail("Le modèle est indisponible."))});
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Le modèle est indisponible.\n\n(Cette erreur n'a pas pu être enregistrée dans "
            "l'historique du projet : conversation introuvable)");
}

TEST_F(AgentLoopTest, HiddenToolsAreNotOfferedAndTheStatesStartEmptyEachTurn) {
  script({tool_calls({call("c", "search_web")}), answer("fin")});
  tool = [](ToolCallEnv& env, std::string_view, const Json&) {
    env.states.refusal.hidden_tools.insert("search_web");
    return ToolOutcome::success("ok");
  };
  ASSERT_TRUE(run());
  auto offered = [](const ModelCall& c, std::string_view name) {
    return std::find(c.tool_names.begin(), c.tool_names.end(), name) != c.tool_names.end();
  };
  EXPECT_TRUE(offered(calls[0], "search_web"));
  EXPECT_FALSE(offered(calls[1], "search_web"));

  // A second turn on the same fixture: the tool is offered again, because the hidden set belongs
  // to one turn.
  calls.clear();
  script({answer("fin")});
  ASSERT_TRUE(run());
  EXPECT_TRUE(offered(calls[0], "search_web"));
}

}  // namespace
}  // namespace telva::agent::test
