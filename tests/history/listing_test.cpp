// The listing of a project's conversations from each store: order, titles opened, user-message
// counts, the one cost request and its silent failures, and the strict reading of the records.
#include <gtest/gtest.h>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "history_fixture.hpp"

namespace telva::history {
namespace {

using testing::Action;
using testing::Match;

// Lists a project through list_project_conversations and reads the records back with
// conversation_infos_from_json, so a test sees both the choice of store and the conversion of each
// field. Tests fill a store directly or patch the state of the fake platform, then compare what is
// listed. For the memory and local stores the costs come from a second request to the platform and
// are merged by id; a listing taken from the platform carries its own costs. The stores_ of the
// fixture are shared by the helpers, and some tests swap stores_.platform to make the platform
// unreachable.
class Listing : public test::HistoryTest {
 protected:
  // The records as the page receives them.
  Result<std::vector<ConversationInfo>> listed(const HistoryScope& scope) {
    // A failure of the store and a record that cannot be read both come out as the error of the
    // same Result, so the failure table below can check either kind.
    auto records = list_project_conversations(stores_, scope);
    if (!records) return fail(records.error());
    return conversation_infos_from_json(*records);
  }
  void memory_conversation(const std::string& project, Json record) {
    // The record goes in as given, with no messages and no check, which lets a test store times
    // that are missing or of the wrong type.
    stores_.memory->with([&](MemoryHistory::Projects& p) {
      p[project].push_back(MemoryConversation{std::move(record), {}});
    });
  }
  std::string sealed(const std::string& project, const std::string& text) {
    // The key of the project must already be in the vault, so project() has to run first, even for
    // a project that is never listed itself.
    return vault::seal_for_project(*vault_, project, std::nullopt, text).value();
  }
  std::vector<testing::RecordedRequest> cost_requests(const std::string& project) {
    return fake().requests_to("/sessions/" + project + "/costs");
  }
};

std::vector<std::string> ids_of(const std::vector<ConversationInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.id);
  return out;
}

TEST_F(Listing, MemoryStoreNewestFirstStableAndCostsMerged) {
  const HistoryScope scope = project("p-none", "none");
  // With no conversation there is no id to ask about, so the cost request must not be sent at all.
  auto empty = listed(scope);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(cost_requests("p-none").empty());

  const auto rec = [](const char* id, Json updated) {
    Json r = {{"id", id}, {"title", std::string("titre ") + id}, {"created_at", 1},
              {"message_count", 1}};
    // A null time leaves the member out entirely instead of storing a JSON null.
    if (!updated.is_null()) r["updated_at"] = updated;
    return r;
  };
  memory_conversation("p-none", rec("a", 5));
  memory_conversation("p-none", rec("b", nullptr));  // no time: after every timed one
  memory_conversation("p-none", rec("c", 5));        // same time as a: created later, listed later
  memory_conversation("p-none", rec("d", 9.5));
  // A text is no usable time: this record ranks with b, behind the timed ones.
  memory_conversation("p-none", rec("e", "hier"));
  // The reply has no cost for c, which must then read 0, and one for zz, which is not listed and
  // must add nothing.
  fake().patch_state({{"costs", {{"p-none", {{"a", 0.5}, {"d", 2}, {"zz", 7}}}}}});

  // Read without the conversion, because the merged cost has to be present in the JSON records
  // themselves.
  auto records = list_project_conversations(stores_, scope);
  ASSERT_TRUE(records) << records.error();
  std::vector<std::string> order;
  for (const auto& r : *records) order.push_back(r["id"]);
  // d leads with 9.5, a and c tie at 5 and keep their insertion order, then b and e follow without
  // a usable time, again in insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "c", "b", "e"}));
  EXPECT_EQ((*records)[0]["estimated_cost_eur"], 2);
  EXPECT_EQ((*records)[1]["estimated_cost_eur"], 0.5);
  EXPECT_EQ((*records)[2]["estimated_cost_eur"], 0);
  EXPECT_EQ((*records)[0]["title"], "titre d");

  auto costs = cost_requests("p-none");
  ASSERT_EQ(costs.size(), 1u);  // one request for every id
  // The ids follow the listed order, not the stored one, and their commas are percent-encoded as
  // %2C.
  EXPECT_EQ(costs[0].query, "ids=d%2Ca%2Cc%2Cb%2Ce");
  EXPECT_EQ(costs[0].header("Authorization"), "Bearer " + stores_.token);
  // The store itself keeps its records unchanged.
  stores_.memory->with([](MemoryHistory::Projects& p) {
    EXPECT_FALSE(p["p-none"][0].record.contains("estimated_cost_eur"));
  });
}

TEST_F(Listing, LocalStoreTitlesCountsAndCosts) {
  const HistoryScope scope = project("p-local", "local");
  // Needed only for its key: a title sealed with it cannot be opened as one of p-local.
  project("p-other", "local");
  auto& db = *stores_.database;
  // The last two arguments are created_at and updated_at. The update times 40, 30, 20 and 10 set
  // the expected order, while the creation times run the other way.
  ASSERT_TRUE(local_insert_conversation(db, "sealed", "p-local", sealed("p-local", "Budget 2025"), 1, 40));
  ASSERT_TRUE(local_insert_conversation(db, "plain", "p-local", "Nouvelle conversation", 2, 30));
  ASSERT_TRUE(local_insert_conversation(db, "foreign", "p-local", sealed("p-other", "Autre"), 3, 20));
  ASSERT_TRUE(local_insert_conversation(db, "empty", "p-local", "", 4, 10));
  // Two of the six roles are "user", hence the count of 2 below. The messages are saved at 30, the
  // time the conversation already has, so its place in the order does not move.
  for (const char* role : {"user", "assistant", "user", "assistant", "assistant", "tool"}) {
    ASSERT_TRUE(local_save_message(db, "p-local", "plain", role, "e", 30, std::nullopt));
  }
  fake().patch_state({{"costs", {{"p-local", {{"sealed", 1.25}, {"foreign", 0.1}}}}}});

  auto infos = listed(scope);
  ASSERT_TRUE(infos) << infos.error();
  ASSERT_EQ(infos->size(), 4u);
  EXPECT_EQ(ids_of(*infos), (std::vector<std::string>{"sealed", "plain", "foreign", "empty"}));
  EXPECT_EQ((*infos)[0].title, "Budget 2025");
  EXPECT_EQ((*infos)[1].title, "Nouvelle conversation");
  // A title sealed for another project gets a placeholder; the row stays listed and the listing
  // does not fail.
  EXPECT_EQ((*infos)[2].title, "🔒 (illisible)");
  // An empty title stays empty and is not replaced by the default one.
  EXPECT_EQ((*infos)[3].title, "");
  EXPECT_EQ((*infos)[1].message_count, 2);
  EXPECT_EQ((*infos)[0].estimated_cost_eur, 1.25);
  EXPECT_EQ((*infos)[1].estimated_cost_eur, 0.0);  // absent from the reply
  EXPECT_EQ((*infos)[2].estimated_cost_eur, 0.1);
  EXPECT_EQ((*infos)[0].created_at, 1.0);
  EXPECT_EQ((*infos)[0].updated_at, 40.0);
  ASSERT_EQ(cost_requests("p-local").size(), 1u);
  EXPECT_EQ(cost_requests("p-local")[0].query, "ids=sealed%2Cplain%2Cforeign%2Cempty");
}

TEST_F(Listing, CostFailuresAreSilent) {
  const HistoryScope scope = project("p-local", "local");
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "a", "p-local", "A", 1, 1));
  const std::string path = "/sessions/p-local/costs";
  // The error replies still carry a cost of 3, and one case sends it as text, so a reader that
  // ignored the status or the type would show 3 instead of 0.
  const struct {
    const char* name;
    std::optional<Action> reply;  // none: the platform cannot be reached
  } cases[] = {
      {"401", Action::reply(401, {{"costs", {{"a", 3}}}})},
      {"500", Action::reply(500, {{"costs", {{"a", 3}}}})},
      {"not an object", Action::reply(200, Json::array({3}))},
      {"costs not a map", Action::reply(200, {{"costs", Json::array()}})},
      {"cost not a number", Action::reply(200, {{"costs", {{"a", "3"}}}})},
      {"not JSON", Action::reply_raw(200, "costs")},
      {"cut", Action::reset()},
      {"unreachable", std::nullopt},
  };
  // Kept so that each case starts from the working client, whatever the case before it put in the
  // stores.
  const auto reachable = stores_.platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores_.platform = reachable;
    if (c.reply) {
      fake().add_rule(Match::path("GET", path), *c.reply);
    } else {
      // A copy, because changing base_url through the shared pointer would also change the client
      // that reachable points at.
      auto down = std::make_shared<platform::PlatformClient>(*reachable);
      down->base_url = testing::FakePlatform::refused_url();
      stores_.platform = down;
    }
    const auto logged = log_.size();
    auto infos = listed(scope);
    ASSERT_TRUE(infos) << infos.error();
    ASSERT_EQ(infos->size(), 1u);
    EXPECT_EQ((*infos)[0].estimated_cost_eur, 0.0);
    // Exactly one more entry: a failed exchange is logged even when no connection was made, and it
    // is not tried again.
    EXPECT_EQ(log_.size(), logged + 1);  // the exchange stays in the log
  }
}

TEST_F(Listing, PlatformListTitlesAndStrictReading) {
  const HistoryScope scope = project("p-server", "server");
  project("p-autre", "server");
  const std::string conversations = "/sessions/p-server/conversations";
  // The five share one updated_at, so the expected order is the one the platform sent. They cover
  // a sealed title, a missing one, a plain one, one sealed for another project and one that is a
  // number; the unknown member "extra" must be ignored.
  Json list = Json::array({
      {{"id", "c1"}, {"title", sealed("p-server", "Plan de vol")}, {"created_at", 1},
       {"updated_at", 2}, {"message_count", 4}, {"estimated_cost_eur", 0.3}, {"extra", true}},
      {{"id", "c2"}, {"created_at", 1}, {"updated_at", 2}},
      {{"id", "c3"}, {"title", "En clair"}, {"created_at", 1}, {"updated_at", 2}},
      {{"id", "c4"}, {"title", sealed("p-autre", "x")}, {"created_at", 1}, {"updated_at", 2}},
      {{"id", "c5"}, {"title", 12}, {"created_at", 1}, {"updated_at", 2}},
  });
  fake().patch_state({{"conversations", {{"p-server", list}}}});
  auto infos = listed(scope);
  ASSERT_TRUE(infos) << infos.error();
  ASSERT_EQ(infos->size(), 5u);
  EXPECT_EQ(ids_of(*infos), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ((*infos)[0].title, "Plan de vol");
  EXPECT_EQ((*infos)[0].message_count, 4);
  EXPECT_EQ((*infos)[0].estimated_cost_eur, 0.3);
  // A missing title and one that is not text (c5) both fall back to the default, while an absent
  // message_count reads as 0.
  EXPECT_EQ((*infos)[1].title, "Nouvelle conversation");
  EXPECT_EQ((*infos)[1].message_count, 0);
  EXPECT_EQ((*infos)[2].title, "En clair");
  EXPECT_EQ((*infos)[3].title, "🔒 (illisible)");
  EXPECT_EQ((*infos)[4].title, "Nouvelle conversation");
  // The costs arrived inside the list, so asking for them again would be a wasted request.
  EXPECT_TRUE(cost_requests("p-server").empty());

  // The prefix tells which stage failed: "conversations illisibles" when the list arrived but an
  // element has a wrong shape, "réponse de la gateway illisible" when the body is no list or
  // repeats a member. A count of 1.5 is refused, not rounded.
  const struct {
    const char* name;
    Action reply;
    const char* error;  // the start of the failure text
  } failures[] = {
      {"missing created_at", Action::reply(200, Json::array({{{"id", "c"}, {"updated_at", 2}}})),
       "conversations illisibles : missing field `created_at`"},
      {"element not an object", Action::reply(200, Json::array({"c1"})),
       "conversations illisibles : invalid type: string \"c1\", expected struct ConversationInfo"},
      {"fractional count",
       Action::reply(200, Json::array({{{"id", "c"}, {"created_at", 1}, {"updated_at", 2},
                                        {"message_count", 1.5}}})),
       "conversations illisibles : invalid type: floating point `1.5`, expected i64"},
      {"401", Action::reply(401, Json::object()), "non authentifié"},
      {"500", Action::reply(500, {{"error", "base indisponible"}}),
       "500 Internal Server Error : base indisponible"},
      {"not a list", Action::reply(200, Json::object()), "réponse de la gateway illisible : "},
      {"duplicate member", Action::reply_raw(200, R"([{"id":"a","id":"b"}])"),
       "réponse de la gateway illisible : "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    fake().add_rule(Match::path("GET", conversations), f.reply);
    auto r = listed(scope);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(f.error)) << r.error();
  }

  auto down = std::make_shared<platform::PlatformClient>(*stores_.platform);
  down->base_url = testing::FakePlatform::refused_url();
  stores_.platform = down;
  // Unlike a failed cost request, this one fails the whole listing, since the conversations
  // themselves come from the platform.
  auto r = listed(scope);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("connexion à la gateway : ")) << r.error();
}

TEST_F(Listing, PlainProjectListsFromThePlatform) {
  // The scope has no wrapped key, and its storage mode "plain" must lead to the platform just as
  // "server" does.
  const HistoryScope scope = plain_project("p-plain");
  fake().patch_state({{"conversations",
                       {{"p-plain", Json::array({{{"id", "c1"}, {"title", "Avant le chiffrement"},
                                                  {"created_at", 1}, {"updated_at", 2}}})}}}});
  auto infos = listed(scope);
  ASSERT_TRUE(infos) << infos.error();
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_EQ((*infos)[0].title, "Avant le chiffrement");
  EXPECT_EQ(fake().requests_to("/sessions/p-plain/conversations").size(), 1u);
}

}  // namespace
}  // namespace telva::history
