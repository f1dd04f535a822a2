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
    // The projects whose history this computer has started to move to the platform and whose
    // move is not over (see local_mark_move_to_server).
    "CREATE TABLE IF NOT EXISTS moves_to_server (session_id TEXT PRIMARY KEY);\n";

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

// Deletes every conversation and message of the project, then rebuilds the file (VACUUM) so
// that none of their bytes remain in it. Other projects' rows are not touched.
Status local_purge_project(shell::HistoryDb& db, std::string_view project_id);

// Notes (or forgets) that this computer has started to move the project's history to the
// platform: until the move is over, the project's history in a store of this computer is the
// whole of it, and the platform must end up holding exactly that. History found here for a
// project the platform records as "server" without this note came another way (another
// computer moved the project, a move to "local" whose outcome was unknown), and must not
// replace or delete anything there.
Status local_mark_move_to_server(shell::HistoryDb& db, std::string_view project_id, bool started);
Result<bool> local_move_to_server_marked(shell::HistoryDb& db, std::string_view project_id);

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

// What an import does with the conversations the project already holds in history.db.
enum class LocalImport {
  // They go: the project holds exactly the imported conversations afterwards (a move into
  // history.db run again after a failure or a kill writes nothing twice).
  replace,
  // They stay as they are, and an imported conversation with the same id is left out.
  add_missing,
};

// Writes the conversations into the project in one transaction: either all of it happens or
// nothing does. An id held by another project fails the whole import.
Status local_import_conversations(shell::HistoryDb& db, std::string_view project_id,
                                  const std::vector<LocalImportConversation>& conversations,
                                  LocalImport mode);

// What history.db holds for every project: its conversations and the messages that belong to
// one of them.
struct LocalTotals {
  std::int64_t conversations = 0;
  std::int64_t messages = 0;
};
Result<LocalTotals> local_history_totals(shell::HistoryDb& db);

}  // namespace telva::history
