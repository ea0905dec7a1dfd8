// The Store's dashboard operations: loading and saving the definition, and the guarded
// execution of user SQL with its row, size, number and time limits.
#include <cmath>

#include "go/format.h"
#include "zrpc/tools/report_metric/local_dashboard/dashboard.h"
#include "zrpc/tools/report_metric/local_dashboard/store.h"

namespace zrpc::report_metric::local_dashboard {

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(5);

using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Binds :start and :end where the statement names them; no other parameter gets a value.
void BindTimeArgs(sqlite3_stmt* stmt, const std::set<std::string>& params, std::chrono::system_clock::time_point start,
                  std::chrono::system_clock::time_point end) {
  auto bind = [&](const char* name, std::chrono::system_clock::time_point t) {
    int index = sqlite3_bind_parameter_index(stmt, name);
    if (index > 0) {
      std::string text = StorageBound(t);
      sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  };
  if (params.count("start")) bind(":start", start);
  if (params.count("end")) bind(":end", end);
}

// Scans the current row; a real that is not finite fails naming its column.
go::Error ScanQueryRow(sqlite3_stmt* stmt, const std::vector<std::string>& columns, std::vector<Value>* row,
                       int64_t* size) {
  row->clear();
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    Value v;
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        v.kind = Value::kInt, v.i = sqlite3_column_int64(stmt, c);
        *size += 24;
        break;
      case SQLITE_FLOAT:
        v.kind = Value::kReal, v.d = sqlite3_column_double(stmt, c);
        if (!std::isfinite(v.d))
          return go::New(go::Sprintf("query column %q contains a non-finite number", columns[static_cast<size_t>(c)]));
        *size += 24;
        break;
      case SQLITE_NULL:
        *size += 4;
        break;
      default: {
        const void* p = sqlite3_column_blob(stmt, c);
        int n = sqlite3_column_bytes(stmt, c);
        v.kind = Value::kText, v.s.assign(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n));
        *size += n;
      }
    }
    row->push_back(std::move(v));
  }
  return nullptr;
}

std::vector<std::string> ColumnNames(sqlite3_stmt* stmt) {
  std::vector<std::string> names;
  for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    names.push_back(name ? name : "");
  }
  return names;
}

go::Error DecodeBoundedRows(Store::ReadConn* conn, sqlite3_stmt* stmt, QueryResult* out) {
  out->columns = ColumnNames(stmt);
  int64_t size = 0;
  for (const std::string& c : out->columns) size += static_cast<int64_t>(c.size());
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return nullptr;
    if (rc != SQLITE_ROW) return go::Wrap(conn->StepError(rc), "read query rows");
    if (out->rows.size() >= kMaxRows) return go::New(go::Sprintf("query exceeds %d rows", kMaxRows));
    std::vector<Value> row;
    if (go::Error err = ScanQueryRow(stmt, out->columns, &row, &size)) return err;
    if (size > kMaxResultBytes) return go::New(go::Sprintf("query result exceeds %d bytes", kMaxResultBytes));
    out->rows.push_back(std::move(row));
  }
}

// InvalidDashboard with the reason after it; go::Is finds the sentinel.
go::Error Rejected(const std::string& reason) {
  return go::Error(std::make_shared<go::BasicError>(InvalidDashboard().Text() + ": " + reason, 0, InvalidDashboard()));
}

bool Ended(const go::Error& err) { return go::Is(err, go::Canceled()) || go::Is(err, go::DeadlineExceeded()); }

}  // namespace

go::Error Store::LoadDashboard(const go::Context& ctx, std::string* out) {
  std::unique_ptr<ReadConn> conn;
  if (go::Error err = LimitedReadConn(ctx, &conn)) return go::Wrap(err, "load dashboard");
  sqlite3_stmt* raw = nullptr;
  if (go::Error err = conn->PrepareTrusted("SELECT config_json FROM dashboard_config WHERE id=1", &raw))
    return go::Wrap(err, "load dashboard");
  Stmt stmt(raw, sqlite3_finalize);
  int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return go::Wrap(rc == SQLITE_DONE ? go::New("no rows") : conn->StepError(rc), "load dashboard");
  out->assign(static_cast<const char*>(sqlite3_column_blob(raw, 0)), static_cast<size_t>(sqlite3_column_bytes(raw, 0)));
  return nullptr;
}

go::Error Store::ValidatePanelQuery(const go::Context& ctx, const std::string& sql) {
  std::set<std::string> params;
  if (go::Error err = InspectReadSQL(sql, false, &params)) return err;
  std::unique_ptr<ReadConn> conn;
  if (go::Error err = LimitedReadConn(ctx, &conn)) return err;
  sqlite3_stmt* raw = nullptr;
  if (go::Error err = conn->Prepare(sql, &raw)) return go::Wrap(err, "validate panel query");
  Stmt stmt(raw, sqlite3_finalize);
  auto epoch = std::chrono::system_clock::time_point();
  BindTimeArgs(raw, params, epoch, epoch + std::chrono::milliseconds(1));
  std::vector<std::string> columns = ColumnNames(raw);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) {
    std::vector<Value> row;
    int64_t size = 0;
    return ScanQueryRow(raw, columns, &row, &size);
  }
  if (rc != SQLITE_DONE) return go::Wrap(conn->StepError(rc), "validate panel query");
  return nullptr;
}

go::Error Store::SaveDashboard(const go::Context& parent, const std::string& body) {
  Dashboard d;
  if (go::Error err = ParseDashboard(body, &d)) return Rejected(err.Text());
  auto [ctx, cancel] = go::WithTimeout(parent, kQueryTimeout);
  for (const Panel& p : d.panels) {
    if (go::Error err = ValidatePanelQuery(ctx, p.sql)) {
      cancel();
      if (Ended(err)) return err;
      return Rejected(go::Sprintf("panel %q SQL: %s", p.id, err.Text()));
    }
  }
  go::Error ended = ctx.Err();
  cancel();
  if (ended) return ended;
  return WithWriter(parent, [&]() -> go::Error {
    if (sqlite3_exec(write_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      return go::New(std::string("begin dashboard save: ") + sqlite3_errmsg(write_));
    sqlite3_stmt* raw = nullptr;
    std::string now = FormatStorageTime(std::chrono::system_clock::now());
    int rc = sqlite3_prepare_v2(write_, "UPDATE dashboard_config SET config_json=?, updated_at=? WHERE id=1", -1, &raw,
                                nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(raw, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(raw, 2, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
      rc = sqlite3_step(raw) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    sqlite3_finalize(raw);
    if (rc != SQLITE_OK) {
      go::Error err = go::New(std::string("save dashboard: ") + sqlite3_errmsg(write_));
      sqlite3_exec(write_, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    }
    if (sqlite3_exec(write_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      go::Error err = go::New(std::string("commit dashboard save: ") + sqlite3_errmsg(write_));
      sqlite3_exec(write_, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    }
    return nullptr;
  });
}

go::Error Store::Query(const go::Context& parent, const std::string& sql, std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::time_point end, QueryResult* out) {
  if (start >= end) return go::New("start must be before end");
  std::set<std::string> params;
  if (go::Error err = InspectReadSQL(sql, true, &params)) return err;
  auto [ctx, cancel] = go::WithTimeout(parent, kQueryTimeout);
  std::unique_ptr<ReadConn> conn;
  go::Error err = LimitedReadConn(ctx, &conn);
  sqlite3_stmt* raw = nullptr;
  if (!err) err = conn->Prepare(sql, &raw);
  if (err) {
    cancel();
    return go::Wrap(err, "query local metrics");
  }
  Stmt stmt(raw, sqlite3_finalize);
  BindTimeArgs(raw, params, start, end);
  QueryResult result;
  err = DecodeBoundedRows(conn.get(), raw, &result);
  stmt.reset();
  conn.reset();
  cancel();
  if (err) return err;
  *out = std::move(result);
  return nullptr;
}

go::Error Store::QueryOverview(const go::Context& parent, std::chrono::system_clock::time_point start,
                               std::chrono::system_clock::time_point end, OverviewResult* out) {
  if (start >= end) return go::New("start must be before end");
  auto [ctx, cancel] = go::WithTimeout(parent, kQueryTimeout);
  struct CancelOnExit {
    go::CancelFunc f;
    ~CancelOnExit() { f(); }
  } on_exit{cancel};
  std::unique_ptr<ReadConn> conn;
  if (go::Error err = LimitedReadConn(ctx, &conn)) return go::Wrap(err, "begin overview snapshot");
  sqlite3* db = conn->db();
  auto exec = [&](const char* sql) -> go::Error {
    sqlite3_stmt* s = nullptr;
    if (go::Error err = conn->PrepareTrusted(sql, &s)) return err;
    int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? go::Error() : conn->StepError(rc);
  };
  if (go::Error err = exec("BEGIN")) return go::Wrap(err, "begin overview snapshot");
  struct Rollback {
    sqlite3* db;
    bool done = false;
    ~Rollback() {
      if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } rollback{db};
  std::string text;
  {
    sqlite3_stmt* raw = nullptr;
    go::Error err = conn->PrepareTrusted("SELECT config_json FROM dashboard_config WHERE id = 1", &raw);
    Stmt stmt(raw, sqlite3_finalize);
    int rc = err ? SQLITE_ERROR : sqlite3_step(raw);
    if (!err && rc != SQLITE_ROW) err = rc == SQLITE_DONE ? go::New("no rows") : conn->StepError(rc);
    if (err) return go::Wrap(err, "load overview dashboard");
    text.assign(static_cast<const char*>(sqlite3_column_blob(raw, 0)), static_cast<size_t>(sqlite3_column_bytes(raw, 0)));
  }
  Dashboard d;
  if (go::Error err = ParseDashboard(text, &d)) return go::Wrap(err, "parse overview dashboard");
  OverviewResult result;
  result.dashboard_json = EncodeDashboard(d);
  for (const Panel& p : d.panels) {
    std::set<std::string> params;
    if (go::Error err = InspectReadSQL(p.sql, false, &params)) return go::Wrap(err, go::Sprintf("panel %q", p.id));
    sqlite3_stmt* raw = nullptr;
    if (go::Error err = conn->Prepare(p.sql, &raw)) return go::Wrap(err, go::Sprintf("query panel %q", p.id));
    Stmt stmt(raw, sqlite3_finalize);
    BindTimeArgs(raw, params, start, end);
    QueryResult r;
    if (go::Error err = DecodeBoundedRows(conn.get(), raw, &r)) return go::Wrap(err, go::Sprintf("read panel %q", p.id));
    result.results.push_back(std::move(r));
  }
  if (go::Error err = exec("COMMIT")) return go::Wrap(err, "commit overview snapshot");
  rollback.done = true;
  *out = std::move(result);
  return nullptr;
}

}  // namespace zrpc::report_metric::local_dashboard
