#include "index/rag_snapshot.hpp"

namespace telva::index {
namespace {

// Each path of `chunks` once with its passage count, along the path index.
constexpr std::string_view kChunkPaths =
    "SELECT file_path, COUNT(*) FROM chunks GROUP BY file_path";

}  // namespace

Status IndexSnapshot::read_rows(sql::Database& db) {
  rows_.clear();
  by_path_.clear();
  auto read = for_each_files_row(db, [&](std::string_view path, FileState&& state) {
    rows_.push_back({std::string(path), std::move(state)});
  });
  if (!read) return read;
  // The views are taken once the rows no longer move.
  by_path_.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) by_path_.emplace(rows_[i].path, i);
  return {};
}

std::size_t IndexSnapshot::find(std::string_view path) const {
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? npos : it->second;
}

Result<IndexSnapshot> IndexSnapshot::read(sql::Database& db) {
  IndexSnapshot snap;
  // Read before anything else: a commit of another connection from here on changes it.
  auto version = db.data_version();
  if (!version) return fail(version.error());
  snap.data_version_ = *version;
  if (auto rows = snap.read_rows(db); !rows) return fail(rows.error());
  {
    auto st = db.prepare(kChunkPaths);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (auto ok = expect_column(*st, 0, sql::ColumnType::text); !ok) return fail(ok.error());
      const std::string_view path = st->column_text_view(0);
      ++snap.stats_.total_files;
      snap.stats_.total_chunks += static_cast<std::uint64_t>(st->column_int(1));
      if (snap.find(path) == npos) snap.rowless_.emplace_back(path);
    }
  }
  if (!snap.rowless_.empty()) {
    if (auto filled = backfill_files(db); !filled) return fail(filled.error());
    if (auto rows = snap.read_rows(db); !rows) return fail(rows.error());
    std::erase_if(snap.rowless_, [&](const std::string& path) { return snap.find(path) != npos; });
  }
  snap.changes_ = db.total_changes();
  return snap;
}

Result<IndexStats> IndexSnapshot::totals(sql::Database& db) const {
  if (db.total_changes() == changes_) {
    auto version = db.data_version();
    if (version && *version == data_version_) return stats_;
  }
  return index_stats(db);
}

}  // namespace telva::index
