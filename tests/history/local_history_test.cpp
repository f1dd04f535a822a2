// history.db: statements confined to their project, each operation whole or not at all, the
// purge that leaves no byte of a project in the file, and the fallback that never touches a
// file it could not open.
#include "history/local_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/diag.hpp"
#include "support/temp_dir.hpp"

namespace telva::history {
namespace {

// Drives the local_* functions and the two ways of opening the history, then checks the outcome
// through the same functions or through raw SQL. Most tests use an in-memory database, new and
// empty at each call; those about bytes, reopening or older tables use a file in a temporary
// folder. The SQL helpers borrow the connection through HistoryDb::with and are not confined to a
// project, so they can show what a confined function left alone. Times are plain numbers passed in
// by the tests, so order and ties do not depend on a clock.
std::shared_ptr<shell::HistoryDb> memory_db() {
  auto db = history::open_history_database(":memory:");
  EXPECT_TRUE(db) << db.error();
  return std::make_shared<shell::HistoryDb>(std::move(*db));
}

// Creates the file and its tables if the path does not exist yet; otherwise it opens the rows
// already there.
std::shared_ptr<shell::HistoryDb> file_db(const std::filesystem::path& path) {
  auto db = history::open_history_database(path.string());
  EXPECT_TRUE(db) << db.error();
  return std::make_shared<shell::HistoryDb>(std::move(*db));
}

// Reads the first column of the first row, so the query must return one, as COUNT(*) does even on
// an empty table. It sees the rows of all projects unless the SQL filters them.
std::int64_t count(shell::HistoryDb& db, std::string_view sql, const std::vector<sql::Value>& p = {}) {
  return db.with([&](sql::Database& c) -> std::int64_t {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(st->bind_all(p));
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int(0);
  });
}

// Joins the title and its automatic flag: "telv1:TITRE1/0" is the title TITRE1 with the flag
// cleared, "/1" a title that an automatic one may still replace. The lookup is by id alone,
// whatever the project.
std::string title_of(shell::HistoryDb& db, const std::string& id) {
  return db.with([&](sql::Database& c) {
    auto st = c.prepare("SELECT title || '/' || auto_title FROM conversations WHERE id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, id));
    return st->step().value_or(false) ? st->column_text(0) : std::string("<absent>");
  });
}

// Returns void because ASSERT_TRUE needs it; a failure here leaves this helper, not the calling
// test.
void exec(shell::HistoryDb& db, std::string_view sql) {
  auto st = db.with([&](sql::Database& c) { return c.exec(sql); });
  ASSERT_TRUE(st) << st.error();
}

TEST(LocalHistory, SaveSetsTimeAndTitleOnlyWhileAutomatic) {
  auto db = memory_db();
  ASSERT_TRUE(local_insert_conversation(*db, "c1", "p1", "Nouvelle conversation", 10, 10));
  // The conversation starts with its flag at 1, so this first save puts the automatic title in
  // place and clears the flag.
  auto first = local_save_message(*db, "p1", "c1", "user", "telv1:AAAA", 20, "telv1:TITRE1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(title_of(*db, "c1"), "telv1:TITRE1/0");
  // A later automatic title does not replace the first one, nor one the user chose.
  ASSERT_TRUE(local_rename_conversation(*db, "p1", "c1", "telv1:CHOISI"));
  auto second = local_save_message(*db, "p1", "c1", "user", "telv1:BBBB", 30, "telv1:TITRE2");
  ASSERT_TRUE(second) << second.error();
  // A save returns the id of its message, and ids grow with each insert.
  EXPECT_GT(*second, *first);
  EXPECT_EQ(title_of(*db, "c1"), "telv1:CHOISI/0");

  auto rows = local_list_conversations(*db, "p1");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // Each save moves updated_at to the time of its message, here from 10 to 20 to 30, even when its
  // title is ignored; created_at stays at 10.
  EXPECT_EQ((*rows)[0].updated_at, 30.0);
  EXPECT_EQ((*rows)[0].created_at, 10.0);
  EXPECT_EQ((*rows)[0].user_messages, 2);

  auto loaded = local_load_messages(*db, "p1", "c1");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, *first);
  EXPECT_EQ((*loaded)[1].enc, "telv1:BBBB");
  EXPECT_EQ((*loaded)[1].created_at, 30.0);
}

TEST(LocalHistory, ListingOrderAndUserMessageCount) {
  auto db = memory_db();
  ASSERT_TRUE(local_insert_conversation(*db, "old", "p1", "A", 1, 5));
  ASSERT_TRUE(local_insert_conversation(*db, "new", "p1", "B", 2, 9));
  ASSERT_TRUE(local_insert_conversation(*db, "tie-late", "p1", "C", 4, 5));
  // The most recent row of all, but in p2: it would come first if the listing forgot the project.
  ASSERT_TRUE(local_insert_conversation(*db, "elsewhere", "p2", "D", 1, 99));
  for (const char* role : {"user", "assistant", "user", "assistant", "tool", "assistant"}) {
    // Saved at 5, the time "old" already has; a later time would break the tie with "tie-late"
    // that is checked below.
    ASSERT_TRUE(local_save_message(*db, "p1", "old", role, "e", 5, std::nullopt));
  }
  auto rows = local_list_conversations(*db, "p1");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "new");
  EXPECT_EQ((*rows)[1].id, "tie-late");  // same updated_at: the later creation first
  EXPECT_EQ((*rows)[2].id, "old");
  EXPECT_EQ((*rows)[2].user_messages, 2);
  EXPECT_EQ((*rows)[2].session_id, "p1");
}

// history.db is shared by every account of the computer: a conversation of another project is
// out of reach whatever id is given.
TEST(LocalHistory, StatementsStayInsideTheirProject) {
  auto db = memory_db();
  ASSERT_TRUE(local_insert_conversation(*db, "theirs", "p2", "telv1:LEUR", 1, 1));
  ASSERT_TRUE(local_save_message(*db, "p2", "theirs", "user", "telv1:SECRET", 1, std::nullopt));

  auto saved = local_save_message(*db, "p1", "theirs", "user", "telv1:INTRUS", 2, "telv1:T");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "historique local : conversation introuvable");
  // An id that exists in another project and one that exists nowhere give the same error, so the
  // caller cannot tell them apart.
  auto missing = local_save_message(*db, "p1", "nowhere", "user", "telv1:X", 2, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "historique local : conversation introuvable");

  // Renaming or deleting a conversation of another project reports success but matches no row; the
  // checks further down show that nothing changed.
  EXPECT_TRUE(local_rename_conversation(*db, "p1", "theirs", "telv1:RENOMME"));
  EXPECT_TRUE(local_delete_conversation(*db, "p1", "theirs"));
  auto loaded = local_load_messages(*db, "p1", "theirs");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  // An insert cannot pass over the row in silence as those do: the caller would believe it owns an
  // id that belongs to p2.
  auto taken = local_insert_conversation(*db, "theirs", "p1", "Nouvelle conversation", 3, 3);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "historique local : conversation d'un autre projet");

  // The flag is still 1, so neither the refused save with its title nor the rename reached the
  // row.
  EXPECT_EQ(title_of(*db, "theirs"), "telv1:LEUR/1");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM conversations WHERE session_id = 'p2'"), 1);

  // The same id again in its own project keeps the row as it was.
  ASSERT_TRUE(local_save_message(*db, "p2", "theirs", "user", "e", 4, "telv1:AUTO"));
  // Inserting again succeeds without resetting anything: the title stays AUTO and the flag stays
  // 0, so a later automatic title is still ignored.
  ASSERT_TRUE(local_insert_conversation(*db, "theirs", "p2", "Nouvelle conversation", 5, 5));
  EXPECT_EQ(title_of(*db, "theirs"), "telv1:AUTO/0");
}

TEST(LocalHistory, AFailedStepLeavesNothingHalfDone) {
  auto db = memory_db();
  ASSERT_TRUE(local_insert_conversation(*db, "c1", "p1", "T", 1, 1));
  ASSERT_TRUE(local_save_message(*db, "p1", "c1", "user", "telv1:GARDE", 1, std::nullopt));

  // The message insert succeeds, the following update fails: the insert is undone.
  exec(*db,
       "CREATE TRIGGER fail_update BEFORE UPDATE ON conversations "
       "BEGIN SELECT RAISE(ABORT, 'panne simulée'); END;");
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction open,
  // so the message inserted before it disappears only if the function rolls back the whole
  // operation.
  auto saved = local_save_message(*db, "p1", "c1", "user", "telv1:PERDU", 2, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "historique local : panne simulée");
  // The one message left is GARDE, saved before the trigger existed.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages"), 1);
  exec(*db, "DROP TRIGGER fail_update");

  // The messages are deleted, then deleting the row fails: the messages come back.
  exec(*db,
       "CREATE TRIGGER fail_delete BEFORE DELETE ON conversations "
       "BEGIN SELECT RAISE(ABORT, 'panne simulée'); END;");
  auto deleted = local_delete_conversation(*db, "p1", "c1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "historique local : panne simulée");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages"), 1);
  // The same trigger stops the purge after its deletes have begun, and it too must give the
  // messages back.
  auto purged = local_purge_project(*db, "p1");
  ASSERT_FALSE(purged);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages"), 1);
  exec(*db, "DROP TRIGGER fail_delete");

  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(local_delete_conversation(*db, "p1", "c1"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM conversations"), 0);
}

TEST(LocalHistory, PurgeLeavesNoByteOfTheProjectInTheFile) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  auto db = file_db(path);
  // Makes each message about 1500 bytes: 2 projects with 4 conversations of 25 messages give some
  // 300,000 bytes, so the rows of both projects spread over many pages of the file.
  const std::string pad(1500, 'Q');
  for (int c = 0; c < 4; ++c) {
    for (const char* project : {"p1", "p2"}) {
      const std::string id = std::string(project) + "-c" + std::to_string(c);
      ASSERT_TRUE(local_insert_conversation(*db, id, project, "telv1:TITRE" + id, c, c));
      for (int m = 0; m < 25; ++m) {
        // The project name sits right after the marker, giving "SCELLEp1" or "SCELLEp2", so the
        // raw bytes of the file show whose row they came from.
        const std::string enc = "telv1:SCELLE" + std::string(project) + pad;
        ASSERT_TRUE(local_save_message(*db, project, id, "user", enc, m, std::nullopt));
      }
    }
  }
  const auto size_before = std::filesystem::file_size(path);
  ASSERT_TRUE(local_purge_project(*db, "p1"));
  // Read while the database is still open, so the purge itself must have rewritten the file, not a
  // later close. A plain SQLite delete can leave the old bytes in freed pages.
  const std::string bytes = testing::read_file(path);
  // A smaller file shows that the freed pages were given back, not merely overwritten.
  EXPECT_LT(bytes.size(), size_before);
  EXPECT_EQ(bytes.find("SCELLEp1"), std::string::npos);
  EXPECT_EQ(bytes.find("TITREp1"), std::string::npos);
  // The other project must survive, and finding its marker also proves that the search can see
  // message text in the raw file.
  EXPECT_NE(bytes.find("SCELLEp2"), std::string::npos);

  auto rows = local_list_conversations(*db, "p2");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  // 4 conversations of 25 messages, all of p2.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages"), 100);
  // A project without rows purges as well (the vacuum still runs).
  EXPECT_TRUE(local_purge_project(*db, "p1"));
}

TEST(LocalHistory, ColumnOfAnotherTypeIsAnError) {
  auto db = memory_db();
  exec(*db,
       "INSERT INTO conversations (id, session_id, title, created_at, updated_at) "
       "VALUES ('c1', 'p1', 'T', 'hier', 1)");
  // SQLite keeps 'hier' as TEXT even in a numeric column. The listing must report it with the
  // column's number and name, where a plain conversion would quietly read it as 0.
  auto rows = local_list_conversations(*db, "p1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "historique local : colonne 3 (created_at) : type TEXT inattendu");

  exec(*db, "UPDATE conversations SET created_at = 1");
  exec(*db,
       "INSERT INTO messages (conversation_id, role, enc, created_at) "
       "VALUES ('c1', 'user', X'00', 1)");
  // A blob is stored as a blob even in a TEXT column, so the type has to be checked on reading,
  // message by message.
  auto loaded = local_load_messages(*db, "p1", "c1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "historique local : colonne 2 (enc) : type BLOB inattendu");
}

TEST(HistoryFile, ReopeningKeepsTheRows) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  {
    // The inner block drops this handle before the file is opened again, so the rows below are
    // read back from the file and not from a shared connection.
    auto db = file_db(path);
    ASSERT_TRUE(local_insert_conversation(*db, "c1", "p1", "T", 1, 1));
    ASSERT_TRUE(local_save_message(*db, "p1", "c1", "user", "e", 2, std::nullopt));
  }
  auto db = file_db(path);
  auto rows = local_list_conversations(*db, "p1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].user_messages, 1);
}

// A file written by the previous version (its tables, and its bare note of a move to
// "server") opens with its rows; the note becomes a note of that move, which knows nothing taken
// from the platform (so finishing it replaces and deletes nothing there).
TEST(HistoryFile, AFileOfThePreviousVersionOpensWithItsRowsAndItsNote) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  {
    // Opened through sql::Database directly, because open_history_database would create the
    // current tables before the old ones could be written.
    auto old = sql::Database::open(path.string(), 5000);
    ASSERT_TRUE(old) << old.error();
    ASSERT_TRUE(old->exec(
        "CREATE TABLE conversations (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, title TEXT "
        "NOT NULL, auto_title INTEGER NOT NULL DEFAULT 1, created_at REAL NOT NULL, updated_at "
        "REAL NOT NULL);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT "
        "NULL, role TEXT NOT NULL, enc TEXT NOT NULL, created_at REAL NOT NULL);"
        "CREATE TABLE moves_to_server (session_id TEXT PRIMARY KEY);"
        "INSERT INTO conversations VALUES ('c1', 'p1', 'T', 1, 1, 2);"
        "INSERT INTO messages (conversation_id, role, enc, created_at) VALUES ('c1', 'user', 'e', 2);"
        "INSERT INTO moves_to_server VALUES ('p1');"));
  }
  // The first opening converts the note; the second must find it already converted and neither
  // lose it nor fail on the old table.
  for (int opening = 0; opening < 2; ++opening) {
    auto db = file_db(path);
    auto rows = local_list_conversations(*db, "p1");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].user_messages, 1);
    auto note = local_move_note(*db, "p1");
    // Two levels to check: the read succeeded, and it found a note. For p2, below, the read
    // succeeds and finds none.
    ASSERT_TRUE(note && *note);
    EXPECT_EQ((*note)->target, "server");
    EXPECT_EQ((*note)->former, "");
    EXPECT_EQ(local_taken(*db, "p1").value(), std::vector<PlatformCopy>{});
    // The old table is still there but empty, so the next opening has no bare note left to
    // convert.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM moves_to_server"), 0);
    EXPECT_FALSE(local_move_note(*db, "p2").value());
  }
}

TEST(HistoryFile, AFileThatIsNoDatabaseIsLeftAsItIs) {
  testing::TempDir dir;
  const auto app = dir / "app";
  const std::string garbage = "ceci n'est pas une base SQLite\n" + std::string(5000, 'x');
  testing::write_file(app / "history.db", garbage);
  // Must exist before the opening, since it collects the lines reported from then on.
  diag::Capture lines;
  // Takes the folder, not the path of the file. An unreadable file is no error for the caller: it
  // gets a working database in memory, and a single diagnostic line says that the conversations
  // will not be kept.
  auto db = history::open_history_db(app);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE((*db)->in_memory());
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.contains("— conversations « sur ce poste » gardées en mémoire seulement"));

  // The stand-in works, and the file keeps its bytes even after writes.
  ASSERT_TRUE(local_insert_conversation(**db, "c1", "p1", "T", 1, 1));
  ASSERT_TRUE(local_save_message(**db, "p1", "c1", "user", "e", 2, std::nullopt));
  ASSERT_TRUE(local_purge_project(**db, "p1"));
  // Compared after an insert, a save and a purge, because the purge is the operation that rewrites
  // a whole database file.
  EXPECT_EQ(testing::read_file(app / "history.db"), garbage);
}

}  // namespace
}  // namespace telva::history
