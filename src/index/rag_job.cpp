#include "index/rag_job.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "files/fileops.hpp"
#include "index/progress.hpp"
#include "index/rag_snapshot.hpp"
#include "index/rag_text.hpp"
#include "index/rag_walk.hpp"

namespace telva::index {
namespace {

constexpr std::string_view kBadPassage = "passage d'indexation vide ou illisible";
constexpr std::string_view kCancelledByWorker = "Traitement annulé.";

// Appends the number in decimal, as JSON and the progress texts write it.
void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Removes the project's registry entry when the run returns, whichever way.
class ProgressEntry {
 public:
  ProgressEntry(std::string project_id, std::uint64_t total) : project_id_(std::move(project_id)) {
    set_indexing_progress(project_id_, {"", 0, total});
  }
  ~ProgressEntry() { clear_indexing_progress(project_id_); }
  ProgressEntry(const ProgressEntry&) = delete;
  ProgressEntry& operator=(const ProgressEntry&) = delete;

 private:
  std::string project_id_;
};

// The outcome of one file: its passage count (none written when the file was excluded
// meanwhile), or its error text.
struct Processed {
  std::size_t passages = 0;
  bool excluded = false;
};
using FileOutcome = Result<Processed>;

class Job {
 public:
  Job(const agent::AgentContext& context, std::string_view token, const CancelFlag& cancel,
      const IndexProgressSink& sink, const IndexingServices& services)
      : ctx_(context), token_(token), cancel_(cancel), sink_(sink), services_(services) {}

  Result<IndexReport> run() {
    auto office = agent::require_office_client(ctx_);
    if (!office) return fail(office.error());
    folder_ = office->folder;
    auto walked = walk_project_files(folder_);
    if (!walked) return fail(walked.error());
    // The whole index is read right after the open: the back-fill of rows comes with that read.
    auto db = open_index_db(ctx_.app_dir, ctx_.session_id, FilesBackfill::by_caller);
    if (!db) return fail(db.error());
    db_ = &*db;
    auto snapshot = IndexSnapshot::read(*db_);
    if (!snapshot) return fail(snapshot.error());

    IndexReport report;
    // Each walked file looked up once among the rows: excluded, or to handle with the verdict
    // of the unchanged test (the row and the walked time are all it reads). The paths of the
    // index that no walked file has are those the folder no longer holds (excluded files count
    // as present).
    struct ToHandle {
      const WalkedFile* file;
      bool unchanged;
    };
    std::vector<ToHandle> to_handle;
    to_handle.reserve(walked->size());
    for (const WalkedFile& f : *walked) {
      const FileState* row = snapshot->present(f.path);
      if (row && row->excluded) {
        ++report.excluded;
      } else {
        to_handle.push_back({&f, row && is_unchanged(*row, f.mtime)});
      }
    }
    report.discovered = walked->size();
    if (auto purged = purge(snapshot->absent_paths(), report); !purged) {
      return fail(purged.error());
    }
    if (auto readable = snapshot->present_rows_readable(); !readable) {
      return fail(readable.error());
    }

    // The office worker's warm parent imports its libraries beside the job as soon as a file
    // will need it, rather than when that file comes.
    const auto needs_worker = [](const ToHandle& h) {
      return !h.unchanged &&
             !has_text_suffix(std::filesystem::path(h.file->path).filename().string());
    };
    if (std::any_of(to_handle.begin(), to_handle.end(), needs_worker)) {
      files::start_warm_up(ctx_.office->app_dir, services_.interpreter);
    }

    const std::uint64_t n = to_handle.size();
    ProgressEntry entry(ctx_.session_id, n);
    std::string start_text;  // one buffer from file to file
    for (std::size_t i = 0; i < to_handle.size(); ++i) {
      if (cancelled()) {
        report.cancelled = true;
        break;
      }
      const WalkedFile& f = *to_handle[i].file;
      set_indexing_progress(ctx_.session_id, f.path, i, n);
      start_text.assign("Indexation ");
      append_number(start_text, i + 1);
      start_text += '/';
      append_number(start_text, n);
      start_text += " : ";
      start_text += f.path;
      emit_index_progress(sink_, start_text);

      // The rows read above answered the unchanged test: an unchanged file costs its walk's
      // stat and one lookup among them, no statement.
      if (to_handle[i].unchanged) {
        ++report.skipped;
        continue;
      }
      FileOutcome outcome = process(f, start_text);
      if (cancelled()) {
        report.cancelled = true;
        break;
      }
      if (outcome && outcome->excluded) {
        ++report.excluded;
      } else if (outcome) {
        ++report.indexed;
        if (outcome->passages == 0) ++report.empty;
      } else if (outcome.error() == kCancelledByWorker) {
        report.cancelled = true;
        break;
      } else {
        (void)mark_file_failed(*db_, f.path, f.mtime, outcome.error());
        report.failed.push_back(f.path + " : " + outcome.error());
      }
    }

    auto stats = snapshot->totals(*db_);
    if (!stats) return fail(stats.error());
    report.total_files = stats->total_files;
    report.total_chunks = stats->total_chunks;
    return report;
  }

 private:
  bool cancelled() const { return cancel_ && cancel_->load(); }

  // Paths that the folder no longer holds leave both tables.
  Status purge(const std::vector<std::string>& vanished, IndexReport& report) {
    if (vanished.empty()) return {};
    auto removed = purge_paths(*db_, vanished);
    if (!removed) return fail(removed.error());
    report.removed += *removed;
    return {};
  }

  FileOutcome written(Result<bool> write, std::size_t passages) {
    if (!write) return fail(write.error());
    return Processed{passages, !*write};
  }

  // The file's passages: a plain-text file is cut here the way the worker would cut it; the
  // worker cuts every other file.
  Result<std::vector<Passage>> cut_into_passages(const std::string& resolved,
                                                 const std::string& start_text) {
    if (auto passages = plain_text_passages(folder_, resolved)) return std::move(*passages);
    const Json request{{"auth_token", token_},
                       {"gateway_url", ctx_.base_url},
                       {"operation", "index_chunks"},
                       {"path", resolved},
                       {"folder", files::worker_folder(folder_)}};
    files::WorkerOptions options;
    options.progress = [&](std::string_view line) {
      std::string detail = start_text;
      detail.append(" — ").append(line);
      emit_index_progress(sink_, detail);
    };
    options.cancel = cancel_;
    options.idle_limit = files::kIndexIdleLimit;
    options.total_limit = files::kIndexTotalLimit;
    options.interpreter = services_.interpreter;
    auto result = files::execute_worker(request, ctx_.office->app_dir, options);
    if (!result) return fail(result.error());
    if (!result->is_array()) return fail("résultat d'indexation illisible");
    std::vector<Passage> passages;
    passages.reserve(result->size());
    for (std::size_t k = 0; k < result->size(); ++k) {
      auto p = next_passage(*result, k);
      if (!p) return fail(p.error());
      passages.push_back(std::move(*p));
    }
    return passages;
  }

  FileOutcome process(const WalkedFile& f, const std::string& start_text) {
    auto rel = files::relative_to_folder(folder_, f.path);
    if (!rel) return fail(rel.error());
    auto resolved = files::resolve_in_folder(folder_, *rel);
    if (!resolved) return fail(files::path_error_text(resolved.error()));

    auto cut = cut_into_passages(*resolved, start_text);
    if (!cut) return fail(cut.error());
    std::vector<Passage> passages = std::move(*cut);
    // A cancel that came while the worker was ending: nothing more is done for the file.
    if (cancelled()) return fail(std::string(kCancelledByWorker));
    auto windows = split_long_passages(std::move(passages), cancel_);
    if (!windows) return fail(windows.error());
    passages = std::move(*windows);
    if (passages.empty()) return written(write_file_chunks(*db_, f.path, f.mtime, {}), 0);

    std::vector<std::string> texts;
    texts.reserve(passages.size());
    for (const auto& p : passages) texts.push_back(p.text);
    auto vectors = embed_texts(ctx_, texts, token_, services_.embeddings);
    if (!vectors) return fail(vectors.error());
    if (vectors->size() != passages.size()) {
      return fail("nombre de vecteurs incohérent avec le nombre de passages");
    }
    std::vector<EmbeddedPassage> embedded;
    embedded.reserve(passages.size());
    for (std::size_t k = 0; k < passages.size(); ++k) {
      embedded.push_back({std::move(passages[k].unit), std::move(passages[k].label),
                          std::move(passages[k].text), std::move((*vectors)[k])});
    }
    return written(write_file_chunks(*db_, f.path, f.mtime, embedded), embedded.size());
  }

  const agent::AgentContext& ctx_;
  const std::string token_;
  const CancelFlag cancel_;
  const IndexProgressSink& sink_;
  const IndexingServices& services_;
  files::ProjectFolder folder_;
  sql::Database* db_ = nullptr;
};

}  // namespace

Result<Passage> next_passage(const Json& result, std::size_t position) {
  if (!result.is_array() || position >= result.size()) return fail(std::string(kBadPassage));
  const Json& e = result[position];
  if (!e.is_object()) return fail(std::string(kBadPassage));
  auto text_of = [&](const char* key) -> std::string {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto t = e.find("text");
  if (t == e.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) {
    return fail(std::string(kBadPassage));
  }
  return Passage{text_of("unit"), text_of("label"), t->get<std::string>()};
}

Result<std::vector<Passage>> split_long_passages(std::vector<Passage> passages,
                                                 const CancelFlag& cancel) {
  const auto cancelled = [&] { return cancel && cancel->load(); };
  std::vector<Passage> out;
  out.reserve(passages.size());
  for (Passage& p : passages) {
    if (cancelled()) return fail(std::string(kCancelledByWorker));
    const std::size_t length = text::char_count(p.text);
    if (length <= MAX_CHUNK_CHARS) {
      out.push_back(std::move(p));
      continue;
    }
    // m: the smallest count with 5600 × (m − 1) + 6000 ≥ length.
    const std::size_t m = (length - MAX_CHUNK_CHARS + kWindowStep - 1) / kWindowStep + 1;
    // Each window starts 5600 characters after the previous one: the walk through the text
    // goes on from there instead of counting again from the start.
    std::string_view rest = p.text;
    for (std::size_t j = 0; j < m; ++j) {
      if (cancelled()) return fail(std::string(kCancelledByWorker));
      if (j > 0) rest.remove_prefix(text::byte_offset_of_char(rest, kWindowStep));
      const std::string_view window = text::take_chars(rest, MAX_CHUNK_CHARS);
      out.push_back({p.unit,
                     p.label + " (" + std::to_string(j + 1) + "/" + std::to_string(m) + ")",
                     std::string(window)});
    }
  }
  return out;
}

std::vector<Passage> split_long_passages(std::vector<Passage> passages) {
  return *split_long_passages(std::move(passages), nullptr);
}

void emit_index_progress(const IndexProgressSink& sink, std::string_view detail) {
  if (!sink.events) return;
  const IndexCounts counts = indexing_counts_of(sink.project_id);
  // The payload {detail, done, session_id, total} written as the text a value of it would
  // dump to, in a buffer the thread keeps from one event to the next (taken out during the
  // call, so that an event emitted from inside it writes its own).
  thread_local std::string kept;
  std::string payload = std::move(kept);
  payload.clear();
  payload += "{\"detail\":";
  json::append_string(payload, detail);
  payload += ",\"done\":";
  append_number(payload, counts.done);
  payload += ",\"session_id\":";
  json::append_string(payload, sink.project_id);
  payload += ",\"total\":";
  append_number(payload, counts.total);
  payload += '}';
  try {
    sink.events->emit_text(kIndexProgressEvent, payload);
  } catch (...) {
    // No page to receive it: the job goes on.
  }
  kept = std::move(payload);
}

Result<IndexReport> run_indexing_job(const agent::AgentContext& context, std::string_view token,
                                     const CancelFlag& cancel, const IndexProgressSink& sink,
                                     const IndexingServices& services) {
  return Job(context, token, cancel, sink, services).run();
}

}  // namespace telva::index
