// What an indexing run reads of its index once, before it handles the first file: every
// `files` row, and the path index of `chunks` once, which gives the index's totals and the
// paths whose passages still lack a row (those of indexes made before the `files` table: the
// back-fill then gives them their row). A run that has changed nothing by its end, while no
// other connection committed, answers its totals from this read instead of counting again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/rag.hpp"

namespace telva::index {

class IndexSnapshot {
 public:
  struct Row {
    std::string path;
    FileState state;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Reads a connection opened with FilesBackfill::by_caller, running the back-fill when some
  // passages have no row. Fails with the database error text (the back-fill's with its
  // context); a column of another type fails the whole read.
  static Result<IndexSnapshot> read(sql::Database& db);

  // Moved, never copied: the lookup holds views of the rows' paths.
  IndexSnapshot(IndexSnapshot&&) noexcept = default;
  IndexSnapshot& operator=(IndexSnapshot&&) noexcept = default;
  IndexSnapshot(const IndexSnapshot&) = delete;
  IndexSnapshot& operator=(const IndexSnapshot&) = delete;

  // The rows of `files`, in table order.
  const std::vector<Row>& rows() const { return rows_; }
  // The position of the path's row in rows(), or npos.
  std::size_t find(std::string_view path) const;
  // Paths of passages without a row even after the back-fill (another connection removed the
  // row meanwhile): known to the index all the same.
  const std::vector<std::string>& rowless_paths() const { return rowless_; }

  // The index's totals now: those of this read when the connection has changed no row since
  // and no other connection has committed since, else counted again (index_stats).
  Result<IndexStats> totals(sql::Database& db) const;

 private:
  IndexSnapshot() = default;
  Status read_rows(sql::Database& db);

  std::vector<Row> rows_;
  std::unordered_map<std::string_view, std::size_t> by_path_;  // views of rows_' paths
  std::vector<std::string> rowless_;
  IndexStats stats_;
  std::int64_t data_version_ = 0;
  std::int64_t changes_ = 0;
};

}  // namespace telva::index
