/*
 * Wraps SQLite connections, statements and transactions in owning types whose failures come back
 * as error text. Database owns the connection and a list of prepared statements; Statement owns
 * one compiled statement and keeps the raw connection pointer to read error messages. A typical
 * call goes through prepare() or cached(), then bind(), then step() until it answers false, with
 * columns read between steps. Transaction sends its BEGIN, COMMIT and ROLLBACK through
 * Database::exec(), so the Database must outlive it and stay at the same address.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "core/fs.hpp"

namespace telva::sql {

namespace {

// The database's text for a failure of code `rc`, after its French for the causes a user meets
// and can act on.
std::string error_text(int rc, std::string_view text) {
  const char* french = nullptr;
  // Extended codes keep the primary code in their low byte: 1032 & 0xff is 8, SQLITE_READONLY, so
  // each variant gets the same French text.
  switch (rc & 0xff) {
    case SQLITE_FULL: french = fs::french_cause(ENOSPC); break;
    case SQLITE_READONLY: french = "Écriture refusée"; break;
    case SQLITE_PERM: french = fs::french_cause(EACCES); break;
    case SQLITE_CANTOPEN: french = "Fichier de base de données impossible à ouvrir"; break;
    default: break;
  }
  if (!french) return std::string(text);
  return std::string(french) + " (" + std::string(text) + ")";
}

// The connection's last failure.
std::string last_error_of(sqlite3* db) {
  return error_text(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

Result<Database> Database::open(const std::string& path, int busy_timeout_ms, Callers callers) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    (callers == Callers::concurrent ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. Its message has to be copied
    // before the close, and the close is still needed to free it.
    std::string msg = db ? last_error_of(db) : error_text(rc, sqlite3_errstr(rc));
    if (db) sqlite3_close_v2(db);
    return fail(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return Database(db);
}

Result<Database> Database::open_memory() { return open(":memory:"); }

// Cached statements hold the sqlite3 pointer and not the address of the Database, so they remain
// usable after the move. The source is left with a null handle, which makes its close() harmless.
Database::Database(Database&& o) noexcept : db_(o.db_), cached_(std::move(o.cached_)) {
  o.db_ = nullptr;
}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cached_ = std::move(o.cached_);
    o.db_ = nullptr;
  }
  return *this;
}
Database::~Database() { close(); }

void Database::close() {
  cached_.clear();  // finalized before the connection goes
  // sqlite3_close_v2 accepts a connection that still has unfinalized statements and frees it once
  // the last of them is finalized, so a Statement from prepare() may be destroyed after its
  // Database.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement*> Database::cached(std::string_view sql) {
  // The match is on the exact text: a difference in spacing or case prepares and keeps another
  // statement.
  for (auto& [text, st] : cached_) {
    if (text == sql) {
      sqlite3_reset(st->st_);
      sqlite3_clear_bindings(st->st_);
      return st.get();
    }
  }
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  // The statement lives behind a unique_ptr, so pointers handed out earlier survive when the
  // vector grows and moves its elements.
  cached_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(*st)));
  return cached_.back().second.get();
}

std::string Database::last_error() const { return db_ ? last_error_of(db_) : "base fermée"; }

Status Database::exec(std::string_view sql) {
  if (!db_) return fail("base fermée");
  char* err = nullptr;
  // sqlite3_exec needs a null-terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    // The text in err belongs to SQLite, so it is copied into msg before being freed. Freeing a
    // null err does nothing.
    std::string msg = err ? error_text(rc, err) : last_error_of(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return fail("base fermée");
  sqlite3_stmt* st = nullptr;
  // The length is passed explicitly, so the view needs no terminator.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    return fail(last_error_of(db_));
  }
  return Statement(db_, st);
}

Result<std::int64_t> Database::execute(std::string_view sql, const std::vector<Value>& params) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  // Any rows the statement returns are stepped over and dropped; the statement has to reach its
  // end before the change count is read.
  for (;;) {
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::int64_t Database::last_insert_rowid() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

std::int64_t Database::changes() const {
  return db_ ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0;
}

std::int64_t Database::total_changes() const {
  return db_ ? static_cast<std::int64_t>(sqlite3_total_changes64(db_)) : 0;
}

Result<std::int64_t> Database::data_version() {
  auto st = cached("PRAGMA data_version");
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("data_version absent");
  // Read before the reset, which discards the current row. The reset also ends the read, so the
  // cached statement does not keep a read transaction open between calls.
  const std::int64_t version = (*st)->column_int(0);
  (void)(*st)->reset();
  return version;
}

// Nulling the source keeps its destructor from finalizing the statement that now belongs here.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}
Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Status Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(st_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(st_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(st_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the value may be
    // destroyed before step() runs.
    rc = sqlite3_bind_text64(st_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    // data() of an empty string is not null, so an empty Blob is bound as a zero-length blob and
    // not as NULL.
    rc = sqlite3_bind_blob64(st_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(last_error_of(db_));
  return {};
}

Status Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // values[0] goes to ?1, values[1] to ?2. The first failure stops the loop and leaves the
    // earlier bindings in place.
    if (auto st = bind(static_cast<int>(i + 1), values[i]); !st) return st;
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error_of(db_));
}

Status Statement::reset() {
  // The return code of sqlite3_reset repeats the failure of the last step, which step() has
  // already reported, so it is not passed on here.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(st_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}
std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(st_, col);
  return name ? name : "";
}
std::string_view Statement::column_text_view(int col) const {
  // The text is fetched before its length: sqlite3_column_text may convert the value, and the byte
  // count must be that of the converted form. A NULL column gives an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
std::string_view Statement::column_blob_view(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(st_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(st_, col); }
std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Statement::column_opt_text(int col) const {
  // Tested before any read as text, because the reported type is undefined after a conversion.
  // This is what separates NULL from an empty string, which column_text() answers alike.
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}
Value Statement::column_value(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER: return column_int(col);
    case SQLITE_FLOAT: return column_double(col);
    case SQLITE_TEXT: return column_text(col);
    case SQLITE_BLOB: {
      // SQLite gives a null pointer for a zero-length blob; it becomes an empty Blob, distinct
      // from the nullptr that stands for NULL.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
      const int n = sqlite3_column_bytes(st_, col);
      return Blob{p ? std::string(p, static_cast<std::size_t>(n)) : std::string()};
    }
    default: return nullptr;
  }
}

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE asks for the write lock at once, so a conflict with another writer shows up here and
  // not at the first write inside the transaction.
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // A destructor has no way to report a failed rollback, so its result is dropped.
  if (!done_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  auto st = db_->exec("COMMIT");
  // A failed COMMIT leaves done_ false, so the caller can try again, or the destructor rolls back.
  if (st) done_ = true;
  return st;
}

}  // namespace telva::sql
