/*
 * Drives the command table, the registry and the dispatcher together: a command name and a JSON
 * text go in, the arguments are read by the types the table declares, the registered body runs on
 * the command thread or as a task, and an answer comes back. ShellHarness owns the dispatcher and
 * the state, and AnswerProbe counts the answers to one invocation. Many tests register small
 * bodies of their own so that the outcome depends on the dispatching alone. Whatever those bodies
 * capture is declared before the harness, so it outlives the threads that use it.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/diag.hpp"
#include "shell/command_table.hpp"
#include "support/shell_harness.hpp"
#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

using testing::AnswerProbe;
using testing::ShellHarness;

// A value of the right type for every argument, so the body runs.
Json valid_args(const CommandSpec& spec) {
  // Optional arguments get a value as well, so the conversion of each declared type is exercised
  // and not just the path for none.
  Json args = Json::object();
  for (const auto& a : spec.args) {
    switch (a.type) {
      case ArgType::text:
      case ArgType::opt_text: args[a.name] = "x"; break;
      case ArgType::boolean:
      case ArgType::opt_boolean: args[a.name] = true; break;
      case ArgType::integer:
      case ArgType::opt_integer: args[a.name] = 7; break;
      // A byte argument accepts 0 to 255, so the value has to stay in that range.
      case ArgType::opt_byte: args[a.name] = 3; break;
      case ArgType::opt_texts: args[a.name] = Json::array({"a"}); break;
      case ArgType::opt_object: args[a.name] = Json::object(); break;
      case ArgType::opt_array: args[a.name] = Json::array(); break;
    }
  }
  return args;
}

// Reads every argument through the accessor of its declared type and answers them as an
// object (none as null), so tests see exactly what a body receives.
CommandResult echo_args(CommandContext& ctx, const Args& args) {
  // Json sorts its keys, so the echo comes out in alphabetical order whatever the table's order
  // is: report_bug echoes comment first although error is its first argument.
  Json out = Json::object();
  // The lookup needs no null check: Registry::add throws for a name that is not in the table, so
  // this body can only run for one that is.
  for (const auto& a : find_command(ctx.command)->args) {
    const std::string& k = a.name;
    switch (a.type) {
      case ArgType::text: out[k] = args.text(k); break;
      // Both branches are wrapped in Json to give the conditional a single type. A default Json is
      // null, which is how none appears in the echo.
      case ArgType::opt_text: out[k] = args.opt_text(k) ? Json(*args.opt_text(k)) : Json(); break;
      case ArgType::boolean: out[k] = args.boolean(k); break;
      case ArgType::opt_boolean:
        out[k] = args.opt_boolean(k) ? Json(*args.opt_boolean(k)) : Json();
        break;
      case ArgType::integer: out[k] = args.integer(k); break;
      case ArgType::opt_integer:
        out[k] = args.opt_integer(k) ? Json(*args.opt_integer(k)) : Json();
        break;
      case ArgType::opt_byte: out[k] = args.opt_byte(k) ? Json(*args.opt_byte(k)) : Json(); break;
      case ArgType::opt_texts: out[k] = args.opt_texts(k) ? Json(*args.opt_texts(k)) : Json(); break;
      case ArgType::opt_object: out[k] = args.opt_object(k).value_or(Json()); break;
      case ArgType::opt_array: out[k] = args.opt_array(k).value_or(Json()); break;
    }
  }
  return out;
}

Registry echo_registry() {
  Registry r;
  // One body can serve every command because echo_args looks up the argument list by ctx.command
  // when it runs.
  for (const auto& c : command_table()) r.add(c.name, echo_args);
  return r;
}

TEST(CommandTable, HoldsTheSixtyFourCommandsWithTheirWaysOfRunning) {
  const auto& table = command_table();
  // The three counts below add up to this total (10 + 33 + 21), so adding a command, or changing
  // how one runs, means adjusting them here.
  ASSERT_EQ(table.size(), 64u);
  std::map<RunMode, int> by_mode;
  std::set<std::string> names;
  for (const auto& c : table) {
    ++by_mode[c.runs];
    names.insert(c.name);
  }
  // A set keeps each name once, so the same size as the table means no name occurs twice.
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(by_mode[RunMode::dispatcher], 10);
  EXPECT_EQ(by_mode[RunMode::arrival], 33);
  EXPECT_EQ(by_mode[RunMode::task], 21);

  const CommandSpec* bug = find_command("report_bug");
  ASSERT_NE(bug, nullptr);
  std::vector<std::pair<std::string, ArgType>> got;
  for (const auto& a : bug->args) got.emplace_back(a.name, a.type);
  // The vectors are compared in order, because the argument order decides which failing argument
  // an error message names.
  const std::vector<std::pair<std::string, ArgType>> want = {
      {"error", ArgType::text},          {"comment", ArgType::opt_text},
      {"source", ArgType::text},         {"messageId", ArgType::opt_integer},
      {"details", ArgType::opt_object},  {"excerpt", ArgType::opt_array}};
  EXPECT_EQ(got, want);
}

TEST(CommandTable, EmbeddedCopyIsTheSourceFile) {
  // The comparison is on the whole text, so a build that embeds an older copy of commands.json
  // fails here even if only the spacing differs.
  const auto on_disk =
      testing::read_file(std::filesystem::path(TELVA_SOURCE_DIR) / "src/shell/commands.json");
  EXPECT_EQ(embedded_command_table_text(), on_disk);
}

TEST(CommandTable, ParserRefusesBrokenTables) {
  // In turn: an unknown way of running, an unknown argument type, a command name used twice, an
  // argument name used twice within a command, commands given as an object instead of a list, and
  // a command without args.
  const char* broken[] = {
      R"({"commands": [{"name": "a", "args": [], "runs": "later"}]})",
      R"({"commands": [{"name": "a", "args": [{"name": "x", "type": "number"}], "runs": "task"}]})",
      R"({"commands": [{"name": "a", "args": [], "runs": "task"}, {"name": "a", "args": [], "runs": "task"}]})",
      R"({"commands": [{"name": "a", "args": [{"name": "x", "type": "text"}, {"name": "x", "type": "text"}], "runs": "task"}]})",
      R"({"commands": {}})",
      R"({"commands": [{"name": "a", "runs": "task"}]})",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_command_table(text));
  }
}

// Every name reaches its own body, on the thread its way of running asks for: dispatcher and
// arrival commands on one command thread (never the caller's), tasks elsewhere.
TEST(Dispatcher, RoutesEveryNameToItsBodyOnItsThread) {
  struct Seen {
    std::string command;
    std::thread::id thread;
  };
  // Bodies run on the command thread and on task threads, so appending to seen takes the lock.
  std::mutex mu;
  std::vector<Seen> seen;
  Registry r;
  for (const auto& c : command_table()) {
    r.add(c.name, [&](CommandContext& ctx, const Args&) -> CommandResult {
      std::lock_guard lock(mu);
      seen.push_back({std::string(ctx.command), std::this_thread::get_id()});
      return Json(std::string(ctx.command));
    });
  }
  ShellHarness h(std::move(r));
  for (const auto& c : command_table()) {
    // call returns once the answer is there, so the commands run one by one and entry i of seen
    // belongs to row i of the table. The loops below rely on that.
    auto reply = h.call(c.name, json::dump(valid_args(c)));
    EXPECT_TRUE(reply.ok) << c.name << ": " << reply.body;
    // The body answers with its own name, and the reply is that name as JSON text, quotes
    // included.
    EXPECT_EQ(reply.body, json::dump(Json(c.name)));
  }
  ASSERT_EQ(seen.size(), 64u);
  std::set<std::thread::id> command_threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& spec = command_table()[i];
    EXPECT_EQ(seen[i].command, spec.name);
    EXPECT_NE(seen[i].thread, std::this_thread::get_id());
    if (spec.runs != RunMode::task) command_threads.insert(seen[i].thread);
  }
  EXPECT_EQ(command_threads.size(), 1u);
  // This needs a second pass: the set of command threads is complete only after the first one, and
  // a task may stand in the table before the first command that runs on the command thread.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (command_table()[i].runs == RunMode::task) {
      EXPECT_FALSE(command_threads.contains(seen[i].thread)) << seen[i].command;
    }
  }
}

TEST(Dispatcher, EveryBodyOfTheApplicationAnswersForItself) {
  ShellHarness h;
  for (const auto& c : command_table()) {
    // Only the placeholder text is ruled out. A body may still refuse these made-up arguments with
    // an error of its own.
    EXPECT_NE(h.call(c.name, json::dump(valid_args(c))).body, kNotYetAvailable) << c.name;
  }
}

// A registry of its own that leaves one command in two of each way of running without a body:
// those answer that the function is not available yet, the others reach their body.
TEST(Dispatcher, CommandsWithoutABodyAnswerNotYetAvailable) {
  Registry partial;
  std::set<std::string> without;
  std::map<RunMode, int> seen;
  for (const auto& c : command_table()) {
    // The counter is kept per way of running and the first command of each is left out, then every
    // second one. That leaves 5 of 10 dispatcher commands, 17 of 33 arrival commands and 11 of 21
    // tasks without a body.
    if (seen[c.runs]++ % 2 == 0) {
      without.insert(c.name);
    } else {
      partial.add(c.name, echo_args);
    }
  }
  // Checks the premise of the test: without it, a way of running that had no bodiless command
  // would go untested and nothing would fail.
  std::set<RunMode> modes_without;
  for (const auto& c : command_table()) {
    if (without.contains(c.name)) modes_without.insert(c.runs);
  }
  ASSERT_EQ(modes_without,
            (std::set<RunMode>{RunMode::dispatcher, RunMode::arrival, RunMode::task}));

  ShellHarness h(std::move(partial));
  for (const auto& c : command_table()) {
    const auto reply = h.call(c.name, json::dump(valid_args(c)));
    if (without.contains(c.name)) {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(reply.body, kNotYetAvailable) << c.name;
    } else {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.body;
      EXPECT_NE(reply.body, kNotYetAvailable) << c.name;
    }
  }
}

TEST(Dispatcher, EveryCommandOfTheTableHasABody) {
  Registry built;
  register_all_commands(built);
  // Looks only at the registry and runs no body, so a forgotten registration is reported by name.
  for (const auto& c : command_table()) EXPECT_TRUE(built.has(c.name)) << c.name;
}

TEST(Dispatcher, NamesMatchOnlyExactly) {
  ShellHarness h;
  // Near misses in length, case, surrounding white space and separator: names are neither trimmed
  // nor folded before the lookup.
  for (const char* name : {"get_statu", "Get_status", "get_status ", " get_status", "",
                           "GET_STATUS", "get_status\n", "get-status"}) {
    AnswerProbe probe;
    // An unknown name is reported by the return value alone, and the probe never receives an
    // answer.
    EXPECT_FALSE(h.invoke(name, "{}", probe)) << name;
    // Anything queued by mistake gets to run before the count is read. Without this, a late answer
    // would go unnoticed.
    h.dispatcher->drain_command_thread();
    EXPECT_EQ(probe.count(), 0) << name;
  }
  // The text for an unknown name comes from a function of its own, which quotes the name as it was
  // given.
  EXPECT_EQ(unknown_command_message("get_statu"), "Commande inconnue : « get_statu ».");
}

struct ArgCase {
  const char* command;
  const char* args;
  bool ok;
  const char* expect;  // ok: the echoed arguments; otherwise the error text
};

TEST(Dispatcher, ReadsArgumentsByTypeInTableOrder) {
  // Successful cases expect compact JSON with sorted keys, as echo_args produces it. Of the two
  // large integers, 9223372036854775807 is the highest signed 64-bit value and passes, while one
  // more is refused. 1e3 is refused although its value is whole, because of the way it is written.
  // Text that is not JSON matters only once an argument is read, so get_status, which takes none,
  // still answers, and a repeated key counts as not JSON.
  const ArgCase cases[] = {
      // booleans are JSON booleans only
      {"set_auto_approve_writes", R"({"enabled":"true"})", false,
       "Commande « set_auto_approve_writes » : argument « enabled » invalide (booléen attendu)."},
      {"set_auto_approve_writes", R"({"enabled":false})", true, R"({"enabled":false})"},
      {"set_auto_approve_writes", R"({})", false,
       "Commande « set_auto_approve_writes » : argument « enabled » manquant."},
      {"set_auto_approve_writes", R"({"enabled":null})", false,
       "Commande « set_auto_approve_writes » : argument « enabled » manquant."},
      // optional texts: null and absent both mean none
      {"create_work_session", R"({"kind":"discussion","name":" N ","workingDir":null,"model":"m"})",
       true, R"({"kind":"discussion","model":"m","name":" N ","storage":null,"workingDir":null})"},
      {"create_work_session", R"({"kind":"discussion","name":"n","workingDir":3,"model":"m"})",
       false,
       "Commande « create_work_session » : argument « workingDir » invalide (texte attendu)."},
      // integers: no fraction, signed 64-bit range
      {"report_bug", R"({"error":"e","source":"s","messageId":12.5})", false,
       "Commande « report_bug » : argument « messageId » invalide (nombre entier attendu)."},
      {"report_bug", R"({"error":"e","source":"s","messageId":-3})", true,
       R"({"comment":null,"details":null,"error":"e","excerpt":null,"messageId":-3,"source":"s"})"},
      {"report_bug", R"({"error":"e","source":"s","messageId":9223372036854775808})", false,
       "Commande « report_bug » : argument « messageId » invalide (nombre entier attendu)."},
      {"report_bug", R"({"error":"e","source":"s","messageId":1e3})", false,
       "Commande « report_bug » : argument « messageId » invalide (nombre entier attendu)."},
      {"report_bug",
       R"({"error":"e","source":"s","messageId":9223372036854775807,"details":{"b":[1],"a":null},"excerpt":[{"x":1},2]})",
       true,
       R"({"comment":null,"details":{"a":null,"b":[1]},"error":"e","excerpt":[{"x":1},2],"messageId":9223372036854775807,"source":"s"})"},
      {"report_bug", R"({"error":"e","source":"s","details":[]})", false,
       "Commande « report_bug » : argument « details » invalide (objet attendu)."},
      {"report_bug", R"({"error":"e","source":"s","excerpt":{}})", false,
       "Commande « report_bug » : argument « excerpt » invalide (liste attendue)."},
      // the first failing argument in table order is the one named
      {"report_bug", R"({"source":5,"messageId":"x"})", false,
       "Commande « report_bug » : argument « error » manquant."},
      // bytes
      {"open_tutorials", R"({"tuto":256})", false,
       "Commande « open_tutorials » : argument « tuto » invalide (nombre entier de 0 à 255 attendu)."},
      {"open_tutorials", R"({"tuto":-1})", false,
       "Commande « open_tutorials » : argument « tuto » invalide (nombre entier de 0 à 255 attendu)."},
      {"open_tutorials", R"({"tuto":255})", true, R"({"tuto":255})"},
      {"open_tutorials", R"({})", true, R"({"tuto":null})"},
      // required integer
      {"rate_message", R"({"sessionId":"s","rating":null})", false,
       "Commande « rate_message » : argument « messageId » manquant."},
      {"rate_message", R"({"sessionId":"s","messageId":4,"rating":null})", true,
       R"({"messageId":4,"rating":null,"sessionId":"s"})"},
      // lists of texts
      {"send_message", R"({"content":"c","images":["data:a",1]})", false,
       "Commande « send_message » : argument « images » invalide (liste de textes attendue)."},
      {"send_message", R"({"content":"c","images":[]})", true,
       R"({"content":"c","images":[],"workflowId":null,"workflowNote":null,"workflowTitle":null})"},
      // optional boolean
      {"update_workflow",
       R"({"workflowId":"w","title":"t","kind":"k","content":"c","shared":"yes"})", false,
       "Commande « update_workflow » : argument « shared » invalide (booléen attendu)."},
      // arguments that are not an object: required ones missing, optional ones none
      {"rename_conversation", R"(["c","t"])", false,
       "Commande « rename_conversation » : argument « conversationId » manquant."},
      {"open_tutorials", R"("tuto")", true, R"({"tuto":null})"},
      {"open_tutorials", "null", true, R"({"tuto":null})"},
      // arguments that are not JSON: refused at the first argument read
      {"vault_unlock", "{passphrase:", false,
       "Commande « vault_unlock » : arguments illisibles (JSON attendu) pour « passphrase »."},
      {"vault_unlock", R"({"passphrase":"a","passphrase":"b","remember":true})", false,
       "Commande « vault_unlock » : arguments illisibles (JSON attendu) pour « passphrase »."},
      {"get_status", "not json", true, "{}"},
      // extra members are ignored; strings are taken exactly as sent
      {"switch_conversation", "{\"conversationId\":\" \\u00a0c\\n\",\"extra\":1}", true,
       "{\"conversationId\":\" \u00a0c\\n\"}"},
  };
  // One harness serves all the cases, because the echo bodies keep nothing from one call to the
  // next.
  ShellHarness h(echo_registry());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto reply = h.call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok) << reply.body;
    EXPECT_EQ(reply.body, c.expect);
  }
}

TEST(Dispatcher, RefusedArgumentsLeaveTheStateAlone) {
  Registry r;
  r.add("set_auto_approve_writes", [](CommandContext& ctx, const Args& args) -> CommandResult {
    // The argument is read before set is called, so a refused value ends the command with the flag
    // unchanged.
    ctx.state.auto_approve_writes.set(args.boolean("enabled"));
    return JsonText::null();
  });
  ShellHarness h(std::move(r));
  EXPECT_FALSE(h.call("set_auto_approve_writes", R"({"enabled":"true"})").ok);
  EXPECT_FALSE(h.state->auto_approve_writes.get());
  // The flag starts as false, so the check above would also pass if the body never wrote anything.
  // This second call shows that it does.
  auto ok = h.call("set_auto_approve_writes", R"({"enabled":true})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.body, "null");
  EXPECT_TRUE(h.state->auto_approve_writes.get());
}

// Whatever a body does, its invocation receives one answer.
TEST(Dispatcher, AnswersExactlyOnceWhateverTheBodyDoes) {
  struct Case {
    const char* command;  // one arrival and one task per behaviour
    std::function<CommandResult(CommandContext&, const Args&)> body;
    bool ok;
    std::string expect;
  };
  // An error from fail is passed on word for word. A thrown std::exception is answered with a
  // fixed prefix and its what() text, and any other thrown value, such as 42, with a general text.
  // OJson keeps the order of insertion (z, a) where Json sorts (a, z), and the invalid byte \xff
  // is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  const std::vector<Case> cases = {
      {"list_models", [](CommandContext&, const Args&) -> CommandResult { return fail("refusé : x"); },
       false, "refusé : x"},
      {"vault_status", [](CommandContext&, const Args&) -> CommandResult { return fail("refusé : y"); },
       false, "refusé : y"},
      {"list_models",
       [](CommandContext&, const Args&) -> CommandResult { throw std::runtime_error("boum"); },
       false, "Erreur interne de l'application : boum"},
      {"vault_status",
       [](CommandContext&, const Args&) -> CommandResult { throw std::runtime_error("boum"); },
       false, "Erreur interne de l'application : boum"},
      {"list_workflows", [](CommandContext&, const Args&) -> CommandResult { throw 42; }, false,
       "Erreur interne de l'application : exception inconnue"},
      // reading an argument with another type than the table's is a fault of the body
      {"get_account",
       [](CommandContext&, const Args& a) -> CommandResult { return Json(a.text("nope")); }, false,
       "Erreur interne de l'application : argument nope inconnu pour get_account"},
      {"list_conversations",
       [](CommandContext&, const Args&) -> CommandResult { return OJson{{"z", 1}, {"a", 2}}; },
       true, R"({"z":1,"a":2})"},
      {"list_project_files",
       [](CommandContext&, const Args&) -> CommandResult { return Json{{"z", 1}, {"a", 2}}; },
       true, R"({"a":2,"z":1})"},
      {"new_conversation",
       [](CommandContext&, const Args&) -> CommandResult { return Json(std::string("\xff")); },
       true, "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" → " + c.expect));
    // The capture and the probe stand outside the inner scope so that they outlive the harness and
    // still hold everything it produced while shutting down.
    diag::Capture lines;
    AnswerProbe probe;
    {
      Registry r;
      r.add(c.command, c.body);
      ShellHarness h(std::move(r));
      ASSERT_TRUE(h.invoke(c.command, "{}", probe));
      // Leaving the scope closes the command thread and joins the pool: every job has ended.
    }
    // Counting after the shutdown is what makes the check exact: a second answer could no longer
    // arrive later.
    ASSERT_EQ(probe.count(), 1);
    // A wait of zero is enough because the answer has already been given.
    auto reply = probe.wait(std::chrono::milliseconds(0));
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->body, c.expect);
    // A diagnostic line is expected only when the body threw. A refusal through fail is a normal
    // result and leaves none.
    EXPECT_EQ(lines.contains("erreur interne"), !c.ok && c.expect.starts_with("Erreur interne"));
  }
}

// A task waiting for its blocking work never delays the commands that run as they arrive.
TEST(Dispatcher, ArrivalCommandsAnswerWhileATaskIsBlocked) {
  std::promise<void> release;
  // The shared future lets the body wait for a signal that the test gives once it has made its
  // checks.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  Registry r;
  // This brings in the body that answers get_status below. It must not cover vault_unlock, since
  // adding a second body for a name throws.
  register_shell_commands(r);
  r.add("vault_unlock", [&](CommandContext&, const Args&) -> CommandResult {
    started.set_value();
    released.wait();
    return JsonText::null();
  });
  ShellHarness h(std::move(r));
  AnswerProbe task;
  ASSERT_TRUE(h.invoke("vault_unlock", R"({"passphrase":"p","remember":false})", task));
  // The task must already be inside its body before get_status is sent. Otherwise the test could
  // pass simply because the task had not started.
  started.get_future().wait();

  auto status = h.call("get_status");
  EXPECT_TRUE(status.ok) << status.body;
  // No answer from the task yet, so get_status was answered while the task was still blocked.
  EXPECT_EQ(task.count(), 0);

  // The release has to come before the harness is destroyed, because its shutdown joins the pool
  // and would wait for this body forever.
  release.set_value();
  auto answer = task.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->body, "null");
}

// Commands that run as they arrive run one at a time, in the order they came.
TEST(Dispatcher, ArrivalCommandsRunOneAfterAnotherInOrder) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<std::string> order;
  Registry r;
  for (const char* name : {"list_models", "get_status", "list_conversations", "logout"}) {
    r.add(name, [&](CommandContext& ctx, const Args&) -> CommandResult {
      // Counts the bodies now running, this one included, and raises most if that is a new peak. A
      // failed exchange reloads prev, so the loop ends as soon as the value is stored or another
      // thread has recorded one at least as high.
      int now = ++running;
      int prev = most.load();
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      // Keeps each body running for a moment, so that two running at once would overlap and push
      // the peak to 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard lock(mu);
        order.emplace_back(ctx.command);
      }
      --running;
      return JsonText::null();
    });
  }
  ShellHarness h(std::move(r));
  // invoke takes the probe by reference. Holding each one through a pointer keeps its address
  // fixed while the vector grows.
  std::vector<std::unique_ptr<AnswerProbe>> probes;
  std::vector<std::string> sent;
  // Twenty invocations are sent without waiting for answers, so they pile up and their order is
  // really put to the test.
  for (int i = 0; i < 5; ++i) {
    for (const char* name : {"list_models", "get_status", "list_conversations", "logout"}) {
      probes.push_back(std::make_unique<AnswerProbe>());
      ASSERT_TRUE(h.invoke(name, "{}", *probes.back()));
      sent.emplace_back(name);
    }
  }
  // Each body records its name before it answers, so once all the answers are in, order is
  // complete and can be read without the lock.
  for (auto& p : probes) ASSERT_TRUE(p->wait());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, sent);
}

TEST(Dispatcher, QueuedCommandsStillAnswerWhenTheDispatcherCloses) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Registry r;
  // The first invocation blocks here and holds the command thread, which leaves the other two
  // waiting in the queue behind it.
  r.add("list_models", [&](CommandContext&, const Args&) -> CommandResult {
    released.wait();
    return Json(1);
  });
  ShellHarness h(std::move(r));
  std::vector<std::unique_ptr<AnswerProbe>> probes;
  for (int i = 0; i < 3; ++i) {
    probes.push_back(std::make_unique<AnswerProbe>());
    ASSERT_TRUE(h.invoke("list_models", "{}", *probes.back()));
  }
  // The dispatcher is closed on a second thread because closing may have to wait for the blocked
  // body, which this thread still has to release. Whichever of the two happens first, all three
  // invocations must be answered.
  std::thread closer([&] { h.dispatcher.reset(); });
  release.set_value();
  closer.join();
  // Once the closer has been joined the dispatcher is gone, so the answers must already be there
  // and a wait of zero is enough.
  for (auto& p : probes) {
    EXPECT_EQ(p->count(), 1);
    auto reply = p->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "1");
  }
}

TEST(Registry, RefusesUnknownNamesAndSecondBodies) {
  Registry r;
  auto body = [](CommandContext&, const Args&) -> CommandResult { return JsonText::null(); };
  // Registration mistakes are thrown as std::logic_error when the body is added, rather than
  // showing up later as a command that does not answer.
  EXPECT_THROW(r.add("get_statu", body), std::logic_error);
  r.add("get_status", body);
  EXPECT_THROW(r.add("get_status", body), std::logic_error);
  // logout is a valid name without a body so far, so only the empty Body can be the reason for
  // this throw.
  EXPECT_THROW(r.add("logout", Body{}), std::logic_error);
  // The real registrations do not collide.
  Registry all;
  // add throws on an unknown name, a second body or an empty one, so getting through the full
  // registration rules out all three for the application's own commands.
  EXPECT_NO_THROW(register_all_commands(all));
}

}  // namespace
}  // namespace telva::shell
