// history.db, the conversations kept on this computer: its schema, how it is opened at start,
// and every statement of the history on it. The database is shared by every account of the
// computer, so each statement acts only within the project it is given: a conversation id of
// another project is neither read, written, renamed nor deleted.
//
// Each operation holds the connection's mutex for all of its statements and runs them in one
// transaction: it happens whole or not at all. Failures read "historique local : {error}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "shell/app_state.hpp"

namespace telva::history {

inline constexpr std::string_view kHistoryFileName = "history.db";

// Run as one batch on every start; every statement is idempotent.
inline constexpr std::string_view kHistorySchema =
    "PRAGMA secure_delete = ON;\n"
    "CREATE TABLE IF NOT EXISTS conversations (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  session_id TEXT NOT NULL,\n"
    "  title TEXT NOT NULL,\n"
    "  auto_title INTEGER NOT NULL DEFAULT 1,\n"
    "  created_at REAL NOT NULL,\n"
    "  updated_at REAL NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS conversations_session ON conversations(session_id, updated_at);\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  conversation_id TEXT NOT NULL,\n"
    "  role TEXT NOT NULL,\n"
    "  enc TEXT NOT NULL,\n"
    "  created_at REAL NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id, id);\n"
    // The move of a project's history that this computer started and that is not over: its
    // target mode and the mode it left (see local_note_move).
    "CREATE TABLE IF NOT EXISTS history_moves (\n"
    "  session_id TEXT PRIMARY KEY,\n"
    "  target TEXT NOT NULL,\n"
    "  former TEXT NOT NULL\n"
    ");\n"
    // What this computer knows of the platform's conversations of a project: kind 'taken', the
    // conversations it took from the platform and what identified their content then (a move to
    // "server" may replace or delete there only those, unchanged); kind 'added', the rows a move
    // into history.db that is not over has added (a move taken back removes them).
    "CREATE TABLE IF NOT EXISTS platform_copies (\n"
    "  session_id TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  conversation_id TEXT NOT NULL,\n"
    "  title TEXT NOT NULL,\n"
    "  digest TEXT NOT NULL,\n"
    "  PRIMARY KEY (session_id, kind, conversation_id)\n"
    ");\n"
    // Files of the previous version noted a move to "server" here, with nothing else: it becomes
    // a note of that move (which then replaces and deletes nothing on the platform).
    "CREATE TABLE IF NOT EXISTS moves_to_server (session_id TEXT PRIMARY KEY);\n"
    "INSERT OR IGNORE INTO history_moves (session_id, target, former) SELECT session_id, "
    "'server', '' FROM moves_to_server;\n"
    "DELETE FROM moves_to_server;\n";

// Opens (creating when missing) a database at `path` — ":memory:" for an in-memory one — and
// runs the schema. The error is SQLite's text.
Result<sql::Database> open_history_database(const std::string& path);

// history.db in `app_dir` (the folder created private when missing). When it cannot be created,
// opened or given its schema, writes "[telva-desk] historique local : {} — conversations « sur
// ce poste » gardées en mémoire seulement" and falls back to an in-memory database with the
// same schema. Fails only when that fails too ("SQLite en mémoire : {}"), which stops start-up.
Result<std::shared_ptr<shell::HistoryDb>> open_history_db(const std::filesystem::path& app_dir);

// --- Statements -------------------------------------------------------------------------------

// Inserts a conversation row with `auto_title` 1. A row with this id in the same project stays
// as it was and the call succeeds; a row with this id in another project is an error.
Status local_insert_conversation(shell::HistoryDb& db, std::string_view id,
                                 std::string_view project_id, std::string_view title,
                                 double created_at, double updated_at);

// One stored message row.
struct LocalMessageRow {
  std::int64_t id = 0;
  std::string role;
  std::string enc;
  double created_at = 0;
};

// The messages of a conversation of the project, in id order (none for a conversation that the
// project does not hold). A failure at any row discards the rows read so far.
Result<std::vector<LocalMessageRow>> local_load_messages(shell::HistoryDb& db,
                                                         std::string_view project_id,
                                                         std::string_view conversation_id);

// Adds a message to a conversation of the project, sets the conversation's `updated_at` to
// `now` and, when a sealed title is given and the title was never set, the title (then
// `auto_title` 0). Answers the new row id. A conversation that the project does not hold is
// refused ("historique local : conversation introuvable").
Result<std::int64_t> local_save_message(shell::HistoryDb& db, std::string_view project_id,
                                        std::string_view conversation_id, std::string_view role,
                                        std::string_view enc, double now,
                                        const std::optional<std::string>& sealed_title);

// Sets the title of a conversation of the project (and `auto_title` 0); an id that names no
// conversation of the project changes nothing.
Status local_rename_conversation(shell::HistoryDb& db, std::string_view project_id,
                                 std::string_view conversation_id, std::string_view sealed_title);

// Deletes a conversation of the project and its messages; an unknown id changes nothing.
Status local_delete_conversation(shell::HistoryDb& db, std::string_view project_id,
                                 std::string_view conversation_id);

// Deletes every conversation and message of the project, and what this computer noted of its
// moves, then rebuilds the file (VACUUM) so that none of their bytes remain in it. Other
// projects' rows are not touched.
Status local_purge_project(shell::HistoryDb& db, std::string_view project_id);

// The move of a project's history that this computer started, until it is over. Only such a
// note lets this computer finish a move: the platform's mode alone never makes it erase or send
// the history it keeps.
struct MoveNote {
  std::string target;  // "server", "local" or "none"
  std::string former;  // the mode the move left (empty: not known)
};
Result<std::optional<MoveNote>> local_move_note(shell::HistoryDb& db, std::string_view project_id);
Status local_note_move(shell::HistoryDb& db, std::string_view project_id, const MoveNote& note);

// A conversation of the platform as this computer saw it: its id, its title as the platform
// held it, and the digest of its messages as the platform held them.
struct PlatformCopy {
  std::string id;
  std::string title;
  std::string digest;
  bool operator==(const PlatformCopy&) const = default;
};

// The conversations this computer took from the platform for the project (its move to "local"),
// still to be compared with the platform's when the history goes back there.
Result<std::vector<PlatformCopy>> local_taken(shell::HistoryDb& db, std::string_view project_id);

// How a move ends in history.db, in one transaction: the note goes, with the rows recorded as
// added by the move; `purge` also deletes every conversation and message of the project (then
// the file is rebuilt, VACUUM), `forget_taken` what was taken from the platform, `drop_added`
// the added rows themselves (a move taken back).
struct MoveEnd {
  bool purge = false;
  bool forget_taken = false;
  bool drop_added = false;
};
Status local_end_move(shell::HistoryDb& db, std::string_view project_id, const MoveEnd& end);

// One listing row.
struct LocalConversationRow {
  std::string id;
  std::string session_id;
  std::string title;
  double created_at = 0;
  double updated_at = 0;
  std::int64_t user_messages = 0;
};

// The project's conversations, `updated_at` descending then `created_at` descending, each with
// the number of its user messages.
Result<std::vector<LocalConversationRow>> local_list_conversations(shell::HistoryDb& db,
                                                                   std::string_view project_id);

// One conversation copied into history.db from another store, its title and messages already
// sealed.
struct LocalImportMessage {
  std::string role;
  std::string enc;
  double created_at = 0;
};
struct LocalImportConversation {
  std::string id;
  std::string title;
  double created_at = 0;
  double updated_at = 0;
  std::vector<LocalImportMessage> messages;
};

// A conversation of the project set aside under another id and title (this computer's version
// of a conversation that the platform's changed too).
struct LocalAside {
  std::string id;
  std::string new_id;
  std::string new_title;
};

// What a move writes into history.db, in one transaction (all of it or nothing), in this order:
// the conversations of `dropped` deleted with their messages and what was taken of them (deleted
// elsewhere); the rows set aside; each conversation of `put` in the place of the project's row of its id (a
// new row otherwise); the ids recorded as added by the move; the note; the taken conversations
// (`taken` replaces them all, `taken_more` adds or replaces some). An id held by another
// project fails the whole write.
struct LocalMoveWrite {
  std::vector<std::string> dropped;
  std::vector<LocalAside> aside;
  std::vector<LocalImportConversation> put;
  std::vector<std::string> added;
  std::optional<MoveNote> note;
  std::optional<std::vector<PlatformCopy>> taken;
  std::vector<PlatformCopy> taken_more;
};
Status local_write_move(shell::HistoryDb& db, std::string_view project_id,
                        const LocalMoveWrite& write);

// What history.db holds for every project: its conversations and the messages that belong to
// one of them.
struct LocalTotals {
  std::int64_t conversations = 0;
  std::int64_t messages = 0;
};
Result<LocalTotals> local_history_totals(shell::HistoryDb& db);

}  // namespace telva::history
