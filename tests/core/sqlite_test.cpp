/*
 * Runs the SQLite wrapper against real databases, one in memory and one in a file shared by two
 * connections. The first test follows a row from bound parameters through stepping to typed
 * columns, then checks what transactions leave behind. The second separates two ways of noticing
 * writes: change counters for a connection's own work, and the data version for commits made by
 * others.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace telva::sql {
namespace {

TEST(Sqlite, StatementsAndTransactions) {
  auto db = Database::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v REAL, b BLOB)"));
  // The blob is built with an explicit length because its first byte is NUL, which would end a
  // plain C string at once.
  ASSERT_EQ(*db->execute("INSERT INTO t (name, v, b) VALUES (?1, ?2, ?3)",
                         {std::string("é"), 1.5, Blob{std::string("\0x", 2)}}),
            1);
  auto st = db->prepare("SELECT id, name, v, b FROM t WHERE name = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, std::string("é")));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int(0), 1);
  EXPECT_EQ(st->column_text(1), "é");
  EXPECT_DOUBLE_EQ(st->column_double(2), 1.5);
  EXPECT_EQ(std::get<Blob>(st->column_value(3)).bytes, std::string("\0x", 2));
  // One row matches, so the second step succeeds and answers false: the end of the rows is not an
  // error.
  EXPECT_FALSE(*st->step());

  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute("INSERT INTO t (name) VALUES ('rolled back')"));
  }  // no commit: rolled back
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->execute("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  auto count = db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(*count->step());
  // The row named é and the one named 'kept' remain, which makes 2.
  EXPECT_EQ(count->column_int(0), 2);

  auto bad = db->execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: missing");
}

TEST(Sqlite, ChangesAndDataVersion) {
  testing::TempDir dir;
  const std::string path = (dir / "v.sqlite3").string();
  auto a = Database::open(path);
  auto b = Database::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER)"));
  // Both baselines are taken after the table is created, so the setup does not show up in the
  // comparisons below.
  const auto start = a->data_version();
  ASSERT_TRUE(start) << start.error();
  const std::int64_t changes = a->total_changes();

  // What this connection does: counted in its changes, not in its data version. A statement
  // that changes no row counts nothing.
  ASSERT_TRUE(a->execute("INSERT INTO t VALUES (1), (2)"));
  EXPECT_EQ(a->changes(), 2);
  ASSERT_TRUE(a->execute("DELETE FROM t WHERE x = 5"));
  EXPECT_EQ(a->changes(), 0);
  EXPECT_EQ(a->total_changes(), changes + 2);
  EXPECT_EQ(a->data_version(), start);

  // What another connection commits: a new data version here, no change counted here.
  ASSERT_TRUE(b->execute("DELETE FROM t WHERE x = 1"));
  const auto after = a->data_version();
  ASSERT_TRUE(after);
  // Only the difference matters: SQLite gives the number no meaning beyond comparison with an
  // earlier one from the same connection.
  EXPECT_NE(*after, *start);
  EXPECT_EQ(a->data_version(), after);
  EXPECT_EQ(a->total_changes(), changes + 2);
  // The inserts of 1 and 2 belong to `a`; `b` only deleted the row holding 1.
  EXPECT_EQ(b->total_changes(), 1);
}

}  // namespace
}  // namespace telva::sql
