// Every move between the three stores, once with a failure of each platform request it makes
// and once stopped at each of its steps the way a kill stops it. Afterwards, once the project
// has been opened again, its history is readable whole, in order and once from the store its
// mode names, and no other store of this computer keeps any of it; a retry of the move then
// ends it the same way. (A project that ends in "none" after leaving another store has given
// its history up, as the user confirmed: nothing of it remains on this computer.)
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "storage_fixture.hpp"

namespace telva::vault {
namespace {

using test::Shown;
using test::StorageModes;
using testing::Action;
using testing::Match;

using test::Stop;

constexpr const char* kModes[] = {"server", "local", "none"};

struct Request {
  std::string method;
  std::string path;
};

class MoveMatrix : public StorageModes {
 protected:
  std::string fresh(const std::string& from) {
    const std::string id = "m" + std::to_string(++projects_);
    add_project(id, from);
    seed(id, from);
    return id;
  }

  // The requests that set_project_storage sends for a move without fault; `id` the project.
  std::vector<Request> requests_of_move(const std::string& from, const std::string& to,
                                        std::string& id) {
    id = fresh(from);
    const std::size_t before = fake().requests().size();
    auto r = move(id, to);
    EXPECT_TRUE(r.ok) << r.body;
    return requests_since(before);
  }

  // The requests the platform received after its first `before` ones.
  std::vector<Request> requests_since(std::size_t before) {
    std::vector<Request> out;
    const auto all = fake().requests();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back({all[i].method, all[i].path});
    return out;
  }

  // The steps of a move without fault, in order.
  std::vector<std::string> steps_of_move(const std::string& from, const std::string& to) {
    const std::string id = fresh(from);
    std::vector<std::string> steps;
    history::HistoryStores s = stores();
    s.on_step = [&](std::string_view step) { steps.emplace_back(step); };
    auto moved = change_storage_mode(s, id, to);
    EXPECT_TRUE(moved) << moved.error();
    return steps;
  }

  // A request path of the project `dry` as a pattern for the same request in project `id`:
  // conversation ids differ from one run to the next.
  static std::string pattern(const std::string& path, const std::string& dry,
                             const std::string& id) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string out;
    std::string previous;
    std::size_t start = 1;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string segment = path.substr(start, end - start);
      out += "/";
      if (segment == dry) {
        out += id;
      } else if (previous == "conversations" && segment != "import") {
        out += "[^/]+";
      } else {
        out += std::regex_replace(segment, special, R"(\$&)");
      }
      previous = segment;
      start = end + 1;
    }
    return out;
  }

  // The platform answers `action` when project `id` sends request k of `sequence` (the requests
  // of a move of project `dry`); the requests of the same pattern before it pass.
  void fail_request(const std::vector<Request>& sequence, std::size_t k,
                    const std::string& dry, const std::string& id, const Action& action) {
    const Request& target = sequence[k];
    const std::string match = pattern(target.path, dry, id);
    std::size_t earlier = 0;
    for (std::size_t i = 0; i < k; ++i) {
      earlier += sequence[i].method == target.method &&
                 pattern(sequence[i].path, dry, id) == match;
    }
    for (std::size_t i = 0; i < earlier; ++i) {
      fake().add_rule(Match::regex(target.method, match), Action::pass());
    }
    fake().add_rule(Match::regex(target.method, match), action);
  }

  void reopen(const std::string& id) {
    auto r = h.call("switch_work_session", json::dump(Json{{"sessionId", id}}));
    EXPECT_TRUE(r.ok) << r.body;
  }

  void expect_one_store(const std::string& id, const std::string& from, const char* when) {
    SCOPED_TRACE(when);
    const std::string mode = platform_storage(id);
    if (mode == "none" && from != "none") {
      EXPECT_EQ(memory_conversations(id), 0u);
    } else {
      EXPECT_EQ(shown_in(id, mode), seeded_shown()) << "read from " << mode;
    }
    if (mode != "local") {
      EXPECT_EQ(local_conversations(id), 0) << "left in history.db";
    }
    if (mode != "none") {
      EXPECT_EQ(memory_conversations(id), 0u) << "left in memory";
    }
  }

  void retry(const std::string& id, const std::string& from, const std::string& to) {
    auto r = move(id, to);
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(platform_storage(id), to);
    expect_one_store(id, from, "moved again");
  }

  int projects_ = 0;
};

TEST_F(MoveMatrix, AFailedRequestAnywhereLeavesOneWholeHistory) {
  const struct {
    const char* name;
    Action action;
  } failures[] = {
      {"refused", Action::reply(500, {{"error", "panne"}})},
      {"cut before the platform acts", Action::close()},
      {"answer lost after the platform acted", Action::partial(0)},
  };
  for (const char* from : kModes) {
    for (const char* to : kModes) {
      std::string dry;
      const std::vector<Request> sequence = requests_of_move(from, to, dry);
      for (std::size_t k = 0; k < sequence.size(); ++k) {
        for (const auto& failure : failures) {
          const std::string id = fresh(from);
          SCOPED_TRACE(std::string(from) + " -> " + to + ", request " + std::to_string(k) + " " +
                       sequence[k].method + " " + sequence[k].path + ": " + failure.name);
          fail_request(sequence, k, dry, id, failure.action);

          (void)move(id, to);
          reopen(id);
          expect_one_store(id, from, "reopened");
          retry(id, from, to);
        }
      }
    }
  }
}

TEST_F(MoveMatrix, AMoveStoppedAtAnyStepIsFinishedByAReopeningOrByARetry) {
  for (const char* from : kModes) {
    for (const char* to : kModes) {
      const std::vector<std::string> steps = steps_of_move(from, to);
      for (std::size_t k = 0; k < steps.size(); ++k) {
        for (const bool reopened : {true, false}) {
          const std::string id = fresh(from);
          SCOPED_TRACE(std::string(from) + " -> " + to + ", stopped before step " +
                       std::to_string(k) + " (" + steps[k] + ")" +
                       (reopened ? ", reopened" : ", retried"));
          history::HistoryStores s = stores();
          std::size_t seen = 0;
          s.on_step = [&](std::string_view) {
            if (seen++ == k) throw Stop{};
          };
          EXPECT_THROW((void)change_storage_mode(s, id, to), Stop);
          if (reopened) {
            reopen(id);
            expect_one_store(id, from, "reopened");
          }
          retry(id, from, to);
        }
      }
    }
  }
}

// With more conversations than one import request carries, a move to the platform stopped
// between two requests, or whose second request fails, still ends with every conversation on the
// platform once.
TEST_F(MoveMatrix, ABatchedMoveToThePlatformStoppedBetweenItsRequests) {
  for (const char* from : {"local", "none"}) {
    for (const bool stopped : {true, false}) {
      SCOPED_TRACE(std::string(from) + (stopped ? ": stopped" : ": second request fails"));
      const std::string id = "b" + std::to_string(++projects_);
      add_project(id, from);
      const auto sc = scope(id, from);
      for (int i = 0; i < 21; ++i) {
        auto conv = history::create_conversation(stores(), sc);
        ASSERT_TRUE(conv) << conv.error();
        const std::string text = "n" + std::to_string(i);
        ASSERT_TRUE(history::save_chat_message(stores(), sc, (*conv)["id"].get<std::string>(),
                                               Json{{"role", "user"}, {"content", text}}, text));
      }
      const Shown all = shown_in(id, from);
      ASSERT_EQ(all.size(), 21u);

      if (stopped) {
        history::HistoryStores s = stores();
        int batches = 0;
        s.on_step = [&](std::string_view step) {
          if (step == "import batch" && ++batches == 2) throw Stop{};
        };
        EXPECT_THROW((void)change_storage_mode(s, id, "server"), Stop);
      } else {
        const std::string path = "/sessions/" + id + "/conversations/import";
        fake().add_rule(Match::path("POST", path), Action::pass());
        fake().add_rule(Match::path("POST", path), Action::close());
        EXPECT_FALSE(move(id, "server").ok);
      }
      reopen(id);
      EXPECT_EQ(shown_in(id, platform_storage(id)), all);
      auto r = move(id, "server");
      ASSERT_TRUE(r.ok) << r.body;
      EXPECT_EQ(shown_in(id, "server"), all);
      EXPECT_EQ(local_conversations(id), 0);
      EXPECT_EQ(memory_conversations(id), 0u);
    }
  }
}


// The platform still holds an older copy of the project's history: the project kept it there,
// moved to "local" (the platform keeps what it held, which is then older), was written to, lost
// one conversation to a deletion, got a new one, and now moves back to "server". However that
// move is stopped (at any step, then again at any step of the attempt that finishes it) or fails
// (any request after the storage update, and then the request giving the former mode back), the
// project ends with this computer's history: every message readable once, the deleted
// conversation nowhere, and the platform holding exactly that history once the move is done.
class OlderCopyOnPlatform : public MoveMatrix {
 protected:
  std::string prepared() {
    const std::string id = "o" + std::to_string(++projects_);
    add_project(id, "server");
    seed(id, "server");
    auto r = move(id, "local");
    EXPECT_TRUE(r.ok) << r.body;
    const auto sc = scope(id, "local");
    auto list = history::list_project_conversations(stores(), sc);
    EXPECT_TRUE(list) << list.error();
    for (const auto& conv : list ? *list : std::vector<Json>{}) {
      const std::string cid = conv["id"].get<std::string>();
      if (conv["title"] == "budget") {
        EXPECT_TRUE(history::save_chat_message(stores(), sc, cid,
                                               Json{{"role", "user"}, {"content", "budget 2"}}));
        EXPECT_TRUE(history::save_chat_message(
            stores(), sc, cid, Json{{"role", "assistant"}, {"content", "re budget 2"}}));
      } else {
        EXPECT_TRUE(history::remove_conversation(stores(), sc, cid));
      }
    }
    auto conv = history::create_conversation(stores(), sc);
    EXPECT_TRUE(conv) << conv.error();
    if (conv) {
      const std::string cid = (*conv)["id"].get<std::string>();
      EXPECT_TRUE(history::save_chat_message(stores(), sc, cid,
                                             Json{{"role", "user"}, {"content", "neuf"}}, "neuf"));
      EXPECT_TRUE(history::save_chat_message(stores(), sc, cid,
                                             Json{{"role", "assistant"}, {"content", "re neuf"}}));
    }
    EXPECT_EQ(shown_in(id, "local"), written());
    EXPECT_EQ(platform_conversations(id), 2u) << "the platform keeps its older copy";
    return id;
  }
  static Shown written() {
    return {{"budget", {"budget", "re budget", "budget 2", "re budget 2"}},
            {"neuf", {"neuf", "re neuf"}}};
  }
  void expect_written(const std::string& id, const char* when) {
    SCOPED_TRACE(when);
    const std::string mode = platform_storage(id);
    EXPECT_EQ(shown_in(id, mode), written()) << "read from " << mode;
    if (mode != "local") {
      EXPECT_EQ(local_conversations(id), 0) << "left in history.db";
    }
    EXPECT_EQ(memory_conversations(id), 0u) << "left in memory";
  }
  void moved_back(const std::string& id) {
    reopen(id);
    expect_written(id, "reopened");
    auto r = move(id, "server");
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(platform_storage(id), "server");
    expect_written(id, "moved again");
    EXPECT_EQ(platform_conversations(id), written().size()) << "the platform holds exactly those";
  }
};

TEST_F(OlderCopyOnPlatform, AMoveBackWithoutFaultLeavesThePlatformExactlyThisComputersHistory) {
  const std::string id = prepared();
  auto r = move(id, "server");
  ASSERT_TRUE(r.ok) << r.body;
  expect_written(id, "moved");
  EXPECT_EQ(platform_conversations(id), written().size());
}

TEST_F(OlderCopyOnPlatform, AMoveBackStoppedAtAnyStepThenAgainWhileFinishing) {
  std::vector<std::string> steps;
  {
    const std::string id = prepared();
    history::HistoryStores s = stores();
    s.on_step = [&](std::string_view step) { steps.emplace_back(step); };
    auto moved = change_storage_mode(s, id, "server");
    ASSERT_TRUE(moved) << moved.error();
  }
  ASSERT_GE(steps.size(), 4u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    for (std::size_t j = 0;; ++j) {
      const std::string id = prepared();
      SCOPED_TRACE("stopped before step " + std::to_string(k) + " (" + steps[k] +
                   "), then before step " + std::to_string(j) + " of the next attempt");
      history::HistoryStores s = stores();
      std::size_t seen = 0;
      s.on_step = [&](std::string_view) {
        if (seen++ == k) throw Stop{};
      };
      EXPECT_THROW((void)change_storage_mode(s, id, "server"), Stop);
      std::size_t again = 0;
      s.on_step = [&](std::string_view) {
        if (again++ == j) throw Stop{};
      };
      bool stopped = false;
      try {
        (void)change_storage_mode(s, id, "server");
      } catch (const Stop&) {
        stopped = true;
      }
      moved_back(id);
      if (!stopped) break;
    }
  }
}

// Every conversation deleted while the project was "local": the move back leaves nothing on the
// platform, however it is stopped (with nothing left on this computer to finish from).
TEST_F(OlderCopyOnPlatform, AllConversationsDeletedWhileLocalStayDeletedWhereverTheMoveBackStops) {
  const auto emptied = [&] {
    const std::string id = "e" + std::to_string(++projects_);
    add_project(id, "server");
    seed(id, "server");
    EXPECT_TRUE(move(id, "local").ok);
    const auto sc = scope(id, "local");
    auto list = history::list_project_conversations(stores(), sc);
    EXPECT_TRUE(list) << list.error();
    for (const auto& conv : list ? *list : std::vector<Json>{}) {
      EXPECT_TRUE(history::remove_conversation(stores(), sc, conv["id"].get<std::string>()));
    }
    EXPECT_EQ(platform_conversations(id), 2u);
    return id;
  };
  std::vector<std::string> steps;
  {
    const std::string id = emptied();
    history::HistoryStores s = stores();
    s.on_step = [&](std::string_view step) { steps.emplace_back(step); };
    const std::string listing = "/sessions/" + id + "/conversations";
    const std::size_t listed_before = requests("GET", listing);
    ASSERT_TRUE(change_storage_mode(s, id, "server"));
    EXPECT_EQ(platform_conversations(id), 0u);
    EXPECT_EQ(requests("GET", listing) - listed_before, 1u) << "the platform's copy is listed once";
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::string id = emptied();
    SCOPED_TRACE("stopped before step " + std::to_string(k) + " (" + steps[k] + ")");
    history::HistoryStores s = stores();
    std::size_t seen = 0;
    s.on_step = [&](std::string_view) {
      if (seen++ == k) throw Stop{};
    };
    EXPECT_THROW((void)change_storage_mode(s, id, "server"), Stop);
    reopen(id);
    EXPECT_EQ(shown_in(id, platform_storage(id)), Shown{});
    ASSERT_TRUE(move(id, "server").ok);
    EXPECT_EQ(platform_conversations(id), 0u);
    EXPECT_EQ(local_conversations(id), 0);
  }
}

TEST_F(OlderCopyOnPlatform, TwoFailedRequestsInARowDuringTheMoveBack) {
  const struct {
    const char* name;
    Action action;
  } failures[] = {
      {"refused", Action::reply(500, {{"error", "panne"}})},
      {"cut before the platform acts", Action::close()},
      {"answer lost after the platform acted", Action::partial(0)},
  };
  std::string dry = prepared();
  const std::size_t before = fake().requests().size();
  ASSERT_TRUE(move(dry, "server").ok);
  const std::vector<Request> sequence = requests_since(before);
  std::size_t update = sequence.size();
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (sequence[i].method == "PATCH" && sequence[i].path.ends_with("/storage")) update = i;
  }
  ASSERT_LT(update + 1, sequence.size());

  for (std::size_t k = update + 1; k < sequence.size(); ++k) {
    for (const auto& first : failures) {
      for (const auto& second : failures) {
        const std::string id = prepared();
        SCOPED_TRACE("request " + std::to_string(k) + " " + sequence[k].method + " " +
                     sequence[k].path + ": " + first.name +
                     ", then giving the former mode back: " + second.name);
        fail_request(sequence, k, dry, id, first.action);
        const std::string storage = "/sessions/" + id + "/storage";
        fake().add_rule(Match::path("PATCH", storage), Action::pass());
        fake().add_rule(Match::path("PATCH", storage), second.action);

        (void)move(id, "server");
        moved_back(id);
      }
    }
  }
}

}  // namespace
}  // namespace telva::vault
