// A thin SQLite 3 wrapper: connections, prepared statements with numbered parameters,
// transactions. Errors are the library's own texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace telva::sql {

// A value to bind or read: NULL, integer, real, text, blob.
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

class Statement;

enum class ColumnType { integer, real, text, blob, null };

class Database {
 public:
  // Who may call into a connection: several threads at once (every call then takes the
  // connection's own mutex), or one thread at a time (no mutex).
  enum class Callers { concurrent, one_at_a_time };

  // Opens (read-write, created if missing) a file or URI. ":memory:" opens an in-memory
  // database. The busy time-out is set on the connection.
  static Result<Database> open(const std::string& path, int busy_timeout_ms = 5000,
                               Callers callers = Callers::concurrent);
  static Result<Database> open_memory();

  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The statement of this text prepared once for the connection and kept with it, reset and
  // cleared of its bindings at every call: for the statements a connection runs over and over.
  // The pointer stays valid while the connection lives; the next call with the same text
  // resets the statement under it.
  Result<Statement*> cached(std::string_view sql);
  // Prepares, binds `params` to ?1..?n, steps to the end; answers the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});
  std::int64_t last_insert_rowid() const;
  // Rows inserted, updated or deleted by the last such statement completed on this connection.
  std::int64_t changes() const;
  // Rows inserted, updated or deleted through this connection since it was opened.
  std::int64_t total_changes() const;
  // A number that differs from the one read earlier on this connection when another
  // connection has committed a change to the database since (PRAGMA data_version; this
  // connection's own commits leave it as it is).
  Result<std::int64_t> data_version();
  std::string last_error() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cached_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are numbered from 1.
  Status bind(int index, const Value& value);
  Status bind_all(const std::vector<Value>& values);
  // True when a row is available, false when done.
  Result<bool> step();
  Status reset();

  int column_count() const;
  bool is_null(int col) const;
  // The type of the value stored in the column of the current row.
  ColumnType column_type(int col) const;
  // The column's name as the statement gives it.
  std::string column_name(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  Value column_value(int col) const;
  // The column's bytes without a copy, valid until the next step, reset or read of the same
  // column as another type.
  std::string_view column_text_view(int col) const;
  std::string_view column_blob_view(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN IMMEDIATE on creation; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_), done_(o.done_) { o.done_ = true; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
  bool done_ = false;
};

}  // namespace telva::sql
