/*
 * Checks the per-project SQLite index and the in-memory registry that reports how far an indexing
 * run has got. The database tests open an index in a temporary folder of their own, change it
 * through the index functions, then compare the two tables as read back: `files` holds one state
 * row per path, `chunks` the passages. The two tables may disagree, since passages can exist
 * without a row and a failed row can still have passages, and much of the checking is about which
 * side wins. Triggers that raise an error stand in for storage failures, to show that a write is
 * undone as a whole. The registry belongs to the process rather than to a test, so its tests use
 * project names of their own and clear them.
 */
#include "index/rag.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>

#include "index/progress.hpp"
#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

using testing::TempDir;
using testing::write_file;

// The defaults serve tests that look only at the text or at the number of passages; those that
// check stored bytes, labels or units pass their own.
EmbeddedPassage passage(std::string text, std::vector<float> v = {1.0f, 0.0f},
                        std::string label = "page 1", std::string unit = "page") {
  return {std::move(unit), std::move(label), std::move(text), std::move(v)};
}

}  // namespace

// GoogleTest finds this function by argument-dependent lookup in the namespace of FileState, which
// does not search an unnamed namespace. That is why the unnamed namespace closes before it and
// opens again after it.
void PrintTo(const FileState& f, std::ostream* os) {
  *os << "{" << f.file_mtime << ", " << f.status << ", " << f.chunk_count << ", "
      << f.error.value_or("NULL") << ", " << f.excluded << "}";
}

namespace {

// A stored passage without its id, so that rows compare by content. The embedding stays as raw
// bytes, which makes the comparison exact to the bit.
struct ChunkRow {
  std::string path;
  std::int64_t mtime;
  std::string label, unit, text;
  std::string embedding;
  bool operator==(const ChunkRow&) const = default;
};

// Ordering by id gives the rows in the order they were inserted, which lets tests address them by
// position. A file written again therefore moves behind the files left alone.
std::vector<ChunkRow> chunk_rows(sql::Database& db) {
  auto st = db.prepare(
      "SELECT file_path, file_mtime, label, unit, text, embedding FROM chunks ORDER BY id");
  EXPECT_TRUE(st);
  std::vector<ChunkRow> rows;
  while (*st->step()) {
    rows.push_back({st->column_text(0), st->column_int(1), st->column_text(2),
                    st->column_text(3), st->column_text(4),
                    std::string(st->column_blob_view(5))});
  }
  return rows;
}

// A missing path is recorded as a failure and gives a default state, so the calling test carries
// on instead of dereferencing the end iterator.
FileState row_of(sql::Database& db, const std::string& path) {
  auto table = read_files_table(db);
  EXPECT_TRUE(table) << table.error();
  auto it = table->find(path);
  EXPECT_NE(it, table->end()) << path;
  return it == table->end() ? FileState{} : it->second;
}

// The characters outside the kept set are dropped, not replaced: "../../etc/passwd" loses its dots
// and slashes and becomes "etcpasswd", so the name cannot climb out of the rag folder. Multi-byte
// letters, spaces and line breaks go too, and an id with nothing left still gives ".sqlite3".
TEST(IndexDb, FileNameKeepsOnlyLettersDigitsDashAndUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "abc.sqlite3"},
      {"/:.", ".sqlite3"},
      {"Projet-42_x", "Projet-42_x.sqlite3"},
      {"../../etc/passwd", "etcpasswd.sqlite3"},
      {"é€ z\n", "z.sqlite3"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(index_file_name(id), name) << id;
  EXPECT_EQ(index_path("/app", "a/b"), std::filesystem::path("/app/rag/ab.sqlite3"));
}

TEST(IndexDb, OpenCreatesFolderAndSchemaInWalMode) {
  TempDir app;
  // Neither level exists yet, so opening has to create the whole chain of folders and not just the
  // last one.
  const auto nested = app.path() / "pas" / "encore";
  auto db = open_index_db(nested, "p-1");
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "rag" / "p-1.sqlite3"));
  struct stat st{};
  ASSERT_EQ(::stat((nested / "rag").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permission bits alone to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The passages are the user's documents: the file and its write-ahead log are the user's
  // alone, whatever the process's umask.
  ASSERT_TRUE(db->execute("INSERT INTO files (file_path) VALUES ('w.md')"));
  // The insert above gives the log something to hold, and the connection must still be open here:
  // SQLite normally deletes the -wal file when the last connection closes.
  for (const char* name : {"p-1.sqlite3", "p-1.sqlite3-wal"}) {
    ASSERT_EQ(::stat((nested / "rag" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Takes the probe row away again, so that the checks below start from an empty index.
  ASSERT_TRUE(db->execute("DELETE FROM files"));

  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  // The value is in milliseconds: a connection that meets a lock held by another one retries for
  // up to ten seconds before it reports the database as busy.
  auto busy = db->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(*busy->step());
  EXPECT_EQ(busy->column_int(0), 10000);
  // A connection serves one operation on one thread at a time: it has no mutex of its own.
  EXPECT_EQ(sqlite3_db_mutex(db->handle()), nullptr);

  auto stats = index_stats(*db);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->total_files, 0u);
  EXPECT_EQ(stats->total_chunks, 0u);

  // Defaults of a row made with the path alone.
  ASSERT_TRUE(db->execute("INSERT INTO files (file_path) VALUES ('x.md')"));
  EXPECT_EQ(row_of(*db, "x.md"), (FileState{0, "pending", 0, std::nullopt, false}));
}

TEST(IndexDb, OpenFailuresArePrefixed) {
  TempDir app;
  // The application folder is itself a regular file here, so no rag folder can be made beneath it.
  // The next case moves the obstacle one level down, to the rag folder's own name.
  write_file(app / "plein", "un fichier, pas un dossier");
  auto no_dir = open_index_db(app / "plein", "p");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("dossier d'index : ")) << no_dir.error();

  write_file(app / "autre" / "rag", "un fichier où le dossier d'index va");
  auto not_dir = open_index_db(app / "autre", "p");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "dossier d'index : Not a directory (os error 20)");

  std::filesystem::create_directories(app / "rag" / "p.sqlite3");  // a folder where the file goes
  auto no_file = open_index_db(app.path(), "p");
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("ouverture de l'index : ")) << no_file.error();

  // SQLite may open a file without reading its header, and then notices the bad content only at
  // the first statement. Either the opening or the set-up step can therefore report it, and both
  // prefixes are accepted.
  write_file(app / "rag" / "q.sqlite3", std::string(4096, 'x'));  // not a database
  auto garbage = open_index_db(app.path(), "q");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("ouverture de l'index : ") ||
              garbage.error().starts_with("initialisation de l'index : "))
      << garbage.error();

  {  // a `files` object of another kind makes the schema fail
    // The block ends the raw connection before open_index_db opens the same file.
    auto raw = sql::Database::open((app / "rag" / "r.sqlite3").string());
    ASSERT_TRUE(raw->exec("CREATE VIEW files AS SELECT 1 AS file_path"));
  }
  auto schema = open_index_db(app.path(), "r");
  ASSERT_FALSE(schema);
  EXPECT_TRUE(schema.error().starts_with("initialisation de l'index : ")) << schema.error();
}

// The back-fill runs inside open_index_db and derives the missing `files` rows from the passages.
// It has to be repeatable, because it gets its chance at each opening.
TEST(IndexDb, ReopeningKeepsRowsAndBackFillsOldIndexes) {
  TempDir app;
  {
    // An index made before the files table existed.
    std::filesystem::create_directories(app / "rag");
    auto raw = sql::Database::open((app / "rag" / "old.sqlite3").string());
    ASSERT_TRUE(raw->exec(
        "CREATE TABLE chunks (id INTEGER PRIMARY KEY, file_path TEXT NOT NULL, file_mtime "
        "INTEGER NOT NULL, label TEXT NOT NULL, unit TEXT NOT NULL, text TEXT NOT NULL, "
        "embedding BLOB NOT NULL);"
        "INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) VALUES"
        " ('a.pdf', 10, 'p1', 'page', 't', x''), ('a.pdf', 30, 'p2', 'page', 't', x''),"
        " ('a.pdf', 20, 'p3', 'page', 't', x''), ('b.md', 5, 'l', 'lines', 't', x'');"));
  }
  // The row takes the highest mtime of the path's passages, not the last one inserted: a.pdf has
  // 10, 30 and 20 in that order and gets 30, with a count of 3.
  const FilesTable filled = {{"a.pdf", {30, "indexed", 3, std::nullopt, false}},
                             {"b.md", {5, "indexed", 1, std::nullopt, false}}};
  for (int open = 0; open < 2; ++open) {  // a second open adds no row
    auto db = open_index_db(app.path(), "old");
    ASSERT_TRUE(db) << db.error();
    auto table = read_files_table(*db);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(*table, filled);
    EXPECT_EQ(chunk_rows(*db).size(), 4u);
  }
  {
    // An existing row is left alone by the back-fill at the next open.
    auto db = open_index_db(app.path(), "old");
    // The passage of b.md stays in place, so a back-fill that overwrote rows would turn this one
    // back into mtime 5, "indexed", 1.
    ASSERT_TRUE(mark_file_failed(*db, "b.md", 6, "illisible"));
  }
  auto db = open_index_db(app.path(), "old");
  EXPECT_EQ(row_of(*db, "b.md"), (FileState{6, "failed", 0, "illisible", false}));
}

// Passages stored without a files row: what an index made before that table holds, or what a
// run leaves when another run removes the path's row meanwhile.
void insert_raw_chunks(sql::Database& db, const std::string& path,
                       const std::vector<std::int64_t>& mtimes) {
  // One passage is inserted per mtime, so an empty list inserts nothing. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  for (const std::int64_t mtime : mtimes) {
    ASSERT_TRUE(db.execute("INSERT INTO chunks (file_path, file_mtime, label, unit, text, "
                           "embedding) VALUES (?1, ?2, 'l', 'lines', 't', x'')",
                           {path, mtime}));
  }
}

// A path without passages has no entry at all rather than a zero, so an expected map must leave
// such paths out too.
std::map<std::string, std::int64_t> passages_by_path(sql::Database& db) {
  std::map<std::string, std::int64_t> out;
  for (const ChunkRow& row : chunk_rows(db)) ++out[row.path];
  return out;
}

TEST(IndexDb, BackFillGivesARowOnlyToPathsWithout) {
  TempDir app;
  {
    // The back-fill of this first opening finds an empty index. The raw passages come afterwards,
    // so only the openings further down can give them rows.
    auto db = open_index_db(app.path(), "mix");
    ASSERT_TRUE(db) << db.error();
    insert_raw_chunks(*db, "a.pdf", {10, 30, 20});
    ASSERT_TRUE(write_file_chunks(*db, "b.md", 7, std::vector{passage("b")}));
    ASSERT_TRUE(mark_file_failed(*db, "b.md", 8, "illisible"));
    ASSERT_TRUE(set_file_excluded(*db, "c.md", true));
    // The raw insert must follow the exclusion, which would delete the passage. The path then has
    // both an excluded row and a passage, and the row has to win.
    insert_raw_chunks(*db, "c.md", {5});
    ASSERT_TRUE(write_file_chunks(*db, "d.md", 4, {}));
    // Zero is a valid mtime: the path still gets an "indexed" row and is not taken for one without
    // a date.
    insert_raw_chunks(*db, "e.md", {0});
    insert_raw_chunks(*db, "Z.md", {4, 9});
    insert_raw_chunks(*db, "dossier/\xC3\xA9t\xC3\xA9.md", {3});
    // This path begins with the whole name of b.md, which already has a row. It must still count
    // as a path without one.
    insert_raw_chunks(*db, "b.md.old", {2});
  }
  const FilesTable expected = {
      {"a.pdf", {30, "indexed", 3, std::nullopt, false}},
      {"b.md", {8, "failed", 0, "illisible", false}},
      {"b.md.old", {2, "indexed", 1, std::nullopt, false}},
      {"c.md", {0, "pending", 0, std::nullopt, true}},
      {"d.md", {4, "empty", 0, std::nullopt, false}},
      {"dossier/\xC3\xA9t\xC3\xA9.md", {3, "indexed", 1, std::nullopt, false}},
      {"e.md", {0, "indexed", 1, std::nullopt, false}},
      {"Z.md", {9, "indexed", 2, std::nullopt, false}}};
  for (int open = 0; open < 2; ++open) {
    auto db = open_index_db(app.path(), "mix");
    ASSERT_TRUE(db) << db.error();
    auto table = read_files_table(*db);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(*table, expected);
    // The back-fill writes rows only and leaves the passages alone: 3 for a.pdf, 2 for Z.md and 1
    // each for b.md, c.md, e.md, b.md.old and the accented path make 10.
    EXPECT_EQ(chunk_rows(*db).size(), 10u);
  }
}

// Crosses the kinds of `files` row with the number of passages, for paths that still exist and
// paths that have gone. Expectations are collected while the index is filled, then compared with
// what the purge leaves.
TEST(IndexDb, PurgeRemovesEveryVanishedPathOfEitherTable) {
  // The state of the path's `files` row before the purge; `none` means that the path is known from
  // its passages alone.
  enum class Row { none, empty, failed, excluded };
  struct Case {
    std::string path;
    Row row;
    std::size_t passages;
    bool present;
  };
  // Some names are close on purpose: A.md goes while a.md stays, and an accented path goes while
  // the same path with ".bak" stays. Matching without regard to case or by prefix would remove or
  // keep the wrong one.
  const std::vector<Case> cases = {
      {"garde.md", Row::empty, 2, true},
      {"parti.md", Row::empty, 2, false},
      {"vide.md", Row::failed, 0, true},
      {"vide-parti.md", Row::failed, 0, false},
      {"echec-parti.md", Row::failed, 3, false},
      {"orphelin.md", Row::none, 3, true},
      {"orphelin-parti.md", Row::none, 1, false},
      {"exclu.md", Row::excluded, 0, true},
      {"exclu-parti.md", Row::excluded, 0, false},
      {"A.md", Row::empty, 1, false},
      {"a.md", Row::empty, 1, true},
      {"dossier/\xC3\xA9t\xC3\xA9.md", Row::none, 2, false},
      {"dossier/\xC3\xA9t\xC3\xA9.md.bak", Row::empty, 1, true},
  };
  TempDir app;
  auto db = open_index_db(app.path(), "purge");
  ASSERT_TRUE(db) << db.error();
  FilesTable rows_kept;
  std::map<std::string, std::int64_t> passages_kept;
  // The purge returns the number of paths that lost passages, not of rows or passages removed.
  // Here that is 5: vide-parti.md and exclu-parti.md vanish too but had no passages.
  std::uint64_t removed_with_passages = 0;
  for (const Case& c : cases) {
    switch (c.row) {
      case Row::none: break;
      case Row::empty: ASSERT_TRUE(write_file_chunks(*db, c.path, 1, {})); break;
      case Row::failed: ASSERT_TRUE(mark_file_failed(*db, c.path, 1, "e")); break;
      case Row::excluded: ASSERT_TRUE(set_file_excluded(*db, c.path, true)); break;
    }
    // The raw passages go in after the row is made, because write_file_chunks replaces a path's
    // passages and excluding deletes them. The parentheses matter: they build a vector of
    // `passages` elements equal to 1, where braces would list two values.
    insert_raw_chunks(*db, c.path, std::vector<std::int64_t>(c.passages, 1));
    if (c.present) {
      // orphelin.md is present but has no row, so it is expected to keep its passages without the
      // purge giving it one.
      if (c.row != Row::none) rows_kept[c.path] = row_of(*db, c.path);
      if (c.passages > 0) passages_kept[c.path] = static_cast<std::int64_t>(c.passages);
    } else if (c.passages > 0) {
      ++removed_with_passages;
    }
  }
  auto removed = purge_vanished_paths(*db, [&](std::string_view path) {
    for (const Case& c : cases) {
      if (c.path == path) return c.present;
    }
    // Reached if the purge passes on a path in altered form, for instance cut short or with its
    // accents changed. Answering true keeps the data, so the failure is reported for its real
    // cause.
    ADD_FAILURE() << "asked about a path the index does not hold: " << path;
    return true;
  });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, removed_with_passages);
  auto table = read_files_table(*db);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(*table, rows_kept);
  EXPECT_EQ(passages_by_path(*db), passages_kept);

  // A folder emptied: every path left goes.
  auto again = purge_vanished_paths(*db, [](std::string_view) { return false; });
  ASSERT_TRUE(again);
  // Four paths still had passages: garde.md, orphelin.md, a.md and the ".bak" one. The rows of
  // vide.md and exclu.md go as well without being counted.
  EXPECT_EQ(*again, passages_kept.size());
  EXPECT_TRUE(chunk_rows(*db).empty());
  EXPECT_TRUE(read_files_table(*db)->empty());
}

TEST(IndexDb, WriteFileChunksReplacesPassagesInOneTransaction) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  ASSERT_TRUE(db);
  // The second passage has no vector and no unit, to show that both are stored as empty values and
  // that the passage still counts.
  const std::vector<EmbeddedPassage> first = {passage("un", {1.0f, -2.5f}, "page 1"),
                                              passage("deux", {}, "page 2", "")};
  ASSERT_TRUE(write_file_chunks(*db, "docs/a.pdf", 100, first));
  ASSERT_TRUE(write_file_chunks(*db, "b.md", 7, std::vector{passage("autre")}));
  EXPECT_EQ(row_of(*db, "docs/a.pdf"), (FileState{100, "indexed", 2, std::nullopt, false}));
  auto rows = chunk_rows(*db);
  ASSERT_EQ(rows.size(), 3u);
  // Floats are stored as four little-endian bytes each: 1.0f is 0x3F800000, hence 00 00 80 3F, and
  // -2.5f is 0xC0200000. The length 8 is needed because the literal starts with a zero byte, which
  // would otherwise end the string.
  EXPECT_EQ(rows[0], (ChunkRow{"docs/a.pdf", 100, "page 1", "page", "un",
                               std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8)}));
  EXPECT_EQ(rows[1], (ChunkRow{"docs/a.pdf", 100, "page 2", "", "deux", ""}));

  // A new version replaces the file's passages and leaves the other file's alone.
  ASSERT_TRUE(write_file_chunks(*db, "docs/a.pdf", 200, std::vector{passage("neuf")}));
  rows = chunk_rows(*db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "b.md");
  EXPECT_EQ(rows[1].text, "neuf");
  EXPECT_EQ(rows[1].mtime, 200);
  EXPECT_EQ(row_of(*db, "docs/a.pdf"), (FileState{200, "indexed", 1, std::nullopt, false}));

  // No passage: no row in chunks, an 'empty' row in files.
  ASSERT_TRUE(write_file_chunks(*db, "docs/a.pdf", 300, {}));
  EXPECT_EQ(chunk_rows(*db).size(), 1u);
  EXPECT_EQ(row_of(*db, "docs/a.pdf"), (FileState{300, "empty", 0, std::nullopt, false}));

  // docs/a.pdf still has its "empty" row, yet the total is 1: a file without passages is not
  // counted.
  auto stats = index_stats(*db);
  EXPECT_EQ(stats->total_files, 1u);
  EXPECT_EQ(stats->total_chunks, 1u);
}

TEST(IndexDb, FailedWriteLeavesTheFileAsItWas) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  ASSERT_TRUE(write_file_chunks(*db, "a.md", 1, std::vector{passage("ancien")}));
  // Refuse the third insert of the next write: the transaction must undo the delete and the
  // first two inserts.
  ASSERT_TRUE(db->exec(
      "CREATE TRIGGER refuse AFTER INSERT ON chunks WHEN NEW.text = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refusé par le test'); END;"));
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. The old
  // passage can come back only if write_file_chunks itself rolls back.
  auto failed = write_file_chunks(
      *db, "a.md", 2, std::vector{passage("n1"), passage("n2"), passage("poison")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refusé par le test");
  auto rows = chunk_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "ancien");
  EXPECT_EQ(row_of(*db, "a.md"), (FileState{1, "indexed", 1, std::nullopt, false}));
  // The connection is usable afterwards (no transaction left open).
  ASSERT_TRUE(write_file_chunks(*db, "a.md", 3, std::vector{passage("n1")}));
}

TEST(IndexDb, FailureKeepsPassagesUntilTheNextSuccess) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  ASSERT_TRUE(write_file_chunks(*db, "a.pdf", 1, std::vector{passage("x"), passage("y")}));
  ASSERT_TRUE(mark_file_failed(*db, "a.pdf", 2, "erreur du lecteur"));
  // The count in the row drops to 0 although both passages are still stored, so after a failure
  // chunk_count does not tell how many passages the file has.
  EXPECT_EQ(row_of(*db, "a.pdf"), (FileState{2, "failed", 0, "erreur du lecteur", false}));
  EXPECT_EQ(chunk_rows(*db).size(), 2u);

  ASSERT_TRUE(write_file_chunks(*db, "a.pdf", 3, std::vector{passage("z")}));
  EXPECT_EQ(row_of(*db, "a.pdf"), (FileState{3, "indexed", 1, std::nullopt, false}));
  ASSERT_EQ(chunk_rows(*db).size(), 1u);

  // A failure and a success keep the exclusion of an existing row.
  ASSERT_TRUE(set_file_excluded(*db, "a.pdf", true));
  ASSERT_TRUE(mark_file_failed(*db, "a.pdf", 4, "e"));
  EXPECT_TRUE(row_of(*db, "a.pdf").excluded);
  ASSERT_TRUE(write_file_chunks(*db, "a.pdf", 5, std::vector{passage("w")}));
  EXPECT_TRUE(row_of(*db, "a.pdf").excluded);
}

TEST(IndexDb, ExcludingAndIncluding) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  // A file never indexed.
  ASSERT_TRUE(set_file_excluded(*db, "neuf.md", true));
  EXPECT_EQ(row_of(*db, "neuf.md"), (FileState{0, "pending", 0, std::nullopt, true}));
  ASSERT_TRUE(set_file_excluded(*db, "neuf.md", false));
  EXPECT_EQ(row_of(*db, "neuf.md"), (FileState{0, "pending", 0, std::nullopt, false}));

  // An indexed file loses its passages at once; its error text stays.
  ASSERT_TRUE(write_file_chunks(*db, "a.pdf", 9, std::vector{passage("x"), passage("y")}));
  ASSERT_TRUE(write_file_chunks(*db, "b.pdf", 9, std::vector{passage("z")}));
  ASSERT_TRUE(mark_file_failed(*db, "a.pdf", 9, "vieille erreur"));
  ASSERT_TRUE(set_file_excluded(*db, "a.pdf", true));
  // Excluding also resets the mtime to 0 and the status to "pending", so the file no longer passes
  // for unchanged once it is included again. Its two passages had outlived the failure and go now,
  // which leaves only the one of b.pdf.
  EXPECT_EQ(row_of(*db, "a.pdf"), (FileState{0, "pending", 0, "vieille erreur", true}));
  EXPECT_EQ(index_stats(*db)->total_chunks, 1u);
  ASSERT_TRUE(set_file_excluded(*db, "a.pdf", false));
  EXPECT_EQ(row_of(*db, "a.pdf"), (FileState{0, "pending", 0, "vieille erreur", false}));

  // Including an indexed file only clears the flag.
  ASSERT_TRUE(set_file_excluded(*db, "b.pdf", false));
  EXPECT_EQ(row_of(*db, "b.pdf"), (FileState{9, "indexed", 1, std::nullopt, false}));

  // The unchanged test of the job reads these rows.
  auto unchanged = [&](const std::string& path, std::int64_t mtime) {
    // The table is read afresh at each call, so the answer reflects the changes made between the
    // checks.
    auto files = read_files_table(*db);
    EXPECT_TRUE(files) << files.error();
    const auto row = files->find(path);
    return row != files->end() && is_unchanged(row->second, mtime);
  };
  EXPECT_TRUE(unchanged("b.pdf", 9));
  EXPECT_FALSE(unchanged("b.pdf", 10));
  EXPECT_FALSE(unchanged("a.pdf", 0));  // pending
  EXPECT_FALSE(unchanged("c.pdf", 0));  // no row
  ASSERT_TRUE(set_file_excluded(*db, "b.pdf", true));
  ASSERT_TRUE(write_file_chunks(*db, "b.pdf", 9, std::vector{passage("z")}));
  EXPECT_FALSE(unchanged("b.pdf", 9));  // excluded
}

TEST(IndexDb, UnchangedTestOfARow) {
  struct Case {
    FileState row;
    std::int64_t mtime;
    bool unchanged;
  };
  // The mtime must be equal, not merely as recent: a row at 9 is out of date for a file at 8, as
  // when an older copy is put back. "empty" counts as done like "indexed", while "failed" and
  // "pending" lead to another try even at the same mtime.
  const Case cases[] = {
      {{9, "indexed", 3, std::nullopt, false}, 9, true},
      {{9, "empty", 0, std::nullopt, false}, 9, true},
      {{9, "indexed", 3, std::nullopt, false}, 10, false},
      {{9, "indexed", 3, std::nullopt, false}, 8, false},
      {{9, "failed", 0, "illisible", false}, 9, false},
      {{9, "pending", 0, std::nullopt, false}, 9, false},
      {{9, "indexed", 3, std::nullopt, true}, 9, false},  // excluded
      {{0, "indexed", 1, std::nullopt, false}, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_unchanged(c.row, c.mtime), c.unchanged) << c.row.status << " " << c.mtime;
  }
}

// This covers a file excluded while a run is already working on it: the write reports success but
// changes nothing, so the caller need not treat it as an error.
TEST(IndexDb, AnExcludedFileIsNeverWritten) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  ASSERT_TRUE(write_file_chunks(*db, "autre.md", 1, std::vector{passage("autre")}));
  ASSERT_TRUE(set_file_excluded(*db, "a.md", true));
  const FileState excluded{0, "pending", 0, std::nullopt, true};
  // With passages or without, the file keeps the state its exclusion gave it.
  ASSERT_TRUE(write_file_chunks(*db, "a.md", 5, std::vector{passage("x"), passage("y")}));
  EXPECT_EQ(row_of(*db, "a.md"), excluded);
  ASSERT_TRUE(write_file_chunks(*db, "a.md", 6, {}));
  EXPECT_EQ(row_of(*db, "a.md"), excluded);
  auto rows = chunk_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "autre.md");
  // Included again, it is written.
  ASSERT_TRUE(set_file_excluded(*db, "a.md", false));
  ASSERT_TRUE(write_file_chunks(*db, "a.md", 7, std::vector{passage("z")}));
  EXPECT_EQ(row_of(*db, "a.md"), (FileState{7, "indexed", 1, std::nullopt, false}));
}

TEST(IndexDb, ExcludingIsOneTransaction) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  ASSERT_TRUE(write_file_chunks(*db, "a.pdf", 9, std::vector{passage("x"), passage("y")}));
  // The row's update fails after the passages' delete has run.
  ASSERT_TRUE(db->exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN NEW.excluded = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refusé par le test'); END;"));
  auto excluded = set_file_excluded(*db, "a.pdf", true);
  ASSERT_FALSE(excluded);
  EXPECT_EQ(excluded.error(), "refusé par le test");
  // The delete had already run, so finding both passages again shows that it shares a transaction
  // with the row's update.
  EXPECT_EQ(chunk_rows(*db).size(), 2u);
  EXPECT_EQ(row_of(*db, "a.pdf"), (FileState{9, "indexed", 2, std::nullopt, false}));
  // No transaction is left open.
  ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(set_file_excluded(*db, "a.pdf", true));
  EXPECT_TRUE(chunk_rows(*db).empty());
}

TEST(IndexDb, ReadingRefusesColumnsOfAnotherType) {
  TempDir app;
  auto db = open_index_db(app.path(), "p");
  // SQLite does not hold a column to its declared type: 1.5 cannot become an integer without loss
  // and is stored as a real. One such value makes the whole read fail, with the column named in
  // the error, rather than being rounded.
  ASSERT_TRUE(db->exec("INSERT INTO files (file_path, file_mtime) VALUES ('a.md', 1.5)"));
  auto table = read_files_table(*db);
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().find("file_mtime"), std::string::npos) << table.error();
}

TEST(IndexDb, EmbeddingEncoding) {
  const std::vector<float> v = {1.0f, -2.5f, 0.0f, -0.0f, 3.4028235e38f};
  const std::string bytes = encode_embedding(v);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  ASSERT_EQ(bytes.size(), 20u);
  const auto back = decode_embedding(bytes);
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The bits are compared because 0.0f == -0.0f holds, so a lost sign would go unnoticed with a
    // plain comparison.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i]));
  }
  EXPECT_TRUE(encode_embedding({}).empty());
  // 23 bytes hold five whole floats of four bytes, with three left over.
  EXPECT_EQ(decode_embedding(bytes + "\x01\x02\x03").size(), 5u);  // trailing bytes ignored
}

TEST(IndexReport, JsonInDeclaredOrder) {
  IndexReport r;
  r.discovered = 5;
  r.empty = 1;
  r.indexed = 2;
  r.skipped = 1;
  r.excluded = 1;
  r.removed = 3;
  r.failed = {"a.pdf : illisible", "b « c ».docx : délai"};
  r.total_files = 4;
  r.total_chunks = 40;
  r.cancelled = true;
  EXPECT_EQ(serialize_index_report(r),
            R"({"discovered":5,"empty":1,"indexed":2,"skipped":1,"excluded":1,"removed":3,)"
            R"("failed":["a.pdf : illisible","b « c ».docx : délai"],"total_files":4,)"
            R"("total_chunks":40,"cancelled":true})");
  // An empty list of failures is written as [], not left out or written as null.
  EXPECT_EQ(serialize_index_report({}),
            R"({"discovered":0,"empty":0,"indexed":0,"skipped":0,"excluded":0,"removed":0,)"
            R"("failed":[],"total_files":0,"total_chunks":0,"cancelled":false})");
}

TEST(ProgressRegistry, OneEntryPerProject) {
  EXPECT_FALSE(indexing_progress_of("reg-a"));
  set_indexing_progress("reg-a", {"", 0, 3});
  set_indexing_progress("reg-b", {"x.md", 1, 2});
  // Replaces the entry of reg-a as a whole and must leave that of reg-b alone.
  set_indexing_progress("reg-a", {"a.pdf", 2, 3});
  EXPECT_EQ(indexing_progress_of("reg-a"), (IndexProgress{"a.pdf", 2, 3}));
  EXPECT_EQ(indexing_progress_of("reg-b"), (IndexProgress{"x.md", 1, 2}));
  clear_indexing_progress("reg-a");
  // Clearing a project that has no entry is allowed and does nothing.
  clear_indexing_progress("reg-a");
  EXPECT_FALSE(indexing_progress_of("reg-a"));
  EXPECT_TRUE(indexing_progress_of("reg-b"));
  clear_indexing_progress("reg-b");
}

TEST(ProgressRegistry, MovedOnInPlaceFileAfterFile) {
  // Longer and shorter texts one after the other: each replaces the whole previous one.
  const std::vector<IndexProgress> steps = {{"", 0, 3},
                                            {"dossier/un chemin assez long pour le tas.pdf", 0, 3},
                                            {"b.md", 1, 3},
                                            {"", 2, 3},
                                            {"c/d/e.txt", 2, 3}};
  // A project without an entry has counts of 0 and 0, whereas indexing_progress_of returns no
  // value for it.
  EXPECT_EQ(indexing_counts_of("reg-c"), (IndexCounts{0, 0}));
  for (const IndexProgress& step : steps) {
    // This overload takes the parts separately instead of a finished IndexProgress. Going from the
    // long path to "b.md" and to an empty text would show any remains of the previous one.
    set_indexing_progress("reg-c", step.detail, step.done, step.total);
    EXPECT_EQ(indexing_progress_of("reg-c"), step);
    EXPECT_EQ(indexing_counts_of("reg-c"), (IndexCounts{step.done, step.total}));
  }
  clear_indexing_progress("reg-c");
  EXPECT_EQ(indexing_counts_of("reg-c"), (IndexCounts{0, 0}));
  EXPECT_FALSE(indexing_progress_of("reg-c"));
}

}  // namespace
}  // namespace telva::index
