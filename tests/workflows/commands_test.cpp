// The workflow commands of one account through the dispatcher, against the fake platform:
// guards, personal sealing, the listing's order and placeholders, updates, deletion, drafts.
#include <gtest/gtest.h>

#include "core/diag.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"
#include "workflows/account.hpp"
#include "workflows/workflow_records.hpp"

namespace telva::workflows::test {
namespace {

using testing::Action;
using testing::Match;

// Calls workflow commands by name on one account and compares their answers with what the fake
// platform received and stored. SetUp gives each test a new account. Texts go into the fake
// already sealed by the account's own vault, or are read back from it and opened with the same
// account key, so both directions of the sealing are covered. Where a failure is needed, a rule is
// added to the fake just before the call that must meet it.
class WorkflowCommands : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    marie = std::make_unique<Account>(fake(), "marie");
  }

  std::string sealed(const std::string& text) { return seal_personal_text(marie->vault(), text); }
  // Works only for text sealed under the account key with the personal workflow label. A failed
  // opening is recorded as a test failure and gives "", so a test that expects "" still fails when
  // the text could not be opened.
  std::string opened(const Json& sealed_text) {
    auto o = vault::open_sealed(marie->vault().account_key(), sealed_text.get<std::string>(),
                                vault::labels::kPersonalWorkflow);
    EXPECT_TRUE(o) << sealed_text;
    return o ? *o : "";
  }
  // A workflow of marie's stored on the platform as given.
  void stored(const std::string& id, const std::string& title, const std::string& content = "c") {
    // The patch is merged into the state, so calls with different ids add up. The default content
    // "c" is plain text and is listed as it is.
    fake().patch_state({{"workflows", {{id, {{"id", id}, {"owner", "marie"}, {"title", title},
                                             {"kind", "procédure"}, {"content", content},
                                             {"created_at", 1.5}, {"updated_at", 2.5},
                                             {"shared", false}}}}}});
  }
  Json stored_record(const std::string& id) { return fake().state()["workflows"][id]; }

  std::unique_ptr<Account> marie;
};

// The three columns show the order of the guards. list_workflows answers sign-in first, then the
// vault, then the enrolment. delete_workflow goes from sign-in straight to enrolment even with the
// vault locked, so it does not ask for the vault. workflow_sharing_status answers the lock even
// when signed out and passes without enrolment, so the vault is its one guard here.
TEST_F(WorkflowCommands, GuardsAnswerInEachCommandsOrder) {
  const std::string auth = "non authentifié";
  const std::string locked = "conversations verrouillées";
  const std::string enrol = "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).";
  // The arguments are complete, so a refusal comes from a guard and not from a missing member.
  const Json w{{"workflowId", "w1"}, {"title", "T"}, {"kind", "k"}, {"content", "c"}};
  const Json id{{"workflowId", "w1"}};
  // Expected answers when signed out with the vault locked and the device not enrolled, when
  // signed in with the vault locked and the device not enrolled, and when only the device is
  // not enrolled. "" means the guards let it through.
  const struct {
    std::string command;
    Json args;
    std::string nothing, locked_unenrolled, unenrolled;
  } cases[] = {
      {"list_workflows", Json::object(), auth, locked, enrol},
      {"create_workflow", w, auth, locked, enrol},
      {"update_workflow", w, auth, locked, enrol},
      {"delete_workflow", id, auth, enrol, enrol},
      {"draft_workflow", Json{{"kind", "k"}}, auth, enrol, enrol},
      {"share_workflow", w, auth, locked, enrol},
      {"unshare_workflow", w, auth, locked, enrol},
      {"withdraw_workflow", id, auth, enrol, enrol},
      {"workflow_sharing_status", Json::object(), locked, locked, ""},
  };
  for (const auto& c : cases) {
    // Signing in first undoes the sign-out and the lock left by the previous call. Without it the
    // third column would answer the lock instead of the enrolment.
    auto answer = [&](auto prepare) {
      marie->sign_in();
      prepare();
      auto r = marie->call(c.command, c.args);
      // A success becomes "", the table's mark for a call that passes the guards. A failure gives
      // its text.
      return r.ok ? std::string() : r.body;
    };
    EXPECT_EQ(answer([&] {
                marie->sign_out();
                marie->lock();
                marie->unenrol();
              }),
              c.nothing)
        << c.command;
    EXPECT_EQ(answer([&] { marie->lock(); marie->unenrol(); }), c.locked_unenrolled) << c.command;
    EXPECT_EQ(answer([&] { marie->unenrol(); }), c.unenrolled) << c.command;
  }
  // Nothing reached the platform.
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(WorkflowCommands, ListOpensPersonalTextsAndSortsByLowerCaseTitle) {
  stored("w1", sealed("beta"), sealed("contenu b"));
  stored("w2", sealed("Alpha"));
  stored("w3", "alpha");  // from before encryption
  // Sealed under another vault's random key, so marie's vault cannot open the title, while the
  // content stays plain.
  stored("w4", seal_personal_text(vault::UnlockedVault(vault::Key32::random()), "autre compte"));
  stored("w5", "telv1: une note");  // not sealed text: a space is no Base64
  stored("w6", sealed("Σίσυφος"));
  stored("w7", sealed("σίσυφος α"));

  const Json listed = marie->ok("list_workflows");
  // "Alpha" and "alpha" are equal in lower case and come here in the order w2, w3. In lower case
  // "Σίσυφος" is the beginning of "σίσυφος α", so it comes first. The lock sign of the placeholder
  // has a higher code point than the Greek letters, which agrees with its place at the end.
  ASSERT_EQ(titles(listed), (std::vector<std::string>{"Alpha", "alpha", "beta", "telv1: une note",
                                                      "Σίσυφος", "σίσυφος α",
                                                      "🔒 (illisible)"}));
  // Indexes follow the sorted list, not the ids: 2 is w1 ("beta") and 6 is w4.
  EXPECT_EQ(listed[2]["content"], "contenu b");
  EXPECT_EQ(listed[6]["content"], "c");  // plain content of the unreadable one
  // Every record carries the thirteen members, in order.
  std::vector<std::string> keys;
  // The raw body is parsed again with its member order kept, since the order is what is compared
  // here.
  const auto ordered = json::parse_ordered(marie->call("list_workflows").body);
  ASSERT_TRUE(ordered);
  for (const auto& [k, v] : ordered->at(0).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "content", "created_at",
                                            "updated_at", "shared", "mine", "author",
                                            "former_member", "withdrawn", "key_version",
                                            "unreadable"}));
  EXPECT_EQ(listed[0]["author"], nullptr);
  EXPECT_EQ(listed[0]["key_version"], nullptr);

  // Without organisation no shared listing is asked for.
  for (const auto& r : fake().requests()) EXPECT_NE(r.path, "/workflows/shared");
}

TEST_F(WorkflowCommands, ListFailsOnlyWhenTheOwnWorkflowsCannotBeHad) {
  // The rule serves one request: the listing further down gets its workflows.
  fake().add_rule(Match::path("GET", "/workflows"), Action::reply(500, {{"error", "panne"}}));
  EXPECT_EQ(marie->error("list_workflows"), "500 Internal Server Error : panne");

  // A failing key loading is reported on standard error; the list still comes.
  stored("w1", sealed("Audit"));
  fake().add_rule(Match::path("GET", "/account/keypair"), Action::reply(503, {{"error", "x"}}));
  // Must exist before the listing runs, so that the line written during the call is collected.
  diag::Capture lines;
  // The title is sealed under the account key, so it opens without the key pair that could not be
  // loaded.
  EXPECT_EQ(titles(marie->ok("list_workflows")), (std::vector<std::string>{"Audit"}));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[organisation] clé partagée indisponible pour l'instant : "
                               "503 Service Unavailable : x"}));
}

TEST_F(WorkflowCommands, CreateTrimsTheTitleStripsLineFeedsAndSealsBoth) {
  const Json created = marie->ok("create_workflow", {{"title", "  Plan\t"},
                                                     {"kind", "procédure"},
                                                     {"content", "\n\n## Objectif\nx\r\n\n"}});
  EXPECT_EQ(created["title"], "Plan");
  // Line feeds go from both ends only. At the end the stripping stops at the carriage return, so
  // "x\r\n\n" becomes "x\r", and the line feed after "Objectif" stays.
  EXPECT_EQ(created["content"], "## Objectif\nx\r");
  EXPECT_EQ(created["kind"], "procédure");
  EXPECT_EQ(created["mine"], true);

  // Takes the latest request to that path, which is the creation just made.
  const Json sent = *fake().requests_to("/workflows").back().json;
  EXPECT_TRUE(vault::is_sealed_text(sent["title"].get<std::string>()));
  EXPECT_EQ(opened(sent["title"]), "Plan");
  EXPECT_EQ(opened(sent["content"]), "## Objectif\nx\r");
  EXPECT_EQ(sent["kind"], "procédure");

  // Each sealing draws its own nonce: the same text seals differently.
  marie->ok("create_workflow", {{"title", "Plan"}, {"kind", "k"}, {"content", "Plan"}});
  const Json again = *fake().requests_to("/workflows").back().json;
  EXPECT_NE(again["title"], sent["title"]);
  // Title and content are the same text "Plan" in one request, so equal sealed texts would mean a
  // shared nonce.
  EXPECT_NE(again["title"], again["content"]);

  // An empty title and content are sealed like any other text.
  const Json empty = marie->ok("create_workflow", {{"title", " "}, {"kind", "k"}, {"content", "\n"}});
  // A title of one space is trimmed to nothing, and a content of one line feed is stripped to
  // nothing. Neither is refused.
  EXPECT_EQ(empty["title"], "");
  EXPECT_EQ(opened((*fake().requests_to("/workflows").back().json)["content"]), "");

  // A success status is not enough: the reply must be a whole record, and the title is the first
  // member reported missing.
  fake().add_rule(Match::path("POST", "/workflows"), Action::reply(200, {{"id", "w"}}));
  EXPECT_EQ(marie->error("create_workflow", {{"title", "T"}, {"kind", "k"}, {"content", "c"}}),
            "réponse de la gateway illisible : missing field `title`");
}

TEST_F(WorkflowCommands, UpdateTakesThePersonalPathUnlessSharedIsTrue) {
  stored("w1", sealed("Ancien"));
  // "absent" is a marker of this loop and is never sent: it leaves the member out of the
  // arguments. All three forms must take the personal path.
  for (const Json& shared : {Json(nullptr), Json(false), Json("absent")}) {
    Json args{{"workflowId", "w1"}, {"title", " Nouveau "}, {"kind", "k2"}, {"content", "\nC\n"}};
    if (shared != "absent") args["shared"] = shared;
    const Json updated = marie->ok("update_workflow", args);
    EXPECT_EQ(updated["title"], "Nouveau") << shared;
    EXPECT_EQ(updated["content"], "C");
    EXPECT_EQ(updated["kind"], "k2");
    // opened() fails on plain text, so this also shows that the update sealed the title before
    // sending it.
    EXPECT_EQ(opened(stored_record("w1")["title"]), "Nouveau");
  }
  EXPECT_EQ(marie->error("update_workflow",
                         {{"workflowId", "inconnu"}, {"title", "T"}, {"kind", "k"}, {"content", "c"}}),
            "404 Not Found : workflow introuvable");

  // The organisation path needs the organisation slot that the listing fills.
  const Json shared_args{{"workflowId", "w1"}, {"title", "T"}, {"kind", "k"}, {"content", "c"},
                         {"shared", true}};
  // No listing has run yet in this test, so the organisation slot is empty and the command answers
  // as for an account without organisation.
  EXPECT_EQ(marie->error("update_workflow", shared_args),
            "Ce compte n’appartient à aucune organisation.");
  fake().patch_state({{"orgs", {{"o1", {{"name", "Acme"}, {"members", {{"marie", "admin"}}},
                                        {"version", 0}}}}}});
  // The listing now fills the slot, but the organisation has no share for marie. The slot
  // therefore holds no key, and the same command gives another error.
  marie->ok("list_workflows");
  EXPECT_EQ(marie->error("update_workflow", shared_args),
            "Clé de l’organisation indisponible : rouvre la liste des workflows.");
}

TEST_F(WorkflowCommands, DeleteNeedsNoVault) {
  stored("w1", sealed("Audit"));
  marie->lock();
  EXPECT_EQ(marie->ok("delete_workflow", {{"workflowId", "w1"}}), nullptr);
  EXPECT_FALSE(fake().state()["workflows"].contains("w1"));
  // The first deletion removed the record, so the second gets the platform's own 404 text.
  EXPECT_EQ(marie->error("delete_workflow", {{"workflowId", "w1"}}),
            "404 Not Found : workflow introuvable");
  // An identifier that would change the path is refused before anything is sent.
  const auto before = fake().requests().size();
  // As a path segment, ".." would name the parent of the workflows path. The unchanged request
  // count shows that the refusal is local.
  EXPECT_NE(marie->error("delete_workflow", {{"workflowId", ".."}}), "");
  EXPECT_EQ(fake().requests().size(), before);
}

TEST_F(WorkflowCommands, DraftSendsNullForMissingTextsAndAnswersTheReplyUnchanged) {
  // The member "extra" and its mixed numbers are unknown to the command and must come back as they
  // are.
  const Json reply{{"title", "Brouillon"}, {"content", "## Objectif\n…"}, {"extra", {1, 2.5}}};
  fake().patch_state({{"draft_reply", reply}});
  marie->lock();  // not needed: nothing is sealed
  EXPECT_EQ(marie->ok("draft_workflow", {{"kind", "procédure"}}), reply);
  // All five members are sent, those not given as null.
  EXPECT_EQ(fake().state()["drafts"].back(),
            (Json{{"content", nullptr}, {"description", nullptr}, {"instruction", nullptr},
                  {"kind", "procédure"}, {"title", nullptr}}));

  // An explicit null is sent like a missing text, but an empty text stays "" and does not become
  // null.
  marie->ok("draft_workflow", {{"kind", "k"}, {"description", "d"}, {"title", nullptr},
                               {"content", ""}, {"instruction", "i"}});
  EXPECT_EQ(fake().state()["drafts"].back(),
            (Json{{"content", ""}, {"description", "d"}, {"instruction", "i"}, {"kind", "k"},
                  {"title", nullptr}}));

  fake().add_rule(Match::path("POST", "/workflows/draft"), Action::reply(401, {{"error", "x"}}));
  // A 401 is turned into the sign-in message, and the platform's text "x" is dropped.
  EXPECT_EQ(marie->error("draft_workflow", {{"kind", "k"}}), "non authentifié");
  fake().add_rule(Match::path("POST", "/workflows/draft"), Action::close());
  // Only the beginning is compared, as the rest is the transport's own description of the closed
  // connection. rfind from position 0 gives 0 only for a text that begins with the prefix.
  EXPECT_EQ(marie->error("draft_workflow", {{"kind", "k"}}).rfind("rédaction du workflow : ", 0), 0u);
}

}  // namespace
}  // namespace telva::workflows::test
