// A thin layer over the SQLite C API for the center's store: connections prepared with setup
// statements, prepared statements with bound parameters, and errors as go::Error values whose
// text is SQLite's own message. Nothing here is shared between threads: one connection is used
// by one thread at a time (the writer, or a reader holding it from the pool).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace norvik::storage {

// The single-row read found nothing: "sql: no rows in result set". Reads pass it through
// unchanged, so callers test for it with go::Is.
const go::Error& ErrNoRows();
// A write submitted to a closed store: "sql: transaction has already been committed or rolled
// back".
const go::Error& ErrTxDone();

class Conn;

// One prepared statement. Parameters are bound by position from 1; columns are read from 0.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), idle_(other.idle_) { other.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, double value);
  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Stmt& BindBlob(int index, std::string_view bytes);
  Stmt& BindNull(int index);
  // Binds each argument in turn from parameter 1.
  template <typename... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true with a row, false at the end, or an error in `err`.
  bool Step(go::Error* err);
  // Runs a statement that returns no rows to completion.
  go::Error Exec();
  // Steps once and expects a row; ErrNoRows() when there is none.
  go::Error StepRow();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> NullableText(int col) const;
  int column_count() const;
  std::string column_name(int col) const;

 private:
  friend class Conn;
  using IdleList = std::vector<sqlite3_stmt*>;
  Stmt(Conn* conn, sqlite3_stmt* stmt, IdleList* idle) : conn_(conn), stmt_(stmt), idle_(idle) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
  IdleList* idle_;  // where the statement waits for the next use of its text; null: finalised
};

class Conn {
 public:
  // Opens `path` (read-write, created when missing unless `read_only`) and runs `setup` in
  // order. `attach_io` names io.db, attached as schema "io" through a bound parameter, so any
  // character in the path is safe. Errors: "prepare setup query %q: %w", "exec setup query %q:
  // %w", or SQLite's open error.
  static go::Error Open(const std::string& path, const std::string& attach_io, const std::vector<std::string>& setup,
                        std::unique_ptr<Conn>* out);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares `sql`; a failure comes back in `err` and the statement is unusable.
  Stmt Prepare(std::string_view sql, go::Error* err);
  // From now on, statements this connection prepared are kept when their Stmt ends, reset, and
  // handed out again by Prepare of the same text. For a connection that runs the same few
  // statements over and over (the writer's); they stay visible to sqlite3_next_stmt.
  void CacheStatements() { cache_statements_ = true; }
  // Runs one or more statements without parameters or results.
  go::Error ExecScript(std::string_view sql);
  // Runs one statement with the given parameters.
  template <typename... Args>
  go::Error Exec(std::string_view sql, const Args&... args) {
    go::Error err;
    Stmt stmt = Prepare(sql, &err);
    if (err) return err;
    stmt.BindAll(args...);
    return stmt.Exec();
  }

  // The last SQLite error of this connection as an error value.
  go::Error LastError() const;
  sqlite3* raw() const { return db_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

  // While `ctx` is set, a running statement is interrupted once the context ends.
  void SetInterruptContext(const go::Context* ctx);

 private:
  explicit Conn(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}
  static int Progress(void* self);
  friend class Stmt;
  // Takes back a statement its Stmt is done with, reset and unbound; false when the cache is
  // full and the caller must finalise it.
  bool KeepIdle(sqlite3_stmt* stmt, Stmt::IdleList* idle);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Prepared statements by their SQL text, ready for the next Prepare of the same text:
  // preparing costs more than running most of the store's statements. Bounded in texts and in
  // statements kept.
  bool cache_statements_ = false;
  std::unordered_map<std::string, Stmt::IdleList, TextHash, std::equal_to<>> idle_statements_;
  size_t idle_count_ = 0;

  sqlite3* db_;
  std::chrono::steady_clock::time_point opened_at_;
  const go::Context* interrupt_ctx_ = nullptr;
};

// The open write transaction handed to a TxFunc. Statements run on the writer's connection
// and see the transaction's own uncommitted changes.
class Tx {
 public:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn& conn() { return *conn_; }
  Stmt Prepare(std::string_view sql, go::Error* err) { return conn_->Prepare(sql, err); }
  template <typename... Args>
  go::Error Exec(std::string_view sql, const Args&... args) {
    return conn_->Exec(sql, args...);
  }

 private:
  Conn* conn_;
};

// The offset that a list page token carries: its leading decimal integer (leading blanks and a
// sign allowed, anything after the digits ignored), 0 when it does not begin with one.
int64_t PageOffset(const std::string& token);

// "?, ?, ?": `n` parameter markers for an IN list, so that every listed value is bound.
std::string Placeholders(size_t n);

// A condition on a workflow id (a column or expression naming it): the workflow is no rebuild
// source. A rebuild takes its sources for good, so a workflow failing this never runs, is never
// admitted and never takes results again.
inline std::string NotRebuildSource(std::string_view workflow_id) {
  return "NOT EXISTS (SELECT 1 FROM workflow_rebuild_sources rs WHERE rs.workflow_id=" + std::string(workflow_id) + ")";
}

// A condition on a workflow id: no analysis-mode change of the workflow is still open. While one
// is, the workflow's nodes and outputs are about to be replaced.
inline std::string NoOpenModeChange(std::string_view workflow_id) {
  return "NOT EXISTS (SELECT 1 FROM analysis_mode_changes c WHERE c.workflow_id=" + std::string(workflow_id) +
         " AND c.completed=0)";
}

// The same conditions on a workflow row `w`.
inline const std::string kWorkflowNotRebuildSource = NotRebuildSource("w.workflow_id");
inline const std::string kWorkflowNoOpenModeChange = NoOpenModeChange("w.workflow_id");

// A condition on a workflow row `w`: it runs on the template version its execution target names;
// a migration's pinned version wins for workflows already resolved for the migration's mode.
// json_each is only asked about valid JSON, so one damaged migration-state row cannot make every
// query that places workflows fail; such a row pins nothing.
inline constexpr const char* kOnExecutionTarget =
    "NOT EXISTS (SELECT 1 FROM workflow_execution_targets target WHERE target.template_id=w.template_id AND "
    "COALESCE((SELECT j.value FROM analysis_mode_migration_state s,json_each(s.target_versions_json) j "
    "WHERE s.mode=w.analysis_mode AND json_valid(s.target_versions_json) AND j.key=w.template_id),"
    "target.template_version)<>w.template_version)";

}  // namespace norvik::storage
