// What an indexing run reads of its index once, before it handles the first file: every
// `files` row, and the path index of `chunks` once, which gives the index's totals and the
// paths whose passages still lack a row (those of indexes made before the `files` table: the
// back-fill then gives them their row). The run tells it which paths its folder holds; the
// others are the paths to purge. A run that has changed nothing by its end, while no other
// connection committed, answers its totals from this read instead of counting again.
#pragma once

#include <cstdint>
#include <functional>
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
  // Reads a connection opened with FilesBackfill::by_caller, running the back-fill when some
  // passages have no row. Fails with the database error text (the back-fill's with its
  // context), or the description of a path that is not text. A row with another column of
  // another type is kept aside: see present_rows_readable.
  static Result<IndexSnapshot> read(sql::Database& db);

  // The row of a path the folder holds, or nullptr when it has none; the path is then present.
  const FileState* present(std::string_view path);
  // The paths the index knows (a row, passages, or both) that were not said present, in no
  // particular order.
  std::vector<std::string> absent_paths() const;
  // Fails with the description of the first row, in table order, of a present path that has a
  // column of another type (the rows of absent paths go with the purge, unread).
  Status present_rows_readable() const;

  // The index's totals now: those of this read when the connection has changed no row since
  // and no other connection has committed since, else counted again (index_stats).
  Result<IndexStats> totals(sql::Database& db) const;

 private:
  IndexSnapshot() = default;
  Status read_rows(sql::Database& db);

  struct Known {
    FileState row;
    bool has_row = false;
    bool present = false;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  std::unordered_map<std::string, Known, PathHash, std::equal_to<>> known_;
  std::vector<std::pair<std::string, std::string>> unreadable_;  // path, error; table order
  IndexStats stats_;
  std::int64_t data_version_ = 0;
  std::int64_t changes_ = 0;
};

}  // namespace telva::index
