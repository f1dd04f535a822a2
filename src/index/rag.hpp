// The project index: one SQLite database per project under `rag` in the application
// directory, holding the passages of the project's documents with their embedding vectors
// (`chunks`) and the state of every file of the folder with respect to the index (`files`).
//
// Every caller opens its own connection for one operation (a command, a search, a whole
// indexing job), uses it from one thread at a time (it takes no lock of its own) and closes it. The database runs in write-ahead-log mode with a 10 s busy
// time-out, so a search or a command can read while the job writes.
//
// The index is not sealed: passages and vectors are kept in clear on this computer, like the
// files they come from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace telva::index {

// One row of `files`.
struct FileState {
  std::int64_t file_mtime = 0;
  std::string status;  // 'pending', 'indexed', 'empty' or 'failed'
  std::int64_t chunk_count = 0;
  std::optional<std::string> error;
  bool excluded = false;

  bool operator==(const FileState&) const = default;
};

using FilesTable = std::map<std::string, FileState, std::less<>>;

// What is stored for one passage.
struct EmbeddedPassage {
  std::string unit;
  std::string label;
  std::string text;
  std::vector<float> vector;
};

// The result of an indexing run; the index totals answer the same record with only the two
// totals filled.
struct IndexReport {
  std::uint64_t discovered = 0;
  std::uint64_t empty = 0;
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t excluded = 0;
  std::uint64_t removed = 0;
  std::vector<std::string> failed;  // "{path} : {error}", in processing order
  std::uint64_t total_files = 0;
  std::uint64_t total_chunks = 0;
  bool cancelled = false;
};

struct IndexStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_chunks = 0;
};

// A writer in another connection makes statements wait this long before they fail as busy.
inline constexpr int kIndexBusyTimeoutMs = 10'000;

// The page size of a new index file: a passage with its vector (4 KiB at 1,024 dimensions,
// 14 KiB at 3,584) then fits on its page instead of spilling onto overflow pages, which the
// search would read one by one.
inline constexpr int kIndexPageSize = 65536;

// The statements run on the index besides those of the operations below.
namespace stmt {
// The paths of `files`, then those that only `chunks` holds (read from its path index, each
// path once, without sorting the whole union).
inline constexpr std::string_view kKnownPaths =
    "SELECT file_path FROM files UNION ALL "
    "SELECT path FROM (SELECT DISTINCT file_path AS path FROM chunks) "
    "WHERE path NOT IN (SELECT file_path FROM files)";
inline constexpr std::string_view kDeleteChunks = "DELETE FROM chunks WHERE file_path = ?1";
inline constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE file_path = ?1";
inline constexpr std::string_view kExclusionUpsert =
    "INSERT INTO files (file_path, file_mtime, status, chunk_count, error, excluded) "
    "VALUES (?1, 0, 'pending', 0, NULL, ?2) "
    "ON CONFLICT(file_path) DO UPDATE SET excluded = ?2, "
    "file_mtime = CASE WHEN ?2 = 1 THEN 0 ELSE file_mtime END, "
    "status = CASE WHEN ?2 = 1 THEN 'pending' ELSE status END, "
    "chunk_count = CASE WHEN ?2 = 1 THEN 0 ELSE chunk_count END";
inline constexpr std::string_view kAllPassages =
    "SELECT file_path, label, text, embedding FROM chunks";
}  // namespace stmt

// Fails with a description of the column when the current row's value in it is not of that
// type (NULL accepted when `nullable`).
Status expect_column(const sql::Statement& st, int col, sql::ColumnType type,
                     bool nullable = false);

// The file name of a project's index: the id without every character that is not an ASCII
// letter, digit, "-" or "_", followed by ".sqlite3".
std::string index_file_name(std::string_view project_id);
// {app_dir}/rag/{index_file_name}
std::filesystem::path index_path(const std::filesystem::path& app_dir, std::string_view project_id);

// Who gives the paths of passages without a `files` row (indexes made before that table) their
// row: the open itself, or the caller that reads the whole index right after anyway (the
// indexing job, which then calls backfill_files itself when it finds such a path).
enum class FilesBackfill { at_open, by_caller };

// Opens (creating when missing) the project's index with its schema. Failures:
// "dossier d'index : {}", "ouverture de l'index : {}", "initialisation de l'index : {}".
Result<sql::Database> open_index_db(const std::filesystem::path& app_dir,
                                    std::string_view project_id,
                                    FilesBackfill backfill = FilesBackfill::at_open);

// Gives each path of `chunks` without a `files` row the row 'indexed' with its newest passage
// time and its passage count; other rows are left alone. Failure:
// "initialisation de l'index : {}".
Status backfill_files(sql::Database& db);

// Every row of `files` by path; a column of another type fails the whole read.
Result<FilesTable> read_files_table(sql::Database& db);
// The same rows handed one by one, in table order, to `each` with their path (its bytes valid
// only during the call) and the row, or the description of its first column of another type;
// `each` answers whether to go on. A path that is not text fails the whole read.
Status for_each_files_row(sql::Database& db,
                          const std::function<bool(std::string_view, Result<FileState>&&)>& each);

// The unchanged test of a walked file against its row read from `files`: the row holds this
// modification time, the status 'indexed' or 'empty', and no exclusion.
bool is_unchanged(const FileState& row, std::int64_t mtime);

// Records a failure of the file without touching its passages; an existing row keeps its
// exclusion.
Status mark_file_failed(sql::Database& db, std::string_view path, std::int64_t mtime,
                        std::string_view error);

// Replaces the file's passages and marks it 'indexed' (or 'empty' without passages), in one
// transaction: on failure the file's earlier rows are unchanged. A file excluded meanwhile is
// left as its exclusion made it: false, nothing written.
Result<bool> write_file_chunks(sql::Database& db, std::string_view path, std::int64_t mtime,
                               std::span<const EmbeddedPassage> passages);

// Runs a statement whose rows hold a path in their first column and hands each path to `each`
// (its bytes valid only during the call); a value that is not text fails the whole read.
Status for_each_path(sql::Database& db, std::string_view sql,
                     const std::function<void(std::string_view)>& each);

// Removes from both tables every path the index knows (a `files` row, passages, or both) for
// which `present` answers false: its passages, then its row, each delete on its own. Answers
// how many of the removed paths had passages.
Result<std::uint64_t> purge_vanished_paths(sql::Database& db,
                                           const std::function<bool(std::string_view)>& present);
// The same for these paths, known to be gone.
Result<std::uint64_t> purge_paths(sql::Database& db, std::span<const std::string> paths);

// The distinct files and the passages of `chunks`.
Result<IndexStats> index_stats(sql::Database& db);
// The passages alone (counted along the path index, without reading the rows).
Result<std::uint64_t> count_passages(sql::Database& db);

// Excludes (deleting the file's passages) or includes a file again, in one transaction.
Status set_file_excluded(sql::Database& db, std::string_view path, bool excluded);

// A vector as stored: each value as 4 bytes of IEEE 754 binary32, little-endian, in order.
std::string encode_embedding(std::span<const float> vector);
// The reverse; trailing bytes that do not make a whole value are ignored.
std::vector<float> decode_embedding(std::string_view bytes);
// One stored value: the 4 bytes at `bytes`.
float decode_embedding_value(const char* bytes);

// The report as a JSON record, members in declared order.
OJson write_index_report(const IndexReport& report);
OJson write_failed_list(const std::vector<std::string>& failed);
std::string serialize_index_report(const IndexReport& report);

}  // namespace telva::index
