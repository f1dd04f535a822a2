// The office worker client. Office and PDF documents are read and written by a Python program
// (office_worker.py, built into the application), which is installed into the application
// directory and started once per request: one JSON request on its standard input, progress
// lines ("PROGRESS ...") on its standard error, one JSON reply on its standard output. The
// process is forked by a warm parent that has imported the document libraries when it can be
// (files/office_warm.hpp), started cold otherwise. The run is watched with an idle limit (no
// standard-error line for that long), a total limit and an optional cancel flag; a run that
// overstays is killed, together with the converters it started (the worker leads a session of
// its own).
//
// Every path sent to the worker has been confined to the project folder here, the folder being
// found again as it was when the project opened. The request carries the folder too
// (worker_folder): the worker finds it again from the root without following a link, checks
// that it is the same directory, and reaches every path from it one name at a time without
// following a link, so that a link put on the way since, or the folder replaced, is refused
// there as it is here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "files/fileops_io.hpp"
#include "files/office_warm.hpp"
#include "files/python_runtime.hpp"

namespace telva::files {

// What every office and indexing tool answers for a project that has no folder.
inline constexpr std::string_view kNoFolderOfficeText =
    "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.";

// Where the interpreter comes from; tests replace parts of it.
struct InterpreterChoice {
  const Env* env = nullptr;  // default Env::process(); PYTHON is read from it
  // The developer interpreter; default: the build setting, empty in builds given to users.
  std::optional<std::string> developer_python;
  RuntimeOptions runtime;
  PyenvOptions pyenv;
};

// The member `folder` of every request: the folder's canonical path, device and inode.
Json worker_folder(const ProjectFolder& folder);

// The office access of a project that has a folder.
struct OfficeClient {
  ProjectFolder folder;           // the project's folder as decided when it opened
  std::filesystem::path app_dir;  // the application directory

  // The document's text. Only the member `path` of the tool's arguments is used; a relative
  // path or an absolute one inside the folder is resolved there.
  Result<std::string> read(const Json& args, std::string_view gateway_url,
                           std::string_view auth_token, const InterpreterChoice& choice = {}) const;
};

// Checks the write operation, resolves the paths of the tool's arguments inside the folder
// (`path`, with its missing parent folders made; `sources`, `image`, the `image` of `pages`),
// then runs the write; the worker's result text.
Result<std::string> build_write_request(const OfficeClient& client, const Json& args,
                                        const InterpreterChoice& choice = {});

// How one worker run is watched.
struct WorkerOptions {
  // Called on the calling thread with the rest of each progress line.
  std::function<void(std::string_view)> progress;
  // Set by another thread to stop the run; read without a lock.
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::chrono::milliseconds idle_limit = std::chrono::seconds(180);
  std::chrono::milliseconds total_limit = std::chrono::seconds(900);
  InterpreterChoice interpreter;
};

// The limits of the assistant's office tools and of the indexing job.
inline constexpr std::chrono::seconds kToolIdleLimit{180};
inline constexpr std::chrono::seconds kToolTotalLimit{900};
inline constexpr std::chrono::seconds kIndexIdleLimit{180};
inline constexpr std::chrono::seconds kIndexTotalLimit{3600};

// The most recent standard-error lines of a worker that are neither progress nor blank.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  void add(std::string line);
  bool empty() const { return lines_.empty(); }
  const std::deque<std::string>& lines() const { return lines_; }
  // The lines joined by "\n", oldest first.
  std::string joined() const;

 private:
  std::deque<std::string> lines_;
};

// A progress line goes to the callable (when there is one) with its prefix removed; any other
// non-blank line joins the tail.
void handle_worker_stderr_line(std::string_view line,
                               const std::function<void(std::string_view)>& progress,
                               StderrTail& tail);

// The worker's reply (its standard output) read: its `result` when `ok` is true, otherwise the
// error it gives; a reply that is not JSON gives "réponse de l’outil bureautique illisible
// ({status}) : {parse error}", then the tail's lines.
Result<Json> interpret_worker_reply(const std::string& bytes, const process::ExitStatus& status,
                                    const StderrTail& tail);

// The texts of the two limits.
std::string idle_limit_error(std::chrono::milliseconds idle_limit);
std::string total_limit_error(std::chrono::milliseconds total_limit);

// The interpreter for one run: PYTHON, the developer interpreter, the runtime pack, or the
// fallback environment.
Result<std::filesystem::path> choose_interpreter(const std::filesystem::path& app_dir,
                                                 const InterpreterChoice& choice);

// Writes the built-in worker program into the application directory unless the copy there
// already holds exactly its bytes. The installed program's path.
Result<std::filesystem::path> install_worker_program(const std::filesystem::path& app_dir);

// The built-in worker program.
std::string_view embedded_worker_program();

// Runs one request; the worker's `result` value.
Result<Json> execute_worker(const Json& request, const std::filesystem::path& app_dir,
                            const WorkerOptions& options = {});

// Starts the warm parent that the worker runs of `app_dir` with this interpreter choice would be
// forked from, ahead of the first run (files/office_warm.hpp). Returns once it is ready, or at
// once when there is one already; nothing here is an error for the caller (a run that follows
// says what fails).
void warm_up_worker(const std::filesystem::path& app_dir, const InterpreterChoice& choice = {},
                    warm::Priority priority = warm::Priority::normal, std::uint64_t ticket = 0);
// The same on a thread of its own, which keeps copies of what the choice points to.
void start_warm_up(const std::filesystem::path& app_dir, const InterpreterChoice& choice = {});

// The warm parent of a signed-in user: started at low priority once the user has signed in and
// the vault is open, so that the first document read or indexed does not wait for its imports,
// and hurried (normal priority) once a project with a folder opens, since its documents are
// then read or indexed soon; ended at sign-out. Both return at once and do their work on a
// thread of their own; of two calls, the later one holds.
void keep_warm_parent(const std::filesystem::path& app_dir, const InterpreterChoice& choice = {},
                      warm::Priority priority = warm::Priority::low);
void drop_warm_parent();

// Runs one request of an office tool (limits 180 s idle, 900 s in all); its result must be a
// text.
Result<std::string> office_call(const Json& request, const std::filesystem::path& app_dir,
                                const InterpreterChoice& choice = {});

}  // namespace telva::files
