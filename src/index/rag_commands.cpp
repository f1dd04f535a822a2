/*
 * Runs the page's commands on a project's document index and merges the folder walk with the
 * stored rows into the list shown to the user. The indexing command runs its job inside the call,
 * and the job slot in the shared state ties the commands together: starting fills it, cancelling
 * raises the flag it holds, the status is read through it, and the end of the run empties it. The
 * other commands open the project's index database directly. Results travel as JSON, failures as
 * French messages.
 */
#include "index/rag_commands.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "index/progress.hpp"
#include "index/rag_job.hpp"
#include "platform/records.hpp"
#include "shell/app_state.hpp"
#include "shell/guards.hpp"
#include "shell/project_folder.hpp"

namespace telva::index {
namespace {

using shell::Args;
using shell::CommandContext;
using shell::CommandResult;
using shell::JsonText;

// A copy of the current project, or the message of these commands.
Result<std::shared_ptr<const platform::SessionInfo>> current_project(const CommandContext& ctx) {
  auto project = ctx.state.project.get();
  if (!project) return fail(std::string(kChooseProject));
  return project;
}

// The run itself: the token, the folder, a fresh assistant set-up (no conversation id), the job.
Result<IndexReport> indexing_task(CommandContext& ctx, const platform::SessionInfo& project,
                                  const CancelFlag& cancel) {
  // The token and the folder are checked before the set-up is built, so a missing one ends the run
  // before any file is walked.
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  if (project.working_dir.empty()) {
    return fail("Ce projet n'a pas de dossier associé : rien à indexer.");
  }
  auto context = agent::build_agent_context(
      project.working_dir, project.kind, ctx.state.app_dir(), project.id, project.model,
      {.env = ctx.env, .opened_folder = shell::opened_folder(ctx.state, project.working_dir)});
  if (!context) return fail(context.error());
  const IndexProgressSink sink{ctx.ports.events, project.id};
  IndexingServices services;
  // A pointer into the command's context, valid because the job runs to its end inside this call.
  services.interpreter.env = &ctx.env;
  return run_indexing_job(*context, *token, cancel, sink, services);
}

CommandResult index_project_files(CommandContext& ctx, const Args&) {
  // The slot and the job share this flag, and its address also serves as the run's identity when
  // the slot is emptied.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto project = shell::require_project(ctx.state);
  if (!project) return fail(project.error());
  const std::string id = (*project)->id;
  // The test and the installation happen in one hold of the slot, so two simultaneous starts
  // cannot both find it free.
  const bool started = ctx.state.indexing.with([&](std::optional<shell::IndexingJob>& job) {
    if (job && !job->cancel->load()) return false;
    job = shell::IndexingJob{id, cancel};  // replaces a cancelled job still finishing
    return true;
  });
  if (!started) {
    return fail("Une indexation est déjà en cours : attends qu'elle se termine, ou arrête-la.");
  }
  shell::reset_agent_context(ctx.state, id);

  // Exceptions become error results here, so that the steps below still run: without this a throw
  // would leave the slot filled, and later starts would be refused until someone cancelled.
  Result<IndexReport> outcome = [&]() -> Result<IndexReport> {
    try {
      return indexing_task(ctx, **project, cancel);
    } catch (const std::exception& e) {
      return fail(with_context("indexation interrompue", e.what()));
    } catch (...) {
      return fail("indexation interrompue : erreur inconnue");
    }
  }();

  std::optional<shell::IndexingJob> ended;
  ctx.state.indexing.with([&](std::optional<shell::IndexingJob>& job) {
    // Only this run's own job is taken out. If run A is cancelled and run B takes the slot before
    // A ends, A finds B's flag there and leaves it alone. Moving the job to `ended` puts its
    // destruction outside the hold of the slot.
    if (job && job->cancel == cancel) ended = std::exchange(job, std::nullopt);
  });
  shell::reset_agent_context(ctx.state, id);
  // The event goes out after failures too, and only once the slot no longer holds this run, so a
  // status request made in response does not find it.
  if (ctx.ports.events) {
    try {
      ctx.ports.events->emit(kIndexFinishedEvent, Json{{"session_id", id}});
    } catch (...) {
      // No page to receive it.
    }
  }
  if (!outcome) return fail(outcome.error());
  return write_index_report(*outcome);
}

CommandResult cancel_indexing(CommandContext& ctx, const Args&) {
  // Only raises the flag: the job notices it at its next check and its own command empties the
  // slot. With no job there is nothing to do, and the answer is the same null.
  ctx.state.indexing.with([](std::optional<shell::IndexingJob>& job) {
    if (job) job->cancel->store(true);
  });
  return JsonText::null();
}

CommandResult indexing_status(CommandContext& ctx, const Args&) {
  // The registry is read while the job's slot is held: that order, never the reverse.
  return ctx.state.indexing.with([](const std::optional<shell::IndexingJob>& job) -> CommandResult {
    // A cancelled job counts as none here, even while it is still finishing its current file.
    if (!job || job->cancel->load()) return JsonText::null();
    // The slot is filled before the job creates its progress entry, which comes after the walk and
    // the purge. In between, the page receives an empty detail with 0 of 0.
    const IndexProgress progress = indexing_progress_of(job->project_id).value_or(IndexProgress{});
    return Json{{"current", progress.detail},
                {"done", progress.done},
                {"session_id", job->project_id},
                {"total", progress.total}};
  });
}

CommandResult list_project_files(CommandContext& ctx, const Args&) {
  auto project = current_project(ctx);
  if (!project) return fail(project.error());
  // A project without a folder has an empty list, not an error, and no database is opened for it.
  if ((*project)->working_dir.empty()) return Json::array();
  auto db = open_index_db(ctx.state.app_dir(), (*project)->id);
  if (!db) return fail(db.error());
  auto files = read_files_table(*db);
  if (!files) return fail(files.error());
  auto walked = walk_project_files(shell::folder_in_use(ctx.state, (*project)->working_dir));
  if (!walked) return fail(walked.error());
  OJson list = OJson::array();
  // The list follows the walk, so a row whose file has left the folder does not appear.
  for (const auto& entry : project_file_entries(*walked, *files)) {
    list.push_back(write_project_file_entry(entry));
  }
  return list;
}

CommandResult project_index_status(CommandContext& ctx, const Args&) {
  auto project = current_project(ctx);
  if (!project) return fail(project.error());
  // Only the two totals are filled in; the per-run counts keep their defaults, as does the whole
  // report when the project has no folder.
  IndexReport report;
  if (!(*project)->working_dir.empty()) {
    auto db = open_index_db(ctx.state.app_dir(), (*project)->id);
    if (!db) return fail(db.error());
    auto stats = index_stats(*db);
    if (!stats) return fail(stats.error());
    report.total_files = stats->total_files;
    report.total_chunks = stats->total_chunks;
  }
  return write_index_report(report);
}

CommandResult set_project_file_excluded(CommandContext& ctx, const Args& args) {
  const std::string path = args.text("path");
  const bool excluded = args.boolean("excluded");
  auto project = current_project(ctx);
  if (!project) return fail(project.error());
  if ((*project)->working_dir.empty()) return fail(std::string(shell::msg::kNoFolder));
  auto walked = walk_project_files(shell::folder_in_use(ctx.state, (*project)->working_dir));
  if (!walked) return fail(walked.error());
  // The path must equal a walked path exactly, letter case included, so that no exclusion is
  // recorded for a file outside the walk.
  const bool known = std::any_of(walked->begin(), walked->end(),
                                 [&](const WalkedFile& f) { return f.path == path; });
  if (!known) return fail("Fichier inconnu dans le dossier du projet : " + path);
  auto db = open_index_db(ctx.state.app_dir(), (*project)->id);
  if (!db) return fail(db.error());
  if (auto done = set_file_excluded(*db, path, excluded); !done) return fail(done.error());
  return JsonText::null();
}

}  // namespace

ProjectFileEntry project_file_entry(const WalkedFile& file, const FileState* row) {
  // "pending" is the starting value and stays for a file without a row, for a failure whose file
  // has changed since, and for an unrecognised status.
  ProjectFileEntry e{.path = file.path, .size = file.size, .mtime = file.mtime, .status = "pending"};
  if (!row) return e;
  // Exclusion wins over the stored status, and the entry then shows no passages and no error.
  if (row->excluded) {
    e.status = "excluded";
    return e;
  }
  // A negative count would turn into a huge number in the unsigned field, so it is shown as 0.
  e.chunks = row->chunk_count < 0 ? 0 : static_cast<std::uint64_t>(row->chunk_count);
  // Equality, not order: a file restored with an older time is also "outdated". With a row at 100
  // and a file at 90, "indexed" becomes "outdated".
  const bool same_time = row->file_mtime == file.mtime;
  if (row->status == "indexed" || row->status == "empty") {
    e.status = same_time ? row->status : "outdated";
  } else if (row->status == "failed" && same_time) {
    e.status = "failed";
  }
  // The error text is kept even when the file has changed and its status is back to "pending".
  if (row->status == "failed") e.error = row->error;
  return e;
}

OJson write_project_file_entry(const ProjectFileEntry& e) {
  OJson o = OJson::object();
  o["path"] = e.path;
  o["size"] = e.size;
  o["mtime"] = e.mtime;
  o["status"] = e.status;
  o["chunks"] = e.chunks;
  o["error"] = e.error ? OJson(*e.error) : OJson(nullptr);
  return o;
}

std::vector<ProjectFileEntry> project_file_entries(const std::vector<WalkedFile>& walked,
                                                   const FilesTable& files) {
  struct Keyed {
    std::string key;
    ProjectFileEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(walked.size());
  for (const WalkedFile& f : walked) {
    auto row = files.find(f.path);
    // The lower-case key is computed once per file instead of at each comparison. "B.txt" and
    // "a.txt" sort as a.txt, B.txt, while the entries keep their original spelling.
    keyed.push_back({text::to_lower(f.path),
                     project_file_entry(f, row == files.end() ? nullptr : &row->second)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<ProjectFileEntry> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.entry));
  return out;
}

// The handlers have no linkage outside this source, so these names are the way to reach them;
// renaming one breaks its callers.
void register_index_commands(shell::Registry& registry) {
  registry.add("index_project_files", index_project_files);
  registry.add("cancel_indexing", cancel_indexing);
  registry.add("indexing_status", indexing_status);
  registry.add("list_project_files", list_project_files);
  registry.add("project_index_status", project_index_status);
  registry.add("set_project_file_excluded", set_project_file_excluded);
}

}  // namespace telva::index
