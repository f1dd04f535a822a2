/*
 * Opens the conversation history in the application directory and falls back to a database in
 * memory when that fails, so a disk fault costs persistence, not the session. Both go through
 * open_history_database and so get the same schema.
 */
#include "shell/history_db.hpp"

#include "core/diag.hpp"
#include "core/fs.hpp"

namespace telva::shell {

Result<sql::Database> open_history_database(const std::string& path) {
  auto db = sql::Database::open(path, 5000);
  if (!db) return fail(db.error());
  if (auto st = db->exec(kHistorySchema); !st) return fail(st.error());  // closes the connection
  return std::move(*db);
}

Result<std::shared_ptr<HistoryDb>> open_history_db(const std::filesystem::path& app_dir) {
  const auto path = app_dir / kHistoryFileName;
  // Merges two failures, of the directory and of the file, into one result so that either leads to
  // the fallback below.
  Result<sql::Database> db = [&]() -> Result<sql::Database> {
    if (auto st = fs::ensure_private_dir(app_dir); !st) return fail(st.error());
    return open_history_database(path.string());
  }();
  if (db) return std::make_shared<HistoryDb>(std::move(*db));

  diag::write(diag::kApp, "historique local : " + db.error() +
                              " — conversations « sur ce poste » gardées en mémoire seulement");
  auto memory = open_history_database(":memory:");
  if (!memory) return fail("SQLite en mémoire : " + memory.error());
  return std::make_shared<HistoryDb>(std::move(*memory), /*in_memory=*/true);
}

}  // namespace telva::shell
