#include "engine/model/sqlite.h"

#include "go/format.h"

namespace engine::model {

int SQLiteCode(const go::Error& err) {
  const SQLiteError* e = go::As<SQLiteError>(err);
  return e ? e->code() : 0;
}

const go::Error& ErrNoRows() {
  static const go::Error err = go::New("sql: no rows in result set");
  return err;
}

std::string Row::Text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, col)) : std::string();
}

go::Error Conn::LastError() const {
  int extended = sqlite3_extended_errcode(db_);
  return go::Error(std::make_shared<SQLiteError>(extended & 0xff, extended, sqlite3_errmsg(db_)));
}

namespace {

// While a statement runs, a context that ends interrupts it.
class Interrupter {
 public:
  Interrupter(const go::Context& ctx, sqlite3* db) : ctx_(ctx), db_(db) {
    sqlite3_progress_handler(db, 1000, &Interrupter::Check, this);
  }
  ~Interrupter() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  static int Check(void* self) { return static_cast<Interrupter*>(self)->ctx_.IsDone() ? 1 : 0; }
  const go::Context& ctx_;
  sqlite3* db_;
};

go::Error Bind(sqlite3_stmt* stmt, const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    const Arg& a = args[i];
    if (std::holds_alternative<std::nullptr_t>(a)) rc = sqlite3_bind_null(stmt, at);
    if (auto* n = std::get_if<int64_t>(&a)) rc = sqlite3_bind_int64(stmt, at, *n);
    if (auto* d = std::get_if<double>(&a)) rc = sqlite3_bind_double(stmt, at, *d);
    if (auto* s = std::get_if<std::string>(&a)) rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (auto* b = std::get_if<Blob>(&a)) rc = sqlite3_bind_blob64(stmt, at, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return go::Errorf("bind argument %d: %s", at, sqlite3_errstr(rc));
  }
  return go::Error();
}

}  // namespace

go::Error Conn::Query(const go::Context& ctx, std::string_view sql, const Args& args,
                      const std::function<go::Error(const Row&)>& row) {
  if (go::Error err = ctx.Err()) return err;
  Interrupter guard(ctx, db_);
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  bool first = true;
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next) != SQLITE_OK) {
      if (ctx.IsDone()) return ctx.Err();
      return LastError();
    }
    tail = next;
    if (!stmt) continue;  // white space or a comment
    go::Error err;
    if (first) err = Bind(stmt, args);
    first = false;
    while (!err) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (row) err = row(Row(stmt));
        continue;
      }
      if (rc != SQLITE_DONE) err = ctx.IsDone() ? ctx.Err() : LastError();
      break;
    }
    sqlite3_finalize(stmt);
    if (err) return err;
  }
  return go::Error();
}

go::Error Conn::Exec(const go::Context& ctx, std::string_view sql, const Args& args) {
  return Query(ctx, sql, args, nullptr);
}

go::Error Conn::QueryRow(const go::Context& ctx, std::string_view sql, const Args& args,
                         const std::function<void(const Row&)>& row) {
  bool found = false;
  go::Error err = Query(ctx, sql, args, [&](const Row& r) -> go::Error {
    if (!found) row(r);
    found = true;
    return go::Error();
  });
  if (err) return err;
  return found ? go::Error() : ErrNoRows();
}

go::Error Conn::Tx(const go::Context& ctx, const std::function<go::Error(Conn&)>& fn) {
  // Inside an open transaction the work becomes a savepoint, so it can still fail on its own.
  const bool nested = !sqlite3_get_autocommit(db_);
  const std::string savepoint = "zk_sp" + std::to_string(++savepoints_);
  auto undo = [&] {
    if (nested) {
      Exec(go::Context::Background(), "ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
    } else if (!sqlite3_get_autocommit(db_)) {
      Exec(go::Context::Background(), "ROLLBACK");
    }
  };
  if (go::Error err = Exec(ctx, nested ? "SAVEPOINT " + savepoint : std::string("BEGIN"))) return err;
  go::Error err;
  try {
    err = fn(*this);
  } catch (...) {
    undo();
    throw;
  }
  if (!err) err = Exec(ctx, nested ? "RELEASE " + savepoint : std::string("COMMIT"));
  if (err) undo();
  return err;
}

}  // namespace engine::model
