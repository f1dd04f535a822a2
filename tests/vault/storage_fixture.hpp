// A signed-in user with projects on the fake platform, and the ways to put a project's history
// into one of the three stores and to read back what each store holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "history/stores.hpp"
#include "platform/records.hpp"
#include "signed_in.hpp"
#include "vault/privacy_storage.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault::test {

using testing::Action;
using testing::Match;

// Thrown by a move's step hook (HistoryStores::on_step): the move ends there, no later line of it
// runs, as when the application is killed.
struct Stop {};

// What a project shows from the store its scope names, one entry per listed conversation (a
// conversation listed twice shows twice): (title, contents in order), sorted.
using Shown = std::vector<std::pair<std::string, std::vector<std::string>>>;
inline Shown shown_history(const history::HistoryStores& stores,
                           const history::HistoryScope& scope) {
  Shown out;
  auto list = history::list_project_conversations(stores, scope);
  EXPECT_TRUE(list) << list.error();
  if (!list) return out;
  for (const auto& conv : *list) {
    auto messages =
        history::load_conversation_messages(stores, scope, conv["id"].get<std::string>());
    EXPECT_TRUE(messages) << messages.error();
    std::vector<std::string> contents;
    if (messages) {
      for (const auto& m : *messages) contents.push_back(m.value("content", "<?>"));
    }
    out.emplace_back(conv["title"].get<std::string>(), std::move(contents));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class StorageModes : public test::SignedIn {
 protected:
  // A project of the user on the platform, its name sealed under its own key.
  void add_project(const std::string& id, const std::string& storage) {
    const NewProjectKey key = create_project_key(*vault_, id);
    const std::string name = seal_for_project(*vault_, id, std::nullopt, "Projet " + id).value();
    fake().patch_state({{"sessions",
                         {{id,
                           {{"owner", "marie"}, {"name", name}, {"working_dir", ""},
                            {"kind", "discussion"}, {"created_at", 1.0}, {"storage", storage},
                            {"wrapped_key", key.wrapped_key}}}}}});
  }
  // The next GET /sessions answers the platform's projects as they now stand.
  void serve_sessions() {
    Json list = Json::array();
    const Json state = fake().state();
    for (const auto& [id, s] : state["sessions"].items()) {
      Json r = s;
      r.erase("owner");
      r["id"] = id;
      list.push_back(r);
    }
    fake().add_rule(Match::path("GET", "/sessions"), Action::reply(200, list));
  }
  std::string platform_storage(const std::string& id) {
    return fake().state()["sessions"][id]["storage"].get<std::string>();
  }

  history::HistoryStores stores() {
    return history::history_stores(*h.state, client_, token_, vault_);
  }
  history::HistoryScope scope(const std::string& id, const std::string& storage) {
    return history::HistoryScope{id, storage,
                                 fake().state()["sessions"][id]["wrapped_key"].get<std::string>()};
  }

  // Two conversations of two messages each, in the store of `storage`.
  void seed(const std::string& id, const std::string& storage) {
    const auto s = scope(id, storage);
    for (const char* topic : {"budget", "voyage"}) {
      auto conv = history::create_conversation(stores(), s);
      ASSERT_TRUE(conv) << conv.error();
      const std::string cid = (*conv)["id"].get<std::string>();
      ASSERT_TRUE(history::save_chat_message(stores(), s, cid,
                                             Json{{"role", "user"}, {"content", topic}}, topic));
      ASSERT_TRUE(history::save_chat_message(
          stores(), s, cid, Json{{"role", "assistant"}, {"content", std::string("re ") + topic}}));
    }
  }
  // What the project shows when read from the store of `storage`: title -> contents.
  std::map<std::string, std::vector<std::string>> history_in(const std::string& id,
                                                             const std::string& storage) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [title, contents] : shown_in(id, storage)) out[title] = std::move(contents);
    return out;
  }
  static std::map<std::string, std::vector<std::string>> seeded() {
    return {{"budget", {"budget", "re budget"}}, {"voyage", {"voyage", "re voyage"}}};
  }
  // What the project shows from the store of `storage` (see shown_history).
  Shown shown_in(const std::string& id, const std::string& storage) {
    return shown_history(stores(), scope(id, storage));
  }
  static Shown seeded_shown() {
    Shown out;
    for (auto& [title, contents] : seeded()) out.emplace_back(title, contents);
    return out;
  }

  // The platform's record of the project, opened, made the current project.
  void open_as_current(const std::string& id, const std::string& conversation = "") {
    auto p = std::make_shared<platform::SessionInfo>();
    p->id = id;
    p->name = "Projet " + id;
    p->kind = "discussion";
    p->storage = platform_storage(id);
    p->wrapped_key = fake().state()["sessions"][id]["wrapped_key"].get<std::string>();
    h.state->project.set(p);
    h.state->conversation_id.set(conversation.empty() ? std::nullopt
                                                      : std::optional<std::string>(conversation));
    h.state->agent_context.clear();
  }
  // The assistant set-up needs the platform's address and the device's identity.
  void enable_turns() {
    h.env.set("AUTH_PROXY_URL", fake().base_url());
    h.env.set("AUTH_PROXY_CERT", testing::Pki::client_cert());
    h.env.set("AUTH_PROXY_KEY", testing::Pki::client_key());
    h.env.set("AUTH_PROXY_CA", testing::Pki::ca());
  }

  std::int64_t local_conversations(const std::string& id) {
    auto rows = history::local_list_conversations(*h.state->history_db(), id);
    EXPECT_TRUE(rows);
    return rows ? static_cast<std::int64_t>(rows->size()) : -1;
  }
  std::size_t memory_conversations(const std::string& id) {
    return history::memory_store(*h.state)->with([&](history::MemoryHistory::Projects& p) {
      auto it = p.find(id);
      return it == p.end() ? std::size_t{0} : it->second.size();
    });
  }
  std::size_t platform_conversations(const std::string& id) {
    const Json s = fake().state();
    if (!s.contains("conversations") || !s["conversations"].contains(id)) return 0;
    return s["conversations"][id].size();
  }
  void db_exec(const std::string& sql) {
    auto done = h.state->history_db()->with([&](sql::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(done) << done.error();
  }
  std::size_t requests(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : fake().requests_to(path)) n += r.method == method;
    return n;
  }

  shell::Reply move(const std::string& id, const std::string& storage) {
    return h.call("set_project_storage",
                  json::dump(Json{{"sessionId", id}, {"storage", storage}}));
  }

};

}  // namespace telva::vault::test
