// Workflows shared inside an organisation, end to end: several accounts, each with its own
// application and vault, against one fake platform. The organisation key reaches each member
// only through key agreement; the platform never sees it nor a shared workflow in the clear.
#include <gtest/gtest.h>

#include "vault/labels.hpp"
#include "vault/sealed.hpp"
#include "workflows/account.hpp"
#include "workflows/org_keys.hpp"
#include "workflows/workflow_records.hpp"

namespace telva::workflows::test {
namespace {

using testing::Action;
using testing::Match;

// Drives alice's and bob's applications by command name against one fake platform seeded with
// organisation o1, then compares three views: the command's reply, the state and requests held by
// the platform, and the member's own vault. The organisation key moves when members list their
// workflows: a listing publishes the member's key pair, opens a share left for them, and hands
// shares to members who lack one. The order of the list and share calls is therefore part of each
// scenario, and moving one changes who holds the key. Replies forced with add_rule serve one
// request each, after which the fake platform answers normally again.
class Sharing : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    // Version 0 stands for an organisation that has no key yet; the first share takes it to 1.
    // Later patches merge into this state, so a test can add a member or a flag without repeating
    // the rest.
    fake().patch_state({{"orgs", {{"o1", {{"name", "Acme"},
                                          {"members", {{"alice", "admin"}, {"bob", "member"}}},
                                          {"version", 0}}}}}});
    alice = std::make_unique<Account>(fake(), "alice");
    bob = std::make_unique<Account>(fake(), "bob");
  }

  // A personal workflow of alice's, created through her application.
  std::string create(const std::string& title, const std::string& content) {
    return alice->ok("create_workflow", {{"title", title}, {"kind", "procédure"},
                                         {"content", content}})["id"];
  }
  // Sharing and taking back both receive the clear text from the caller, so a test may pass a
  // title or content other than the one the workflow was created with.
  Json args(const std::string& id, const std::string& title, const std::string& content) {
    return Json{{"workflowId", id}, {"title", title}, {"content", content}};
  }
  // A copy of the record as the platform stores it, title and content still sealed. It does not
  // follow later changes, so call it again after each command.
  Json record(const std::string& id) { return fake().state()["workflows"][id]; }
  // The listing entry of that id, or null.
  static Json entry(const Json& listed, const std::string& id) {
    // Tests compare the null result with nullptr to assert that a workflow is absent from a
    // listing, as opposed to listed but unreadable.
    for (const auto& w : listed) {
      if (w["id"] == id) return w;
    }
    return nullptr;
  }
  std::size_t posts_to(const std::string& path) {
    std::size_t n = 0;
    // The comparison adds 1 for a POST and 0 for anything else. The filter matters for
    // /organization/keys, which is also read with GET.
    for (const auto& r : fake().requests_to(path)) n += r.method == "POST";
    return n;
  }

  // Held by pointer because an Account is built from fake(), which happens in SetUp after the base
  // fixture's own set-up.
  std::unique_ptr<Account> alice;
  std::unique_ptr<Account> bob;
};

TEST_F(Sharing, AdminSharesAndAMemberOpensByKeyAgreement) {
  const std::string id = create("Audit fournisseurs", "## Objectif\nContrôler les factures");

  // Before any listing the organisation slot is empty.
  EXPECT_EQ(alice->ok("workflow_sharing_status"), nullptr);
  // Alice is already a member of o1 on the platform, but sharing looks at the slot in her vault,
  // and only a listing fills it.
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit fournisseurs", "x")),
            "Ce compte n’appartient à aucune organisation.");

  bob->ok("list_workflows");  // bob publishes his key pair
  // Bob's public key has to be on the platform before alice shares, since key agreement needs it
  // to prepare his share of the first key.
  alice->ok("list_workflows");
  EXPECT_EQ(alice->ok("workflow_sharing_status"),
            (Json{{"has_key", false}, {"name", "Acme"}, {"role", "admin"}, {"version", 0}}));

  // The first share creates the organisation's first key and hands it to every member.
  EXPECT_EQ(alice->ok("share_workflow", args(id, "Audit fournisseurs",
                                             "## Objectif\nContrôler les factures")),
            nullptr);
  // No listing has run since the share, so the share command itself updated the slot from version
  // 0 without a key to version 1 with one.
  EXPECT_EQ(alice->ok("workflow_sharing_status"),
            (Json{{"has_key", true}, {"name", "Acme"}, {"role", "admin"}, {"version", 1}}));
  const Json org = fake().state()["orgs"]["o1"];
  EXPECT_EQ(org["version"], 1);
  EXPECT_TRUE(org["shares"].contains("alice"));
  EXPECT_TRUE(org["shares"].contains("bob"));
  const auto alice_key = alice->vault().org_keys()->key;
  // An assertion that stops the test, because the key is dereferenced from here on.
  ASSERT_TRUE(alice_key);
  // The platform keeps a check value computed from the key; recomputing it from alice's vault ties
  // the stored organisation to the key she actually holds.
  EXPECT_EQ(org["key_check"], org_key_check(*alice_key));

  // On the platform the workflow is sealed under the organisation key, version 1.
  const Json shared = record(id);
  EXPECT_EQ(shared["shared"], true);
  EXPECT_EQ(shared["key_version"], 1);
  EXPECT_TRUE(vault::is_sealed_text(shared["title"].get<std::string>()));
  // The same key and label do open a personal workflow, so this failure shows that the record was
  // resealed and is no longer alice's personal copy.
  EXPECT_FALSE(vault::open_sealed(alice->vault().account_key(), shared["title"].get<std::string>(),
                                  vault::labels::kPersonalWorkflow));
  // Nothing the platform received holds the key in the clear.
  const std::string key_text = vault::key_text(*alice_key);
  for (const auto& r : fake().requests()) {
    EXPECT_EQ(r.body.find(key_text), std::string::npos) << r.method << " " << r.path;
  }

  // Bob opens his share and reads the workflow.
  const Json listed = bob->ok("list_workflows");
  // Bob had no key until this call: the one listing opens his share, installs the key and reads
  // the workflow with it.
  const Json seen = entry(listed, id);
  EXPECT_EQ(seen["title"], "Audit fournisseurs");
  EXPECT_EQ(seen["content"], "## Objectif\nContrôler les factures");
  EXPECT_EQ(seen["shared"], true);
  EXPECT_EQ(seen["mine"], false);
  EXPECT_EQ(seen["author"], "alice");
  EXPECT_EQ(seen["key_version"], 1);
  EXPECT_EQ(seen["unreadable"], false);
  ASSERT_TRUE(bob->vault().org_keys()->key);
  // Compared inside EXPECT_TRUE, so a failure prints the expression and not the key bytes.
  EXPECT_TRUE(*bob->vault().org_keys()->key == *alice_key);
  EXPECT_EQ(bob->ok("workflow_sharing_status"),
            (Json{{"has_key", true}, {"name", "Acme"}, {"role", "member"}, {"version", 1}}));

  // Alice sees it among hers, as shared.
  const Json mine = entry(alice->ok("list_workflows"), id);
  EXPECT_EQ(mine["title"], "Audit fournisseurs");
  EXPECT_EQ(mine["mine"], true);
}

TEST_F(Sharing, AMemberWithoutShareWaitsUntilAKeyHolderListsAgain) {
  const std::string id = create("Relance", "r");
  bob->ok("list_workflows");
  alice->ok("list_workflows");
  alice->ok("share_workflow", args(id, "Relance", "r"));

  // Carol joins after the key was made.
  fake().patch_state({{"orgs", {{"o1", {{"members", {{"carol", "member"}}}}}}}});
  Account carol(fake(), "carol");
  // Carol has no share yet, so the shared workflow is left out of her listing altogether; it is
  // not shown as unreadable.
  const Json before = carol.ok("list_workflows");
  EXPECT_EQ(entry(before, id), nullptr);
  EXPECT_EQ(carol.ok("workflow_sharing_status")["has_key"], false);
  // Alice's share already posted to this path, so the check below compares against the earlier
  // count, not against zero.
  const std::size_t shares_before = posts_to("/workflows/" + id + "/share");
  // Having no key is not enough to create one: the organisation is already at version 1, so carol
  // is told to wait and nothing is posted. A second first key would not open what alice sealed.
  EXPECT_EQ(carol.error("share_workflow", args(id, "Relance", "r")),
            "Ton accès aux workflows de l’organisation est en cours de préparation : réessaie "
            "après la prochaine connexion d’un collègue.");
  EXPECT_EQ(posts_to("/workflows/" + id + "/share"), shares_before);
  EXPECT_EQ(posts_to("/organization/keys"), 1u);  // no second first key

  // Bob last listed before the key existed, so this single call first opens his own share and then
  // prepares carol's.
  bob->ok("list_workflows");  // any member holding the key hands carol her share
  EXPECT_EQ(entry(carol.ok("list_workflows"), id)["title"], "Relance");
}

TEST_F(Sharing, UpdatingASharedWorkflowSealsItUnderTheOrganisationKey) {
  const std::string id = create("Audit", "a");
  bob->ok("list_workflows");
  alice->ok("list_workflows");
  alice->ok("share_workflow", args(id, "Audit", "a"));
  // Bob's slot holds the key only once he has listed since it was made.
  EXPECT_EQ(bob->error("update_workflow", {{"workflowId", id}, {"title", "T"}, {"kind", "k"},
                                           {"content", "c"}, {"shared", true}}),
            "Clé de l’organisation indisponible : rouvre la liste des workflows.");
  bob->ok("list_workflows");

  // Title and content are trimmed before sealing: "  Audit v2 " becomes "Audit v2" and "\nb\n"
  // becomes "b", both in the reply and in what alice reads later.
  const Json updated = bob->ok("update_workflow", {{"workflowId", id},
                                                   {"title", "  Audit v2 "},
                                                   {"kind", "procédure"},
                                                   {"content", "\nb\n"},
                                                   {"shared", true}});
  EXPECT_EQ(updated["title"], "Audit v2");
  EXPECT_EQ(updated["content"], "b");
  EXPECT_EQ(updated["key_version"], 1);
  EXPECT_EQ(updated["shared"], true);
  EXPECT_EQ(updated["mine"], true);
  const Json seen = entry(alice->ok("list_workflows"), id);
  EXPECT_EQ(seen["title"], "Audit v2");
  EXPECT_EQ(seen["content"], "b");

  // Bob holds the key by now, so the error comes from the unknown id and not from the key check
  // seen above.
  EXPECT_EQ(bob->error("update_workflow", {{"workflowId", "inconnu"}, {"title", "T"},
                                           {"kind", "k"}, {"content", "c"}, {"shared", true}}),
            "workflow introuvable");
  // A 200 status is not enough: the body must also parse as a record, and a numeric id makes the
  // command fail with the parser's message.
  fake().add_rule(Match::path("PATCH", "/workflows/" + id), Action::reply(200, {{"id", 1}}));
  EXPECT_EQ(bob->error("update_workflow", {{"workflowId", id}, {"title", "T"}, {"kind", "k"},
                                           {"content", "c"}, {"shared", true}}),
            "invalid type: integer `1`, expected a string");
}

TEST_F(Sharing, WithdrawnWorkflowsComeBackToTheirAuthorAndTakingBackReseals) {
  const std::string audit = create("Audit", "a");
  const std::string bilan = create("Bilan", "b");
  alice->ok("list_workflows");
  alice->ok("share_workflow", args(audit, "Audit", "a"));
  alice->ok("share_workflow", args(bilan, "Bilan", "b"));
  bob->ok("list_workflows");

  // Withdrawing needs no vault and seals nothing.
  alice->lock();
  // Withdrawing works while locked because it sends no text. Taking back must seal the text under
  // the account key, so the next command is refused until alice signs in.
  EXPECT_EQ(alice->ok("withdraw_workflow", {{"workflowId", audit}}), nullptr);
  EXPECT_EQ(alice->error("unshare_workflow", args(bilan, "Bilan", "b")),
            "conversations verrouillées");
  alice->sign_in();
  // Must be checked before alice lists again: her listing takes the workflow back through this
  // same path, and back() would then return that request.
  EXPECT_EQ(fake().requests_to("/workflows/" + audit + "/unshare").back().body, "{}");

  // Bob no longer sees it; alice's next listing takes it back as personal.
  EXPECT_EQ(entry(bob->ok("list_workflows"), audit), nullptr);
  // The listing takes the workflow back before it replies, so the entry is already personal: no
  // longer withdrawn, with null author and key version.
  const Json back = entry(alice->ok("list_workflows"), audit);
  EXPECT_EQ(back["title"], "Audit");
  EXPECT_EQ(back["shared"], false);
  EXPECT_EQ(back["withdrawn"], false);
  EXPECT_EQ(back["author"], nullptr);
  EXPECT_EQ(back["key_version"], nullptr);
  // The stored record opens with alice's account key and the personal label again, so the
  // take-back resealed it on the platform and did not merely change her view.
  auto title = vault::open_sealed(alice->vault().account_key(), record(audit)["title"].get<std::string>(),
                                  vault::labels::kPersonalWorkflow);
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "Audit");

  // Taking back directly.
  EXPECT_EQ(alice->ok("unshare_workflow", args(bilan, "Bilan repris", "b2")), nullptr);
  const Json taken = entry(alice->ok("list_workflows"), bilan);
  EXPECT_EQ(taken["title"], "Bilan repris");
  EXPECT_EQ(taken["shared"], false);
  EXPECT_EQ(entry(bob->ok("list_workflows"), bilan), nullptr);
}

TEST_F(Sharing, EmptyTitleAndContentAreSealedAndReachMembersEmpty) {
  const std::string id = create("Brouillon", "b");
  bob->ok("list_workflows");
  alice->ok("list_workflows");
  EXPECT_EQ(alice->ok("share_workflow", args(id, "", "")), nullptr);
  // An empty string still produces a sealed text, so the platform stores no bare empty field.
  EXPECT_TRUE(vault::is_sealed_text(record(id)["title"].get<std::string>()));
  EXPECT_TRUE(vault::is_sealed_text(record(id)["content"].get<std::string>()));
  const Json seen = entry(bob->ok("list_workflows"), id);
  EXPECT_EQ(seen["title"], "");
  EXPECT_EQ(seen["content"], "");
  // An unreadable workflow also has empty content, so this flag is what tells a truly empty one
  // apart.
  EXPECT_EQ(seen["unreadable"], false);
}

TEST_F(Sharing, AFailedTakeBackLeavesTheWorkflowOutOfThatListing) {
  const std::string audit = create("Audit", "a");
  alice->ok("list_workflows");
  alice->ok("share_workflow", args(audit, "Audit", "a"));
  alice->ok("withdraw_workflow", {{"workflowId", audit}});
  // Added after the withdrawal, which posts to the same path and would otherwise use up the rule.
  fake().add_rule(Match::path("POST", "/workflows/" + audit + "/unshare"),
                  Action::reply(500, {{"error", "panne"}}));
  // The listing itself succeeds; only the workflow whose take-back failed is missing from it. The
  // rule is then spent, so the next listing's attempt goes through.
  EXPECT_EQ(entry(alice->ok("list_workflows"), audit), nullptr);
  EXPECT_EQ(entry(alice->ok("list_workflows"), audit)["shared"], false);  // tried again
}

TEST_F(Sharing, SharedRecordsThatDoNotOpenAreListedAsUnreadable) {
  alice->ok("list_workflows");
  const std::string audit = create("Audit", "a");
  alice->ok("share_workflow", args(audit, "Audit", "a"));
  // Read after the share, because the organisation has no key before it.
  const auto key = *alice->vault().org_keys()->key;
  // Writes a record of bob's straight into the platform's state. The version it declares and the
  // version it is sealed under are separate, and key_version is a Json so that it can be null.
  auto put = [&](const std::string& id, const std::string& title, Json key_version,
                 std::int64_t sealed_under) {
    fake().patch_state({{"workflows", {{id, {{"id", id}, {"owner", "bob"}, {"shared", true},
                                             {"org", "o1"}, {"kind", "k"}, {"created_at", 1.0},
                                             {"updated_at", 1.0},
                                             {"title", seal_for_org(key, title, "o1", sealed_under)},
                                             {"content", seal_for_org(key, "c", "o1", sealed_under)},
                                             {"key_version", key_version}}}}}});
  };
  put("w-ancien", "Ancien", 0, 0);         // its own version: opens
  put("w-sans", "Sans version", nullptr, 1);  // no version: the cached one
  // The key is the right one; only the version differs, 1 declared against 0 sealed. The version
  // is thus bound into the sealed text and a mismatch prevents opening.
  put("w-faux", "Faux", 1, 0);             // sealed under another version than it says

  const Json listed = alice->ok("list_workflows");
  EXPECT_EQ(entry(listed, "w-ancien")["title"], "Ancien");
  EXPECT_EQ(entry(listed, "w-ancien")["key_version"], 0);
  EXPECT_EQ(entry(listed, "w-sans")["title"], "Sans version");
  // The cached version 1 is used to open the record but is not written into the entry, which keeps
  // the null it came with.
  EXPECT_EQ(entry(listed, "w-sans")["key_version"], nullptr);
  // A record that fails to open stays in the listing with a placeholder title and does not disturb
  // the others.
  const Json bad = entry(listed, "w-faux");
  EXPECT_EQ(bad["title"], "🔒 Workflow partagé illisible");
  EXPECT_EQ(bad["content"], "");
  EXPECT_EQ(bad["unreadable"], true);

  // Own before shared when the lower-case titles are equal.
  const std::string own = create("audit", "mine");
  const Json sorted = alice->ok("list_workflows");
  std::vector<std::string> order;
  for (const auto& w : sorted) {
    if (w["title"] == "Audit" || w["title"] == "audit") order.push_back(w["id"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{own, audit}));
}

TEST_F(Sharing, AFailingSharedListingLeavesTheOwnWorkflowsAlone) {
  const std::string own = create("Perso", "p");
  alice->ok("list_workflows");
  // Once shared, even alice's own workflow reaches her through the shared listing, so "Audit"
  // disappears with it and only "Perso" is expected.
  const std::string audit = create("Audit", "a");
  alice->ok("share_workflow", args(audit, "Audit", "a"));
  const struct {
    const char* what;
    Action reply;
  } cases[] = {
      {"status", Action::reply(500, {{"error", "panne"}})},
      {"not an array", Action::reply(200, {{"workflows", Json::array()}})},
      {"an element that is no record", Action::reply(200, Json::array({{{"id", "w"}}}))},
      {"not found", Action::reply(404, {{"error", "x"}})},
  };
  // Each listing uses up the rule added just before it. Error statuses and 200 replies of the
  // wrong shape end the same way: the command succeeds without the shared part.
  for (const auto& c : cases) {
    fake().add_rule(Match::path("GET", "/workflows/shared"), c.reply);
    EXPECT_EQ(titles(alice->ok("list_workflows")), (std::vector<std::string>{"Perso"})) << c.what;
  }
}

// Taking back or withdrawing a workflow that the platform no longer has is done; sharing one
// it does not have is not.
TEST_F(Sharing, NotFoundToTakeBackAndWithdrawalIsSuccessButNotToAShare) {
  const std::string id = create("Audit", "a");
  alice->ok("list_workflows");
  alice->ok("share_workflow", args(id, "Audit", "a"));  // the first key now exists
  // The prefix covers the share and unshare paths alike. A rule answers one request, so it is
  // added again before each command.
  fake().add_rule(Match::prefix("POST", "/workflows/"), Action::reply(404, {{"error", "x"}}));
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit", "a")), "workflow introuvable");
  fake().add_rule(Match::prefix("POST", "/workflows/"), Action::reply(404, {{"error", "x"}}));
  EXPECT_EQ(alice->ok("unshare_workflow", args(id, "Audit", "a")), nullptr);
  fake().add_rule(Match::prefix("POST", "/workflows/"), Action::reply(404, {{"error", "x"}}));
  EXPECT_EQ(alice->ok("withdraw_workflow", {{"workflowId", id}}), nullptr);
  // Only the 404 has its own wording for a share; other failures show the status line followed by
  // the platform's error text.
  fake().add_rule(Match::prefix("POST", "/workflows/"), Action::reply(409, {{"error", "conflit"}}));
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit", "a")), "409 Conflict : conflit");
}

TEST_F(Sharing, AFailedFirstKeyLeavesTheSlotWithoutKeyAndAFailedShareKeepsTheNewKey) {
  const std::string id = create("Audit", "a");
  alice->ok("list_workflows");
  fake().add_rule(Match::path("POST", "/organization/keys"), Action::reply(500, {{"error", "panne"}}));
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit", "a")),
            "500 Internal Server Error : panne");
  // The slot itself exists, since alice has listed; it is only the key inside that must stay empty
  // when the platform did not store it.
  EXPECT_FALSE(alice->vault().org_keys()->key);
  EXPECT_EQ(record(id)["shared"], false);
  // A first key that the platform answers 404 to was not stored: it is not installed either.
  fake().add_rule(Match::path("POST", "/organization/keys"), Action::reply(404, {{"error", "x"}}));
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit", "a")), "404 Not Found : x");
  EXPECT_FALSE(alice->vault().org_keys()->key);
  EXPECT_EQ(alice->vault().org_keys()->version, 0);
  EXPECT_EQ(record(id)["shared"], false);

  // Without a key, sharing first reads the organisation's keys. A 404 there ends the attempt
  // before any first key is posted, which the count at the end relies on.
  fake().add_rule(Match::path("GET", "/organization/keys"), Action::reply(404, {{"error", "x"}}));
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit", "a")), "organisation introuvable");

  fake().add_rule(Match::path("POST", "/workflows/" + id + "/share"),
                  Action::reply(503, {{"error", "occupé"}}));
  EXPECT_EQ(alice->error("share_workflow", args(id, "Audit", "a")),
            "503 Service Unavailable : occupé");
  // The first key was stored before the share failed, so it stays installed at version 1. Dropping
  // it would leave alice without the key the organisation now uses.
  ASSERT_TRUE(alice->vault().org_keys()->key);
  EXPECT_EQ(alice->vault().org_keys()->version, 1);
  EXPECT_EQ(alice->ok("share_workflow", args(id, "Audit", "a")), nullptr);  // straight to sharing
  EXPECT_EQ(posts_to("/organization/keys"), 3u);  // the two failed ones, then the first key
}

TEST_F(Sharing, ARotationAskedByThePlatformReachesEveryMember) {
  const std::string id = create("Audit", "a");
  bob->ok("list_workflows");
  alice->ok("list_workflows");
  alice->ok("share_workflow", args(id, "Audit", "a"));
  fake().patch_state({{"orgs", {{"o1", {{"rotation_needed", true}}}}}});

  // Bob listed last before the first key was made, so this call opens his version 1 share, rotates
  // to version 2 and reseals the workflow. His role is plain member: rotating does not take an
  // admin.
  bob->ok("list_workflows");  // a member holding the key rotates it
  EXPECT_EQ(fake().state()["orgs"]["o1"]["version"], 2);
  EXPECT_EQ(record(id)["key_version"], 2);
  EXPECT_EQ(bob->vault().org_keys()->version, 2);

  // Alice's vault still holds version 1 at this point; this listing brings her the new key before
  // the resealed workflow is opened.
  const Json seen = entry(alice->ok("list_workflows"), id);
  EXPECT_EQ(seen["title"], "Audit");
  EXPECT_EQ(seen["key_version"], 2);
  EXPECT_TRUE(*alice->vault().org_keys()->key == *bob->vault().org_keys()->key);
}

}  // namespace
}  // namespace telva::workflows::test
