/*
 * Runs the office worker in child processes and checks what comes back: the parsed reply, the
 * error texts, the progress lines, and what is left running after a stop. Most tests put a small
 * script in place of the interpreter and name it in PYTHON. They then send a JSON request through
 * run(), which calls execute_worker with the fixture's own environment store and application
 * folder. Script and store must be set before a run starts, since the child is launched from them.
 * Other tests call the limit texts, the interpreter choice and the program installation directly,
 * and two use the real Python worker.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "files/office.hpp"
#include "files_support.hpp"
#include "support/temp_dir.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::in_folder_of_path;
using testing::read_file;
using testing::TempDir;
using testing::venv_python;
using testing::write_file;
using testing::write_script;

using Clock = std::chrono::steady_clock;

// Runs the worker with an interpreter given through PYTHON in a store of its own.
class Worker : public ::testing::Test {
 protected:
  Worker() {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", dir_.path().string());
  }

  // A stand-in interpreter: a script that ignores its arguments ("-u office_worker.py").
  void fake(const std::string& body) {
    // Each call writes to the same path, so a test can change the worker's behaviour between two
    // runs by calling fake() again. Doing it while a run is in progress would change the script
    // under a live process.
    write_script(dir_ / "fake-python", "#!/bin/sh\n" + body);
    env_.set("PYTHON", (dir_ / "fake-python").string());
  }
  // A stand-in written in Python (for replies that need JSON).
  void fake_py(const std::string& body) {
    // The shebang makes the kernel start the virtual environment's Python with this script,
    // followed by the arguments meant for the interpreter. The body can thus read those arguments
    // in sys.argv[1:].
    write_script(dir_ / "fake-python", "#!" + venv_python().string() + "\n" + body);
    env_.set("PYTHON", (dir_ / "fake-python").string());
  }
  void real() { env_.set("PYTHON", venv_python().string()); }

  // The short default limits make a hung worker fail its test within seconds. Tests about one
  // limit set the other far away, so that the error text shows which one fired.
  WorkerOptions options(std::chrono::milliseconds idle = 5s,
                        std::chrono::milliseconds total = 10s) {
    WorkerOptions o;
    o.idle_limit = idle;
    o.total_limit = total;
    // Only a pointer to the fixture's store is kept here: later env_.set calls are seen by the
    // next run, and the options must not outlive the fixture.
    o.interpreter.env = &env_;
    o.interpreter.developer_python = "";
    return o;
  }
  Result<Json> run(const Json& request, const WorkerOptions& o) {
    return execute_worker(request, dir_ / "app", o);
  }
  Result<Json> run(const Json& request) { return run(request, options()); }

  TempDir dir_;
  // Declared after dir_, although both are ready before the constructor body uses them. The store
  // starts from an empty set, so a child sees only what the tests put in it.
  Env env_{{}};
};

// --- Replies --------------------------------------------------------------------------------

TEST_F(Worker, RepliesAndTheirMeaning) {
  struct Case {
    const char* what;
    const char* stdout_text;
    int exit_code;
    // Holds the expected value of a successful reply. Empty means that the run must fail with the
    // text in error.
    std::optional<Json> result;
    const char* error;
  };
  // Success needs "ok" to be the boolean true and a result to be present: the string "true" gives
  // the unknown-error text, while true without a result gives the empty-result text. An error
  // reply reads the same with exit status 0 or 1, and blanks around the JSON are accepted.
  const Case cases[] = {
      {"text result", R"({"ok":true,"result":"x"})", 0, Json("x"), ""},
      {"object result", "  \n{\"result\":{\"a\":[1]},\"ok\":true}\n", 0, Json{{"a", {1}}}, ""},
      {"error reply, exit 1", R"({"ok":false,"error":"boom"})", 1, std::nullopt, "boom"},
      {"error reply, exit 0", R"({"ok":false,"error":"boom"})", 0, std::nullopt, "boom"},
      {"no error text", R"({"ok":false})", 1, std::nullopt, "erreur bureautique inconnue"},
      {"error not a text", R"({"ok":false,"error":3})", 1, std::nullopt,
       "erreur bureautique inconnue"},
      {"blank error text", R"({"ok":false,"error":" \n"})", 1, std::nullopt,
       "erreur bureautique inconnue"},
      {"ok not a boolean", R"({"ok":"true","result":"x"})", 0, std::nullopt,
       "erreur bureautique inconnue"},
      {"no ok", R"({"result":"x"})", 0, std::nullopt, "erreur bureautique inconnue"},
      {"not an object", R"(["x"])", 0, std::nullopt, "erreur bureautique inconnue"},
      {"ok without result", R"({"ok":true})", 0, std::nullopt, "résultat bureautique vide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // cat drains the request, so the script does not exit while it is still being written. Passing
    // the reply as an argument to '%s' keeps its backslashes: the \n in the blank error text
    // reaches the JSON parser as an escape. A reply must not contain a single quote, which would
    // end the shell string.
    fake("cat >/dev/null\nprintf '%s' '" + std::string(c.stdout_text) + "'\nexit " +
         std::to_string(c.exit_code) + "\n");
    auto r = run(Json{{"operation", "read"}});
    if (c.result) {
      // A failed ASSERT leaves the whole test, so later cases are not run. It also keeps the next
      // line from dereferencing a result that holds an error.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// office_call is stricter than execute_worker: a result of ["a"] is a valid reply for the latter,
// but here anything other than a string becomes the empty-result error. The worker's own error
// text still passes through unchanged.
TEST_F(Worker, ToolCallsNeedATextResult) {
  struct Case {
    const char* reply;
    Result<std::string> want;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":"texte"})", std::string("texte")},
      {R"({"ok":true,"result":["a"]})", fail("résultat bureautique vide")},
      {R"({"ok":true,"result":null})", fail("résultat bureautique vide")},
      {R"({"ok":true,"result":3})", fail("résultat bureautique vide")},
      {R"({"ok":false,"error":"refusé"})", fail("refusé")},
  };
  InterpreterChoice choice;
  choice.env = &env_;
  choice.developer_python = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake("cat >/dev/null\nprintf '%s' '" + std::string(c.reply) + "'\n");
    EXPECT_EQ(office_call(Json{{"operation", "read"}}, dir_ / "app", choice), c.want);
  }
}

TEST_F(Worker, UnreadableReplyShowsStatusReaderErrorAndTail) {
  // Nothing is written to standard output, hence the parser's end-of-input error at column 0. Of
  // the four lines on standard error, the one made of blanks is dropped and the last loses its
  // carriage return, leaving three in the message.
  fake("cat >/dev/null\necho 'première ligne' >&2\necho '   ' >&2\necho 'deuxième' >&2\n"
       "printf 'troisième\\r\\n' >&2\nexit 2\n");
  auto r = run(Json{{"operation", "read"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "réponse de l’outil bureautique illisible (exit status: 2) : EOF while parsing a "
            "value at line 1 column 0\npremière ligne\ndeuxième\ntroisième");

  fake("cat >/dev/null\nprintf 'pas du json'\n");
  r = run(Json{{"operation", "read"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("réponse de l’outil bureautique illisible (exit status: 0) : "))
      << r.error();
  // The first character already breaks the JSON, so the position is column 1. With nothing on
  // standard error, the message ends right there, without a tail.
  EXPECT_TRUE(r.error().ends_with("at line 1 column 1")) << r.error();

  // Only the 20 most recent lines are kept; progress lines never are, "PROGRESS" alone is.
  fake("cat >/dev/null\ni=1\nwhile [ $i -le 25 ]; do echo \"ligne $i\" >&2; "
       "echo 'PROGRESS étape' >&2; i=$((i+1)); done\necho PROGRESS >&2\nkill -9 $$\n");
  r = run(Json{{"operation", "read"}});
  ASSERT_FALSE(r);
  // The script leaves 26 lines that can be kept: "ligne 1" to "ligne 25", then the bare PROGRESS.
  // The last 20 are therefore "ligne 7" to "ligne 25", which makes 19, plus PROGRESS. The script
  // kills itself, so the status names a signal instead of an exit code.
  std::string tail;
  for (int i = 7; i <= 25; ++i) tail += "\nligne " + std::to_string(i);
  tail += "\nPROGRESS";
  EXPECT_EQ(r.error(),
            "réponse de l’outil bureautique illisible (signal: 9 (SIGKILL)) : EOF while parsing "
            "a value at line 1 column 0" +
                tail);
}

TEST_F(Worker, OddBytesOnStandardErrorDoNotStopTheReading) {
  // Octal 377 and 376 are the bytes FF and FE, which never occur in UTF-8. Each is replaced by
  // U+FFFD, written EF BF BD in the expected text. The last line has no newline and must still be
  // kept when the stream ends.
  fake("cat >/dev/null\nprintf 'avant \\377\\376 après\\n' >&2\necho 'ensuite' >&2\n"
       "printf 'fin sans saut de ligne' >&2\n");
  auto r = run(Json{{"operation", "read"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("\navant \xEF\xBF\xBD\xEF\xBF\xBD après\nensuite\nfin sans saut de "
                           "ligne"),
            std::string::npos)
      << r.error();
}

// --- Progress, limits, cancel ---------------------------------------------------------------

TEST_F(Worker, ProgressLinesReachTheCallerOnItsThread) {
  // The prefix is PROGRESS and exactly one space. The second line has two, so its text keeps a
  // leading blank as well as its trailing one, and PROGRESSION is not progress at all.
  fake("cat >/dev/null\necho 'PROGRESS lecture, page 20/40' >&2\necho 'PROGRESS  deux blancs ' "
       ">&2\necho 'PROGRESSION' >&2\nprintf '%s' '{\"ok\":true,\"result\":\"x\"}'\n");
  auto o = options();
  std::vector<std::string> seen;
  const auto caller = std::this_thread::get_id();
  bool other_thread = false;
  // The callback runs on the thread that called run(), which is why it can fill a plain vector
  // without a lock. The flag accumulates with "or", so a single call from another thread is enough
  // to fail the test.
  o.progress = [&](std::string_view text) {
    seen.emplace_back(text);
    other_thread = other_thread || std::this_thread::get_id() != caller;
  };
  auto r = run(Json{{"operation", "read"}}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"lecture, page 20/40", " deux blancs "}));
  EXPECT_FALSE(other_thread);
}

TEST_F(Worker, IdleLimitStopsASilentWorker) {
  // The worker would sleep far past both limits: the idle limit's text says which stopped it.
  fake("cat >/dev/null\nexec sleep 300\n");
  auto r = run(Json{{"operation", "read"}}, options(1s, 120s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "délai de l’outil bureautique dépassé (1 s sans progression)");
}

TEST_F(Worker, ProgressKeepsAWorkerAliveUntilTheTotalLimit) {
  // A line every 50 ms against an idle limit of 2 s: only the total limit can stop it.
  fake("cat >/dev/null\nwhile true; do echo 'PROGRESS encore' >&2; sleep 0.05; done\n");
  const auto start = Clock::now();
  auto r = run(Json{{"operation", "read"}}, options(2s, 4s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), total_limit_error(4s));
  // Checks that the worker was not stopped early; there is no upper bound, as a loaded machine may
  // take longer.
  EXPECT_GE(Clock::now() - start, 4s);
}

TEST(WorkerLimits, Texts) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* idle;
    const char* total;
  };
  // Both texts round down: 119999 ms gives 119 s and 1 min, though it is one millisecond short of
  // two minutes. The idle text stays in seconds even for an hour.
  const Case cases[] = {
      {180s, "délai de l’outil bureautique dépassé (180 s sans progression)",
       "délai de l’outil bureautique dépassé (plus de 3 min)"},
      {900s, "délai de l’outil bureautique dépassé (900 s sans progression)",
       "délai de l’outil bureautique dépassé (plus de 15 min)"},
      {3600s, "délai de l’outil bureautique dépassé (3600 s sans progression)",
       "délai de l’outil bureautique dépassé (plus de 60 min)"},
      {119999ms, "délai de l’outil bureautique dépassé (119 s sans progression)",
       "délai de l’outil bureautique dépassé (plus de 1 min)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_limit_error(c.limit), c.idle);
    EXPECT_EQ(total_limit_error(c.limit), c.total);
  }
  EXPECT_EQ(kToolTotalLimit, 900s);
  EXPECT_EQ(kIndexTotalLimit, 3600s);
}

TEST_F(Worker, CancelStopsARunningWorker) {
  // Raised once the worker has said it is at work; it would otherwise run until the total
  // limit, whose text would be the answer.
  fake("cat >/dev/null\nwhile true; do echo 'PROGRESS encore' >&2; sleep 0.05; done\n");
  auto o = options(60s, 120s);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  o.cancel = flag;
  // The first progress line raises the flag from inside run() itself, so the cancel is certain to
  // arrive while the worker is alive, without any sleep or second thread in the test.
  o.progress = [&](std::string_view) { flag->store(true); };
  auto r = run(Json{{"operation", "read"}}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Traitement annulé.");
}

// Whether a process still runs (a zombie has ended: only its parent has not collected it yet).
bool still_running(pid_t pid) {
  // A missing or empty stat file means that the process is gone and already collected, which
  // counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the search starts from the end. In "42 (a) b) S 1" the last parenthesis is followed by a
  // blank, then by the state S at close + 2.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

TEST_F(Worker, AStoppedWorkerTakesTheConverterItStartedAlong) {
  ASSERT_TRUE(stdfs::exists(venv_python())) << "scripts/setup makes " << venv_python();
  real();
  // A LibreOffice that starts a helper of its own, says who they are, and never ends. PATH
  // holds it alone, so that no converter of the machine (a real LibreOffice, found first under
  // its other name) stands in for it.
  write_script(dir_ / "bin/soffice", R"(#!/bin/sh
/bin/sleep 300 &
echo "$$ $!" > "$CONVERTER_PIDS.tmp" && /bin/mv "$CONVERTER_PIDS.tmp" "$CONVERTER_PIDS"
wait
)");
  // With this folder alone in PATH, the script above has to call sleep and mv by absolute path.
  env_.set("PATH", (dir_ / "bin").string());
  env_.set("CONVERTER_PIDS", (dir_ / "pids").string());
  const stdfs::path doc = dir_ / "docs/ancien.doc";
  write_file(doc, std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(504, '\0'));

  auto o = options(60s, 120s);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  o.cancel = flag;
  // The run needs its own thread, since this one waits for the converter and then raises the flag.
  // The lambda captures by reference, which holds on an early return too: running is declared
  // after o and doc, so it is destroyed first, and the destructor of a std::async future waits for
  // the run to end.
  auto running = std::async(std::launch::async, [&] {
    return run(in_folder_of_path(Json{{"operation", "read"}, {"path", doc.string()}}), o);
  });
  // The converter is running once it has said who it is.
  std::vector<pid_t> pids;
  while (pids.empty()) {
    // The 10 ms wait is both the pause between two looks at the file and the check that the worker
    // has not ended too soon, which would otherwise make this loop endless.
    ASSERT_NE(running.wait_for(10ms), std::future_status::ready)
        << "the worker ended before its converter started: " << running.get().error();
    // The script writes a temporary file and then renames it, so this read finds either no file or
    // both process numbers, never half a line.
    std::ifstream in(dir_ / "pids");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  ASSERT_EQ(pids.size(), 2u);
  flag->store(true);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Traitement annulé.");
  // Looked at as soon as the run has returned, with no grace period: the converter's shell and its
  // sleeping helper must both have ended by then, not merely have been signalled.
  for (pid_t pid : pids) {
    EXPECT_FALSE(still_running(pid)) << "process " << pid << " outlived the worker";
    // Ends a survivor, so that a failing test does not leave a process asleep for minutes.
    if (still_running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(Worker, CancelAfterTheEndChangesNothing) {
  fake("cat >/dev/null\nprintf '%s' '{\"ok\":true,\"result\":\"fini\"}'\n");
  auto o = options();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  o.cancel = flag;
  o.progress = [&](std::string_view) {};
  auto r = run(Json{{"operation", "read"}}, o);
  // The run has already returned, so raising the shared flag now must leave the result in r as it
  // was.
  flag->store(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "fini");
}

TEST_F(Worker, AWorkerThatNeverReadsItsInputIsStoppedToo) {
  // A request larger than the pipe holds: the write would block for the worker's whole sleep.
  fake("exec sleep 300\n");
  // 512 KiB is well above the 64 KiB that a Linux pipe holds by default, so part of the request
  // stays unwritten while the worker sleeps. The idle limit has to run during the write too, not
  // just while waiting for the reply.
  const Json request{{"operation", "write_docx"},
                     {"paragraphs", {std::string(512 * 1024, 'a')}}};
  auto r = run(request, options(500ms, 120s));
  ASSERT_FALSE(r);
  // The limit of 500 ms is shown in whole seconds, rounded down to 0.
  EXPECT_EQ(r.error(), "délai de l’outil bureautique dépassé (0 s sans progression)");
}

// --- Interpreter, program, environment ------------------------------------------------------

TEST_F(Worker, StartFailuresAndTheRequestAsSent) {
  env_.set("PYTHON", (dir_ / "missing/python").string());
  auto r = run(Json{{"operation", "read"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lancement de l’outil bureautique : Fichier ou dossier introuvable (os error 2)");

  // The request arrives compact with its keys in byte order; the child's environment is the
  // store's with the three Python settings, and nothing of this process's own.
  fake_py(R"(import json, os, sys
request = sys.stdin.read()
env = {k: os.environ.get(k) for k in ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONNOUSERSITE",
                                      "FROM_STORE", "TELVA_ONLY_IN_PROCESS")}
print(json.dumps({"ok": True, "result": {"request": request, "env": env, "argv": sys.argv[1:]}}))
)");
  env_.set("FROM_STORE", "oui");
  ::setenv("TELVA_ONLY_IN_PROCESS", "1", 1);
  // The keys are given out of order on purpose, to show the sorting. The accented letter must
  // arrive as plain UTF-8, not as an escape.
  auto seen = run(Json{{"path", "/p/é.docx"}, {"operation", "read"}, {"auth_token", "t"}});
  ::unsetenv("TELVA_ONLY_IN_PROCESS");
  // The process variable is removed before this first assertion, because a failed ASSERT would
  // return and leave it set for the tests that follow.
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["request"], R"({"auth_token":"t","operation":"read","path":"/p/é.docx"})");
  // The script reports an absent variable as None, which arrives as null. That is how the variable
  // set only in this process is shown not to have reached the child.
  EXPECT_EQ((*seen)["env"], (Json{{"FROM_STORE", "oui"},
                                  {"PYTHONIOENCODING", "utf-8"},
                                  {"PYTHONNOUSERSITE", "1"},
                                  {"PYTHONUTF8", "1"},
                                  {"TELVA_ONLY_IN_PROCESS", nullptr}}));
  EXPECT_EQ((*seen)["argv"], (Json{"-u", (dir_ / "app/office_worker.py").string()}));
}

TEST_F(Worker, ABareInterpreterNameIsLookedUpInTheStoresPath) {
  // The program sits in the second folder of the PATH set below, and the first does not exist, so
  // the search must go on past a missing folder. The system folders stay at the end for the
  // script's cat.
  write_script(dir_ / "bin/py-office", "#!/bin/sh\ncat >/dev/null\n"
                                       "printf '%s' '{\"ok\":true,\"result\":\"trouvé\"}'\n");
  // Only the store's PATH counts, not this process's.
  env_.set("PATH",
           (dir_ / "absent").string() + ":" + (dir_ / "bin").string() + ":/usr/bin:/bin");
  struct Case {
    const char* python;
    bool ok;
    const char* text;  // the result, or the error
  };
  const Case cases[] = {
      {"py-office", true, "trouvé"},
      {"py-absent", false,
       "lancement de l’outil bureautique : Fichier ou dossier introuvable (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    env_.set("PYTHON", c.python);
    auto r = run(Json{{"operation", "read"}});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error());
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), c.text);
  }
}

TEST_F(Worker, InterpreterChoice) {
  write_script(dir_ / "dev-python", "#!/bin/sh\n");
  // Imitates the two uses of python3 in the fallback. "-m venv DIR" copies the script itself to
  // DIR/bin/python3, so the new environment behaves the same way. Any other call succeeds, or
  // prints FAKE_PIP_ERROR and fails when that variable is set.
  write_script(dir_ / "bin/python3", R"(#!/bin/sh
if [ "$1 $2" = "-m venv" ]; then /bin/mkdir -p "$3/bin" && /bin/cp "$0" "$3/bin/python3"; exit $?; fi
if [ -n "$FAKE_PIP_ERROR" ]; then echo "$FAKE_PIP_ERROR" >&2; exit 1; fi
exit 0
)");
  env_.set("PATH", (dir_ / "bin").string());
  const std::string no_pack =
      R"({"version":"v","base_url":"https://127.0.0.1:1/downloads/python-runtime","platforms":{}})";
  // Names a pack for the platform chosen below, but at a loopback port where no server is
  // expected, so the download fails quickly and without a network.
  const std::string refused_pack =
      R"({"version":"v","base_url":"https://127.0.0.1:1/downloads/python-runtime","platforms":)"
      R"({"linux-x86_64":{"file":"p.tar.gz","sha256":"ab"}}})";
  const stdfs::path pyenv = dir_ / "app/pyenv/bin/python3";
  struct Case {
    const char* what;
    std::optional<std::string> python;
    std::string developer;
    std::string lock;
    bool pip_fails;
    std::optional<stdfs::path> chosen;
    std::string error_start;
  };
  // The cases follow the order of choice: a PYTHON that is not blank is taken as it is, blanks
  // included and without having to exist; then a developer path that exists; then the pack; then
  // an environment built under app/pyenv. When pack and fallback both fail, the pack's error is
  // reported; the fallback's own shows only when the platform has no pack.
  const Case cases[] = {
      {"PYTHON untrimmed", " /opt/py ", "", no_pack, false, stdfs::path(" /opt/py "), ""},
      {"blank PYTHON, developer path", "   ", (dir_ / "dev-python").string(), no_pack, false,
       dir_ / "dev-python", ""},
      {"missing developer path, no pack", std::nullopt, (dir_ / "nothing").string(), no_pack,
       false, pyenv, ""},
      {"pack fails, fallback works", std::nullopt, "", refused_pack, false, pyenv, ""},
      {"both fail: the pack's error", std::nullopt, "", refused_pack, true, std::nullopt,
       "installation du module Python de l’application (téléchargé une seule fois depuis "
       "https://127.0.0.1:1/downloads/python-runtime/p.tar.gz) : téléchargement : "},
      {"no pack, fallback fails: its error", std::nullopt, "", no_pack, true, std::nullopt,
       "installation des bibliothèques bureautiques : pip en panne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir runtime;
    // Each case starts without an application folder and with a fresh runtime folder, otherwise
    // the environment built by one case could satisfy the next.
    stdfs::remove_all(dir_ / "app");
    env_.set("TELVA_RUNTIME_DIR", runtime.path().string());
    if (c.python) {
      env_.set("PYTHON", *c.python);
    } else {
      // The store lives through the whole loop, so a variable that a case does not want must be
      // removed, not just left alone.
      env_.unset("PYTHON");
    }
    if (c.pip_fails) {
      env_.set("FAKE_PIP_ERROR", "pip en panne");
    } else {
      env_.unset("FAKE_PIP_ERROR");
    }
    InterpreterChoice choice;
    choice.env = &env_;
    choice.developer_python = c.developer;
    choice.runtime.lock_text = c.lock;
    // Fixed, so that finding the pack in the lock text does not depend on the machine running the
    // test.
    choice.runtime.platform = "linux-x86_64";
    auto chosen = choose_interpreter(dir_ / "app", choice);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      // Only the start is compared, because the pack's error goes on with the details of the
      // failed download.
      EXPECT_TRUE(chosen.error().starts_with(c.error_start)) << chosen.error();
    }
  }
}

TEST_F(Worker, ProgramInstalledOnlyWhenItsBytesDiffer) {
  const stdfs::path app = dir_ / "deep/app";
  auto installed = install_worker_program(app);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, app / "office_worker.py");
  EXPECT_EQ(read_file(*installed), embedded_worker_program());
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  // The folder was created by the call, parents included, and is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An identical copy is left alone (its modification time stays).
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  // Set a day back, so that a rewrite would show up however coarse the file system's timestamps
  // are.
  stdfs::last_write_time(*installed, old_time);
  ASSERT_TRUE(install_worker_program(app));
  EXPECT_EQ(stdfs::last_write_time(*installed), old_time);

  // One byte off: replaced.
  std::string damaged(embedded_worker_program());
  // Flips one bit in the middle and keeps the length, so comparing sizes or only the beginning
  // would not notice the damage.
  damaged[damaged.size() / 2] ^= 0x20;
  write_file(*installed, damaged);
  ASSERT_TRUE(install_worker_program(app));
  EXPECT_EQ(read_file(*installed), embedded_worker_program());

  // A folder in its place cannot be replaced.
  stdfs::remove(*installed);
  // The folder is given content so that it cannot be swapped for a file as an empty one might be.
  stdfs::create_directories(*installed / "x");
  auto blocked = install_worker_program(app);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("préparation de l’outil bureautique : "))
      << blocked.error();
}

TEST_F(Worker, ConcurrentRunsInstallTheProgramSafely) {
  fake_py("import sys\nsys.stdin.read()\nprint('{\"ok\": true, \"result\": \"ok\"}')\n");
  std::vector<std::future<Result<Json>>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return run(Json{{"operation", "read"}}); }));
  }
  for (auto& f : runs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "ok");
  }
  EXPECT_EQ(read_file(dir_ / "app/office_worker.py"), embedded_worker_program());
}

// --- The real worker ------------------------------------------------------------------------

TEST_F(Worker, RealWorkerWritesThenReadsDocuments) {
  ASSERT_TRUE(stdfs::exists(venv_python())) << "scripts/setup makes " << venv_python();
  real();
  const stdfs::path docx = dir_ / "docs/note.docx";
  stdfs::create_directories(docx.parent_path());
  const Json paragraphs = {"Bonjour « monde »", "Deuxième paragraphe"};
  auto written = run(in_folder_of_path(
      Json{{"operation", "write_docx"}, {"path", docx.string()}, {"paragraphs", paragraphs}}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "Écrit : " + docx.string() + " (2 paragraphe(s))");

  auto read = run(in_folder_of_path(Json{{"operation", "read"}, {"path", docx.string()}}));
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->is_string());
  // Searches instead of comparing the whole text, so anything the worker puts around the two
  // paragraphs does not matter, but their order and the single newline between them do.
  EXPECT_NE(read->get<std::string>().find("Bonjour « monde »\nDeuxième paragraphe"),
            std::string::npos)
      << *read;

  // Indexing a PDF reports its pages as progress, every 20 pages.
  const stdfs::path pdf = dir_ / "docs/pages.pdf";
  Json pages = Json::array();
  for (int i = 1; i <= 40; ++i) pages.push_back("Contenu de la page " + std::to_string(i));
  auto pdf_written = run(in_folder_of_path(
      Json{{"operation", "write_pdf"}, {"path", pdf.string()}, {"pages", pages}}));
  ASSERT_TRUE(pdf_written) << pdf_written.error();
  auto o = options();
  std::vector<std::string> progress;
  o.progress = [&](std::string_view p) { progress.emplace_back(p); };
  auto passages =
      run(in_folder_of_path(Json{{"operation", "index_chunks"}, {"path", pdf.string()}}), o);
  ASSERT_TRUE(passages) << passages.error();
  ASSERT_TRUE(passages->is_array()) << *passages;
  // One passage per page is expected, as each page holds a single short line. The 40 pages also
  // give exactly two progress reports, at 20 and at 40.
  EXPECT_EQ(passages->size(), 40u);
  EXPECT_EQ(progress, (std::vector<std::string>{"lecture, page 20/40", "lecture, page 40/40"}));

  // The worker's own refusal comes back as the error.
  const stdfs::path absent = dir_ / "absent.docx";
  auto refused = run(in_folder_of_path(Json{{"operation", "read"}, {"path", absent.string()}}));
  ASSERT_FALSE(refused);
  // The wording of the refusal is left open. What matters is that it came as a proper error reply
  // and not as output that could not be parsed.
  EXPECT_FALSE(refused.error().starts_with("réponse de l’outil bureautique illisible"))
      << refused.error();
}

}  // namespace
}  // namespace telva::files
