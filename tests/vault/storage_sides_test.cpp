// Two computers of one account and one platform: while this computer moves a project's history
// (to the platform, or from it into history.db), another computer writes on the platform: a new
// conversation, a message appended to a conversation this computer did not touch, or a storage
// mode set by its own move. That happens before the export, between the export and the storage
// update, after the update, or while an interrupted move is being finished; with no fault, with
// the move killed there (then finished by an opening), or while the platform is slow to answer
// this computer's request. Afterwards the project is gathered on the platform through the
// application's own moves (back to "local" first where this computer still keeps something), and
// it holds every message of both sides exactly once, with nothing this computer deleted. A move
// to "local" also shows here what the other computer wrote before the move read the platform for
// the last time, once more after its storage update.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/commands.hpp"
#include "history/moving.hpp"
#include "storage_fixture.hpp"

namespace telva::vault {
namespace {

using test::Shown;
using test::StorageModes;
using testing::Action;
using testing::Match;

using test::Stop;

enum class Target { server, local };
enum class Event { new_conversation, appended, mode };
enum class When { before_export, between, after_update, finishing };
enum class Fault { none, kill, slow };

const char* name(Target t) { return t == Target::server ? "to server" : "to local"; }
const char* name(Event e) {
  switch (e) {
    case Event::new_conversation: return "a new conversation";
    case Event::appended: return "an appended message";
    case Event::mode: return "a mode set by another computer's move";
  }
  return "";
}
const char* name(When w) {
  switch (w) {
    case When::before_export: return "before the export";
    case When::between: return "between the export and the storage update";
    case When::after_update: return "after the update";
    case When::finishing: return "while finishing";
  }
  return "";
}
const char* name(Fault f) {
  switch (f) {
    case Fault::none: return "no fault";
    case Fault::kill: return "a kill";
    case Fault::slow: return "a slow answer";
  }
  return "";
}

using History = std::map<std::string, std::vector<std::string>>;

class TwoSides : public StorageModes {
 protected:
  // A conversation written with two messages in the store of `storage` (the platform for
  // "server": that is how another computer writes there); answers its id.
  std::string write_conversation(const std::string& id, const std::string& storage,
                                 const std::string& topic) {
    const auto s = scope(id, storage);
    auto conv = history::create_conversation(stores(), s);
    EXPECT_TRUE(conv) << conv.error();
    if (!conv) return {};
    const std::string cid = (*conv)["id"].get<std::string>();
    EXPECT_TRUE(history::save_chat_message(stores(), s, cid,
                                           Json{{"role", "user"}, {"content", topic}}, topic));
    EXPECT_TRUE(history::save_chat_message(
        stores(), s, cid, Json{{"role", "assistant"}, {"content", "re " + topic}}));
    return cid;
  }
  void append(const std::string& id, const std::string& storage, const std::string& cid,
              const std::string& text) {
    EXPECT_TRUE(history::save_chat_message(stores(), scope(id, storage), cid,
                                           Json{{"role", "user"}, {"content", text}}));
  }
  std::string titled(const std::string& id, const std::string& storage, const std::string& title) {
    auto list = history::list_project_conversations(stores(), scope(id, storage));
    EXPECT_TRUE(list) << list.error();
    for (const auto& c : list ? *list : std::vector<Json>{}) {
      if (c["title"] == title) return c["id"].get<std::string>();
    }
    return {};
  }

  // The project "server" with budget, voyage and travaux on the platform; answers what it holds.
  History seeded_on_platform(const std::string& id) {
    add_project(id, "server");
    History out;
    for (const char* topic : {"budget", "voyage", "travaux"}) {
      ids_[topic] = write_conversation(id, "server", topic);
      out[topic] = {topic, std::string("re ") + topic};
    }
    return out;
  }

  // This computer's own writes while the project is "local" here: budget continued, voyage
  // deleted, neuf started. Only what history.db holds is touched.
  void write_here(const std::string& id, History& expected) {
    const std::string budget = titled(id, "local", "budget");
    if (!budget.empty()) {
      append(id, "local", budget, "budget 2");
      expected["budget"].push_back("budget 2");
    }
    const std::string voyage = titled(id, "local", "voyage");
    if (!voyage.empty()) {
      EXPECT_TRUE(history::remove_conversation(stores(), scope(id, "local"), voyage));
      expected.erase("voyage");
    }
  }

  // What the other computer does on the platform.
  void other_computer(const std::string& id, Event event, History& expected) {
    switch (event) {
      case Event::new_conversation:
        write_conversation(id, "server", "rapport");
        expected["rapport"] = {"rapport", "re rapport"};
        break;
      case Event::appended:
        append(id, "server", ids_["travaux"], "travaux 2");
        expected["travaux"].push_back("travaux 2");
        break;
      case Event::mode:
        fake().patch_state({{"sessions", {{id, {{"storage", "none"}}}}}});
        break;
    }
  }

  // The step before which the other computer writes (and a kill stops the move).
  static std::string step_of(Target target, When when) {
    switch (when) {
      case When::before_export: return "export";
      case When::between: return "storage update";
      case When::after_update: return target == Target::server ? "import" : "erase former store";
      case When::finishing: break;
    }
    return {};
  }

  // The request of this computer kept while the other computer writes (a slow answer): kept
  // before the platform acts on it, but for the storage update of a move to "local" after it.
  static std::pair<Match, Action> slow_request(const std::string& id, Target target, When when) {
    const Action before = Action::pass().hold_before(hold_name(id));
    switch (when) {
      case When::before_export: return {Match::path("GET", "/sessions"), before};
      case When::between: return {Match::path("PATCH", "/sessions/" + id + "/storage"), before};
      case When::after_update:
        if (target == Target::local) {
          return {Match::path("PATCH", "/sessions/" + id + "/storage"),
                  Action::pass().hold(hold_name(id))};
        }
        return {Match::path("GET", "/sessions/" + id + "/conversations"), before};
      case When::finishing: break;
    }
    return {Match::path("GET", "/sessions/" + id + "/conversations"), before};
  }

  // A name of its own for each project: a released name is never held again.
  static std::string hold_name(const std::string& id) { return "slow-" + id; }

  // Runs `work` while the platform keeps the request of `slow` until the other computer wrote.
  void while_slow(const std::string& id, const std::pair<Match, Action>& slow,
                  const std::function<void()>& work, const std::function<void()>& meanwhile) {
    fake().add_rule(slow.first, slow.second);
    std::thread mover(work);
    EXPECT_TRUE(fake().wait_held(hold_name(id))) << "the request was never sent";
    meanwhile();
    fake().release(hold_name(id));
    mover.join();
  }

  // Finishes what a move left, the way an opening does, with the other computer writing during
  // it (or right after it, when there was nothing to finish).
  void finish_while(const std::string& id, Fault fault, const std::function<void()>& write) {
    const auto here = scope(id, platform_storage(id));
    history::HistoryStores s = stores();
    if (fault == Fault::slow) {
      while_slow(id, slow_request(id, Target::server, When::finishing),
                 [&] { (void)history::finish_interrupted_move(s, here); }, write);
      return;
    }
    bool written = false;
    s.on_step = [&](std::string_view) {
      if (written) return;
      written = true;
      write();
      if (fault == Fault::kill) throw Stop{};
    };
    try {
      (void)history::finish_interrupted_move(s, here);
    } catch (const Stop&) {
    }
    if (!written) write();
  }

  // Gathers the project on the platform with the application's moves, as a user would: what
  // this computer keeps comes back with a move to "local", then everything goes to "server".
  void gather_on_platform(const std::string& id) {
    if (platform_storage(id) == "none") {
      ASSERT_TRUE(move(id, "local").ok);
    }
    if (platform_storage(id) == "server" &&
        (local_conversations(id) > 0 || memory_conversations(id) > 0)) {
      auto r = move(id, "local");
      ASSERT_TRUE(r.ok) << r.body;
    }
    if (platform_storage(id) != "server") {
      auto r = move(id, "server");
      ASSERT_TRUE(r.ok) << r.body;
    }
  }

  // Every conversation the platform holds, once each: title -> contents.
  void expect_on_platform(const std::string& id, const History& expected) {
    Shown want;
    for (const auto& [title, contents] : expected) want.emplace_back(title, contents);
    EXPECT_EQ(shown_in(id, "server"), want);
    EXPECT_EQ(local_conversations(id), 0) << "left in history.db";
    EXPECT_EQ(memory_conversations(id), 0u) << "left in memory";
  }

  void row(Target target, Event event, When when, Fault fault) {
    const std::string id = "r" + std::to_string(++rows_);
    SCOPED_TRACE(std::string(name(target)) + ", " + name(event) + " " + name(when) + ", " +
                 name(fault) + " (" + id + ")");
    History expected = seeded_on_platform(id);
    if (target == Target::server) {
      // This computer took the history, and wrote to it.
      ASSERT_TRUE(move(id, "local").ok);
      write_here(id, expected);
      write_conversation(id, "local", "neuf");
      expected["neuf"] = {"neuf", "re neuf"};
    }
    const std::string to = target == Target::server ? "server" : "local";
    const auto write = [&] { other_computer(id, event, expected); };
    history::HistoryStores s = stores();

    if (when == When::finishing) {
      // The move stops after the update (a kill), and an opening finishes it.
      const std::string stop = target == Target::server ? "import" : "erase former store";
      s.on_step = [&](std::string_view step) {
        if (step == stop) throw Stop{};
      };
      EXPECT_THROW((void)change_storage_mode(s, id, to), Stop);
      finish_while(id, fault, write);
    } else if (fault == Fault::slow) {
      while_slow(id, slow_request(id, target, when),
                 [&] { (void)change_storage_mode(s, id, to); }, write);
    } else {
      const std::string at = step_of(target, when);
      bool written = false;
      s.on_step = [&](std::string_view step) {
        if (written || step != at) return;
        written = true;
        write();
        if (fault == Fault::kill) throw Stop{};
      };
      try {
        (void)change_storage_mode(s, id, to);
      } catch (const Stop&) {
      }
      EXPECT_TRUE(written) << "the move never reached " << at;
    }

    reopen(id);
    if (target == Target::local && platform_storage(id) == "local") {
      // What the other computer wrote before this computer's move read the platform for the
      // last time (once more after the update) shows here; only a write after that read of a
      // move that went through without a stop does not.
      if (event != Event::mode && !(when == When::after_update && fault == Fault::none)) {
        const auto here = history_in(id, "local");
        if (event == Event::new_conversation) {
          EXPECT_TRUE(here.contains("rapport")) << "the new conversation shows here";
        } else {
          EXPECT_EQ(here.at("travaux"), expected.at("travaux")) << "the appended message shows here";
        }
      }
      write_here(id, expected);
    }
    gather_on_platform(id);
    expect_on_platform(id, expected);
  }

  void reopen(const std::string& id) {
    auto r = h.call("switch_work_session", json::dump(Json{{"sessionId", id}}));
    EXPECT_TRUE(r.ok) << r.body;
  }

  int rows_ = 0;
  std::map<std::string, std::string> ids_;  // platform ids of the seeded conversations
};

TEST_F(TwoSides, EveryMessageOfBothSidesOnceAndNothingDeletedHereComesBack) {
  for (const Target target : {Target::server, Target::local}) {
    for (const Event event : {Event::new_conversation, Event::appended, Event::mode}) {
      for (const When when :
           {When::before_export, When::between, When::after_update, When::finishing}) {
        for (const Fault fault : {Fault::none, Fault::kill, Fault::slow}) {
          row(target, event, when, fault);
        }
      }
    }
  }
}

// What happened on both sides before this computer's last move, and what the platform holds
// after it: every message once, a conversation deleted elsewhere never back, ratings kept.
enum class Story {
  write_between_listing_and_append,
  deleted_elsewhere_while_local,
  deleted_elsewhere_after_a_move_there,
  deleted_here,
  changed_here_after_deleted_elsewhere,
  sent_then_taken_back,
  sent_then_overtaken,
  kept_here_sent_in_one_step,
};

const char* name(Story s) {
  switch (s) {
    case Story::write_between_listing_and_append:
      return "a message written there between the listing and the append";
    case Story::deleted_elsewhere_while_local:
      return "deleted on the platform while the project is kept here";
    case Story::deleted_elsewhere_after_a_move_there:
      return "deleted on the platform after another computer moved the project there";
    case Story::deleted_here: return "deleted here";
    case Story::changed_here_after_deleted_elsewhere:
      return "continued here, deleted on the platform";
    case Story::sent_then_taken_back:
      return "sent by a move that another computer took back, then deleted there";
    case Story::sent_then_overtaken:
      return "sent by a move that another computer overtook, then deleted there";
    case Story::kept_here_sent_in_one_step:
      return "kept here after another computer's move there, sent by asking for that mode";
  }
  return "";
}

class Stories : public TwoSides {
 protected:
  // The project seeded on the platform and taken into history.db by this computer's move.
  History taken_here(const std::string& id) {
    History expected = seeded_on_platform(id);
    EXPECT_TRUE(move(id, "local").ok);
    return expected;
  }
  // The platform's message items of a conversation.
  Json platform_items(const std::string& cid) { return fake().state()["messages"][cid]; }
  // The other computer deletes the conversation `title` on the platform.
  void delete_there(const std::string& id, const std::string& title, History& expected) {
    EXPECT_TRUE(history::remove_conversation(stores(), scope(id, "server"), ids_[title]));
    expected.erase(title);
    ++deleted_there_;
  }
  std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& r : fake().requests()) n += r.method == "DELETE";
    return n;
  }
  std::size_t deleted_there_ = 0;

  void story(Story story) {
    const std::string id = "s" + std::to_string(++rows_);
    SCOPED_TRACE(std::string(name(story)) + " (" + id + ")");
    History expected = taken_here(id);
    const std::size_t deletes_before = deletes();
    deleted_there_ = 0;
    bool deletes_allowed = false;
    switch (story) {
      case Story::write_between_listing_and_append: {
        // The reply rated there stays rated.
        const Json items = platform_items(ids_["budget"]);
        ASSERT_EQ(items.size(), 2u);
        ASSERT_TRUE(history::send_message_rating(stores(), id, items[1]["id"].get<std::int64_t>(),
                                                 "up"));
        append(id, "local", ids_["budget"], "budget 2");
        // The platform answers this computer's read of budget once it acted; the other
        // computer writes before the answer arrives.
        fake().add_rule(
            Match::path("GET", "/sessions/" + id + "/conversations/" + ids_["budget"] + "/messages"),
            Action::pass().hold(hold_name(id)));
        std::thread mover([&] { (void)change_storage_mode(stores(), id, "server"); });
        EXPECT_TRUE(fake().wait_held(hold_name(id))) << "budget was never read";
        append(id, "server", ids_["budget"], "budget là-bas");
        fake().release(hold_name(id));
        mover.join();
        expected["budget"] = {"budget", "re budget", "budget là-bas", "budget 2"};
        const Json after = platform_items(ids_["budget"]);
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after[1].value("feedback", Json()), "up") << "the rating stays";
        break;
      }
      case Story::deleted_elsewhere_while_local:
        delete_there(id, "voyage", expected);
        ASSERT_TRUE(move(id, "server").ok);
        break;
      case Story::deleted_elsewhere_after_a_move_there:
        fake().patch_state({{"sessions", {{id, {{"storage", "server"}}}}}});
        delete_there(id, "voyage", expected);
        reopen(id);
        gather_on_platform(id);
        break;
      case Story::deleted_here:
        write_here(id, expected);
        ASSERT_TRUE(move(id, "server").ok);
        deletes_allowed = true;
        break;
      case Story::changed_here_after_deleted_elsewhere:
        append(id, "local", ids_["voyage"], "voyage 2");
        delete_there(id, "voyage", expected);
        expected["voyage"] = {"voyage", "re voyage", "voyage 2"};
        ASSERT_TRUE(move(id, "server").ok);
        break;
      case Story::sent_then_taken_back:
      case Story::sent_then_overtaken: {
        // This computer's move sends "neuf" and stops before its end; the other computer
        // deletes it there, then moves the project back to "local" (which takes this
        // computer's move back) or to "none".
        write_conversation(id, "local", "neuf");
        history::HistoryStores s = stores();
        s.on_step = [](std::string_view step) {
          if (step == "erase former store") throw Stop{};
        };
        EXPECT_THROW((void)change_storage_mode(s, id, "server"), Stop);
        ids_["neuf"] = titled(id, "server", "neuf");
        ASSERT_FALSE(ids_["neuf"].empty()) << "neuf was sent";
        delete_there(id, "neuf", expected);
        const bool back = story == Story::sent_then_taken_back;
        fake().patch_state({{"sessions", {{id, {{"storage", back ? "local" : "none"}}}}}});
        reopen(id);
        gather_on_platform(id);
        break;
      }
      case Story::kept_here_sent_in_one_step:
        // Continued, started and deleted here; then another computer's move gives the project
        // "server" again. Asking for "server" sends what is kept here and deletes nothing.
        append(id, "local", ids_["budget"], "budget 2");
        expected["budget"].push_back("budget 2");
        write_conversation(id, "local", "neuf");
        expected["neuf"] = {"neuf", "re neuf"};
        EXPECT_TRUE(history::remove_conversation(stores(), scope(id, "local"), ids_["voyage"]));
        fake().patch_state({{"sessions", {{id, {{"storage", "server"}}}}}});
        reopen(id);
        ASSERT_TRUE(move(id, "server").ok);
        break;
    }
    expect_on_platform(id, expected);
    if (!deletes_allowed) {
      EXPECT_EQ(deletes(), deletes_before + deleted_there_)
          << "nothing deleted on the platform but by the other computer";
    }
  }
};

// Three computers: the other one continues budget on the platform; this one and a third one
// both took it and continued it, and set their versions aside at the same time (the third one
// sends while this one's request is on its way). Both copies stay, each under its own id, each
// titled with the name of its computer and the time, on every computer alike.
TEST_F(Stories, CopiesSetAsideAtOnceKeepTheirOwnIdsAndSayWhereTheyComeFrom) {
  const std::string id = "copies";
  seeded_on_platform(id);
  FakeClock clock(1766050920.0);
  history::HistoryStores here = stores();
  here.computer = "poste-bureau";
  here.clock = &clock;
  history::HistoryStores third = here;
  third.computer = "poste-salon";
  auto db = history::open_history_database(":memory:");
  ASSERT_TRUE(db) << db.error();
  third.database = std::make_shared<shell::HistoryDb>(std::move(*db));
  third.memory = std::make_shared<history::MemoryHistory>();
  const auto server = scope(id, "server");
  auto local = server;
  local.storage = "local";
  for (auto* s : {&here, &third}) {
    auto taken = history::export_from_platform(*s, server);
    ASSERT_TRUE(taken) << taken.error();
    history::LocalMoveWrite w;
    w.taken = taken->copies;
    ASSERT_TRUE(history::copy_into_local(*s, server, taken->conversations, std::move(w), false));
    ASSERT_TRUE(history::save_chat_message(*s, local, ids_["budget"],
                                           Json{{"role", "user"}, {"content", s->computer}}));
  }
  append(id, "server", ids_["budget"], "là-bas");
  const auto send = [&](const history::HistoryStores& s) {
    auto held = history::export_held_here(s, local);
    auto taken = history::local_taken(*s.database, id);
    ASSERT_TRUE(held && taken);
    auto sent = history::send_to_platform(s, server, *held, *taken);
    EXPECT_TRUE(sent) << sent.error();
  };
  fake().add_rule(Match::path("POST", "/sessions/" + id + "/conversations/import"),
                  Action::pass().hold_before(hold_name(id)));
  std::thread mine([&] { send(here); });
  EXPECT_TRUE(fake().wait_held(hold_name(id))) << "this computer's copy was never sent";
  send(third);
  fake().release(hold_name(id));
  mine.join();

  // The time in the title is this computer's local time.
  const std::time_t t = static_cast<std::time_t>(clock.unix_seconds());
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[16];
  std::strftime(when, sizeof when, "%d/%m %H:%M", &tm);
  const Shown want = {{"budget", {"budget", "re budget", "là-bas"}},
                      {"budget (version de poste-bureau, " + std::string(when) + ")",
                       {"budget", "re budget", "poste-bureau"}},
                      {"budget (version de poste-salon, " + std::string(when) + ")",
                       {"budget", "re budget", "poste-salon"}},
                      {"travaux", {"travaux", "re travaux"}},
                      {"voyage", {"voyage", "re voyage"}}};
  EXPECT_EQ(shown_in(id, "server"), want);
  std::set<std::string> ids;
  const Json state = fake().state();
  for (const auto& c : state["conversations"][id]) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 5u) << "one id each";
}

TEST_F(Stories, NothingWrittenElsewhereIsLostAndNothingDeletedElsewhereComesBack) {
  for (const Story s :
       {Story::write_between_listing_and_append, Story::deleted_elsewhere_while_local,
        Story::deleted_elsewhere_after_a_move_there, Story::deleted_here,
        Story::changed_here_after_deleted_elsewhere, Story::sent_then_taken_back,
        Story::sent_then_overtaken, Story::kept_here_sent_in_one_step}) {
    story(s);
  }
}

}  // namespace
}  // namespace telva::vault
