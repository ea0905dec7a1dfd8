// Plain SQL over one SQLite connection for the engine's databases: prepared statements with
// bound arguments, rows read through a callback, transactions, and errors as go::Error values
// whose text is SQLite's own message. A statement runs under a context: a context that ends
// interrupts it, and the call then reports the context's error.
//
// A Conn is used by one task at a time (the pool and the store access layer see to that).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::model {

// An SQLite failure: Text() is SQLite's message, code() the primary result code.
class SQLiteError : public go::ErrorValue {
 public:
  SQLiteError(int code, int extended, std::string message)
      : code_(code), extended_(extended), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }
  int extended() const { return extended_; }

 private:
  int code_;
  int extended_;
  std::string message_;
};

// The primary SQLite result code anywhere in the error's chain; 0 when there is none.
int SQLiteCode(const go::Error& err);

// A single-row read found nothing: "sql: no rows in result set".
const go::Error& ErrNoRows();

// A blob argument (a std::string argument binds as text).
struct Blob {
  std::string bytes;
};
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
using Args = std::vector<Arg>;

// One result row while it is current.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int Type(int col) const { return sqlite3_column_type(stmt_, col); }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string Text(int col) const;
  int Columns() const { return sqlite3_column_count(stmt_); }

 private:
  sqlite3_stmt* stmt_;
};

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() const { return db_; }

  // Runs one or more statements (parameters only for a single statement) to completion.
  go::Error Exec(const go::Context& ctx, std::string_view sql, const Args& args = {});
  // Runs a query and calls `row` for each row; an error from `row` stops and is returned.
  go::Error Query(const go::Context& ctx, std::string_view sql, const Args& args,
                  const std::function<go::Error(const Row&)>& row);
  // The first row only; ErrNoRows() when there is none.
  go::Error QueryRow(const go::Context& ctx, std::string_view sql, const Args& args,
                     const std::function<void(const Row&)>& row);
  // BEGIN, `fn`, COMMIT; ROLLBACK when `fn` or the commit fails. Inside an open transaction, a
  // savepoint instead.
  go::Error Tx(const go::Context& ctx, const std::function<go::Error(Conn&)>& fn);

  // The connection's last error as an error value.
  go::Error LastError() const;

  // Set while the connection serves a directory read (see vss_access.h); a folder-restricted
  // search refuses to run without it.
  const void* directory_owner = nullptr;

 protected:
  sqlite3* db_;
  uint64_t savepoints_ = 0;
};

}  // namespace engine::model
