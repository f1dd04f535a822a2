/*
 * Checks the parts of AppState, the HistoryGate and the guard functions on states built by
 * make_test_state, without running the real set-up. The parts hold shared handles that are set,
 * read and cleared independently; a guard reads one or more of them and answers either with what
 * the caller needs or with a message for the user. Writes and moves of a project's history also
 * pass through the gate, whose leases last as long as the object that holds them. Many assertions
 * therefore depend on where a scope or a temporary ends.
 */
#include <gtest/gtest.h>

#include "shell/app_state.hpp"
#include "shell/guards.hpp"
#include "support/shell_harness.hpp"
#include "support/temp_dir.hpp"
#include "agent/agent_context.hpp"
#include "platform/records.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::shell {
namespace {

using testing::TempDir;

// The second member is null, so this client serves to compare addresses and handles; no request
// can be sent through it.
std::shared_ptr<const platform::PlatformClient> some_client() {
  return std::make_shared<const platform::PlatformClient>(
      platform::PlatformClient{"https://platform.test:8446", nullptr});
}

TEST(AppState, StartsEmptyApartFromWhatSetUpGave) {
  TempDir dir;
  // Runs with and without a client, to show that being enrolled fills the platform part and leaves
  // the others empty.
  for (bool enrolled : {false, true}) {
    auto state = testing::make_test_state(dir.path(), enrolled ? some_client() : nullptr);
    EXPECT_EQ(state->platform.has_value(), enrolled);
    EXPECT_FALSE(state->user.get());
    EXPECT_FALSE(state->project.has_value());
    EXPECT_FALSE(state->conversation_id.get());
    EXPECT_FALSE(state->agent_context.has_value());
    EXPECT_FALSE(state->turn.has_value());
    EXPECT_FALSE(state->indexing.get());
    EXPECT_FALSE(state->auto_approve_writes.get());
    EXPECT_FALSE(state->unlocked_vault.has_value());
    EXPECT_FALSE(state->key_envelope.has_value());
    EXPECT_FALSE(state->pending_vault_setup.has_value());
    EXPECT_FALSE(state->pending_passphrase_change.has_value());
    EXPECT_FALSE(state->memory_history.has_value());
    EXPECT_FALSE(state->migration_running.get());
    // Two steps: the slot for the folder exists from the start, and it is its content that is
    // empty.
    EXPECT_FALSE(state->working_dir()->get());
    EXPECT_EQ(state->app_dir(), dir.path());
  }
}

// A turn that ends after a successor started must not remove the successor's handle.
TEST(AppState, WorkEndingLateLeavesItsSuccessorInPlace) {
  TempDir dir;
  auto state = testing::make_test_state(dir.path());
  auto first = std::make_shared<TurnControl>();
  state->turn.set(first);
  first->cancelled = true;
  auto second = std::make_shared<TurnControl>();
  state->turn.set(second);
  // clear_if empties the part only if it still holds the very handle given. The first turn is no
  // longer there, so the call answers false and the second stays.
  EXPECT_FALSE(state->turn.clear_if(first));
  EXPECT_EQ(state->turn.get(), second);
  EXPECT_TRUE(state->turn.clear_if(second));
  EXPECT_FALSE(state->turn.has_value());
}

// Per project: writes go together, a move goes alone; a lease ends when it goes away or is
// released, once.
TEST(HistoryGate, AMoveExcludesWritesAndOtherMovesOfItsProjectOnly) {
  HistoryGate gate;
  {
    auto w1 = gate.enter_write("p");
    auto w2 = gate.enter_write("p");
    ASSERT_TRUE(w1 && w2);
    // A refused entry carries its reason as the error, so the caller can tell a write in progress
    // from a move in progress.
    EXPECT_EQ(gate.enter_move("p").error(), msg::kHistoryWriting);
    EXPECT_TRUE(gate.enter_move("q"));  // taken and ended at once
    w1->release();
    // The second release of the same lease must not count. Two writes are open; releasing w1 twice
    // leaves one, not zero, so the move below is still refused because of w2.
    w1->release();
    EXPECT_EQ(gate.enter_move("p").error(), msg::kHistoryWriting);
  }
  // Possible now because w2 ended with the block above.
  auto move = gate.enter_move("p");
  ASSERT_TRUE(move);
  EXPECT_EQ(gate.enter_write("p").error(), msg::kHistoryMoving);
  EXPECT_EQ(gate.enter_move("p").error(), msg::kHistoryMoving);
  auto other = gate.enter_write("q");
  EXPECT_TRUE(other);
  // Moving a lease hands over the right to end it. The source no longer holds anything, so its
  // destruction cannot open the gate while moved_on still holds the move.
  HistoryGate::Lease moved_on = std::move(*move);
  EXPECT_FALSE(move->held());
  EXPECT_EQ(gate.enter_write("p").error(), msg::kHistoryMoving);
  // Assigning an empty lease ends the one held until then, without waiting for the end of the
  // scope.
  moved_on = HistoryGate::Lease();
  // This lease is a temporary that ends with the statement; otherwise the write would make the
  // move on the next line fail.
  EXPECT_TRUE(gate.enter_write("p"));
  EXPECT_TRUE(gate.enter_move("p"));
}

// An unsettled project takes no write of its history (the removal of the whole project still
// goes), while it may still move, until it is settled; other projects are not concerned.
TEST(HistoryGate, AnUnsettledProjectTakesNoWriteUntilItIsSettled) {
  HistoryGate gate;
  gate.unsettle("p");
  EXPECT_EQ(gate.enter_write("p").error(), msg::kHistoryUnsettled);
  // The caller has to ask for this exception explicitly; the default is to refuse.
  EXPECT_TRUE(gate.enter_write("p", HistoryGate::WhenUnsettled::allow));
  EXPECT_TRUE(gate.enter_write("q"));
  {
    // A move may be entered and completed, but that does not settle the project: the write after
    // the block is still refused.
    auto move = gate.enter_move("p");
    ASSERT_TRUE(move);
  }
  EXPECT_EQ(gate.enter_write("p").error(), msg::kHistoryUnsettled);
  gate.settle("p");
  gate.settle("q");
  EXPECT_TRUE(gate.enter_write("p"));
}

// The write guard hands out the project as it is once the lease is held, and refuses while the
// project moves.
TEST(Guards, AProjectWriteIsRefusedWhileItsProjectMoves) {
  TempDir dir;
  auto state = testing::make_test_state(dir.path());
  // With no project open there is nothing to take a lease on, and the answer is the message about
  // the missing project.
  EXPECT_EQ(require_project_write(*state).error(), msg::kNoProject);
  auto p = std::make_shared<platform::SessionInfo>();
  p->id = "p";
  p->storage = "local";
  state->project.set(p);
  {
    auto move = state->history_gate.enter_move("p");
    ASSERT_TRUE(move);
    EXPECT_EQ(require_project_write(*state).error(), msg::kHistoryMoving);
    // The record is replaced by a changed copy instead of being modified, so whoever already holds
    // the old one keeps a consistent view.
    auto moved = std::make_shared<platform::SessionInfo>(*p);
    moved->storage = "server";
    // Set while the move lease is still held: a write that gets in afterwards then finds the new
    // storage, "server", and not the old one.
    state->project.set(moved);
  }
  auto write = require_project_write(*state);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->project->storage, "server");
  // The result of the guard carries the write lease, so the project cannot start a move for as
  // long as the caller keeps it.
  EXPECT_EQ(state->history_gate.enter_move("p").error(), msg::kHistoryWriting);
}

TEST(Guards, EachGuardAnswersItsMessageOrWhatItHandsOut) {
  TempDir dir;
  auto state = testing::make_test_state(dir.path());

  EXPECT_EQ(require_token(*state).error(), "non authentifié");
  EXPECT_EQ(require_project(*state).error(), "Aucun projet ouvert.");
  EXPECT_EQ(require_platform(*state).error(),
            "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).");
  EXPECT_EQ(require_unlocked_vault(*state).error(), "conversations verrouillées");
  // No turn at all counts as idle.
  EXPECT_TRUE(require_idle(*state));

  state->user.set(UserSession{"tok-1", "Alice", 1.5});
  ASSERT_TRUE(require_token(*state));
  EXPECT_EQ(*require_token(*state), "tok-1");
  // The expiry is never compared with the clock.
  state->user.set(UserSession{"tok-2", "Alice", 0.0});
  EXPECT_EQ(*require_token(*state), "tok-2");

  auto client = some_client();
  state->platform.set(client);
  ASSERT_TRUE(require_platform(*state));
  // Compares addresses, not contents: the guard must hand out the very client held by the state.
  EXPECT_EQ(require_platform(*state)->get(), client.get());

  auto vault = std::make_shared<const vault::UnlockedVault>(vault::Key32{});
  state->unlocked_vault.set(vault);
  ASSERT_TRUE(require_unlocked_vault(*state));
  EXPECT_EQ(require_unlocked_vault(*state)->get(), vault.get());
  // A guard hands out a handle: emptying the part later does not pull it from its holder.
  auto held = *require_unlocked_vault(*state);
  // Drops the state's handle only; the vault lives on through the shared pointers still held here,
  // while new callers are refused at once.
  state->unlocked_vault.clear();
  EXPECT_EQ(held.get(), vault.get());
  EXPECT_EQ(require_unlocked_vault(*state).error(), "conversations verrouillées");
}

// Makes a record that cannot be changed through the returned handle, so switching project means
// setting another one.
std::shared_ptr<const platform::SessionInfo> project(std::string id) {
  platform::SessionInfo p;
  p.id = std::move(id);
  p.name = "Projet";
  p.kind = "discussion";
  return std::make_shared<const platform::SessionInfo>(std::move(p));
}

TEST(Guards, CurrentProjectIsHandedOutAsItWas) {
  TempDir dir;
  auto state = testing::make_test_state(dir.path());
  state->project.set(project("p1"));
  auto got = require_project(*state);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->id, "p1");
  state->project.set(project("p2"));  // switching replaces the record, the copy handed out stays
  EXPECT_EQ((*got)->id, "p1");
  EXPECT_EQ((*require_project(*state))->id, "p2");
}

// Guards against emptying the context of a project opened in the meantime. The identifiers must
// match exactly, case included, and with no project open nothing is emptied.
TEST(Guards, ResetAgentContextOnlyForTheCurrentProject) {
  struct Case {
    std::optional<std::string> current;
    std::string asked;
    bool emptied;
  };
  const Case cases[] = {
      {"p1", "p1", true},
      {"p1", "p2", false},
      {"p1", "P1", false},
      {std::nullopt, "p1", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("-") + " / " + c.asked);
    auto state = testing::make_test_state(dir.path());
    if (c.current) state->project.set(project(*c.current));
    // Set anew for each case, since a matching case empties it.
    state->agent_context.set(std::make_shared<agent::AgentContext>());
    reset_agent_context(*state, c.asked);
    EXPECT_EQ(state->agent_context.has_value(), !c.emptied);
  }
}

TEST(Guards, IdleOnlyRefusesAnUncancelledTurn) {
  TempDir dir;
  auto state = testing::make_test_state(dir.path());
  auto turn = std::make_shared<TurnControl>();
  state->turn.set(turn);
  auto refused = require_idle(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "L'assistant n'a pas fini de répondre : attends la fin de sa réponse, ou clique sur "
            "« \xE2\x8F\xB9 Arrêter », avant de changer de projet ou de conversation, ou de te "
            "déconnecter.");
  turn->cancelled = true;  // cancel_message: the turn may still be finishing its last step
  EXPECT_TRUE(require_idle(*state));
  // The guard only looks: a cancelled turn no longer blocks, yet it stays in place until it is
  // cleared.
  EXPECT_TRUE(state->turn.has_value());
}

// Giving no project means "whatever is running", so the flag is raised for any job. A given
// project must match exactly: "P1" and "p1 " do not stop the job of "p1".
TEST(Guards, CancelIndexingJobRaisesOnlyTheMatchingFlag) {
  struct Case {
    std::optional<std::string> job;    // project of the running job, or none
    std::optional<std::string> asked;  // project given, or none
    bool raised;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "p1", false},
      {"p1", std::nullopt, true},
      {"p1", "p1", true},
      {"p1", "p2", false},
      {"p1", "P1", false},
      {"p1", "p1 ", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.value_or("-") + " / " + c.asked.value_or("-"));
    auto state = testing::make_test_state(dir.path());
    std::shared_ptr<std::atomic<bool>> flag;
    if (c.job) {
      IndexingJob job{*c.job};
      // The flag is shared between copies of the job, so this handle sees what is raised through
      // the copy stored in the state.
      flag = job.cancel;
      state->indexing.set(job);
    }
    cancel_indexing_job(*state, c.asked ? std::optional<std::string_view>(*c.asked) : std::nullopt);
    // Without a job there is no flag to look at; those cases check that the call copes with an
    // empty part and leaves it empty.
    if (flag) { EXPECT_EQ(flag->load(), c.raised); }
    // The part is never emptied here: the job removes itself when it ends.
    EXPECT_EQ(state->indexing.get().has_value(), c.job.has_value());
  }
}

TEST(Helpers, NextUserMessageSkipsEverythingButUserObjects) {
  // Counting from 0, the two matching entries are at 5 and 8. The number, the string, null, the
  // objects with a missing or non-string role and the differently cased "User" are passed over
  // without an error.
  const Json list = Json::parse(R"([
    1, "user", {"content": "no role"}, {"role": 5}, {"role": "assistant"},
    {"role": "user", "content": "a"}, null, {"role": "User"}, {"role": "user", "content": "b"}
  ])");
  std::vector<std::size_t> found;
  // Searching again from *i + 1 is what makes the loop advance; starting from *i would find the
  // same message forever. After 8 the search starts at 9, the length of the list, and finds
  // nothing.
  for (auto i = next_user_message(list, 0); i; i = next_user_message(list, *i + 1)) {
    found.push_back(*i);
  }
  EXPECT_EQ(found, (std::vector<std::size_t>{5, 8}));
  EXPECT_FALSE(next_user_message(Json::parse(R"([{"role": 1}])"), 0));
  // An object is not a list of messages, even when it looks like a single user message.
  EXPECT_FALSE(next_user_message(Json::object({{"role", "user"}}), 0));
  // The same search must work on the JSON type that keeps the order of keys.
  const OJson ordered = OJson::parse(R"([{"role": "tool"}, {"role": "user"}])");
  EXPECT_EQ(next_user_message(ordered, 0), 1u);
}

}  // namespace
}  // namespace telva::shell
