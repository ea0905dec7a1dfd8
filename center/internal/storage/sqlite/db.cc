#include "center/internal/storage/sqlite/db.h"

#include "go/format.h"

namespace norvik::storage {

const go::Error& ErrNoRows() {
  static const go::Error err = go::New("sql: no rows in result set");
  return err;
}

const go::Error& ErrTxDone() {
  static const go::Error err = go::New("sql: transaction has already been committed or rolled back");
  return err;
}

namespace {

go::Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return go::WithCode(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
}

}  // namespace

namespace {

// Bounds of a connection's statement cache.
constexpr size_t kCachedTexts = 256;
constexpr size_t kIdleStatements = 128;

}  // namespace

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (idle_ != nullptr && conn_->KeepIdle(stmt_, idle_)) return;
  sqlite3_finalize(stmt_);
}

Stmt& Stmt::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Stmt::Step(go::Error* err) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) *err = SqliteError(sqlite3_db_handle(stmt_), rc);
  return false;
}

go::Error Stmt::Exec() {
  go::Error err;
  while (Step(&err)) {
  }
  return err;
}

go::Error Stmt::StepRow() {
  go::Error err;
  if (Step(&err)) return nullptr;
  return err ? err : ErrNoRows();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
std::string Stmt::column_name(int col) const { return sqlite3_column_name(stmt_, col); }

go::Error Conn::Open(const std::string& path, const std::string& attach_io, const std::vector<std::string>& setup,
                     std::unique_ptr<Conn>* out) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    go::Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  sqlite3_extended_result_codes(db, 1);
  if (!attach_io.empty()) {
    const std::string attach = "ATTACH DATABASE ? AS io";
    go::Error err;
    Stmt stmt = conn->Prepare(attach, &err);
    if (err) return go::Errorf("prepare setup query %q: %w", attach, err);
    stmt.Bind(1, attach_io);
    if (go::Error exec_err = stmt.Exec()) return go::Errorf("exec setup query %q: %w", attach, exec_err);
  }
  for (const std::string& sql : setup) {
    go::Error err;
    Stmt stmt = conn->Prepare(sql, &err);
    if (err) return go::Errorf("prepare setup query %q: %w", sql, err);
    if (go::Error exec_err = stmt.Exec()) return go::Errorf("exec setup query %q: %w", sql, exec_err);
  }
  *out = std::move(conn);
  return nullptr;
}

Conn::~Conn() {
  for (auto& [sql, idle] : idle_statements_) {
    for (sqlite3_stmt* stmt : idle) sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db_);
}

Stmt Conn::Prepare(std::string_view sql, go::Error* err) {
  auto cached = idle_statements_.find(sql);
  if (cached != idle_statements_.end() && !cached->second.empty()) {
    sqlite3_stmt* stmt = cached->second.back();
    cached->second.pop_back();
    --idle_count_;
    return Stmt(this, stmt, &cached->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) *err = SqliteError(db_, rc);
  Stmt::IdleList* idle = nullptr;
  if (cache_statements_ && rc == SQLITE_OK && stmt != nullptr) {
    if (cached != idle_statements_.end()) {
      idle = &cached->second;
    } else if (idle_statements_.size() < kCachedTexts) {
      idle = &idle_statements_.try_emplace(std::string(sql)).first->second;
    }
  }
  return Stmt(this, stmt, idle);
}

bool Conn::KeepIdle(sqlite3_stmt* stmt, Stmt::IdleList* idle) {
  if (idle_count_ >= kIdleStatements) return false;
  // Resetting ends the statement's read of the database; its outcome was seen by its steps.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  idle->push_back(stmt);
  ++idle_count_;
  return true;
}

go::Error Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return nullptr;
  go::Error err = go::WithCode(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

go::Error Conn::LastError() const { return SqliteError(db_, sqlite3_errcode(db_)); }

int Conn::Progress(void* self) {
  auto* conn = static_cast<Conn*>(self);
  return conn->interrupt_ctx_ != nullptr && conn->interrupt_ctx_->IsDone() ? 1 : 0;
}

void Conn::SetInterruptContext(const go::Context* ctx) {
  interrupt_ctx_ = ctx;
  sqlite3_progress_handler(db_, ctx != nullptr ? 1000 : 0, ctx != nullptr ? &Conn::Progress : nullptr, this);
}

int64_t PageOffset(const std::string& token) {
  size_t i = 0;
  while (i < token.size() && (token[i] == ' ' || token[i] == '\t')) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  int64_t value = 0;
  bool digits = false;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9' && value < (int64_t{1} << 56)) {
    value = value * 10 + (token[i++] - '0');
    digits = true;
  }
  if (!digits) return 0;
  return negative ? -value : value;
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace norvik::storage
