/*
 * Keeps conversations and messages in an SQLite database, along with the notes of a history move.
 * Each operation runs its statements inside one db.with call, which hands it the connection, and
 * passes the result through `local`, which puts the local context on an error. Changes that take
 * several statements are committed together in a transaction. Loading, saving, renaming and
 * deleting match the project id as well, so another project's conversation finds no row. During a
 * move, local_write_move writes the rows and marks them in platform_copies, and local_end_move
 * settles those marks.
 */
#include "history/local_history.hpp"

#include "core/diag.hpp"
#include "core/fs.hpp"
#include "history/records.hpp"

namespace telva::history {

namespace {

std::string local_error(std::string_view error) { return with_context(kLocalContext, error); }

// Passes a success through and puts the local context on an error. Applied once, around db.with,
// so the lambdas return bare errors and the prefix isn't doubled.
template <class T>
Result<T> local(Result<T> r) {
  if (!r) return fail(local_error(r.error()));
  return r;
}

// The case numbers are positions in the sql::Value variant; reordering its alternatives would give
// wrong names in the errors without failing to compile.
std::string_view type_name(const sql::Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

// For a NULL role this reads "colonne 1 (role) : type NULL inattendu"; columns count from 0.
std::string column_type_error(int col, std::string_view name, const sql::Value& v) {
  return "colonne " + std::to_string(col) + " (" + std::string(name) + ") : type " +
         std::string(type_name(v)) + " inattendu";
}

Result<std::string> text_column(const sql::Statement& st, int col, std::string_view name) {
  auto v = st.column_value(col);
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return fail(column_type_error(col, name, v));
}

// A real column also takes an integer value.
Result<double> real_column(const sql::Statement& st, int col, std::string_view name) {
  auto v = st.column_value(col);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return fail(column_type_error(col, name, v));
}

Result<std::int64_t> integer_column(const sql::Statement& st, int col, std::string_view name) {
  auto v = st.column_value(col);
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return fail(column_type_error(col, name, v));
}

// Runs every row of a prepared query through `read`, which answers Status.
template <class Read>
Status each_row(sql::Statement& st, Read read) {
  // Ends on the first of three: a step that fails, no row left, or an error from `read`. Rows
  // already read stay with the caller, which is why the callers test the answer before returning
  // their vector.
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (auto r = read(st); !r) return r;
  }
}

// An existing id is ignored rather than an error, and the count of 0 sends insert_conversation_row
// to check the owner. auto_title starts at 1: the title may still be replaced by an automatic one.
constexpr std::string_view kInsertConversation =
    "INSERT OR IGNORE INTO conversations (id, session_id, title, auto_title, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)";
constexpr std::string_view kConversationProject =
    "SELECT session_id FROM conversations WHERE id = ?1";
// The message is added only to a conversation of the project.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (conversation_id, role, enc, created_at) SELECT ?1, ?2, ?3, ?4 "
    "WHERE EXISTS (SELECT 1 FROM conversations WHERE id = ?1 AND session_id = ?5)";
constexpr std::string_view kTouchConversation =
    "UPDATE conversations SET updated_at = ?1 WHERE id = ?2 AND session_id = ?3";
// The auto_title = 1 test makes the automatic title a one-time step: the first one clears the
// flag, and later calls match no row.
constexpr std::string_view kAutoTitle =
    "UPDATE conversations SET title = ?1, auto_title = 0 WHERE id = ?2 AND session_id = ?3 AND "
    "auto_title = 1";
// Ordered by id, not created_at, so messages with equal times still have a fixed order.
constexpr std::string_view kLoadMessages =
    "SELECT id, role, enc, created_at FROM messages WHERE conversation_id = ?1 AND EXISTS "
    "(SELECT 1 FROM conversations WHERE id = ?1 AND session_id = ?2) ORDER BY id ASC";
// Clearing auto_title keeps a later kAutoTitle from replacing the title the user chose.
constexpr std::string_view kRename =
    "UPDATE conversations SET title = ?1, auto_title = 0 WHERE id = ?2 AND session_id = ?3";
// Looks up the conversation to check its project, so it has to run before kDeleteConversation;
// afterwards EXISTS is false and the messages would stay.
constexpr std::string_view kDeleteMessages =
    "DELETE FROM messages WHERE conversation_id = ?1 AND EXISTS (SELECT 1 FROM conversations "
    "WHERE id = ?1 AND session_id = ?2)";
constexpr std::string_view kDeleteConversation =
    "DELETE FROM conversations WHERE id = ?1 AND session_id = ?2";
constexpr std::string_view kPurgeMessages =
    "DELETE FROM messages WHERE conversation_id IN (SELECT id FROM conversations WHERE "
    "session_id = ?1)";
constexpr std::string_view kPurgeConversations = "DELETE FROM conversations WHERE session_id = ?1";
// Counts only messages of role 'user': 3 of them among 6 messages count as 3. Conversations with
// the same updated_at come latest created first.
constexpr std::string_view kList =
    "SELECT c.id, c.session_id, c.title, c.created_at, c.updated_at, (SELECT COUNT(*) FROM "
    "messages m WHERE m.conversation_id = c.id AND m.role = 'user') FROM conversations c WHERE "
    "c.session_id = ?1 ORDER BY c.updated_at DESC, c.created_at DESC";

// Unlike kInsertMessage it tests no owner; local_write_move uses it right after inserting the
// conversation for the project.
constexpr std::string_view kImportMessage =
    "INSERT INTO messages (conversation_id, role, enc, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kMoveNote =
    "SELECT target, former FROM history_moves WHERE session_id = ?1";
constexpr std::string_view kNoteMove =
    "INSERT OR REPLACE INTO history_moves (session_id, target, former) VALUES (?1, ?2, ?3)";
constexpr std::string_view kForgetMove = "DELETE FROM history_moves WHERE session_id = ?1";
constexpr std::string_view kCopies =
    "SELECT conversation_id, title, digest FROM platform_copies WHERE session_id = ?1 AND kind = "
    "?2 ORDER BY conversation_id";
constexpr std::string_view kNoteCopy =
    "INSERT OR REPLACE INTO platform_copies (session_id, kind, conversation_id, title, digest) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kForgetCopy =
    "DELETE FROM platform_copies WHERE session_id = ?1 AND kind = ?2 AND conversation_id = ?3";
constexpr std::string_view kForgetCopies =
    "DELETE FROM platform_copies WHERE session_id = ?1 AND kind = ?2";
// Reads the 'added' marks and the conversations, so it runs before kDropAddedConversations and
// before the marks are forgotten.
constexpr std::string_view kDropAddedMessages =
    "DELETE FROM messages WHERE conversation_id IN (SELECT c.id FROM conversations c JOIN "
    "platform_copies p ON p.conversation_id = c.id WHERE c.session_id = ?1 AND p.session_id = "
    "?1 AND p.kind = 'added')";
constexpr std::string_view kDropAddedConversations =
    "DELETE FROM conversations WHERE session_id = ?1 AND id IN (SELECT conversation_id FROM "
    "platform_copies WHERE session_id = ?1 AND kind = 'added')";
constexpr std::string_view kSetAsideConversation =
    "UPDATE conversations SET id = ?1, title = ?2 WHERE id = ?3 AND session_id = ?4";
// Has no project test of its own: it may run only after kSetAsideConversation has changed a row.
constexpr std::string_view kSetAsideMessages =
    "UPDATE messages SET conversation_id = ?1 WHERE conversation_id = ?2";
constexpr std::string_view kTaken = "taken";
constexpr std::string_view kAdded = "added";
// The join repeats a conversation for each of its messages, hence DISTINCT, and LEFT JOIN keeps
// those without any. Two conversations with 3 and 0 messages give 4 rows, counted as 2 and 3, as
// COUNT(m.id) skips the NULL of the empty one.
constexpr std::string_view kTotals =
    "SELECT COUNT(DISTINCT c.id), COUNT(m.id) FROM conversations c LEFT JOIN messages m ON "
    "m.conversation_id = c.id";

std::string text(std::string_view s) { return std::string(s); }

// Inserts a conversation row unless one with this id exists; that one must be the project's.
// Answers whether the row was inserted.
Result<bool> insert_conversation_row(sql::Database& conn, std::string_view id,
                                     std::string_view project_id, std::string_view title,
                                     double created_at, double updated_at) {
  auto inserted = conn.execute(kInsertConversation, {text(id), text(project_id), text(title),
                                                    created_at, updated_at});
  if (!inserted) return fail(inserted.error());
  // A row was inserted, so its owner is known; 0 means that the insert was ignored, and the owner
  // of the existing row has to be looked up.
  if (*inserted != 0) return true;
  auto st = conn.prepare(kConversationProject);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, text(id)); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (*row) {
    auto owner = text_column(*st, 0, "session_id");
    if (!owner) return fail(owner.error());
    if (*owner != project_id) return fail("conversation d'un autre projet");
  }
  return false;
}

// Opens no transaction itself; the caller does, so that both deletes stand or fall together.
Status delete_project_rows(sql::Database& conn, std::string_view project_id) {
  const std::vector<sql::Value> params = {text(project_id)};
  if (auto r = conn.execute(kPurgeMessages, params); !r) return fail(r.error());
  if (auto r = conn.execute(kPurgeConversations, params); !r) return fail(r.error());
  return {};
}

}  // namespace

Status local_insert_conversation(shell::HistoryDb& db, std::string_view id,
                                 std::string_view project_id, std::string_view title,
                                 double created_at, double updated_at) {
  return local(db.with([&](sql::Database& conn) -> Status {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    // A false answer, the row already there for this project, counts as success too: inserting the
    // same conversation twice leaves the first row as it is.
    if (auto st = insert_conversation_row(conn, id, project_id, title, created_at, updated_at);
        !st) {
      return fail(st.error());
    }
    return tx->commit();
  }));
}

Result<std::vector<LocalMessageRow>> local_load_messages(shell::HistoryDb& db,
                                                         std::string_view project_id,
                                                         std::string_view conversation_id) {
  return local(db.with([&](sql::Database& conn) -> Result<std::vector<LocalMessageRow>> {
    auto st = conn.prepare(kLoadMessages);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({text(conversation_id), text(project_id)}); !b) {
      return fail(b.error());
    }
    std::vector<LocalMessageRow> rows;
    // A column of the wrong type fails the whole load, so no history is returned with messages
    // silently missing.
    auto done = each_row(*st, [&](const sql::Statement& s) -> Status {
      auto id = integer_column(s, 0, "id");
      if (!id) return fail(id.error());
      auto role = text_column(s, 1, "role");
      if (!role) return fail(role.error());
      auto enc = text_column(s, 2, "enc");
      if (!enc) return fail(enc.error());
      auto created = real_column(s, 3, "created_at");
      if (!created) return fail(created.error());
      rows.push_back({*id, std::move(*role), std::move(*enc), *created});
      return {};
    });
    if (!done) return fail(done.error());
    return rows;
  }));
}

Result<std::int64_t> local_save_message(shell::HistoryDb& db, std::string_view project_id,
                                        std::string_view conversation_id, std::string_view role,
                                        std::string_view enc, double now,
                                        const std::optional<std::string>& sealed_title) {
  return local(db.with([&](sql::Database& conn) -> Result<std::int64_t> {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto inserted = conn.execute(
        kInsertMessage, {text(conversation_id), text(role), text(enc), now, text(project_id)});
    if (!inserted) return fail(inserted.error());
    // The insert selects its values only where the conversation exists in this project, so 0 rows
    // means an unknown or foreign id. The return comes before updated_at is touched.
    if (*inserted == 0) return fail(std::string(kConversationNotFound));
    // Read inside the same db.with as the insert, before another save on this connection can
    // change it.
    const std::int64_t row_id = conn.last_insert_rowid();
    auto touched = conn.execute(kTouchConversation, {now, text(conversation_id), text(project_id)});
    if (!touched) return fail(touched.error());
    // A title that is no longer automatic is no error: kAutoTitle then changes 0 rows and the
    // message is still saved.
    if (sealed_title) {
      auto titled = conn.execute(kAutoTitle,
                                 {*sealed_title, text(conversation_id), text(project_id)});
      if (!titled) return fail(titled.error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return row_id;
  }));
}

Status local_rename_conversation(shell::HistoryDb& db, std::string_view project_id,
                                 std::string_view conversation_id, std::string_view sealed_title) {
  return local(db.with([&](sql::Database& conn) -> Status {
    // The row count isn't looked at, so an id that names no conversation of the project succeeds
    // and changes nothing. updated_at is left alone, which keeps the place in the list.
    auto r = conn.execute(kRename, {text(sealed_title), text(conversation_id), text(project_id)});
    if (!r) return fail(r.error());
    return {};
  }));
}

Status local_delete_conversation(shell::HistoryDb& db, std::string_view project_id,
                                 std::string_view conversation_id) {
  return local(db.with([&](sql::Database& conn) -> Status {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    const std::vector<sql::Value> params = {text(conversation_id), text(project_id)};
    if (auto r = conn.execute(kDeleteMessages, params); !r) return fail(r.error());
    if (auto r = conn.execute(kDeleteConversation, params); !r) return fail(r.error());
    return tx->commit();
  }));
}

Status local_purge_project(shell::HistoryDb& db, std::string_view project_id) {
  // Purging is ending a move with everything forgotten: rows, copy marks of both kinds and the
  // move note go in one transaction, then the database is compacted.
  return local_end_move(db, project_id, MoveEnd{.purge = true, .forget_taken = true});
}

Result<std::optional<MoveNote>> local_move_note(shell::HistoryDb& db,
                                                std::string_view project_id) {
  return local(db.with([&](sql::Database& conn) -> Result<std::optional<MoveNote>> {
    auto st = conn.prepare(kMoveNote);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, text(project_id)); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // No row means that no move is noted, which is an answer and not an error.
    if (!*row) return std::optional<MoveNote>();
    auto target = text_column(*st, 0, "target");
    if (!target) return fail(target.error());
    auto former = text_column(*st, 1, "former");
    if (!former) return fail(former.error());
    return std::optional<MoveNote>(MoveNote{std::move(*target), std::move(*former)});
  }));
}

Status local_note_move(shell::HistoryDb& db, std::string_view project_id, const MoveNote& note) {
  return local(db.with([&](sql::Database& conn) -> Status {
    auto r = conn.execute(kNoteMove, {text(project_id), note.target, note.former});
    if (!r) return fail(r.error());
    return {};
  }));
}

Result<std::vector<PlatformCopy>> local_taken(shell::HistoryDb& db, std::string_view project_id) {
  return local(db.with([&](sql::Database& conn) -> Result<std::vector<PlatformCopy>> {
    auto st = conn.prepare(kCopies);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({text(project_id), text(kTaken)}); !b) return fail(b.error());
    std::vector<PlatformCopy> out;
    auto done = each_row(*st, [&](const sql::Statement& s) -> Status {
      auto id = text_column(s, 0, "conversation_id");
      if (!id) return fail(id.error());
      auto title = text_column(s, 1, "title");
      if (!title) return fail(title.error());
      auto digest = text_column(s, 2, "digest");
      if (!digest) return fail(digest.error());
      out.push_back({std::move(*id), std::move(*title), std::move(*digest)});
      return {};
    });
    if (!done) return fail(done.error());
    return out;
  }));
}

Status local_end_move(shell::HistoryDb& db, std::string_view project_id, const MoveEnd& end) {
  return local(db.with([&](sql::Database& conn) -> Status {
    {
      auto tx = sql::Transaction::begin(conn);
      if (!tx) return fail(tx.error());
      const std::vector<sql::Value> project = {text(project_id)};
      // purge wins when both flags are set; it removes all the project's rows, the added ones
      // among them, so drop_added has nothing left to do.
      if (end.purge) {
        if (auto st = delete_project_rows(conn, project_id); !st) return st;
      } else if (end.drop_added) {
        if (auto r = conn.execute(kDropAddedMessages, project); !r) return fail(r.error());
        if (auto r = conn.execute(kDropAddedConversations, project); !r) return fail(r.error());
      }
      // The 'added' marks go in every case, but only after the drop above has used them: forgotten
      // first, the drop would find nothing to delete.
      if (auto r = conn.execute(kForgetCopies, {text(project_id), text(kAdded)}); !r) {
        return fail(r.error());
      }
      // Kept unless asked for, so that local_taken can still answer them after the move has ended.
      if (end.forget_taken) {
        if (auto r = conn.execute(kForgetCopies, {text(project_id), text(kTaken)}); !r) {
          return fail(r.error());
        }
      }
      // Removed in the same transaction as the marks, so a stop midway leaves the note in place
      // and local_move_note still reports the move.
      if (auto r = conn.execute(kForgetMove, project); !r) return fail(r.error());
      if (auto c = tx->commit(); !c) return c;
    }
    // Outside the transaction (VACUUM cannot run inside one), still under the same lock.
    if (end.purge) return conn.exec("VACUUM");
    return {};
  }));
}

Result<std::vector<LocalConversationRow>> local_list_conversations(shell::HistoryDb& db,
                                                                   std::string_view project_id) {
  return local(db.with([&](sql::Database& conn) -> Result<std::vector<LocalConversationRow>> {
    auto st = conn.prepare(kList);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, text(project_id)); !b) return fail(b.error());
    std::vector<LocalConversationRow> rows;
    auto done = each_row(*st, [&](const sql::Statement& s) -> Status {
      LocalConversationRow row;
      auto id = text_column(s, 0, "id");
      if (!id) return fail(id.error());
      auto session = text_column(s, 1, "session_id");
      if (!session) return fail(session.error());
      auto title = text_column(s, 2, "title");
      if (!title) return fail(title.error());
      auto created = real_column(s, 3, "created_at");
      if (!created) return fail(created.error());
      auto updated = real_column(s, 4, "updated_at");
      if (!updated) return fail(updated.error());
      auto count = integer_column(s, 5, "user_messages");
      if (!count) return fail(count.error());
      rows.push_back({std::move(*id), std::move(*session), std::move(*title), *created, *updated,
                      *count});
      return {};
    });
    if (!done) return fail(done.error());
    return rows;
  }));
}

Status local_write_move(shell::HistoryDb& db, std::string_view project_id,
                        const LocalMoveWrite& write) {
  return local(db.with([&](sql::Database& conn) -> Status {
    // One transaction holds rows, marks and note, so the database shows this write wholly or not
    // at all. The order of the steps matters: conversations are dropped and set aside before new
    // ones are put under ids that may be the same.
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    for (const auto& id : write.dropped) {
      const std::vector<sql::Value> row = {id, text(project_id)};
      if (auto r = conn.execute(kDeleteMessages, row); !r) return fail(r.error());
      if (auto r = conn.execute(kDeleteConversation, row); !r) return fail(r.error());
      if (auto r = conn.execute(kForgetCopy, {text(project_id), text(kTaken), id}); !r) {
        return fail(r.error());
      }
    }
    // Comes before `put`. If id "a" is set aside as "b" and also put, the stored conversation
    // survives as "b" and the new one takes "a"; the other way round, the put would delete the
    // stored one first.
    for (const auto& a : write.aside) {
      auto moved = conn.execute(kSetAsideConversation,
                                {a.new_id, a.new_title, a.id, text(project_id)});
      if (!moved) return fail(moved.error());
      if (*moved == 0) continue;  // not the project's: its messages are not either
      if (auto r = conn.execute(kSetAsideMessages, {a.new_id, a.id}); !r) return fail(r.error());
    }
    for (const auto& conv : write.put) {
      const std::vector<sql::Value> row = {text(conv.id), text(project_id)};
      // Replaces the whole conversation: the old rows go first, so messages aren't appended to the
      // former ones and repeating the write gives the same content.
      if (auto r = conn.execute(kDeleteMessages, row); !r) return fail(r.error());
      if (auto r = conn.execute(kDeleteConversation, row); !r) return fail(r.error());
      // The deletes above reach only this project, so an id held by another project is still
      // there; insert_conversation_row then fails and nothing of the write is committed.
      auto inserted = insert_conversation_row(conn, conv.id, project_id, conv.title,
                                              conv.created_at, conv.updated_at);
      if (!inserted) return fail(inserted.error());
      // A conversation listed twice in one write is written once.
      if (!*inserted || conv.messages.empty()) continue;
      auto st = conn.prepare(kImportMessage);
      if (!st) return fail(st.error());
      for (const auto& m : conv.messages) {
        if (auto b = st->bind_all({text(conv.id), m.role, m.enc, m.created_at}); !b) return b;
        if (auto r = st->step(); !r) return fail(r.error());
        // The statement is prepared once per conversation and reused; SQLite takes no new bindings
        // on a stepped statement until it is reset, so the next message needs this.
        if (auto r = st->reset(); !r) return r;
      }
    }
    for (const auto& id : write.added) {
      // Title and digest stay empty, since the statements that read 'added' marks use only the
      // conversation id.
      if (auto r = conn.execute(kNoteCopy, {text(project_id), text(kAdded), id, "", ""}); !r) {
        return fail(r.error());
      }
    }
    if (write.note) {
      auto r = conn.execute(kNoteMove, {text(project_id), write.note->target, write.note->former});
      if (!r) return fail(r.error());
    }
    // Present but empty is not the same as absent: an empty list forgets the former marks, an
    // absent one keeps them.
    if (write.taken) {
      if (auto r = conn.execute(kForgetCopies, {text(project_id), text(kTaken)}); !r) {
        return fail(r.error());
      }
    }
    // taken replaces, taken_more adds. With A marked before, taken {B} and taken_more {C} leave B
    // and C; without taken, A and C remain. The null pointer stands for the absent list, and
    // neither list is copied.
    for (const auto* list : {write.taken ? &*write.taken : nullptr, &write.taken_more}) {
      if (!list) continue;
      for (const auto& c : *list) {
        auto r = conn.execute(kNoteCopy, {text(project_id), text(kTaken), c.id, c.title, c.digest});
        if (!r) return fail(r.error());
      }
    }
    return tx->commit();
  }));
}

Result<LocalTotals> local_history_totals(shell::HistoryDb& db) {
  return local(db.with([&](sql::Database& conn) -> Result<LocalTotals> {
    // No project is bound: the totals cover the whole database.
    auto st = conn.prepare(kTotals);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY answers one row even on empty tables, here 0 and 0, so this
    // return is only a guard.
    if (!*row) return LocalTotals{};
    auto conversations = integer_column(*st, 0, "conversations");
    if (!conversations) return fail(conversations.error());
    auto messages = integer_column(*st, 1, "messages");
    if (!messages) return fail(messages.error());
    return LocalTotals{*conversations, *messages};
  }));
}

Result<sql::Database> open_history_database(const std::string& path) {
  auto db = sql::Database::open(path, 5000);
  if (!db) return fail(db.error());
  // Run on every open, so the schema must also be accepted by a database that already has its
  // tables.
  if (auto st = db->exec(kHistorySchema); !st) return fail(st.error());  // closes the connection
  return std::move(*db);
}

Result<std::shared_ptr<shell::HistoryDb>> open_history_db(const std::filesystem::path& app_dir) {
  const auto path = app_dir / kHistoryFileName;
  // The lambda joins both steps into one result, so a folder that cannot be prepared and a
  // database that cannot be opened lead to the same fallback.
  Result<sql::Database> db = [&]() -> Result<sql::Database> {
    if (auto st = fs::ensure_private_dir(app_dir); !st) return fail(st.error());
    return open_history_database(path.string());
  }();
  if (db) return std::make_shared<shell::HistoryDb>(std::move(*db));

  // The failure is logged, not returned: the caller still gets a database and can tell the
  // difference by the in_memory flag.
  diag::write(diag::kApp, local_error(db.error()) +
                              " — conversations « sur ce poste » gardées en mémoire seulement");
  // Gets the same schema, so the functions above run on it unchanged, but SQLite discards its
  // content when the connection closes.
  auto memory = open_history_database(":memory:");
  if (!memory) return fail("SQLite en mémoire : " + memory.error());
  return std::make_shared<shell::HistoryDb>(std::move(*memory), /*in_memory=*/true);
}

}  // namespace telva::history
