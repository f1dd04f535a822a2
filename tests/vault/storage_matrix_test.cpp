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

// Thrown by the step hook: the move ends there, no later line of it runs.
struct Stop {};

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
          const Request& target = sequence[k];
          const std::string match = pattern(target.path, dry, id);
          SCOPED_TRACE(std::string(from) + " -> " + to + ", request " + std::to_string(k) + " " +
                       target.method + " " + target.path + ": " + failure.name);
          std::size_t earlier = 0;
          for (std::size_t i = 0; i < k; ++i) {
            earlier += sequence[i].method == target.method &&
                       pattern(sequence[i].path, dry, id) == match;
          }
          for (std::size_t i = 0; i < earlier; ++i) {
            fake().add_rule(Match::regex(target.method, match), Action::pass());
          }
          fake().add_rule(Match::regex(target.method, match), failure.action);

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

}  // namespace
}  // namespace telva::vault
