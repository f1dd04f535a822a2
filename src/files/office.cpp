#include "files/office.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "files/office_warm.hpp"

#ifndef TELVA_DEVELOPER_PYTHON
#define TELVA_DEVELOPER_PYTHON ""
#endif

namespace telva::embedded {
extern const char office_worker_py[];
extern const std::size_t office_worker_py_size;
}  // namespace telva::embedded

namespace telva::files {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kProgressPrefix = "PROGRESS ";
constexpr milliseconds kPoll{25};
constexpr std::string_view kPrepareContext = "préparation de l’outil bureautique : ";
constexpr std::string_view kStartContext = "lancement de l’outil bureautique : ";
constexpr std::string_view kCancelled = "Traitement annulé.";
constexpr std::string_view kEmptyResult = "résultat bureautique vide";

// What the two reader threads share with the watching thread.
struct ReaderState {
  // Standard-error lines, from the reader to the watching thread.
  std::mutex mu;
  std::deque<std::string> lines;
  // Standard output as read, and how its reader ended.
  std::string out;
  std::optional<std::string> out_error;  // a read error
  bool out_finished = false;             // false after the thread: it ended abnormally
  std::atomic<int> readers_done{0};
  std::condition_variable reader_done;  // notified under `mu` as each reader ends
  // Set when nobody waits for the readers any more; they stop at their next look.
  std::atomic<bool> abandon{false};

  std::deque<std::string> take_lines() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

constexpr int kReaderTick = 100;  // ms between two looks at `abandon` while a pipe is quiet

// Waits until the pipe has data or its end, or the reading is abandoned.
bool wait_readable(int fd, const ReaderState& state) {
  for (;;) {
    if (state.abandon.load()) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kReaderTick);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports the failure
  }
}

// Reads the standard error pipe line by line until its end. A line ends at "\n" (a "\r"
// before it is dropped too); a last line without "\n" counts. Bytes that are not UTF-8 are
// replaced, so that one odd line neither ends the reading nor leaves the worker writing into
// a closed pipe.
void read_stderr_lines(process::Fd fd, std::shared_ptr<ReaderState> state) {
  char buf[8192];
  std::string pending;
  const auto emit = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = text::from_utf8_lossy(raw);
    std::lock_guard lock(state->mu);
    state->lines.push_back(std::move(line));
  };
  while (wait_readable(fd.get(), *state)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending);
  fd.reset();
}

void read_stdout(process::Fd fd, std::shared_ptr<ReaderState> state) {
  std::string bytes;
  std::optional<std::string> error;
  char buf[65536];
  while (wait_readable(fd.get(), *state)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fs::errno_text(errno);
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  std::lock_guard lock(state->mu);
  state->out = std::move(bytes);
  state->out_error = std::move(error);
  state->out_finished = true;
}

// A reader thread; one that throws leaves its result unfinished (an abnormal end).
template <class F>
std::thread start_reader(std::shared_ptr<ReaderState> state, F body) {
  return std::thread([state, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
    }
    std::lock_guard lock(state->mu);
    state->readers_done.fetch_add(1);
    state->reader_done.notify_all();
  });
}

// Once the worker has ended its pipes close, unless a process it started still holds them:
// the readers are then given a short while to drain what the worker wrote before they stop.
constexpr milliseconds kDrainGrace{2000};

void finish_readers(ReaderState& state, std::thread& out_reader, std::thread& err_reader) {
  {
    std::unique_lock lock(state.mu);
    state.reader_done.wait_for(lock, kDrainGrace, [&] { return state.readers_done.load() >= 2; });
  }
  state.abandon.store(true);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
}

// The end of the worker, noticed when it happens: each wait of the watch loop ends at the
// worker's exit or after its period, whichever comes first (a plain sleep where the system
// cannot watch a process).
class EndWatch {
 public:
  explicit EndWatch(pid_t pid) : fd_(process::open_pidfd(pid)) {}

  void wait(milliseconds period) const {
    if (!fd_) {
      std::this_thread::sleep_for(period);
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(period.count())) < 0) std::this_thread::sleep_for(period);
  }

 private:
  process::Fd fd_;
};

// The worker's process, forked warm or started cold: the same pipes, stop and end. The end of
// a warm worker whose parent ended before telling it has no known status.
class WorkerProcess {
 public:
  explicit WorkerProcess(process::Child cold) : cold_(std::move(cold)) {}
  explicit WorkerProcess(warm::Worker warm) : warm_(std::move(warm)) {}

  pid_t pid() const { return cold_ ? cold_->pid() : warm_->pid(); }
  process::Fd& in() { return cold_ ? cold_->in : warm_->in; }
  process::Fd& out() { return cold_ ? cold_->out : warm_->out; }
  process::Fd& err() { return cold_ ? cold_->err : warm_->err; }

  Result<std::optional<warm::End>> try_wait() {
    if (warm_) return warm_->try_wait();
    auto ended = cold_->try_wait();
    if (!ended) return fail(ended.error());
    if (!*ended) return std::optional<warm::End>{};
    return std::optional<warm::End>{warm::End{**ended}};
  }
  void wait() {
    if (warm_) {
      warm_->wait();
    } else {
      cold_->wait();
    }
  }

 private:
  std::optional<process::Child> cold_;
  std::optional<warm::Worker> warm_;
};

bool is_cancelled(const WorkerOptions& options) {
  return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

// Writes the request into the worker's standard input without ever blocking for good: a worker
// that does not read it is stopped like one that does not progress.
struct SendOutcome {
  std::optional<std::string> stop;   // stop the worker with this text
  std::optional<std::string> error;  // the write failed
};

SendOutcome send_request(int fd, std::string_view data, const WorkerOptions& options,
                         SteadyClock::time_point started) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  process::SigpipeGuard guard;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {std::nullopt, "envoi à l’outil bureautique : " + fs::errno_text(errno)};
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(kPoll.count()));
    if (is_cancelled(options)) return {std::string(kCancelled), std::nullopt};
    if (SteadyClock::now() - started >= options.idle_limit) {
      return {idle_limit_error(options.idle_limit), std::nullopt};
    }
  }
  return {};
}

std::string unreadable_reply_text(std::string_view status, std::string_view parse_error,
                                  const StderrTail& tail) {
  std::string out = "réponse de l’outil bureautique illisible (" + std::string(status) +
                    ") : " + std::string(parse_error);
  if (!tail.empty()) out += "\n" + tail.joined();
  return out;
}

Result<Json> interpret_reply(const std::string& bytes, std::string_view status,
                             const StderrTail& tail) {
  const std::string decoded = text::from_utf8_lossy(bytes);
  auto value = json::parse(text::trim(decoded), json::Duplicates::keep_last);
  if (!value) return fail(unreadable_reply_text(status, value.error().message, tail));
  if (value->is_object()) {
    const auto ok = value->find("ok");
    if (ok != value->end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = value->find("result");
      if (result == value->end()) return fail(std::string(kEmptyResult));
      return *result;
    }
    // A blank error (an exception without a message) would show the user nothing.
    const auto error = value->find("error");
    if (error != value->end() && error->is_string() &&
        !text::is_blank(error->get_ref<const std::string&>())) {
      return fail(error->get<std::string>());
    }
  }
  return fail("erreur bureautique inconnue");
}

}  // namespace

Result<Json> interpret_worker_reply(const std::string& bytes, const process::ExitStatus& status,
                                    const StderrTail& tail) {
  return interpret_reply(bytes, status.describe(), tail);
}

// --- Standard error lines -------------------------------------------------------------------

void StderrTail::add(std::string line) {
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string StderrTail::joined() const {
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

void handle_worker_stderr_line(std::string_view line,
                               const std::function<void(std::string_view)>& progress,
                               StderrTail& tail) {
  if (line.starts_with(kProgressPrefix)) {
    if (progress) progress(line.substr(kProgressPrefix.size()));
    return;
  }
  if (!text::is_blank(line)) tail.add(std::string(line));
}

std::string idle_limit_error(milliseconds idle_limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count();
  return "délai de l’outil bureautique dépassé (" + std::to_string(seconds) +
         " s sans progression)";
}

std::string total_limit_error(milliseconds total_limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total_limit).count();
  return "délai de l’outil bureautique dépassé (plus de " + std::to_string(seconds / 60) +
         " min)";
}

// --- Interpreter and program ----------------------------------------------------------------

Result<stdfs::path> choose_interpreter(const stdfs::path& app_dir,
                                       const InterpreterChoice& choice) {
  const Env& env = env_of(choice.env);
  if (auto python = env.get("PYTHON");
      python && text::is_valid_utf8(*python) && !text::is_blank(*python)) {
    return stdfs::path(*python);
  }
  const std::string developer = choice.developer_python.value_or(TELVA_DEVELOPER_PYTHON);
  if (!developer.empty()) {
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(developer, ec))) return stdfs::path(developer);
  }
  RuntimeOptions runtime = choice.runtime;
  if (!runtime.env) runtime.env = &env;
  PyenvOptions pyenv = choice.pyenv;
  if (!pyenv.env) pyenv.env = &env;
  auto pack = ensure_python_runtime(app_dir, runtime);
  if (pack && *pack) return **pack;
  auto fallback = ensure_pyenv(app_dir, pyenv);
  if (!pack) {
    // The pack's failure is the one worth reporting when the fallback fails too.
    if (fallback) return *fallback;
    return fail(pack.error());
  }
  return fallback;
}

std::string_view embedded_worker_program() {
  return {embedded::office_worker_py, embedded::office_worker_py_size};
}

Result<stdfs::path> install_worker_program(const stdfs::path& app_dir) {
  const stdfs::path target = app_dir / "office_worker.py";
  const std::string_view program = embedded_worker_program();
  const auto holds_program = [&] {
    auto current = fs::read_if_exists(target, program.size() + 1);
    return current && *current && **current == program;
  };
  if (holds_program()) return target;
  if (auto st = fs::ensure_private_dir(app_dir); !st) {
    return fail(std::string(kPrepareContext) + st.error());
  }
  if (auto st = fs::write_atomic(target, program, 0600); !st) {
    // Another run may have installed the same program meanwhile.
    if (holds_program()) return target;
    return fail(std::string(kPrepareContext) + st.error());
  }
  return target;
}

// --- One run --------------------------------------------------------------------------------

namespace {

// How a worker run starts cold, and the key of the warm parent that can fork it instead.
struct WorkerStart {
  process::SpawnOptions spawn;
  warm::StartKey key;
};

Result<WorkerStart> worker_start(const stdfs::path& app_dir, const InterpreterChoice& choice) {
  auto python = choose_interpreter(app_dir, choice);
  if (!python) return fail(python.error());
  auto program = install_worker_program(app_dir);
  if (!program) return fail(program.error());

  const Env& env = env_of(choice.env);
  WorkerStart start;
  process::SpawnOptions& spawn = start.spawn;
  spawn.program = *python;
  // A bare command name (PYTHON=python3) is looked up in the store's PATH, as a shell would.
  if (python->string().find('/') == std::string::npos) {
    auto found = process::find_program(python->string(), env);
    if (!found) return fail(std::string(kStartContext) + fs::errno_text(ENOENT));
    spawn.program = std::move(*found);
  }
  spawn.arguments = {"-u", program->string()};
  spawn.env = env.for_child({{"PYTHONUTF8", "1"},
                             {"PYTHONIOENCODING", "utf-8"},
                             {"PYTHONNOUSERSITE", "1"}});
  spawn.pipe_stdin = spawn.pipe_stdout = spawn.pipe_stderr = true;
  // A session of its own, so that stopping the worker stops the converters it started too.
  spawn.new_session = true;
  std::error_code no_cwd;
  start.key = {spawn.program, *program, spawn.env, stdfs::current_path(no_cwd)};
  return start;
}

}  // namespace

void warm_up_worker(const stdfs::path& app_dir, const InterpreterChoice& choice,
                    warm::Priority priority, std::uint64_t ticket) {
  if (auto start = worker_start(app_dir, choice)) {
    warm::start_parent_ahead(start->key, priority, ticket);
  }
}

namespace {

// warm_up_worker on a thread of its own, which keeps copies of what the choice points to.
void warm_up_on_a_thread(const stdfs::path& app_dir, const InterpreterChoice& choice,
                         warm::Priority priority, std::uint64_t ticket) {
  // The thread may outlive the caller and what its choice points to: it keeps copies.
  struct Owned {
    stdfs::path app_dir;
    InterpreterChoice choice;
    std::unique_ptr<Env> env, runtime_env, pyenv_env;
  };
  auto owned = std::make_shared<Owned>();
  owned->app_dir = app_dir;
  owned->choice = choice;
  owned->env = env_of(choice.env).snapshot();
  owned->choice.env = owned->env.get();
  if (choice.runtime.env) {
    owned->runtime_env = choice.runtime.env->snapshot();
    owned->choice.runtime.env = owned->runtime_env.get();
  }
  if (choice.pyenv.env) {
    owned->pyenv_env = choice.pyenv.env->snapshot();
    owned->choice.pyenv.env = owned->pyenv_env.get();
  }
  try {
    std::thread([owned, priority, ticket] {
      warm_up_worker(owned->app_dir, owned->choice, priority, ticket);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the first run starts the parent itself.
  }
}

}  // namespace

void start_warm_up(const stdfs::path& app_dir, const InterpreterChoice& choice) {
  warm_up_on_a_thread(app_dir, choice, warm::Priority::normal, 0);
}

void keep_warm_parent(const stdfs::path& app_dir, const InterpreterChoice& choice,
                      warm::Priority priority) {
  warm_up_on_a_thread(app_dir, choice, priority, warm::take_ticket());
}

void drop_warm_parent() {
  try {
    std::thread([ticket = warm::take_ticket()] { warm::end_parent(ticket); }).detach();
  } catch (const std::system_error&) {
    // No thread: the parent ends with the application.
  }
}

Result<Json> execute_worker(const Json& request, const stdfs::path& app_dir,
                            const WorkerOptions& options) {
  auto start = worker_start(app_dir, options.interpreter);
  if (!start) return fail(start.error());
  const process::SpawnOptions& spawn = start->spawn;
  const warm::StartKey& key = start->key;
  std::optional<WorkerProcess> child;
  if (auto warm_worker = warm::start_worker(key)) {
    child.emplace(std::move(*warm_worker));
  } else {
    auto cold = process::spawn(spawn);
    if (!cold) return fail(std::string(kStartContext) + cold.error());
    child.emplace(std::move(*cold));
  }

  if (!child->out()) return fail("sortie de l’outil bureautique indisponible");
  if (!child->err()) return fail("sortie d’erreur de l’outil bureautique indisponible");
  if (!child->in()) return fail("entrée de l’outil bureautique indisponible");

  auto state = std::make_shared<ReaderState>();
  std::thread out_reader, err_reader;
  try {
    out_reader = start_reader(state, [fd = std::move(child->out()), state]() mutable {
      read_stdout(std::move(fd), state);
    });
    err_reader = start_reader(state, [fd = std::move(child->err()), state]() mutable {
      read_stderr_lines(std::move(fd), state);
    });
  } catch (const std::system_error& e) {
    process::kill_session(child->pid());
    child->wait();
    finish_readers(*state, out_reader, err_reader);
    return fail(std::string(kStartContext) + "lecture de ses sorties impossible (" + e.what() +
                ")");
  }

  StderrTail tail;
  const auto take_lines = [&](SteadyClock::time_point* last_activity) {
    for (auto& line : state->take_lines()) {
      if (last_activity) *last_activity = SteadyClock::now();
      handle_worker_stderr_line(line, options.progress, tail);
    }
  };
  const auto stop = [&](std::string text) -> Result<Json> {
    process::kill_session(child->pid());
    child->wait();
    finish_readers(*state, out_reader, err_reader);
    return fail(std::move(text));
  };

  const SteadyClock::time_point spawned = SteadyClock::now();
  {
    SendOutcome sent = send_request(child->in().get(), json::dump(request), options, spawned);
    child->in().reset();  // the worker sees the end of its input
    if (sent.stop) return stop(std::move(*sent.stop));
    if (sent.error) return stop(std::move(*sent.error));
  }

  const EndWatch end_watch(child->pid());
  const SteadyClock::time_point started = SteadyClock::now();
  SteadyClock::time_point last_activity = started;
  std::optional<process::ExitStatus> status;
  for (;;) {
    take_lines(&last_activity);
    auto ended = child->try_wait();
    if (!ended) {
      // Nothing more can be learnt about the worker: its readers finish on their own.
      state->abandon.store(true);
      out_reader.detach();
      err_reader.detach();
      return fail(ended.error());
    }
    if (*ended) {
      status = (*ended)->status;
      break;
    }
    if (is_cancelled(options)) return stop(std::string(kCancelled));
    const auto now = SteadyClock::now();
    if (now - last_activity >= options.idle_limit) return stop(idle_limit_error(options.idle_limit));
    if (now - started >= options.total_limit) return stop(total_limit_error(options.total_limit));
    end_watch.wait(kPoll);
  }

  finish_readers(*state, out_reader, err_reader);
  take_lines(nullptr);
  std::lock_guard lock(state->mu);
  if (!state->out_finished) return fail("lecture de la sortie de l’outil bureautique interrompue");
  if (state->out_error) {
    return fail("lecture de la sortie de l’outil bureautique : " + *state->out_error);
  }
  return interpret_reply(state->out, status ? status->describe() : "statut de fin inconnu", tail);
}

Result<std::string> office_call(const Json& request, const stdfs::path& app_dir,
                                const InterpreterChoice& choice) {
  WorkerOptions options;
  options.idle_limit = kToolIdleLimit;
  options.total_limit = kToolTotalLimit;
  options.interpreter = choice;
  auto result = execute_worker(request, app_dir, options);
  if (!result) return fail(result.error());
  if (!result->is_string()) return fail(std::string(kEmptyResult));
  return result->get<std::string>();
}

}  // namespace telva::files
