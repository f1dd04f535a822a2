// Warm starts of the office worker: each request still has a process of its own, watched,
// limited and stopped as a cold one, with the environment a cold start would give it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/process.hpp"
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

// A process as /proc shows it: its parent, its session, whether it still runs (a zombie has
// ended).
struct ProcInfo {
  pid_t ppid = 0;
  pid_t session = 0;
  bool running = false;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  ProcInfo info;
  pid_t pgrp = 0;
  rest >> state >> info.ppid >> pgrp >> info.session;
  info.running = state != 'Z' && state != 'X';
  return info;
}

bool running(pid_t pid) {
  auto info = proc_info(pid);
  return info && info->running;
}

// Whether the process is gone altogether (ended and reaped), waiting for it a while.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 400 && proc_info(pid); ++i) std::this_thread::sleep_for(25ms);
  return !proc_info(pid);
}

// Whether the process has ended (reaped or not), waiting for it a while.
bool ended_soon(pid_t pid) {
  for (int i = 0; i < 400 && running(pid); ++i) std::this_thread::sleep_for(25ms);
  return !running(pid);
}

// The warm parents of this process: its children that run the parent program.
std::vector<pid_t> warm_parents() {
  std::vector<pid_t> out;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto info = proc_info(pid);
    if (!info || !info->running || info->ppid != ::getpid()) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
    if (cmdline.find(std::string("-u\0-c\0", 6)) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The warm parents once those that were told to end have ended.
std::vector<pid_t> settled_parents() {
  auto parents = warm_parents();
  for (int i = 0; i < 400 && parents.size() > 1; ++i) {
    std::this_thread::sleep_for(25ms);
    parents = warm_parents();
  }
  return parents;
}

// What the converter saw of the worker that started it.
struct Seen {
  pid_t worker = 0;     // the converter's parent
  pid_t converter = 0;  // the converter itself
  pid_t helper = 0;     // a process the converter started, when it starts one
};

// Runs the real worker program on an older Word document, which it converts with a stand-in
// LibreOffice; the stand-in says who it is and who started it, then does what the test asks.
class WarmWorker : public ::testing::Test {
 protected:
  WarmWorker() {
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("HOME", dir_.path().string());
    env_.set("SEEN", (dir_ / "seen").string());
    env_.set("PYTHON", venv_python().string());
    write_file(doc_, std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(504, '\0'));
  }

  // The stand-in writes "worker converter [helper]" to $SEEN, then runs `then`.
  void converter(const std::string& then, bool with_helper = false) {
    std::string body = "#!/bin/sh\n";
    if (with_helper) {
      body += "sleep 300 &\necho \"$PPID $$ $!\" > \"$SEEN.tmp\" && mv \"$SEEN.tmp\" \"$SEEN\"\n";
    } else {
      body += "echo \"$PPID $$\" > \"$SEEN.tmp\" && mv \"$SEEN.tmp\" \"$SEEN\"\n";
    }
    write_script(dir_ / "bin/libreoffice", body + then);
  }
  // The interpreter behind a script: such a start is always cold.
  void cold() {
    write_script(dir_ / "cold-python", "#!/bin/sh\nexec " + venv_python().string() + " \"$@\"\n");
    env_.set("PYTHON", (dir_ / "cold-python").string());
  }

  WorkerOptions options(std::chrono::milliseconds idle = 60s,
                        std::chrono::milliseconds total = 120s) {
    WorkerOptions o;
    o.idle_limit = idle;
    o.total_limit = total;
    o.interpreter.env = &env_;
    o.interpreter.developer_python = "";
    return o;
  }
  // One read of the document, once what the previous converter said is cleared.
  Result<Json> read(const WorkerOptions& o) {
    stdfs::remove(dir_ / "seen");
    return read_document(o);
  }
  Result<Json> read() { return read(options()); }
  // A read on a thread of its own. What the previous converter said is cleared first, here:
  // cleared by the thread, it could still be there when the test looks for the new one.
  std::future<Result<Json>> read_in_background(const WorkerOptions& o) {
    stdfs::remove(dir_ / "seen");
    return std::async(std::launch::async, [this, o] { return read_document(o); });
  }
  std::future<Result<Json>> read_in_background() { return read_in_background(options()); }
  Result<Json> read_document(const WorkerOptions& o) {
    return execute_worker(in_folder_of_path(Json{{"operation", "read"}, {"path", doc_.string()}}),
                          dir_ / "app", o);
  }
  Seen seen() {
    Seen s;
    std::ifstream in(dir_ / "seen");
    in >> s.worker >> s.converter >> s.helper;
    return s;
  }
  // Waits until the converter has said who it is (the read still running).
  Seen seen_while(std::future<Result<Json>>& running) {
    for (;;) {
      if (running.wait_for(10ms) == std::future_status::ready) {
        ADD_FAILURE() << "the read ended before its converter ran: " << running.get().error();
        return {};
      }
      if (stdfs::exists(dir_ / "seen")) return seen();
    }
  }

  TempDir dir_;
  Env env_{{}};
  stdfs::path doc_ = dir_ / "docs/ancien.doc";
};

// --- One process per request ----------------------------------------------------------------

TEST_F(WarmWorker, EachRequestRunsInAChildOfItsOwnForkedByOneParent) {
  converter("echo 'conversion refusée' >&2\nexit 1\n");
  auto first = read();
  const Seen one = seen();
  auto second = read();
  const Seen two = seen();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "conversion refusée");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "conversion refusée");

  const auto parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u) << "one warm parent";
  EXPECT_NE(one.worker, two.worker) << "a process per request";
  for (const Seen& s : {one, two}) {
    auto info = proc_info(s.worker);
    EXPECT_FALSE(info && info->running) << "the worker has ended";
    EXPECT_TRUE(gone_soon(s.worker)) << "and has been reaped";
  }
  cold();
  auto cold_read = read();
  ASSERT_FALSE(cold_read);
  EXPECT_EQ(cold_read.error(), "conversion refusée") << "the same reply as a cold start";
}

TEST_F(WarmWorker, TheWorkerLeadsItsSessionAndItsParentIsTheWarmParent) {
  // The stand-in reports its session and its worker's parent before it fails.
  converter("set -- $(sed 's/.*) //' /proc/$PPID/stat)\n"
            "echo \"$2 $4 $(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\" > \"$SEEN.who\"\n"
            "exit 3\n");
  auto warm = read();
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error(), "conversion LibreOffice échouée");
  const Seen w = seen();
  pid_t worker_parent = 0, worker_session = 0, converter_session = 0;
  std::ifstream(dir_ / "seen.who") >> worker_parent >> worker_session >> converter_session;
  const auto parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(worker_parent, parents.front()) << "forked by the warm parent";
  EXPECT_EQ(worker_session, w.worker) << "the worker leads its session";
  EXPECT_EQ(converter_session, w.worker) << "its converter is in it";

  cold();
  auto cold_read = read();
  ASSERT_FALSE(cold_read);
  EXPECT_EQ(cold_read.error(), warm.error());
  std::ifstream(dir_ / "seen.who") >> worker_parent >> worker_session >> converter_session;
  EXPECT_EQ(worker_parent, ::getpid()) << "a script interpreter starts cold";
}

TEST_F(WarmWorker, ABadDocumentDoesNotReachTheNextRequest) {
  // The converter kills its worker, as a crashing library would.
  converter("kill -SEGV $PPID\nexit 1\n");
  auto crashed = read();
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().starts_with(
      "réponse de l’outil bureautique illisible (signal: 11 (SIGSEGV)) : "))
      << crashed.error();

  cold();
  auto crashed_cold = read();
  ASSERT_FALSE(crashed_cold);
  EXPECT_EQ(crashed_cold.error(), crashed.error()) << "the same text as a cold start";

  env_.set("PYTHON", venv_python().string());
  const stdfs::path docx = dir_ / "docs/note.docx";
  auto written = execute_worker(in_folder_of_path(Json{{"operation", "write_docx"},
                                                       {"path", docx.string()},
                                                       {"paragraphs", {"Bonjour", "Au revoir"}}}),
                                dir_ / "app", options());
  ASSERT_TRUE(written) << written.error();
  auto read_back =
      execute_worker(in_folder_of_path(Json{{"operation", "read"}, {"path", docx.string()}}),
                     dir_ / "app", options());
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, "Bonjour\nAu revoir");
}

// --- Limits, cancel, stop -------------------------------------------------------------------

TEST_F(WarmWorker, LimitsAndCancelStopTheWorkerAndItsConvertersAndTheParentReapsIt) {
  struct Case {
    const char* what;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds total;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"cancel", 60s, 120s, true, "Traitement annulé."},
      {"idle limit", 1s, 120s, false, "délai de l’outil bureautique dépassé (1 s sans progression)"},
      {"total limit", 60s, 1s, false, total_limit_error(1s)},
  };
  converter("wait\n", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options(c.idle, c.total);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    o.cancel = flag;
    auto pending = read_in_background(o);
    const Seen s = seen_while(pending);
    ASSERT_NE(s.helper, 0);
    EXPECT_EQ(warm_parents().size(), 1u);
    if (c.cancel) flag->store(true);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    for (pid_t pid : {s.worker, s.converter, s.helper}) {
      EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the stop";
      if (running(pid)) ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(gone_soon(s.worker)) << "the stopped worker is reaped";
  }
}

// --- Descriptors ---------------------------------------------------------------------------

// What the descriptors of a process refer to ("socket:[123]", "/dev/null", "pipe:[45]"...), by
// number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry :
       stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = stdfs::read_symlink(entry.path(), ec);
    out[std::stoi(entry.path().filename())] = ec ? "?" : target.string();
  }
  return out;
}

// Descriptors of this process that are not close-on-exec, as a library opens its sockets: a
// socket pair, both ends, and a file.
class LeakyDescriptors {
 public:
  explicit LeakyDescriptors(const stdfs::path& file) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) pair_[0] = pair_[1] = -1;
    file_ = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  }
  ~LeakyDescriptors() {
    for (int fd : {pair_[0], pair_[1], file_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LeakyDescriptors(const LeakyDescriptors&) = delete;
  LeakyDescriptors& operator=(const LeakyDescriptors&) = delete;

  bool made() const { return pair_[0] >= 0 && pair_[1] >= 0 && file_ >= 0; }
  // What they refer to, as another process holding them would show it.
  std::set<std::string> targets() const {
    const auto mine = descriptors_of(::getpid());
    return {mine.at(pair_[0]), mine.at(pair_[1]), mine.at(file_)};
  }

 private:
  int pair_[2] = {-1, -1};
  int file_ = -1;
};

TEST_F(WarmWorker, EveryProcessStartedHoldsOnlyItsOwnDescriptors) {
  const LeakyDescriptors leaky(dir_ / "ouvert");
  ASSERT_TRUE(leaky.made());
  const std::set<std::string> leaked = leaky.targets();
  ASSERT_EQ(leaked.size(), 3u);
  // The stand-in converter waits, once it has said who it is, until the test has looked.
  converter("while [ ! -e \"$SEEN.go\" ]; do sleep 0.02; done\necho 'conversion refusée' >&2\n"
            "exit 1\n");
  const auto holds_none = [&](const char* what, pid_t pid) {
    const auto fds = descriptors_of(pid);
    EXPECT_FALSE(fds.empty()) << what << " " << pid << " not found";
    for (const auto& [fd, target] : fds) {
      EXPECT_FALSE(leaked.contains(target)) << what << " holds " << target << " as " << fd;
    }
  };
  for (const bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    if (!warm) cold();
    stdfs::remove(dir_ / "seen.go");
    auto pending = read_in_background();
    const Seen s = seen_while(pending);
    if (warm) {
      const auto parents = warm_parents();
      ASSERT_EQ(parents.size(), 1u);
      holds_none("the warm parent", parents.front());
    }
    holds_none("the worker", s.worker);
    holds_none("the converter", s.converter);
    write_file(dir_ / "seen.go", "");
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "conversion refusée");
  }
}

// --- A parent started ahead ------------------------------------------------------------------

// A parent started ahead of the requests, on a thread of its own with copies of the store, is
// the one that forks them, a request sent while it still imports included: no second parent and
// no cold start. The parent's start is held at its start-up file until the test lets it go on.
TEST_F(WarmWorker, AParentStartedAheadServesTheRequestsThatFollow) {
  const stdfs::path site = dir_ / "site";
  write_file(site / "sitecustomize.py",
             "import os, sys, time\nif sys.argv[:1] == ['-c']:\n"
             "    open(os.environ['SEEN'] + '.parent', 'w').close()\n"
             "    while not os.path.exists(os.environ['SEEN'] + '.go'):\n"
             "        time.sleep(0.01)\n");
  env_.set("PYTHONPATH", site.string());
  converter("set -- $(sed 's/.*) //' /proc/$PPID/stat)\necho \"$2\" > \"$SEEN.who\"\n"
            "echo 'conversion refusée' >&2\nexit 1\n");
  InterpreterChoice choice;
  choice.env = &env_;
  choice.developer_python = "";
  start_warm_up(dir_ / "app", choice);
  // The parent has started and waits at its start-up file (bounded only so that a parent that
  // never starts fails the test instead of hanging it).
  for (int i = 0; i < 6000 && !stdfs::exists(dir_ / "seen.parent"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stdfs::exists(dir_ / "seen.parent")) << "no parent started ahead";
  auto pending = read_in_background();
  write_file(dir_ / "seen.go", "");
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "conversion refusée");
  const auto parents = settled_parents();
  ASSERT_EQ(parents.size(), 1u);
  pid_t worker_parent = 0;
  std::ifstream(dir_ / "seen.who") >> worker_parent;
  EXPECT_EQ(worker_parent, parents.front()) << "forked by the parent started ahead";

  // Started ahead again with one in place: nothing more is started.
  warm_up_worker(dir_ / "app", choice);
  EXPECT_EQ(warm_parents(), parents);
}

// The parent of a signed-in user: started ahead at low priority, serving the requests that
// follow, ended at sign-out. A sign-out made after the start was asked for wins, even when it is
// carried out first.
TEST_F(WarmWorker, TheSignedInUsersParentStartsAtLowPriorityAndEndsAtSignOut) {
  converter("echo 'conversion refusée' >&2\nexit 1\n");
  InterpreterChoice choice;
  choice.env = &env_;
  choice.developer_python = "";
  warm_up_worker(dir_ / "app", choice, warm::Priority::low, warm::take_ticket());
  const auto parents = settled_parents();
  ASSERT_EQ(parents.size(), 1u);
  std::ifstream cmd("/proc/" + std::to_string(parents.front()) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
  EXPECT_TRUE(cmdline.ends_with(std::string("\0low\0", 5))) << "started at low priority";
  ASSERT_FALSE(read());
  EXPECT_EQ(warm_parents(), parents) << "the requests that follow are its";

  drop_warm_parent();
  EXPECT_TRUE(ended_soon(parents.front())) << "ended at sign-out";

  const auto at_sign_in = warm::take_ticket();
  warm::end_parent(warm::take_ticket());
  warm_up_worker(dir_ / "app", choice, warm::Priority::low, at_sign_in);
  EXPECT_TRUE(warm_parents().empty()) << "started for a user signed out since";
}

// --- The parent's own end -------------------------------------------------------------------

TEST_F(WarmWorker, AParentThatDiesIsReplacedAndItsRunningWorkerStillAnswers) {
  converter("echo 'conversion refusée' >&2\nexit 1\n");
  ASSERT_FALSE(read());
  auto parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u);
  const pid_t first_parent = parents.front();
  ::kill(first_parent, SIGKILL);
  EXPECT_TRUE(ended_soon(first_parent));

  // The next request does not notice.
  auto after = read();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "conversion refusée");
  parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_NE(parents.front(), first_parent);

  // A parent killed while its worker runs: the worker goes on and its reply is read.
  converter("while [ ! -e \"$SEEN.go\" ]; do sleep 0.02; done\necho 'conversion refusée' >&2\n"
            "exit 1\n");
  auto o = options();
  auto pending = read_in_background(o);
  const Seen s = seen_while(pending);
  ::kill(parents.front(), SIGKILL);
  EXPECT_TRUE(ended_soon(parents.front()));
  EXPECT_TRUE(running(s.worker));
  write_file(dir_ / "seen.go", "");
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "conversion refusée");

  // And one whose parent died is still stopped with its converters.
  stdfs::remove(dir_ / "seen.go");
  converter("wait\n", true);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  o.cancel = flag;
  auto cancelled = read_in_background(o);
  const Seen t = seen_while(cancelled);
  parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u);
  ::kill(parents.front(), SIGKILL);
  EXPECT_TRUE(ended_soon(parents.front()));
  flag->store(true);
  auto stopped = cancelled.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Traitement annulé.");
  for (pid_t pid : {t.worker, t.converter, t.helper}) {
    EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the stop";
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(WarmWorker, WithoutAWarmParentTheRequestStartsColdUnnoticed) {
  // The interpreter's start-up file refuses what only the parent does: start at all, or fork.
  struct Case {
    const char* what;
    const char* sitecustomize;
  };
  const Case cases[] = {
      {"the parent cannot start", "import sys\nif sys.argv[:1] == ['-c']:\n    sys.exit(5)\n"},
      {"the parent cannot fork",
       "import os, sys\nif sys.argv[:1] == ['-c']:\n"
       "    def fork():\n        raise BlockingIOError(11, 'Resource temporarily unavailable')\n"
       "    os.fork = fork\n"},
  };
  converter("echo 'conversion refusée' >&2\nexit 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path site = dir_ / c.what;
    write_file(site / "sitecustomize.py", c.sitecustomize);
    env_.set("PYTHONPATH", site.string());
    for (int i = 0; i < 2; ++i) {
      auto r = read();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "conversion refusée");
      auto info = proc_info(seen().worker);
      EXPECT_FALSE(info && info->running);
    }
    converter("set -- $(sed 's/.*) //' /proc/$PPID/stat)\necho \"$2\" > \"$SEEN.who\"\n"
              "echo 'conversion refusée' >&2\nexit 1\n");
    auto r = read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "conversion refusée");
    pid_t worker_parent = 0;
    std::ifstream(dir_ / "seen.who") >> worker_parent;
    EXPECT_EQ(worker_parent, ::getpid()) << "started cold";
    converter("echo 'conversion refusée' >&2\nexit 1\n");
  }
}

// --- Interpreter and environment ------------------------------------------------------------

std::map<std::string, std::string> environment_file(const stdfs::path& p) {
  std::map<std::string, std::string> out;
  const std::string text = read_file(p);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string entry = text.substr(start, end - start);
    const auto eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return out;
}

TEST_F(WarmWorker, TheWorkerSeesExactlyTheEnvironmentOfAColdStartAsItChanges) {
  // The converter inherits the worker's environment as it is when the converter starts.
  converter("cat /proc/$$/environ > \"$SEEN.env\"\nexit 1\n");
  const auto seen_env = [&] { return environment_file(dir_ / "seen.env"); };
  // What a cold start gives, with the same store.
  const auto cold_env = [&] {
    const std::string python = env_.get("PYTHON").value_or("");
    cold();
    EXPECT_FALSE(read());
    env_.set("PYTHON", python);
    auto cold_seen = seen_env();
    cold_seen["PYTHON"] = python;
    cold_seen.erase("PWD");  // exported by the wrapper's shell; the store has none
    return cold_seen;
  };
  env_.set("AUTH_PROXY_CERT", "/cles/ancien.pem");
  ::setenv("TELVA_ONLY_IN_PROCESS", "1", 1);
  ASSERT_FALSE(read());
  const auto warm_old = seen_env();
  const auto parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(warm_old, cold_env());
  for (const auto& entry : env_.for_child({{"PYTHONUTF8", "1"},
                                           {"PYTHONIOENCODING", "utf-8"},
                                           {"PYTHONNOUSERSITE", "1"}})) {
    const auto eq = entry.find('=');
    EXPECT_EQ(warm_old.at(entry.substr(0, eq)), entry.substr(eq + 1)) << entry;
  }
  EXPECT_FALSE(warm_old.contains("TELVA_ONLY_IN_PROCESS"));

  // Enrolment changes the device identity while the application runs.
  env_.set("AUTH_PROXY_CERT", "/cles/nouveau.pem");
  env_.set("AUTH_PROXY_KEY", "/cles/nouveau.key");
  ASSERT_FALSE(read());
  const auto warm_new = seen_env();
  ::unsetenv("TELVA_ONLY_IN_PROCESS");
  EXPECT_EQ(warm_new.at("AUTH_PROXY_CERT"), "/cles/nouveau.pem");
  EXPECT_EQ(warm_new.at("AUTH_PROXY_KEY"), "/cles/nouveau.key");
  EXPECT_EQ(warm_new, cold_env());
  const auto replaced = settled_parents();
  ASSERT_EQ(replaced.size(), 1u) << "the parent of the old environment has ended";
  EXPECT_NE(replaced.front(), parents.front());
}

TEST_F(WarmWorker, TheInterpreterIsChosenAgainOnEveryCall) {
  converter("echo 'conversion refusée' >&2\nexit 1\n");
  ASSERT_FALSE(read());
  ASSERT_EQ(warm_parents().size(), 1u);
  write_script(dir_ / "other-python",
               "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"ok\":true,\"result\":\"autre\"}'\n");
  env_.set("PYTHON", (dir_ / "other-python").string());
  auto other = read();
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, "autre");
  env_.set("PYTHON", venv_python().string());
  auto back = read();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "conversion refusée");
}

// --- The application's end ------------------------------------------------------------------

// Run by the test below in a process of its own, as the application: one warm read, the
// parent's number written to WARM_TEST_PARENT, then the end of the program.
TEST(WarmWorkerApplication, DISABLED_OneReadThenTheEnd) {
  const char* out = std::getenv("WARM_TEST_PARENT");
  ASSERT_NE(out, nullptr);
  Env env{{}};
  env.set("PATH", "/usr/bin:/bin");
  env.set("PYTHON", venv_python().string());
  WorkerOptions o;
  o.interpreter.env = &env;
  o.interpreter.developer_python = "";
  TempDir dir;
  // The read of a missing file fails; it is there only to start the warm parent.
  (void)execute_worker(Json{{"operation", "read"}, {"path", (dir / "absent.docx").string()}},
                       dir / "app", o);
  const auto parents = warm_parents();
  ASSERT_EQ(parents.size(), 1u);
  std::ofstream(out) << parents.front();
}

TEST(WarmWorkerApplication, TheParentEndsWithTheApplication) {
  TempDir dir;
  auto self = process::running_program();
  ASSERT_TRUE(self) << self.error();
  process::SpawnOptions spawn;
  spawn.program = *self;
  spawn.arguments = {"--gtest_filter=WarmWorkerApplication.DISABLED_OneReadThenTheEnd",
                     "--gtest_also_run_disabled_tests"};
  spawn.env = {"WARM_TEST_PARENT=" + (dir / "parent").string(), "PATH=/usr/bin:/bin"};
  if (const char* tmp = std::getenv("TELVA_TEST_TMP")) {
    spawn.env.push_back(std::string("TELVA_TEST_TMP=") + tmp);
  }
  auto app = process::run_captured(spawn);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(app->status.success()) << app->out << app->err;
  pid_t parent = 0;
  std::ifstream(dir / "parent") >> parent;
  ASSERT_GT(parent, 1);
  for (int i = 0; i < 400 && running(parent); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(running(parent)) << "the warm parent outlived the application";
}

}  // namespace
}  // namespace telva::files
