/*
 * Keeps each project's passages and file states in an SQLite index, and the progress of running
 * indexing jobs in memory. A caller gets a connection from open_index_db and passes it to the
 * other functions, which hold no state of their own between calls. A file's content goes in
 * through write_file_chunks, which replaces its `chunks` rows and its `files` row together;
 * exclusion and purging edit the same two tables. No foreign key ties these tables, so their
 * agreement rests on the statements here. The progress registry at the end is separate from the
 * database and has its own mutex.
 */
#include "index/rag.hpp"

#include <bit>
#include <cstring>
#include <mutex>

#include "core/fs.hpp"
#include "index/progress.hpp"

namespace telva::index {
namespace {

// Run at each open, hence the IF NOT EXISTS on every object. SQLite's column types are affinities,
// not guarantees, which is why readers check values with expect_column.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS chunks ("
    " id INTEGER PRIMARY KEY,"
    " file_path TEXT NOT NULL,"
    " file_mtime INTEGER NOT NULL,"
    " label TEXT NOT NULL,"
    " unit TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " embedding BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_chunks_file_path ON chunks(file_path);"
    "CREATE TABLE IF NOT EXISTS files ("
    " file_path TEXT PRIMARY KEY,"
    " file_mtime INTEGER NOT NULL DEFAULT 0,"
    " status TEXT NOT NULL DEFAULT 'pending',"
    " chunk_count INTEGER NOT NULL DEFAULT 0,"
    " error TEXT,"
    " excluded INTEGER NOT NULL DEFAULT 0);";

// Example: a path without a row whose three passages carry times 5, 5 and 7 gets time 7, 'indexed'
// and a count of 3; `error` and `excluded` take their defaults.
constexpr std::string_view kBackfill =
    // Indexes made before the files table existed: their paths become 'indexed' rows. Only
    // the paths without a files row are grouped: the rows of the others are never read, and
    // each distinct path of the path index is looked up in files once (not once per passage),
    // so an index with nothing to fill costs one walk along its path index.
    "INSERT OR IGNORE INTO files (file_path, file_mtime, status, chunk_count)"
    " SELECT file_path, MAX(file_mtime), 'indexed', COUNT(*) FROM chunks"
    " WHERE file_path IN (SELECT path FROM (SELECT DISTINCT file_path AS path FROM chunks)"
    " WHERE path NOT IN (SELECT file_path FROM files)) GROUP BY file_path;";

// The column order is a contract: for_each_files_row reads these columns by number.
constexpr std::string_view kReadFiles =
    "SELECT file_path, file_mtime, status, chunk_count, error, excluded FROM files";
// The 0 for `excluded` serves a new row only; the conflict branch leaves that column out, so an
// existing exclusion survives. The row's count becomes 0 even when older passages remain in
// `chunks`.
constexpr std::string_view kFailureUpsert =
    "INSERT INTO files (file_path, file_mtime, status, chunk_count, error, excluded) "
    "VALUES (?1, ?2, 'failed', 0, ?3, 0) "
    "ON CONFLICT(file_path) DO UPDATE SET file_mtime = ?2, status = 'failed', chunk_count = 0, "
    "error = ?3";
constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// As in the failure statement, `excluded` is absent from the conflict branch; the error of an
// earlier failed run is cleared.
constexpr std::string_view kSuccessUpsert =
    "INSERT INTO files (file_path, file_mtime, status, chunk_count, error, excluded) "
    "VALUES (?1, ?2, ?3, ?4, NULL, 0) "
    "ON CONFLICT(file_path) DO UPDATE SET file_mtime = ?2, status = ?3, chunk_count = ?4, "
    "error = NULL";
constexpr std::string_view kExcludedOf = "SELECT excluded FROM files WHERE file_path = ?1";
constexpr std::string_view kDistinctFiles = "SELECT COUNT(DISTINCT file_path) FROM chunks";
constexpr std::string_view kChunkCount = "SELECT COUNT(*) FROM chunks";

// NULL leaves the switch and shares the final return, which also gives every path of the function
// a value.
std::string_view type_name(sql::ColumnType type) {
  switch (type) {
    case sql::ColumnType::integer: return "entier";
    case sql::ColumnType::real: return "réel";
    case sql::ColumnType::text: return "texte";
    case sql::ColumnType::blob: return "blob";
    case sql::ColumnType::null: break;
  }
  return "NULL";
}

// Runs a statement expected to give one row with an integer in its first column, as an aggregate
// without GROUP BY does even on an empty table.
Result<std::int64_t> count_of(sql::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("aucune ligne de comptage");
  if (auto ok = expect_column(*st, 0, sql::ColumnType::integer); !ok) return fail(ok.error());
  return st->column_int(0);
}

}  // namespace

// Must be asked before the value is read: SQLite converts on reading, which would hide a value of
// the wrong type.
Status expect_column(const sql::Statement& st, int col, sql::ColumnType type, bool nullable) {
  const sql::ColumnType found = st.column_type(col);
  if (found == type || (nullable && found == sql::ColumnType::null)) return {};
  return fail("type de colonne invalide : " + st.column_name(col) + " (colonne " +
              std::to_string(col) + ") contient une valeur de type " +
              std::string(type_name(found)) + ", " + std::string(type_name(type)) + " attendu");
}

// Characters are dropped, not replaced: "p/1.2" gives "p12.sqlite3". Since neither separators nor
// dots of the id are kept, the name stays a single component under `rag`. The 8 reserved
// characters are the suffix.
std::string index_file_name(std::string_view project_id) {
  std::string name;
  name.reserve(project_id.size() + 8);
  for (char c : project_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  name += ".sqlite3";
  return name;
}

std::filesystem::path index_path(const std::filesystem::path& app_dir,
                                 std::string_view project_id) {
  return app_dir / "rag" / index_file_name(project_id);
}

Result<sql::Database> open_index_db(const std::filesystem::path& app_dir,
                                    std::string_view project_id, FilesBackfill backfill) {
  // The directory must exist before the file can be created in it, and the file before SQLite
  // opens it.
  if (auto made = fs::ensure_private_dir(app_dir / "rag"); !made) {
    return fail(with_context("dossier d'index", made.error()));
  }
  // The passages are the text of the user's documents: the file is private before SQLite opens
  // it, and its journal and write-ahead log take its permissions.
  const auto path = index_path(app_dir, project_id);
  if (auto made = fs::ensure_private_file(path); !made) {
    return fail(with_context("ouverture de l'index", made.error()));
  }
  auto db = sql::Database::open(path.string(), kIndexBusyTimeoutMs,
                                sql::Database::Callers::one_at_a_time);
  if (!db) return fail(with_context("ouverture de l'index", db.error()));
  // The connection closes with `db` on every failure below. The page size applies to a new
  // file only, and only before the journal mode is set. The index is a cache that can be
  // rebuilt: commits are not synced one by one (the write-ahead log keeps them consistent).
  if (auto wal = db->exec("PRAGMA page_size=" + std::to_string(kIndexPageSize) +
                          "; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      !wal) {
    return fail(with_context("ouverture de l'index", wal.error()));
  }
  if (auto schema = db->exec(kSchema); !schema) {
    return fail(with_context("initialisation de l'index", schema.error()));
  }
  // Comes after the schema because the statement reads and fills both tables. With by_caller,
  // paths known only from `chunks` stay without a row until the caller runs backfill_files.
  if (backfill == FilesBackfill::at_open) {
    if (auto filled = backfill_files(*db); !filled) return fail(filled.error());
  }
  return db;
}

// Can be repeated: once each path has its row, the statement selects nothing.
Status backfill_files(sql::Database& db) {
  if (auto filled = db.exec(kBackfill); !filled) {
    return fail(with_context("initialisation de l'index", filled.error()));
  }
  return {};
}

// Two levels of failure: a bad path or a failing step ends the whole read, while another bad
// column fails only that row's result and leaves the decision to `each`. Stopping early through
// `each` still counts as success.
Status for_each_files_row(sql::Database& db,
                          const std::function<bool(std::string_view, Result<FileState>&&)>& each) {
  auto st = db.prepare(kReadFiles);
  if (!st) return fail(st.error());
  // Type and nullability of columns 1 to 5, so column `col` is at `col - 1`; only column 4, the
  // error, may be NULL.
  static constexpr std::pair<sql::ColumnType, bool> kTypes[] = {
      {sql::ColumnType::integer, false}, {sql::ColumnType::text, false},
      {sql::ColumnType::integer, false}, {sql::ColumnType::text, true},
      {sql::ColumnType::integer, false}};
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto ok = expect_column(*st, 0, sql::ColumnType::text); !ok) return fail(ok.error());
    Result<FileState> state;
    // The loop ends at the first bad column, so the message kept is that of the leftmost one.
    for (int col = 1; col < 6 && state; ++col) {
      const auto [type, nullable] = kTypes[col - 1];
      if (auto ok = expect_column(*st, col, type, nullable); !ok) state = fail(ok.error());
    }
    if (state) {
      state = FileState{.file_mtime = st->column_int(1),
                        .status = std::string(st->column_text_view(2)),
                        .chunk_count = st->column_int(3),
                        .error = st->column_opt_text(4),
                        .excluded = st->column_int(5) != 0};
    }
    // The path is a view into the current row, which the next step invalidates; `each` must copy
    // it to keep it.
    if (!each(st->column_text_view(0), std::move(state))) break;
  }
  return {};
}

// The callback can only answer a bool, so a row's error is carried out in `bad`. It has to be
// tested apart from `read`, which succeeds when the callback stops the walk.
Result<FilesTable> read_files_table(sql::Database& db) {
  FilesTable table;
  std::optional<std::string> bad;
  auto read = for_each_files_row(db, [&](std::string_view path, Result<FileState>&& row) {
    if (!row) {
      bad = std::move(row.error());
      return false;
    }
    table.insert_or_assign(std::string(path), std::move(*row));
    return true;
  });
  if (!read) return fail(read.error());
  if (bad) return fail(std::move(*bad));
  return table;
}

namespace {
// Runs a statement of the connection's cache with these parameters to its end.
Status run_cached(sql::Database& db, std::string_view sql, const std::vector<sql::Value>& params) {
  auto st = db.cached(sql);
  if (!st) return fail(st.error());
  if (auto b = (*st)->bind_all(params); !b) return fail(b.error());
  for (;;) {
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  return {};
}
}  // namespace

// Times are compared for equality, not order, so a file restored with an older time is indexed
// again. 'failed' and 'pending' rows don't match either, which makes the next run retry them.
bool is_unchanged(const FileState& row, std::int64_t mtime) {
  return row.file_mtime == mtime && (row.status == "indexed" || row.status == "empty") &&
         !row.excluded;
}

Status mark_file_failed(sql::Database& db, std::string_view path, std::int64_t mtime,
                        std::string_view error) {
  return run_cached(db, kFailureUpsert, {std::string(path), mtime, std::string(error)});
}

// Order of work: check the exclusion, delete the old passages, insert the new ones, update the
// `files` row, commit. Readers on other connections see the old passages until the commit, then
// the new ones, not a mixture.
Result<bool> write_file_chunks(sql::Database& db, std::string_view path, std::int64_t mtime,
                               std::span<const EmbeddedPassage> passages) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Every early return below rolls the transaction back. The transaction holds the write lock
  // from its start, so an exclusion is either seen here or made after this commit (and then
  // deletes these passages).
  {
    auto excluded = db.cached(kExcludedOf);
    if (!excluded) return fail(excluded.error());
    if (auto b = (*excluded)->bind(1, std::string(path)); !b) return fail(b.error());
    auto row = (*excluded)->step();
    if (!row) return fail(row.error());
    // The value is taken before the reset, which ends the statement's current row. A path without
    // a row counts as not excluded.
    const bool is_excluded = *row && (*excluded)->column_int(0) != 0;
    (void)(*excluded)->reset();
    // Leaves without committing; nothing has been written at this point.
    if (is_excluded) return false;
  }
  if (auto del = run_cached(db, stmt::kDeleteChunks, {std::string(path)}); !del) {
    return fail(del.error());
  }
  auto insert = db.cached(kInsertChunk);
  if (!insert) return fail(insert.error());
  // One cached statement serves all the passages. SQLite refuses new bindings on a statement that
  // has been stepped and not reset, hence the reset that closes each turn.
  for (const EmbeddedPassage& p : passages) {
    if (auto b = (*insert)->bind_all({std::string(path), mtime, p.label, p.unit, p.text,
                                      sql::Blob{encode_embedding(p.vector)}});
        !b) {
      return fail(b.error());
    }
    auto step = (*insert)->step();
    if (!step) return fail(step.error());
    (void)(*insert)->reset();
  }
  // A file without passages still gets a row, so is_unchanged can skip it next time instead of
  // reading it again.
  const std::string status = passages.empty() ? "empty" : "indexed";
  if (auto up = run_cached(db, kSuccessUpsert, {std::string(path), mtime, status,
                                                static_cast<std::int64_t>(passages.size())});
      !up) {
    return fail(up.error());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return true;
}

// No transaction is opened here: if a delete fails, the paths handled before it stay removed
// unless the caller holds a transaction.
Result<std::uint64_t> purge_paths(sql::Database& db, std::span<const std::string> paths) {
  std::uint64_t removed = 0;
  for (const std::string& path : paths) {
    auto deleted = run_cached(db, stmt::kDeleteChunks, {path});
    if (!deleted) return fail(deleted.error());
    // Must be read before the next delete, which overwrites the change count. With one path of
    // three passages and another of none, the answer is 1: paths are counted, not passages.
    if (db.changes() > 0) ++removed;
    if (auto gone = run_cached(db, stmt::kDeleteFile, {path}); !gone) return fail(gone.error());
  }
  return removed;
}

Status for_each_path(sql::Database& db, std::string_view sql,
                     const std::function<void(std::string_view)>& each) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto ok = expect_column(*st, 0, sql::ColumnType::text); !ok) return fail(ok.error());
    each(st->column_text_view(0));
  }
  return {};
}

// Paths are collected first and deleted once the walk is over, because deleting from the tables
// while a SELECT is reading them makes its remaining rows unpredictable. The copy is also needed
// because each view dies with its row.
Result<std::uint64_t> purge_vanished_paths(sql::Database& db,
                                           const std::function<bool(std::string_view)>& present) {
  std::vector<std::string> vanished;
  auto known = for_each_path(db, stmt::kKnownPaths, [&](std::string_view path) {
    if (!present(path)) vanished.emplace_back(path);
  });
  if (!known) return fail(known.error());
  return purge_paths(db, vanished);
}

Result<std::uint64_t> count_passages(sql::Database& db) {
  auto chunks = count_of(db, kChunkCount);
  if (!chunks) return fail(chunks.error());
  return static_cast<std::uint64_t>(*chunks);
}

// Files are counted from `chunks`, so empty or excluded files without passages don't add to the
// total: one file of three passages and one empty file give 1 and 3.
Result<IndexStats> index_stats(sql::Database& db) {
  auto files = count_of(db, kDistinctFiles);
  if (!files) return fail(files.error());
  auto chunks = count_passages(db);
  if (!chunks) return fail(chunks.error());
  return IndexStats{static_cast<std::uint64_t>(*files), *chunks};
}

// Excluding also resets the row to time 0 and 'pending'. Including the file again changes only the
// flag, so is_unchanged still answers false and the next run indexes it afresh. A path without a
// row gets one in both cases.
Status set_file_excluded(sql::Database& db, std::string_view path, bool excluded) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (excluded) {
    if (auto del = db.execute(stmt::kDeleteChunks, {std::string(path)}); !del) {
      return fail(del.error());
    }
  }
  auto up = db.execute(stmt::kExclusionUpsert,
                       {std::string(path), static_cast<std::int64_t>(excluded ? 1 : 0)});
  if (!up) return fail(up.error());
  return tx->commit();
}

// Shifting the bits out makes the bytes independent of the machine's own order. Example: 1.0f has
// the bits 0x3F800000 and is stored as 00 00 80 3F.
std::string encode_embedding(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    out[4 * i] = static_cast<char>(bits & 0xFF);
    out[4 * i + 1] = static_cast<char>((bits >> 8) & 0xFF);
    out[4 * i + 2] = static_cast<char>((bits >> 16) & 0xFF);
    out[4 * i + 3] = static_cast<char>((bits >> 24) & 0xFF);
  }
  return out;
}

// The division rounds down: 10 bytes give two values and the last two bytes are not read.
std::vector<float> decode_embedding(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = decode_embedding_value(bytes.data() + 4 * i);
  return out;
}

// The caller must guarantee four readable bytes; no alignment is needed, as they are read singly.
// They go through unsigned char because a signed char of 0x80 or more would extend its sign over
// the higher bits.
float decode_embedding_value(const char* bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                             (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  return std::bit_cast<float>(bits);
}

OJson write_failed_list(const std::vector<std::string>& failed) {
  OJson list = OJson::array();
  for (const auto& f : failed) list.push_back(f);
  return list;
}

// Each member is written whatever its value, so a report with only the totals filled still shows
// zeros, an empty list and false elsewhere.
OJson write_index_report(const IndexReport& r) {
  OJson o = OJson::object();
  o["discovered"] = r.discovered;
  o["empty"] = r.empty;
  o["indexed"] = r.indexed;
  o["skipped"] = r.skipped;
  o["excluded"] = r.excluded;
  o["removed"] = r.removed;
  o["failed"] = write_failed_list(r.failed);
  o["total_files"] = r.total_files;
  o["total_chunks"] = r.total_chunks;
  o["cancelled"] = r.cancelled;
  return o;
}

std::string serialize_index_report(const IndexReport& report) {
  return json::dump(write_index_report(report));
}

// --- Progress registry -----------------------------------------------------------------------

namespace {
// `mu` guards `entries`. The transparent comparator lets lookups take a string_view without
// building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, IndexProgress, std::less<>> entries;
};
// A local static is built on first use, and C++ makes that initialisation happen once even when
// several threads arrive together.
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

// Takes no lock itself; the overload it calls does, and std::mutex can't be locked twice by one
// thread.
void set_indexing_progress(std::string_view project_id, const IndexProgress& progress) {
  set_indexing_progress(project_id, progress.detail, progress.done, progress.total);
}

void set_indexing_progress(std::string_view project_id, std::string_view detail,
                           std::uint64_t done, std::uint64_t total) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(project_id);
  // The key string is allocated only for a project's first entry; later updates reuse the node
  // found above.
  if (it == r.entries.end()) it = r.entries.emplace(std::string(project_id), IndexProgress{}).first;
  it->second.detail.assign(detail);  // keeps the text's room from one file to the next
  it->second.done = done;
  it->second.total = total;
}

std::optional<IndexProgress> indexing_progress_of(std::string_view project_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(project_id);
  if (it == r.entries.end()) return std::nullopt;
  // The copy is made before the lock is released, so path and counts belong to the same update.
  return it->second;
}

// Spares the copy of the path. An entry still at 0 of 0 can't be told from a missing one here;
// indexing_progress_of makes that distinction.
IndexCounts indexing_counts_of(std::string_view project_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(project_id);
  if (it == r.entries.end()) return {};
  return {it->second.done, it->second.total};
}

void clear_indexing_progress(std::string_view project_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Erasing through the iterator reuses the string_view lookup, with no key string to build.
  if (auto it = r.entries.find(project_id); it != r.entries.end()) r.entries.erase(it);
}

}  // namespace telva::index
