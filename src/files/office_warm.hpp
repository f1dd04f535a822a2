// Warm starts of the office worker. Starting Python and importing the document libraries costs
// far more than the work on a small document, so a warm parent (office_worker_parent.py, built
// into the application) that has imported them forks one child per request: the child runs
// the worker program on the request's pipes, in a session of its own, with the environment
// the parent was started with. Each request still has its own process, its own limits and its
// own stop; nothing of one request reaches the next.
//
// There is one parent at a time, for one start key (interpreter, program, environment,
// working directory): started on first use or ahead of it, replaced when the key changes (the
// old one ends once its requests are done), ended at sign-out, gone when the application ends
// (it ends when its socket closes). One started ahead for a signed-in user imports at low
// priority until a request waits for it. The parent reaps its children, but only once the application is done with the
// request, so that a child's number cannot be reused while the application may signal it.
//
// Nothing here is ever an error for the user: when no warm start is possible (an interpreter
// that is not a Python executable, a parent that cannot start or cannot fork), the caller
// starts the worker cold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace telva::files::warm {

// What a worker start depends on; a parent serves only the starts of its own key.
struct StartKey {
  std::filesystem::path python;   // the interpreter's path, as it is started
  std::filesystem::path program;  // the installed worker program
  std::vector<std::string> env;   // the child's whole environment
  std::filesystem::path cwd;      // the working directory it inherits

  bool operator==(const StartKey&) const = default;
};

// How a forked worker ended; `status` is absent when its parent ended before telling.
struct End {
  std::optional<process::ExitStatus> status;
};

// One worker forked by the warm parent for one request. Going out of scope before its end
// stops it (its whole session) and lets the parent reap it.
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  pid_t pid() const { return pid_; }
  // The application's ends of the worker's standard streams.
  process::Fd in;
  process::Fd out;
  process::Fd err;

  // Whether the worker has ended, without waiting.
  std::optional<End> try_wait();
  // Waits for the end.
  End wait();

 private:
  friend std::optional<Worker> start_worker(const StartKey& key);
  void stop();
  std::optional<End> end_if_ended(int timeout_ms);

  pid_t pid_ = -1;
  process::Fd pidfd_;   // the worker, as long as this object holds it
  process::Fd reply_;   // the request's socket to the parent
  std::optional<End> end_;
};

// A worker started by the parent of `key` (started or replaced first when needed), or nothing
// when the worker must start cold.
std::optional<Worker> start_worker(const StartKey& key);

// How a parent started ahead imports: `low` for one that no request waits for yet (its imports
// run at low priority until one does), `normal` for one a request will soon need.
enum class Priority { normal, low };

// Starts the parent of `key` before its first request (its imports take the better part of a
// second), unless one serves that key already. A request that comes meanwhile waits for it, as
// it would for a parent it started itself (a parent importing at low priority is then told to
// hurry): on a computer of two cores a worker started cold beside the parent's imports costs
// more than the wait. Returns once it is ready or has failed.
//
// `ticket` orders this start with end_parent: of two calls given tickets, the one whose ticket
// was taken later holds, whichever gets to the parent first (0: no order).
void start_parent_ahead(const StartKey& key, Priority priority = Priority::normal,
                        std::uint64_t ticket = 0);

// Lets the current parent end once its requests are done, unless a start ahead whose ticket
// was taken after `ticket` has been made.
void end_parent(std::uint64_t ticket);

// A new ticket, later than every one taken before.
std::uint64_t take_ticket();

// Whether `python` can serve as a warm parent: an executable file of machine code (a script
// standing in for the interpreter may do anything before it runs Python, if it does).
bool can_warm(const std::filesystem::path& python);

}  // namespace telva::files::warm
