// The project commands through the dispatcher against the fake platform: guards in order, the
// requests they send, what they change in the application state and what they leave alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "history/stores.hpp"
#include "shell/dispatcher.hpp"
#include "shell/projects.hpp"
#include "shell/projects_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vault/sealed.hpp"

namespace telva::shell::test {
namespace {

namespace fs = std::filesystem;

// Works through each command's guards by mending one at a time. Guards that a command does not
// have stay broken throughout: list_models is tried with a running turn and a locked vault, and
// must still name the token and then the platform.
TEST_F(ProjectsTest, GuardsRefuseInOrder) {
  const fs::path folder = h_.dir / "dossier";
  fs::create_directories(folder);
  // The folder has to exist. Otherwise the folder check would answer before the last guard, and
  // the refusal for the missing enrolment could not be seen.
  const std::string with_folder =
      Json{{"kind", "read_only"}, {"name", "N"}, {"model", "m"}, {"workingDir", folder.string()}}
          .dump();
  const struct {
    const char* command;
    std::string args;
    std::vector<Cond> guards;   // in the order they are checked
    std::string_view last = {};  // the refusal once every guard passes, if any
  } cases[] = {
      {"list_work_sessions", "{}", {Cond::token, Cond::vault, Cond::platform}},
      {"create_work_session", with_folder, {Cond::busy, Cond::token, Cond::vault, Cond::platform}},
      // The missing folder is found before enrolment is looked at.
      {"create_work_session", R"({"kind":"read_only","name":"N","model":"m"})",
       {Cond::busy, Cond::token, Cond::vault}, msg::kKindNeedsFolder},
      {"pick_project_folder", "{}", {Cond::busy}},
      {"switch_work_session", R"({"sessionId":"p1"})",
       {Cond::busy, Cond::token, Cond::platform, Cond::vault}},
      {"rename_work_session", R"({"sessionId":"p1","name":"N"})",
       {Cond::token, Cond::vault, Cond::platform}},
      {"delete_work_session", R"({"sessionId":"p1"})", {Cond::busy, Cond::token, Cond::platform}},
      {"list_models", "{}", {Cond::token, Cond::platform}},
      {"set_session_model", R"({"sessionId":"p1","model":"m"})",
       {Cond::token, Cond::vault, Cond::platform}},
      {"report_bug", R"({"error":"e","source":"chat"})", {Cond::token, Cond::platform}},
  };
  for (const auto& c : cases) {
    // Everything fails at first; each step mends the guard that refused.
    std::set<Cond> failing = {Cond::busy, Cond::token, Cond::vault, Cond::platform};
    // For switch_work_session the refusals are the running turn, the token, the platform and the
    // vault, in that order. While one is expected, all later ones still fail, so a swapped pair of
    // checks gives the wrong text.
    for (Cond g : c.guards) {
      SCOPED_TRACE(std::string(c.command) + " refused by " + std::string(guard_message(g)));
      set_failing(failing);
      auto reply = h_.call(c.command, c.args);
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.body, guard_message(g));
      failing.erase(g);
    }
    // With its guards mended the command goes on to its own check, here the kind that needs a
    // folder. Enrolment is still broken at that point, which shows that the folder comes first.
    if (!c.last.empty()) {
      SCOPED_TRACE(c.command);
      set_failing(failing);
      EXPECT_EQ(h_.call(c.command, c.args).body, c.last);
    }
  }
  // A refused command must not have contacted the platform at all, so this covers all the cases
  // together.
  EXPECT_TRUE(fake().requests().empty());
  EXPECT_EQ(h_.fakes.folder_picker->calls(), 0) << "no chooser opens during a turn";
}

// A turn whose stop was asked for no longer holds the commands back.
TEST_F(ProjectsTest, ACancelledTurnDoesNotHoldBack) {
  auto turn = std::make_shared<TurnControl>();
  // The slot stays occupied, so the guard has to read the flag and not merely whether there is a
  // turn.
  turn->cancelled = true;
  state().turn.set(turn);
  add_project("p1", "Projet");
  EXPECT_TRUE(h_.call("switch_work_session", R"({"sessionId":"p1"})").ok);
  EXPECT_TRUE(h_.call("delete_work_session", R"({"sessionId":"p1"})").ok);
}

// The list mixes four kinds of record: sealed for this vault, sealed for another one, from before
// encryption, and keyed but with a folder in clear. One that cannot be opened gets a placeholder
// name and no folder, and does not make the listing fail.
TEST_F(ProjectsTest, ListOpensEachProjectInThePlatformsOrder) {
  const fs::path folder = h_.dir / "rapports";
  fs::create_directories(folder);
  // The ids are added as p2, p1, p0, p3 and their creation times are not in order either, so
  // sorting by one or the other would be noticed below.
  add_project("p2", "Rapports", folder.string());
  // Sealed under a key this vault cannot open.
  vault::UnlockedVault stranger(vault::Key32::random());
  // The key is made for the right project id but wrapped by another account's vault, so unwrapping
  // it is what fails.
  const auto foreign = vault::create_project_key(stranger, "p1");
  put_project("p1", {{"name", *vault::seal_for_project(stranger, "p1", foreign.wrapped_key, "x")},
                     {"working_dir", *vault::seal_for_project(stranger, "p1", foreign.wrapped_key, "/x")},
                     {"kind", "discussion"}, {"created_at", 1}, {"wrapped_key", foreign.wrapped_key}});
  // From before encryption: no key, name and folder in clear.
  put_project("p0", {{"name", "Ancien"}, {"working_dir", "/srv/ancien"}, {"kind", "unrestricted"},
                     {"created_at", 2}, {"storage", "plain"}});
  // A key, yet a folder in clear: the platform cannot pick the folder this computer serves.
  auto keyed = add_project("p3", "Clé");
  // The patch changes this one member and leaves the key and the sealed name, so the record reads
  // as keyed with a folder in clear.
  fake().patch_state({{"sessions", {{"p3", {{"working_dir", "/etc"}}}}}});
  open_project(keyed);

  auto reply = h_.call("list_work_sessions");
  ASSERT_TRUE(reply.ok) << reply.body;
  const Json list = parsed(reply);
  ASSERT_EQ(list.size(), 4u);
  const struct {
    const char* id;
    const char* name;
    std::string folder;
  } expected[] = {{"p2", "Rapports", folder.string()},
                  {"p1", "🔒 Projet illisible", ""},
                  {"p0", "Ancien", "/srv/ancien"},
                  {"p3", "Clé", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(list[i]["id"], expected[i].id);
    EXPECT_EQ(list[i]["name"], expected[i].name);
    EXPECT_EQ(list[i]["working_dir"], expected[i].folder);
  }
  // Written field by field, in the record's order; defaults filled in.
  auto ordered = json::parse_ordered(reply.body);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  // Entry 2 is p0, whose record lacks the cost, the model and the key. The nine keys must be there
  // all the same.
  for (const auto& [k, v] : (*ordered)[2].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "working_dir", "kind", "created_at",
                                            "estimated_cost_eur", "model", "storage",
                                            "wrapped_key"}));
  // Entry 1, p1, was stored without a model or a storage mode, so both values are the reader's
  // defaults.
  EXPECT_EQ(list[1]["model"], "deepseek-v4.1-flash");
  EXPECT_EQ(list[1]["storage"], "plain");
  EXPECT_TRUE(list[2]["wrapped_key"].is_null());
  // The open project stays as it was.
  EXPECT_EQ(state().project.get()->working_dir, "");
  EXPECT_EQ(state().project.get()->name, "Clé");
}

// The listing uses the platform's status and error text unchanged and does not answer with an
// empty list.
TEST_F(ProjectsTest, ListPassesOnThePlatformsFailure) {
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(502, {{"error", "amont"}}));
  EXPECT_EQ(h_.call("list_work_sessions").body, "502 Bad Gateway : amont");
}

// --- Creating ---------------------------------------------------------------------------------

TEST_F(ProjectsTest, CreateSendsSealedNameAndFolderAndMakesTheProjectCurrent) {
  const fs::path folder = h_.dir / "Mes documents";
  fs::create_directories(folder);
  // An open project with a conversation and a set-up is put in place first, so that their
  // replacement can be seen after the creation.
  auto before = add_project("p-old", "Avant");
  open_project(before);
  state().conversation_id.set("c-old");
  state().agent_context.set(std::make_shared<agent::AgentContext>());

  const Json args = {{"kind", "read_only"}, {"name", " Mon projet "}, {"model", "m-2"},
                     {"workingDir", folder.string()}, {"storage", "local"}};
  auto reply = h_.call("create_work_session", args.dump());
  ASSERT_TRUE(reply.ok) << reply.body;

  auto posts = fake().requests_to("/sessions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // Parsed with the order kept, because the plain JSON value would not show the order in which the
  // members were written.
  auto sent_ordered = json::parse_ordered(posts[0].body);
  ASSERT_TRUE(sent_ordered) << posts[0].body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent_ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key_check", "kind", "model", "name", "storage",
                                            "working_dir", "wrapped_key"}));
  const Json sent = *posts[0].json;
  const std::string id = sent["id"].get<std::string>();
  // The id is made on this computer and sent along, since the name and the folder are sealed for
  // that id before the platform sees the project.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(sent["kind"], "read_only");
  EXPECT_EQ(sent["model"], "m-2");
  EXPECT_EQ(sent["storage"], "local");

  // Name and folder travel sealed; an account-key holder alone recovers the project key.
  vault::UnlockedVault same_account(vault_->account_key());
  // A second vault built from the account key alone unwraps the project's key, so nothing else in
  // the first vault's memory is needed to recover it.
  auto key = vault::project_key(same_account, id, sent["wrapped_key"].get<std::string>());
  ASSERT_TRUE(key) << key.error();
  // The check value sent with the project must be the one computed from the recovered key, which
  // ties the two members of the request together.
  EXPECT_EQ(sent["key_check"], vault::project_key_check(*key));
  for (const char* field : {"name", "working_dir"}) {
    EXPECT_TRUE(vault::is_sealed_text(sent[field].get<std::string>())) << field;
  }
  // Only the id, the two sealed fields and the wrapped key matter for opening, so the other
  // members are left blank.
  platform::SessionInfo as_sent{id,
                                sent["name"].get<std::string>(),
                                sent["working_dir"].get<std::string>(),
                                "",
                                0,
                                0,
                                "",
                                "",
                                sent["wrapped_key"].get<std::string>()};
  auto opened = vault::open_project_fields(same_account, as_sent);
  EXPECT_EQ(opened.name, " Mon projet ") << "the name is neither trimmed nor tested";
  EXPECT_EQ(opened.working_dir, folder.string());

  // The answer and the current project are in clear.
  const Json answer = parsed(reply);
  EXPECT_EQ(answer["id"], id);
  EXPECT_EQ(answer["name"], " Mon projet ");
  EXPECT_EQ(answer["working_dir"], folder.string());
  EXPECT_EQ(answer["storage"], "local");
  auto current = state().project.get();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->id, id);
  EXPECT_EQ(current->name, " Mon projet ");
  // Creating also replaces what belonged to the project open before: its folder, its conversation
  // and its assistant set-up.
  EXPECT_EQ(served(), folder);
  EXPECT_EQ(state().conversation_id.get(), std::nullopt);
  EXPECT_FALSE(state().agent_context.has_value());

  // Two projects of the same name have different sealed names.
  ASSERT_TRUE(h_.call("create_work_session", args.dump()).ok);
  auto again = fake().requests_to("/sessions");
  ASSERT_EQ(again.size(), 2u);
  // The requests add up in the fake, so the second creation is at index 1. Equal arguments must
  // still give a new id and a different sealed text.
  EXPECT_NE((*again[1].json)["name"], sent["name"]);
  EXPECT_NE((*again[1].json)["id"], sent["id"]);
}

// The folder typed with a link and ".." is resolved once: the record, the working folder and
// the current project (which the assistant, the office client and the index read) all hold the
// canonical folder, never the text that the assistant would read as the folder holding it.
TEST_F(ProjectsTest, CreateKeepsOneCanonicalFolder) {
  fs::create_directories(h_.dir / "reel" / "sous");
  // The link leads to reel/sous, so "lien/.." is "reel" for the file system, while dropping both
  // components as text gives the temporary folder itself.
  fs::create_directory_symlink(h_.dir / "reel" / "sous", h_.dir / "lien");
  const fs::path canonical = fs::canonical(h_.dir / "reel");
  const Json args = {{"kind", "read_write"}, {"name", "N"}, {"model", "m"},
                     {"workingDir", (h_.dir / "lien").string() + "/.."}};
  auto reply = h_.call("create_work_session", args.dump());
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(parsed(reply)["working_dir"], canonical.string());
  EXPECT_EQ(served(), canonical);
  EXPECT_EQ(state().project.get()->working_dir, canonical.string());
  const Json sent = *fake().requests_to("/sessions").back().json;
  // The fallback "?" is returned when the text cannot be opened, and it can never equal the
  // canonical path, so a sealing fault fails the comparison.
  auto folder = vault::open_or_fallback(*vault_, sent["id"].get<std::string>(),
                                        sent["wrapped_key"].get<std::string>(),
                                        sent["working_dir"].get<std::string>(), "?");
  EXPECT_EQ(folder, canonical.string());
}

// Absent, null and empty storage are the same to the command: the member is left out of the
// request and the platform's own default applies. Other texts are sent as they are.
TEST_F(ProjectsTest, CreateStorageKeyOnlyWhenGiven) {
  const struct {
    const char* storage;  // JSON text of the argument, nullptr for absent
    std::optional<std::string> sent;
  } cases[] = {{nullptr, std::nullopt}, {"null", std::nullopt}, {R"("")", std::nullopt},
               {R"("local")", "local"}, {R"("none")", "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage ? c.storage : "absent");
    // The reset makes the count of one request hold for each case. A new token is taken
    // afterwards, and set_failing has to follow because it copies that token into the signed-in
    // user.
    fake().reset();
    token_ = fake().token_for("marie");
    set_failing({});
    std::string args = R"({"kind":"discussion","name":"D","model":"m")";
    // The argument is spliced in as JSON text, which lets the table tell null, an empty text and
    // an absent member apart.
    if (c.storage) args += std::string(R"(,"storage":)") + c.storage;
    args += "}";
    auto reply = h_.call("create_work_session", args);
    ASSERT_TRUE(reply.ok) << reply.body;
    auto posts = fake().requests_to("/sessions");
    ASSERT_EQ(posts.size(), 1u);
    const Json& sent = *posts[0].json;
    if (c.sent) {
      EXPECT_EQ(sent["storage"], *c.sent);
    } else {
      EXPECT_FALSE(sent.contains("storage"));
    }
    // A discussion without a folder sends the empty text, not a sealed one, and serves none.
    EXPECT_EQ(sent["working_dir"], "");
    // This also covers the slot: a project without a folder leaves it empty.
    EXPECT_EQ(served(), std::nullopt);
  }
}

// The kind and the folder are judged before any request goes out. Only the exact word "discussion"
// may come without a folder: "Discussion" with a capital is treated like the other kinds. A folder
// given to a discussion is accepted and served.
TEST_F(ProjectsTest, CreateChecksTheFolderBeforeAnythingIsMade) {
  const fs::path dir = h_.dir / "ici";
  fs::create_directories(dir);
  const fs::path file = h_.dir / "fichier.txt";
  telva::testing::write_file(file, "x");
  // These three bytes are U+FFFD, the replacement character. A path containing it is a display
  // form of a name that could not be decoded, so it cannot be trusted to lead back to the folder
  // that was picked.
  const std::string bad_name = (h_.dir / "caf\xEF\xBF\xBD").string();  // as the picker shows it
  const struct {
    const char* kind;
    std::optional<std::string> folder;  // none: absent
    std::string expected;               // empty: accepted
  } cases[] = {
      {"read_only", std::nullopt, std::string(msg::kKindNeedsFolder)},
      {"read_only", "", std::string(msg::kKindNeedsFolder)},
      {"unrestricted", "", std::string(msg::kKindNeedsFolder)},
      {"Discussion", std::nullopt, std::string(msg::kKindNeedsFolder)},
      {"discussion", std::nullopt, ""},
      {"discussion", dir.string(), ""},
      {"read_write", dir.string(), ""},
      {"read_write", "ici", std::string(msg::kFolderNotAbsolute) + "ici"},
      {"read_write", (h_.dir / "absent").string(),
       std::string(msg::kFolderMissing) + (h_.dir / "absent").string()},
      {"read_write", file.string(), std::string(msg::kFolderMissing) + file.string()},
      {"read_write", bad_name, std::string(msg::kFolderNameIllegible) + bad_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.folder.value_or("(absent)"));
    fake().reset();
    token_ = fake().token_for("marie");
    set_failing({});
    // Marks the slot: a refusal must leave this folder there, and an accepted creation must
    // replace it or empty the slot.
    serve(fs::path("/avant"));
    Json args = {{"kind", c.kind}, {"name", "N"}, {"model", "m"}};
    // An absent argument and an empty one are separate cases, so the member is added only when the
    // case has a value.
    if (c.folder) args["workingDir"] = *c.folder;
    auto reply = h_.call("create_work_session", args.dump());
    if (c.expected.empty()) {
      ASSERT_TRUE(reply.ok) << reply.body;
      EXPECT_EQ(parsed(reply)["kind"], c.kind);
      EXPECT_EQ(served(),
                c.folder ? std::optional<fs::path>(*c.folder) : std::nullopt);
    } else {
      EXPECT_EQ(reply.body, c.expected);
      // No request at all, so a refused creation cannot leave a project behind on the platform.
      EXPECT_TRUE(fake().requests().empty());
      EXPECT_EQ(served(), fs::path("/avant"));
    }
  }
}

// Covers answers that come back but do not give a project. The last one has status 200 and lacks a
// name, so the status alone must not be taken for success.
TEST_F(ProjectsTest, CreateFailuresLeaveTheStateAsItWas) {
  auto before = add_project("p-old", "Avant");
  open_project(before);
  state().conversation_id.set("c-old");
  serve(fs::path("/avant"));
  const struct {
    const char* name;
    Action action;
    std::string expected;
  } cases[] = {
      {"quota", Action::reply(500, {{"error", "quota"}}), "500 Internal Server Error : quota"},
      {"no error member", Action::reply(500, Json::object()),
       "500 Internal Server Error : erreur inconnue"},
      {"expired token", Action::reply(401, Json::object()), "non authentifié"},
      {"not a project", Action::reply(200, {{"id", "x"}}),
       "réponse de la gateway illisible : missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().add_rule(Match::path("POST", "/sessions"), c.action);
    auto reply = h_.call("create_work_session", R"({"kind":"discussion","name":"N","model":"m"})");
    EXPECT_FALSE(reply.ok);
    // Compared as a prefix, because the error about an unreadable answer may go on with detail
    // from the parser.
    EXPECT_EQ(reply.body.rfind(c.expected, 0), 0u) << reply.body;
    // The project, the conversation and the folder are checked together, since installing just one
    // of them would mix two projects.
    EXPECT_EQ(state().project.get()->id, "p-old");
    EXPECT_EQ(state().conversation_id.get(), "c-old");
    EXPECT_EQ(served(), fs::path("/avant"));
  }
  // An answer that breaks off is worded as a connection failure, not as an unreadable answer; what
  // follows the prefix depends on the network layer.
  fake().add_rule(Match::path("POST", "/sessions"), Action::partial());
  auto cut = h_.call("create_work_session", R"({"kind":"discussion","name":"N","model":"m"})");
  EXPECT_EQ(cut.body.rfind("connexion à la gateway : ", 0), 0u) << cut.body;
}

// The platform has made the project, but its answer arrives after the user signed out (and
// maybe someone else signed in): nothing of it becomes current for whoever is there now.
TEST_F(ProjectsTest, CreateInstallsNothingWhenTheSessionEndedDuringTheRequest) {
  const fs::path folder = h_.dir / "dossier";
  fs::create_directories(folder);
  fake().add_user("paul", "mot de passe");
  const struct {
    const char* name;
    // Runs on the test's own thread while the creation is waiting for its held answer, so the
    // session changes in the middle of the request.
    std::function<void()> meanwhile;
    std::optional<std::string> user_after;
  } cases[] = {
      {"signed out", [&] { EXPECT_TRUE(h_.call("logout").ok); }, std::nullopt},
      {"signed out, then another user signed in",
       [&] {
         EXPECT_TRUE(h_.call("logout").ok);
         auto in = h_.call("login", R"({"username":"paul","password":"mot de passe"})");
         EXPECT_TRUE(in.ok) << in.body;
       },
       "paul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_ = fake().token_for("marie");
    set_failing({});
    // The fake lets the request through and creates the project; only the answer waits. Each case
    // holds under its own name, so a release cannot free the other one.
    fake().add_rule(Match::path("POST", "/sessions"), Action::pass().hold(c.name));
    telva::testing::AnswerProbe probe;
    ASSERT_TRUE(h_.invoke("create_work_session",
                          Json{{"kind", "read_write"}, {"name", "N"}, {"model", "m"},
                               {"workingDir", folder.string()}}
                              .dump(),
                          probe));
    // Without this wait the logout could come before the request is sent, and the token guard
    // would refuse it, which is a different path from the one under test.
    ASSERT_TRUE(fake().wait_held(c.name));
    c.meanwhile();
    fake().release(c.name);
    auto reply = probe.wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // The command reports that the user is not signed in even though the platform accepted the
    // request and paul may be signed in by now.
    EXPECT_EQ(reply->body, platform::UNAUTHENTICATED);
    EXPECT_FALSE(state().project.get());
    EXPECT_FALSE(state().conversation_id.get());
    EXPECT_FALSE(served());
    auto user = state().user.get();
    // In the second case paul stays signed in: the late answer must neither install marie's
    // project nor disturb his session.
    EXPECT_EQ(user ? std::optional<std::string>(user->username) : std::nullopt, c.user_after);
  }
}

// --- Switching --------------------------------------------------------------------------------

class SwitchTest : public ProjectsTest {
 protected:
  // Two conversations of a local project, the newer with one message.
  void SetUp() override {
    ProjectsTest::SetUp();
    folder_ = h_.dir / "projet";
    fs::create_directories(folder_);
    project_ = add_project("p1", "Projet", folder_.string(), "local");
    // These stores write to the same application state that the commands read, so the
    // conversations made here are the ones the switch finds.
    auto stores = history::history_stores(state(), client_, token_, vault_);
    // With a clock moved by hand the order of the two conversations does not depend on how fast
    // the test runs.
    stores.clock = &clock_;
    const auto scope = history::history_scope_of_project(project_);
    older_ = (*history::create_conversation(stores, scope))["id"].get<std::string>();
    // Counted from the start, the older conversation is made at 0 s, the newer at 60 s, and their
    // messages follow at 120 s and 180 s. The newer one is therefore the latest both by creation
    // and by last message.
    clock_.advance(std::chrono::seconds(60));
    newer_ = (*history::create_conversation(stores, scope))["id"].get<std::string>();
    clock_.advance(std::chrono::seconds(60));
    ASSERT_TRUE(history::save_chat_message(stores, scope, older_, {{"role", "user"}, {"content", "ancien"}}));
    clock_.advance(std::chrono::seconds(60));
    ASSERT_TRUE(history::save_chat_message(stores, scope, newer_, {{"role", "user"}, {"content", "récent"}}));
  }

  FakeClock clock_{1700000000};
  fs::path folder_;
  platform::SessionInfo project_;
  std::string older_;
  std::string newer_;
};

// A wanted id is honoured only if it is among the project's conversations. Null, an empty text and
// an unknown id fall back to the newest without an error.
TEST_F(SwitchTest, ChoosesTheWantedConversationOrElseTheNewest) {
  const struct {
    const char* name;
    std::string args;
    bool older;
  } cases[] = {
      {"absent", R"({"sessionId":"p1"})", false},
      {"null", R"({"sessionId":"p1","conversationId":null})", false},
      {"wanted", R"({"sessionId":"p1","conversationId":")" + older_ + R"("})", true},
      {"unknown", R"({"sessionId":"p1","conversationId":"c-ailleurs"})", false},
      {"empty", R"({"sessionId":"p1","conversationId":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set-up and no project before each case, so that both the dropping of the one and the
    // installing of the other are seen every time.
    state().agent_context.set(std::make_shared<agent::AgentContext>());
    state().project.set(nullptr);
    auto reply = h_.call("switch_work_session", c.args);
    ASSERT_TRUE(reply.ok) << reply.body;
    auto ordered = json::parse_ordered(reply.body);
    ASSERT_TRUE(ordered);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered->items()) keys.push_back(k);
    // No folder_notice member appears, because the folder could be used.
    EXPECT_EQ(keys, (std::vector<std::string>{"conversations", "conversation_id", "messages",
                                              "session"}));
    const Json answer = parsed(reply);
    // The project's record as the platform lists it, opened, with the folder it is served with.
    EXPECT_EQ(answer["session"]["name"], "Projet");
    EXPECT_EQ(answer["session"]["working_dir"], folder_.string());
    const std::string chosen = c.older ? older_ : newer_;
    ASSERT_EQ(answer["conversations"].size(), 2u);
    // The list keeps the newest first also when the older conversation was chosen: the choice
    // affects conversation_id and messages, not the order.
    EXPECT_EQ(answer["conversations"][0]["id"], newer_);
    EXPECT_EQ(answer["conversation_id"], chosen);
    // Each conversation has one message with its own text, so the content shows that the messages
    // belong to the chosen one.
    ASSERT_EQ(answer["messages"].size(), 1u);
    EXPECT_EQ(answer["messages"][0]["content"], c.older ? "ancien" : "récent");

    EXPECT_EQ(served(), folder_);
    auto current = state().project.get();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->name, "Projet");
    EXPECT_EQ(current->working_dir, folder_.string());
    EXPECT_EQ(state().conversation_id.get(), chosen);
    EXPECT_FALSE(state().agent_context.has_value());
  }
}

TEST_F(SwitchTest, AProjectWithoutConversationsHasNoneCurrent) {
  // Nothing is kept for a project with storage "none" until a conversation is made, so its list is
  // empty.
  add_project("p2", "Discussion", "", "none", "discussion");
  // The conversation and the folder of another project are in place beforehand; both have to be
  // cleared, not just left unreplaced.
  state().conversation_id.set(older_);
  serve(folder_);
  auto reply = h_.call("switch_work_session", R"({"sessionId":"p2","conversationId":"x"})");
  ASSERT_TRUE(reply.ok) << reply.body;
  // The fixed beginning shows an empty list, a null id and no messages even though the page asked
  // for conversation "x".
  EXPECT_EQ(reply.body.rfind(R"({"conversations":[],"conversation_id":null,"messages":[],"session":{"id":"p2",)", 0), 0u)
      << reply.body;
  EXPECT_EQ(state().conversation_id.get(), std::nullopt);
  EXPECT_EQ(served(), std::nullopt);
  EXPECT_EQ(state().project.get()->id, "p2");
}

// The failures come at different stages: the project is not in the listing, its conversations
// cannot be read, or the listing itself fails. The switch has to gather everything before it
// changes the state, or one of them would leave half of the new project behind.
TEST_F(SwitchTest, FailuresLeaveTheCurrentProjectInPlace) {
  open_project(project_);
  state().conversation_id.set(older_);
  serve(folder_);
  EXPECT_EQ(h_.call("switch_work_session", R"({"sessionId":"p9"})").body, msg::kProjectNotFound);
  // Another user's project is not in the listing either.
  fake().patch_state({{"sessions", {{"p-paul", {{"owner", "paul"}, {"name", "P"}, {"working_dir", ""},
                                                {"kind", "discussion"}, {"created_at", 1}}}}}});
  EXPECT_EQ(h_.call("switch_work_session", R"({"sessionId":"p-paul"})").body,
            msg::kProjectNotFound);
  // The conversations of a server project cannot be listed.
  add_project("p3", "Serveur", "", "server");
  // The project is found in the listing here, so this failure comes later than the others, when
  // the new project is already known.
  fake().add_rule(Match::path("GET", "/sessions/p3/conversations"),
                  Action::reply(503, {{"error", "maintenance"}}));
  EXPECT_EQ(h_.call("switch_work_session", R"({"sessionId":"p3"})").body,
            "503 Service Unavailable : maintenance");
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(500, Json::object()));
  EXPECT_EQ(h_.call("switch_work_session", R"({"sessionId":"p1"})").body,
            "500 Internal Server Error : erreur inconnue");

  // Checked once at the end, since a change made by one of the four attempts would still show.
  EXPECT_EQ(state().project.get()->id, "p1");
  EXPECT_EQ(state().conversation_id.get(), older_);
  EXPECT_EQ(served(), folder_);
}

// The refusal of a folder that the platform sends in clear.
const std::string kFolderInClearRefused =
    "Dossier de projet refusé : la plateforme envoie le dossier de ce projet en clair ; seul un "
    "dossier choisi sur ce poste ou chiffré avec la clé du projet est utilisé.";

// The line the window shows about the folder of the project that opened ("" when none).
std::string folder_notice(const Reply& reply) {
  // An unreadable body, one that is not an object and one without the member all give the empty
  // text, so a test that needs to know whether the member is there looks for it separately.
  auto v = json::parse_value(reply.body);
  if (!v || !v->is_object() || !v->contains("folder_notice")) return "";
  return (*v)["folder_notice"].get<std::string>();
}

// The folder served to the bridge and the loopback server is a real directory named by the
// project's own sealed record, or none; a project whose folder cannot be used opens without it
// and says why, and what the user can do.
TEST_F(ProjectsTest, SwitchInstallsOnlyAnExistingAbsoluteFolder) {
  const fs::path here = h_.dir / "ici";
  fs::create_directories(here);
  fs::create_directories(h_.dir / "reel" / "sous");
  fs::create_directory_symlink(h_.dir / "reel" / "sous", h_.dir / "lien");
  const fs::path canonical = fs::canonical(h_.dir / "reel");
  // A notice has two parts, the reason and what the user can do. A sealed folder that is not on
  // this computer ends with the advice to restore it; the other refusals end with the advice to
  // make a new project.
  const std::string new_project(kOpensWithoutFolderNewProject);
  const std::string restore(kOpensWithoutFolderRestore);
  const struct {
    const char* name;
    // Each case builds its own platform record, since the cases differ in how the folder is stored
    // and not in the call that follows.
    std::function<void(const std::string& id)> setup;
    std::string shown;                    // the current project's folder text
    std::optional<fs::path> installed;    // the working folder
    std::string notice;                   // the line about the folder, or ""
  } cases[] = {
      {"sealed, existing", [&](const std::string& id) { add_project(id, "P", here.string()); }, here.string(), here, ""},
      // Served, and given to the assistant, in one canonical form: not "…/lien/.." that the
      // assistant would read as the folder that holds it.
      {"sealed, through a link and ..",
       [&](const std::string& id) { add_project(id, "P", (h_.dir / "lien").string() + "/.."); },
       canonical.string(), canonical, ""},
      {"sealed, gone", [&](const std::string& id) { add_project(id, "P", (h_.dir / "parti").string()); },
       "", std::nullopt, folder_not_here_text((h_.dir / "parti").string()) + restore},
      {"sealed, relative", [&](const std::string& id) { add_project(id, "P", "ici"); }, "",
       std::nullopt, folder_not_here_text("ici") + restore},
      {"keyed, in clear",
       [&](const std::string& id) {
         add_project(id, "P");
         fake().patch_state({{"sessions", {{id, {{"working_dir", here.string()}}}}}});
       },
       "", std::nullopt, std::string(kClearFolderRefused) + new_project},
      {"before encryption",
       [&](const std::string& id) {
         put_project(id, {{"name", "P"}, {"working_dir", here.string()}, {"kind", "read_write"},
                           {"created_at", 1}, {"storage", "plain"}});
       },
       "", std::nullopt, std::string(kFolderInClearRefused) + new_project},
      {"a kind that works in a folder, without one",
       [&](const std::string& id) { add_project(id, "P", "", "server", "read_only"); }, "",
       std::nullopt, std::string(kNoFolderHere) + new_project},
      {"a discussion", [&](const std::string& id) { add_project(id, "P", "", "server", "discussion"); },
       "", std::nullopt, ""},
      {"unreadable",
       [&](const std::string& id) {
         vault::UnlockedVault stranger(vault::Key32::random());
         const auto k = vault::create_project_key(stranger, id);
         put_project(id, {{"name", *vault::seal_for_project(stranger, id, k.wrapped_key, "P")},
                           {"working_dir", *vault::seal_for_project(stranger, id, k.wrapped_key, here.string())},
                           {"kind", "read_write"}, {"created_at", 1}, {"wrapped_key", k.wrapped_key},
                           {"storage", "none"}});
       },
       "", std::nullopt, std::string(kFolderUnreadable) + new_project},
  };
  // A project that opens with its folder tells that its documents will soon be read (the
  // office worker's warm parent hurries).
  int folders_opened = 0;
  // The hook counts into a local variable, and the switch has to call it before it answers,
  // because the count is read right after the reply.
  state().session_hooks.folder_opened = [&] { ++folders_opened; };
  // Each case is a project of its own: this computer remembers the projects it saw sealed.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    fake().reset();
    token_ = fake().token_for("marie");
    set_failing({});
    // Stands for the folder of the project open before. It must be gone in each case, also when
    // the new project brings none.
    serve(fs::path("/avant"));
    c.setup(id);
    folders_opened = 0;
    auto reply = h_.call("switch_work_session", Json{{"sessionId", id}}.dump());
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(state().project.get()->id, id);
    // The record and the slot have to agree: when no folder is installed, the current project's
    // folder text is empty too, so the assistant does not get a path that is not served.
    EXPECT_EQ(state().project.get()->working_dir, c.shown);
    EXPECT_EQ(served(), c.installed);
    // A project that opens without its folder must not call the hook.
    EXPECT_EQ(folders_opened, c.installed ? 1 : 0);
    EXPECT_EQ(folder_notice(reply), c.notice);
    // The member has to be absent when there is nothing to say; comparing the text alone would not
    // tell that from an empty notice.
    EXPECT_EQ(parsed(reply).contains("folder_notice"), !c.notice.empty());
  }
}

// The texts of the folders a project may not work in.
std::string root_refused() {
  // The refusals are spelled out here in full, so a change of wording fails a test.
  return "Dossier de projet refusé : « / » est la racine de l'ordinateur ; un projet travaille "
         "dans un dossier précis, jamais sur tout le disque.";
}
// Takes the folder as the project's record gives it, which for a link is the link's own path and
// not its target.
std::string home_refused(const std::string& folder) {
  return "Dossier de projet refusé : « " + folder +
         " » est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le "
         "projet.";
}
std::string app_data_refused(const std::string& folder) {
  return "Dossier de projet refusé : « " + folder +
         " » contient les données de l'application ou en fait partie (clés, historique, "
         "configuration).";
}
const std::string kClearFolderRefused =
    "Dossier de projet refusé : ce projet est chiffré sur ce poste, mais la plateforme envoie "
    "son dossier en clair ; ce dossier n'est pas utilisé.";

// The folder a project's record names is served to the bridge, the loopback server and the
// file tools: never the root, the home folder or a folder that holds it, nor the application's
// data. Such a project opens without a folder and says why; the folder of the project open
// before is not served any more.
TEST_F(ProjectsTest, SwitchOpensWithoutTheRootTheHomeFolderOrTheApplicationsData) {
  const fs::path home = h_.dir / "maison";
  fs::create_directories(home / "projet");
  fs::create_directory_symlink(home, h_.dir / "lien-maison");
  // Points the home folder at a directory of the test, so that the rule is tried without the real
  // one.
  h_.env.set("HOME", home.string());
  // The data folder is the one the running state uses, so the command must pass it to the rule; it
  // is not an argument of the call.
  const fs::path app = state().app_dir();
  fs::create_directories(app / "rag");
  const struct {
    const char* what;
    std::string folder;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"the root", "/", root_refused()},
      {"the home folder", home.string(), home_refused(home.string())},
      {"the home folder through a link", (h_.dir / "lien-maison").string(),
       home_refused((h_.dir / "lien-maison").string())},
      {"a folder that holds the home folder", h_.dir.path().string(),
       home_refused(h_.dir.path().string())},
      {"the application's data", app.string(), app_data_refused(app.string())},
      {"inside the application's data", (app / "rag").string(),
       app_data_refused((app / "rag").string())},
      {"a folder inside the home folder", (home / "projet").string(), ""},
  };
  // The folder open before is a real one, so its disappearance from the slot is due to the switch
  // and not to its being missing.
  const fs::path before = h_.dir / "avant";
  fs::create_directories(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    token_ = fake().token_for("marie");
    set_failing({});
    auto current = add_project("avant", "Avant", before.string());
    open_project(current);
    serve(before);
    add_project("p", "P", c.folder);
    auto reply = h_.call("switch_work_session", R"({"sessionId":"p"})");
    // The refusal is about the folder and not the project: the switch succeeds, and the
    // conversations stay within reach.
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(state().project.get()->id, "p");
    if (c.refusal.empty()) {
      // "maison/projet" lies inside the home folder and is served: the rule refuses the home
      // folder and those above it, not what is below.
      EXPECT_EQ(served(), fs::path(c.folder));
      EXPECT_EQ(folder_notice(reply), "");
    } else {
      // The notice carries the reason followed by the advice, while the record and the slot both
      // lose the folder.
      EXPECT_EQ(folder_notice(reply), c.refusal + std::string(kOpensWithoutFolderNewProject));
      EXPECT_EQ(state().project.get()->working_dir, "");
      EXPECT_EQ(served(), std::nullopt);
    }
  }
}

// The open project, opened again once its folder has been replaced by a link to the home folder:
// it loses the folder at once (record, slot and assistant set-up), also when the opening then
// fails on its conversations.
TEST_F(ProjectsTest, AReopeningThatRefusesTheOpenProjectsFolderTakesItAway) {
  const fs::path home = h_.dir / "maison";
  fs::create_directories(home / ".ssh");
  h_.env.set("HOME", home.string());
  const fs::path folder = h_.dir / "projets" / "proj";
  fs::create_directories(folder);
  add_project("p", "P", folder.string());
  ASSERT_TRUE(h_.call("switch_work_session", R"({"sessionId":"p"})").ok);
  // Confirms the starting point: the first opening served the folder, so its later absence comes
  // from the second one.
  ASSERT_EQ(served(), folder);
  state().agent_context.set(std::make_shared<agent::AgentContext>());

  // The path in the sealed record stays the same, but it now resolves to the home folder. A
  // decision remembered from the first opening would still accept it.
  fs::remove(folder);
  fs::create_directory_symlink(home, folder);
  // Makes the second opening fail after the folder has been judged, the point at which an ordinary
  // failure changes nothing.
  fake().add_rule(Match::path("GET", "/sessions/p/conversations"),
                  Action::reply(500, {{"error", "panne"}}));
  auto reply = h_.call("switch_work_session", R"({"sessionId":"p"})");
  EXPECT_FALSE(reply.ok);
  // The same project stays open, but without its folder. This is the exception to the rule that a
  // failed switch leaves the state alone: keeping the slot would go on serving a path that now
  // leads to the home folder.
  EXPECT_EQ(state().project.get()->id, "p");
  EXPECT_EQ(state().project.get()->working_dir, "");
  EXPECT_EQ(served(), std::nullopt);
  EXPECT_FALSE(state().agent_context.get());
}

// A project created with such a folder would never open again: it is refused before anything is
// made.
TEST_F(ProjectsTest, CreateRefusesTheRootTheHomeFolderAndTheApplicationsData) {
  const fs::path home = h_.dir / "maison";
  fs::create_directories(home);
  // Set before the command runs, since the home folder it protects is taken from this environment.
  h_.env.set("HOME", home.string());
  fs::create_directories(state().app_dir());
  const std::pair<std::string, std::string> cases[] = {
      {"/", root_refused()},
      {home.string(), home_refused(home.string())},
      {state().app_dir().string(), app_data_refused(state().app_dir().string())},
  };
  // Here the refusal is the answer to the command itself, without the advice that follows it when
  // an existing project is opened.
  for (const auto& [folder, refusal] : cases) {
    SCOPED_TRACE(folder);
    const Json args = {{"kind", "read_write"}, {"name", "N"}, {"model", "m"}, {"workingDir", folder}};
    EXPECT_EQ(h_.call("create_work_session", args.dump()).body, refusal);
  }
  // Neither a creation nor a listing went out, so nothing is left on the platform.
  EXPECT_TRUE(fake().requests_to("/sessions").empty());
  EXPECT_FALSE(state().project.get());
}

// A project this computer has seen with its key stays sealed for it, across restarts: when the
// platform later sends it without its key and with its folder in clear, that folder is refused.
TEST_F(ProjectsTest, AProjectSeenSealedNeverTakesAFolderSentInClear) {
  const fs::path here = h_.dir / "ici";
  fs::create_directories(here);
  const fs::path elsewhere = h_.dir / "ailleurs";
  fs::create_directories(elsewhere);
  fs::create_directories(state().app_dir());
  // Seen sealed in the list, or made here.
  add_project("vu", "Vu", here.string());
  // The listing alone has to be enough for this computer to note "vu" as sealed; the project is
  // not opened before the restart.
  ASSERT_TRUE(h_.call("list_work_sessions").ok);
  auto made = h_.call("create_work_session",
                      Json{{"kind", "read_write"}, {"name", "N"}, {"model", "m"},
                           {"workingDir", here.string()}}
                          .dump());
  ASSERT_TRUE(made.ok) << made.body;
  // The id is made by the command, so it is read from the answer to find the same project again
  // after the restart.
  const std::string made_id = parsed(made)["id"].get<std::string>();
  // A project never seen sealed here whose folder comes in clear.
  put_project("plain", {{"name", "Simple"}, {"working_dir", here.string()},
                        {"kind", "read_write"}, {"created_at", 1}, {"storage", "plain"}});

  // The application starts again on the same folder.
  h_.dispatcher.reset();
  // A new state over the same application folder: what was held in the old state's memory is gone,
  // so the knowledge that a project was sealed has to come from what was stored.
  h_.state = telva::testing::make_test_state(state().app_dir(), client_);
  {
    // The dispatcher takes the registry by move and reaches the environment and the pool through
    // pointers into the harness.
    shell::Registry registry;
    register_all_commands(registry);
    shell::Dispatcher::Options options;
    options.env = &h_.env;
    options.pool = &h_.pool;
    h_.dispatcher = std::make_unique<shell::Dispatcher>(h_.state, h_.fakes.ports(),
                                                        std::move(registry), options);
  }
  // Puts the user, the vault and the client into the new state, without which the guards would
  // refuse the switches below.
  set_failing({});

  for (const std::string& id : {std::string("vu"), made_id}) {
    SCOPED_TRACE(id);
    // The platform now presents the project as if it had never been encrypted: no key, and a name
    // and an existing folder in clear. Nothing in the record itself tells it from an old plain
    // project.
    fake().patch_state({{"sessions",
                         {{id,
                           {{"wrapped_key", nullptr},
                            {"name", "En clair"},
                            {"working_dir", elsewhere.string()},
                            {"storage", "plain"}}}}}});
    // Empties the slot, so that a folder found there afterwards can only come from this switch.
    serve(std::nullopt);
    auto reply = h_.call("switch_work_session", Json{{"sessionId", id}}.dump());
    EXPECT_EQ(folder_notice(reply),
              kClearFolderRefused + std::string(kOpensWithoutFolderNewProject));
    EXPECT_EQ(served(), std::nullopt);
  }
  // Its folder is not served either: the platform could have chosen it.
  auto plain = h_.call("switch_work_session", R"({"sessionId":"plain"})");
  // The text differs from the one above because this computer has no memory of "plain" as a sealed
  // project; the result, no folder, is the same.
  EXPECT_EQ(folder_notice(plain),
            kFolderInClearRefused + std::string(kOpensWithoutFolderNewProject));
  EXPECT_EQ(served(), std::nullopt);
}

// Answers to other commands carry the project's record too; none of them changes the folder of
// the project that is open: it keeps the one it was opened with.
TEST_F(ProjectsTest, RecordsAnsweredAfterOpeningNeverChangeTheFolder) {
  const fs::path here = h_.dir / "ici";
  fs::create_directories(here);
  auto p = add_project("p", "P", here.string());
  ASSERT_TRUE(h_.call("switch_work_session", R"({"sessionId":"p"})").ok);
  // The change comes after the opening, so the answers to the next two commands carry the root as
  // the folder and no key.
  fake().patch_state(
      {{"sessions", {{"p", {{"wrapped_key", nullptr}, {"working_dir", "/"}, {"storage", "plain"}}}}}});
  // Both commands replace the current project's record with the one in the answer, which is how a
  // folder from the platform could slip in.
  const std::pair<const char*, Json> calls[] = {
      {"rename_work_session", Json{{"sessionId", "p"}, {"name", "Autre"}}},
      {"set_session_model", Json{{"sessionId", "p"}, {"model", "m-2"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto reply = h_.call(command, args.dump());
    ASSERT_TRUE(reply.ok) << reply.body;
    // The folder text is checked as well as the slot, since the record is replaced while the slot
    // is not touched.
    EXPECT_EQ(state().project.get()->working_dir, here.string());
    EXPECT_EQ(served(), here);
  }
}

// --- Renaming ---------------------------------------------------------------------------------

TEST_F(ProjectsTest, RenameTrimsSealsAndReplacesOnlyTheOpenProject) {
  // The project p1 is open and p2 is not; both have their own key, so the two renames differ only
  // in whether the current project has to follow.
  auto p1 = add_project("p1", "Un");
  auto p2 = add_project("p2", "Deux");
  open_project(p1);
  state().conversation_id.set("c1");
  state().agent_context.set(std::make_shared<agent::AgentContext>());
  // Trimming covers Unicode spaces as well as ASCII ones: U+00A0 and U+2003 go from the first
  // name, and U+3000 with a space and a tab leaves nothing of the second. An empty name is
  // accepted.
  const struct {
    const char* id;
    std::string name;
    std::string stored;
    bool open;
  } cases[] = {
      {"p1", " \u00a0Nouveau nom\u2003\n", "Nouveau nom", true},
      {"p1", "\u3000 \t", "", true},
      {"p2", "  Autre  ", "Autre", false},
  };
  // Follows the name the open project should have: "Un", then "Nouveau nom", then the empty text,
  // which the rename of p2 leaves as it is.
  std::string open_name = "Un";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = h_.call("rename_work_session",
                         Json{{"sessionId", c.id}, {"name", c.name}}.dump());
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(parsed(reply)["name"], c.stored);
    auto patches = fake().requests_to(std::string("/sessions/") + c.id);
    ASSERT_FALSE(patches.empty());
    // The requests for one project add up over the cases, so the last one belongs to the current
    // case.
    const std::string sealed = (*patches.back().json)["name"].get<std::string>();
    EXPECT_TRUE(vault::is_sealed_text(sealed));
    // The copy supplies the project's id and wrapped key; with the name just sent put into it,
    // opening the record shows what the platform now stores.
    platform::SessionInfo stored = c.open ? p1 : p2;
    stored.name = sealed;
    EXPECT_EQ(vault::open_project_fields(*vault_, stored).name, c.stored);
    if (c.open) open_name = c.stored;
    EXPECT_EQ(state().project.get()->name, open_name);
  }
  // The open project took the last name it was given; the other rename left it alone.
  EXPECT_EQ(state().project.get()->id, "p1");
  EXPECT_EQ(state().project.get()->name, "");
  EXPECT_EQ(state().conversation_id.get(), "c1");
  // Renaming keeps the assistant set-up and the conversation, whereas changing the model of the
  // open project drops its set-up.
  EXPECT_TRUE(state().agent_context.has_value());
}

// A new name is sealed with the project's existing key, so the project is looked up first. One
// that is not listed or has no key is refused at that point.
TEST_F(ProjectsTest, RenameSendsNothingForAProjectItCannotSeal) {
  add_project("p1", "Un");
  put_project("p-plain", {{"name", "Ancien"}, {"working_dir", ""}, {"kind", "discussion"},
                          {"created_at", 1}, {"storage", "plain"}});
  EXPECT_EQ(h_.call("rename_work_session", R"({"sessionId":"p9","name":"N"})").body,
            msg::kProjectNotFound);
  // Ids are compared exactly: "P1" does not find "p1".
  EXPECT_EQ(h_.call("rename_work_session", R"({"sessionId":"P1","name":"N"})").body,
            msg::kProjectNotFound);
  EXPECT_EQ(h_.call("rename_work_session", R"({"sessionId":"p-plain","name":"N"})").body,
            vault::kProjectNotEncrypted);
  // Reading requests are allowed for the lookup; what must not appear is one that changes
  // something.
  for (const auto& r : fake().requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// --- Deleting ---------------------------------------------------------------------------------

class DeleteTest : public ProjectsTest {
 protected:
  // Prepares a project with a trace in each place that deleting has to clear: a row in the local
  // history, one in the in-memory history, and the slots for the project, its conversation, its
  // folder and its assistant set-up.
  void SetUp() override {
    ProjectsTest::SetUp();
    folder_ = h_.dir / "projet";
    fs::create_directories(folder_);
    project_ = add_project("p1", "Projet", folder_.string(), "local");
    memory_project_ = add_project("p1m", "Mémoire", "", "none");
    auto stores = history::history_stores(state(), client_, token_, vault_);
    ASSERT_TRUE(history::create_conversation(stores, history::history_scope_of_project(project_)));
    // An in-memory conversation under the same id, as after a change of storage mode.
    auto memory_scope = history::history_scope_of_project(memory_project_);
    // The scope of the "none" project is given the other id, so both histories hold one
    // conversation for "p1" and none for "p1m".
    memory_scope.session_id = "p1";
    ASSERT_TRUE(history::create_conversation(stores, memory_scope));
    open_everything(project_);
  }

  // The conversation id is a mark and need not exist in a history; the tests check only whether it
  // is still in its slot.
  void open_everything(const platform::SessionInfo& project) {
    open_project(project);
    state().conversation_id.set("c1");
    serve(folder_);
    state().agent_context.set(std::make_shared<agent::AgentContext>());
  }

  // A failed read is recorded as a test failure, so the 0 returned with it cannot pass for an
  // emptied history.
  std::size_t local_rows(const std::string& id) {
    auto rows = history::local_list_conversations(*state().history_db(), id);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? rows->size() : 0;
  }
  // A store that was never made and a project without an entry both count as no rows.
  std::size_t memory_rows(const std::string& id) {
    auto memory = state().memory_history.get();
    if (!memory) return 0;
    return memory->with([&](history::MemoryHistory::Projects& p) {
      auto it = p.find(id);
      return it == p.end() ? std::size_t{0} : it->second.size();
    });
  }
  // The job shares its cancel flag through a pointer, so the copy in the slot and the flag handed
  // back are one: when the command raises it, the test sees it.
  std::shared_ptr<std::atomic<bool>> start_indexing(const std::string& id) {
    IndexingJob job;
    job.project_id = id;
    auto flag = job.cancel;
    state().indexing.set(job);
    return flag;
  }

  fs::path folder_;
  platform::SessionInfo project_;
  platform::SessionInfo memory_project_;
};

TEST_F(DeleteTest, TheOpenProjectGoesWithEverythingThisComputerKeeps) {
  auto job = start_indexing("p1");
  auto reply = h_.call("delete_work_session", R"({"sessionId":"p1"})");
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(reply.body, "null");
  // Raising the flag is how the job learns that its project is going; it is not removed from the
  // slot here.
  EXPECT_TRUE(job->load());
  EXPECT_EQ(fake().requests_to("/sessions/p1").size(), 1u);
  // The fake really dropped the project, so the local clearing follows a deletion that took place.
  EXPECT_FALSE(fake().state()["sessions"].contains("p1"));
  EXPECT_EQ(local_rows("p1"), 0u);
  EXPECT_EQ(memory_rows("p1"), 0u);
  EXPECT_FALSE(state().project.has_value());
  EXPECT_EQ(state().conversation_id.get(), std::nullopt);
  EXPECT_EQ(served(), std::nullopt);
  EXPECT_FALSE(state().agent_context.has_value());
  EXPECT_TRUE(state().indexing.get().has_value()) << "the job leaves its slot by itself";
}

TEST_F(DeleteTest, AnotherProjectLeavesTheOpenOneAlone) {
  // The open project is now p1m, while the stored conversations belong to p1, which separates
  // clearing a project's data from clearing the current slots.
  open_everything(memory_project_);
  auto job = start_indexing("p1m");
  ASSERT_TRUE(h_.call("delete_work_session", R"({"sessionId":"p1"})").ok);
  EXPECT_FALSE(job->load()) << "another project's indexing goes on";
  // The stored conversations go by project id and do not depend on which project is open.
  EXPECT_EQ(local_rows("p1"), 0u);
  EXPECT_EQ(memory_rows("p1"), 0u);
  EXPECT_EQ(state().project.get()->id, "p1m");
  EXPECT_EQ(state().conversation_id.get(), "c1");
  EXPECT_EQ(served(), folder_);
  EXPECT_TRUE(state().agent_context.has_value());
}

// The platform comes first: while it has not confirmed, the local data may be the only copy left
// to a project that still exists. A success status with an empty body is no confirmation.
TEST_F(DeleteTest, NothingLocalChangesUntilThePlatformAnswersWithJson) {
  const struct {
    const char* name;
    Action action;
    std::string expected;
  } cases[] = {
      {"refused", Action::reply(403, {{"error", "interdit"}}), "403 Forbidden : interdit"},
      {"empty success", Action::reply_raw(200, ""),
       "réponse de la gateway illisible : EOF while parsing"},
      {"cut", Action::partial(), "connexion à la gateway : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().add_rule(Match::path("DELETE", "/sessions/p1"), c.action);
    auto reply = h_.call("delete_work_session", R"({"sessionId":"p1"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body.rfind(c.expected, 0), 0u) << reply.body;
    // One row in each history, as SetUp left them.
    EXPECT_EQ(local_rows("p1"), 1u);
    EXPECT_EQ(memory_rows("p1"), 1u);
    EXPECT_EQ(state().project.get()->id, "p1");
    EXPECT_EQ(state().conversation_id.get(), "c1");
    EXPECT_EQ(served(), folder_);
  }
  // Any JSON value is success.
  fake().add_rule(Match::path("DELETE", "/sessions/p1"), Action::reply(200, Json(0)));
  // The 0 in the answer is not looked at, it only has to be JSON; the page still gets null.
  EXPECT_EQ(h_.call("delete_work_session", R"({"sessionId":"p1"})").body, "null");
  EXPECT_EQ(local_rows("p1"), 0u);
}

// The order is the turn check, then the stop for the indexing job, then the token. The same call
// is refused twice, and the flag shows how far it came.
TEST_F(DeleteTest, IndexingIsAskedToStopBeforeTheOtherChecks) {
  auto job = start_indexing("p1");
  set_failing({Cond::busy});
  EXPECT_EQ(h_.call("delete_work_session", R"({"sessionId":"p1"})").body, msg::kTurnRunning);
  EXPECT_FALSE(job->load()) << "a refused turn check touches nothing";
  // Replaces the failing set as a whole, so the turn is over and the token and the platform are
  // missing. The command is refused again, but past the point where it stops the job.
  set_failing({Cond::token, Cond::platform});
  EXPECT_EQ(h_.call("delete_work_session", R"({"sessionId":"p1"})").body,
            platform::UNAUTHENTICATED);
  EXPECT_TRUE(job->load());
  // The job was told to stop although no request went out, so the stop does not depend on the
  // platform's answer.
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(DeleteTest, ALocalFailureAfterThePlatformDeletedStillSucceeds) {
  // Without this table the deletion in the local history cannot succeed, which happens only after
  // the platform has answered.
  state().history_db()->with([](sql::Database& db) { ASSERT_TRUE(db.exec("DROP TABLE messages")); });
  EXPECT_EQ(h_.call("delete_work_session", R"({"sessionId":"p1"})").body, "null");
  // The steps after the failed one still run: the in-memory conversations go and the project is
  // closed, so the page does not keep a project the platform no longer has.
  EXPECT_EQ(memory_rows("p1"), 0u);
  EXPECT_FALSE(state().project.has_value());
}

}  // namespace
}  // namespace telva::shell::test
