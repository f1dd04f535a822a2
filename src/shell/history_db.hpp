// The local history database history.db: its schema and how it is opened at start. Every
// statement on its tables belongs to the conversation history; the shell only creates them.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "shell/app_state.hpp"

namespace telva::shell {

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
    "CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id, id);\n";

// Opens (creating when missing) a database at `path` — ":memory:" for an in-memory one — and
// runs the schema. The error is SQLite's text.
Result<sql::Database> open_history_database(const std::string& path);

// history.db in `app_dir` (the folder created private when missing). When it cannot be created,
// opened or given its schema, writes "[telva-desk] historique local : {} — conversations « sur
// ce poste » gardées en mémoire seulement" and falls back to an in-memory database with the
// same schema. Fails only when that fails too ("SQLite en mémoire : {}"), which stops start-up.
Result<std::shared_ptr<HistoryDb>> open_history_db(const std::filesystem::path& app_dir);

}  // namespace telva::shell
