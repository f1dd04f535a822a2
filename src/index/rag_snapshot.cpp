/*
 * Loads the index's file rows and totals into memory once, so that a run can compare its folder
 * with that copy. The read fills one map keyed by path, and present() then marks the entries the
 * folder holds. absent_paths() and present_rows_readable() rely on those marks, so call them only
 * after every path of the folder has gone through present().
 */
#include "index/rag_snapshot.hpp"

namespace telva::index {
namespace {

// Each path of `chunks` once, along the path index.
constexpr std::string_view kChunkPaths = "SELECT DISTINCT file_path FROM chunks";

}  // namespace

Status IndexSnapshot::read_rows(sql::Database& db) {
  // A second read follows the back-fill; without this, each unreadable row would be listed twice.
  unreadable_.clear();
  return for_each_files_row(db, [&](std::string_view path, Result<FileState>&& row) {
    Known& known = known_[std::string(path)];
    known.has_row = true;
    if (row) {
      known.row = std::move(*row);
    } else {
      unreadable_.emplace_back(path, std::move(row.error()));
    }
    return true;
  });
}

Result<IndexSnapshot> IndexSnapshot::read(sql::Database& db) {
  IndexSnapshot snap;
  // Read before anything else: a commit of another connection from here on changes it.
  auto version = db.data_version();
  if (!version) return fail(version.error());
  snap.data_version_ = *version;
  if (auto rows = snap.read_rows(db); !rows) return fail(rows.error());
  bool rowless = false;
  auto paths = for_each_path(db, kChunkPaths, [&](std::string_view path) {
    ++snap.stats_.total_files;
    if (!snap.known_.contains(path)) {
      snap.known_.emplace(std::string(path), Known{});
      rowless = true;
    }
  });
  if (!paths) return fail(paths.error());
  auto passages = count_passages(db);
  if (!passages) return fail(passages.error());
  snap.stats_.total_chunks = *passages;
  if (rowless) {
    if (auto filled = backfill_files(db); !filled) return fail(filled.error());
    if (auto rows = snap.read_rows(db); !rows) return fail(rows.error());
  }
  // Taken after the back-fill, so that its own writes do not make totals() count again.
  snap.changes_ = db.total_changes();
  return snap;
}

const FileState* IndexSnapshot::present(std::string_view path) {
  const auto it = known_.find(path);
  if (it == known_.end()) return nullptr;
  it->second.present = true;
  // An unreadable row also counts as a row: the pointer then leads to a default FileState, which
  // present_rows_readable() reports.
  return it->second.has_row ? &it->second.row : nullptr;
}

Status IndexSnapshot::present_rows_readable() const {
  for (const auto& [path, error] : unreadable_) {
    // The lookup cannot miss: read_rows() creates the map entry before it records the error.
    if (known_.find(path)->second.present) return fail(error);
  }
  return {};
}

std::vector<std::string> IndexSnapshot::absent_paths() const {
  std::vector<std::string> out;
  for (const auto& [path, known] : known_) {
    if (!known.present) out.push_back(path);
  }
  return out;
}

Result<IndexStats> IndexSnapshot::totals(sql::Database& db) const {
  if (db.total_changes() == changes_) {
    // A failed version read is not an error here; it only leads to the full count.
    auto version = db.data_version();
    if (version && *version == data_version_) return stats_;
  }
  return index_stats(db);
}

}  // namespace telva::index
