// A move killed for real: a separate process moves a project's history out of history.db to
// the platform with the application's code and is killed (SIGKILL) while the platform holds
// its import request, as a crash or a forced quit would end it. The application started again
// on the same folder finds the project "server" while its history is still in history.db;
// opening the project finishes the move: every message on the platform once and in order,
// nothing of the project left in history.db.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/process.hpp"
#include "history/conversations.hpp"
#include "history/messages.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"
#include "history/local_history.hpp"
#include "signed_in.hpp"
#include "storage_fixture.hpp"
#include "support/shell_harness.hpp"
#include "support/temp_dir.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {
namespace {

using testing::Action;
using testing::Match;
using test::Shown;
using test::shown_history;

class KilledMove : public test::SignedIn {
 protected:
  history::HistoryStores stores_on(const std::shared_ptr<shell::HistoryDb>& db) {
    history::HistoryStores s;
    s.platform = client_;
    s.token = token_;
    s.vault = vault_;
    s.database = db;
    s.memory = std::make_shared<history::MemoryHistory>();
    return s;
  }
};

TEST_F(KilledMove, OpeningTheProjectAgainFinishesAMoveKilledDuringItsImport) {
  const struct {
    const char* name;
    Action action;
  } cases[] = {
      {"import not yet taken", Action::close().hold("kill-1")},
      {"import taken, its answer not yet sent", Action::pass().hold("kill-2")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    testing::TempDir dir;
    const std::filesystem::path app = dir.path() / "app";

    // The project on the platform, "local", and its history in history.db on disk.
    const NewProjectKey key = create_project_key(*vault_, id);
    fake().patch_state(
        {{"sessions",
          {{id,
            {{"owner", "marie"},
             {"name", seal_for_project(*vault_, id, std::nullopt, "Projet").value()},
             {"working_dir", ""}, {"kind", "discussion"}, {"created_at", 1.0},
             {"storage", "local"}, {"wrapped_key", key.wrapped_key}}}}}});
    const history::HistoryScope local{id, "local", key.wrapped_key};
    Shown seeded;
    {
      auto db = history::open_history_db(app);
      ASSERT_TRUE(db) << db.error();
      const history::HistoryStores s = stores_on(*db);
      for (const std::string topic : {"budget", "voyage", "travaux"}) {
        auto conv = history::create_conversation(s, local);
        ASSERT_TRUE(conv) << conv.error();
        const std::string cid = (*conv)["id"].get<std::string>();
        for (const std::string& text : {topic, "re " + topic, "et " + topic}) {
          const bool first = text == topic;
          ASSERT_TRUE(history::save_chat_message(
              s, local, cid, Json{{"role", first ? "user" : "assistant"}, {"content", text}},
              first ? std::optional<std::string>(topic) : std::nullopt));
        }
      }
      seeded = shown_history(s, local);
      ASSERT_EQ(seeded.size(), 3u);
    }

    const std::string import_path = "/sessions/" + id + "/conversations/import";
    fake().add_rule(Match::path("POST", import_path), c.action);
    process::SpawnOptions options;
    options.program = TELVA_MOVE_CHILD;
    options.arguments = {app.string(),
                         fake().base_url(),
                         testing::Pki::client_cert(),
                         testing::Pki::client_key(),
                         testing::Pki::ca(),
                         id,
                         "server"};
    options.env = {"TELVA_TEST_TOKEN=" + token_,
                   "TELVA_TEST_ACCOUNT_KEY=" + key_text(account_key_)};
    auto child = process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const bool arrived = fake().wait_held(*c.action.hold_name);
    child->kill();
    const process::ExitStatus status = child->wait();
    fake().release(*c.action.hold_name);
    ASSERT_TRUE(arrived) << "the move never sent its import: " << status.describe();
    EXPECT_TRUE(status.signaled && status.value == SIGKILL) << status.describe();

    // As the kill left it: the platform records "server", the history is still in history.db.
    EXPECT_EQ(fake().state()["sessions"][id]["storage"], "server");

    // The application starts again on the same folder, and the user opens the project.
    testing::ShellHarness restarted(
        testing::ShellHarness::Options{.history = testing::TestHistory::file, .app_dir = app});
    sign_in(restarted);
    const history::HistoryStores s = stores_on(restarted.state->history_db());
    ASSERT_EQ(shown_history(s, local), seeded);
    auto opened = restarted.call("switch_work_session", json::dump(Json{{"sessionId", id}}));
    ASSERT_TRUE(opened.ok) << opened.body;

    history::HistoryScope server = local;
    server.storage = "server";
    EXPECT_EQ(shown_history(s, server), seeded);
    auto rows = history::local_list_conversations(*s.database, id);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());
    auto v = json::parse(opened.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["conversations"].size(), 3u);
  }
}

}  // namespace
}  // namespace telva::vault
