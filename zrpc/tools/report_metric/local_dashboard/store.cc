#include "zrpc/tools/report_metric/local_dashboard/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include "go/format.h"

namespace zrpc::report_metric::local_dashboard {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS api_metrics_1m (
  event_id TEXT PRIMARY KEY,
  namespace TEXT NOT NULL,
  service_name TEXT NOT NULL,
  metric_name TEXT NOT NULL,
  host TEXT NOT NULL,
  env TEXT NOT NULL,
  tag1 TEXT NOT NULL,
  tag2 TEXT NOT NULL,
  tag3 TEXT NOT NULL,
  tag4 TEXT NOT NULL,
  tag5 TEXT NOT NULL,
  sum INTEGER NOT NULL,
  count INTEGER NOT NULL,
  min INTEGER NOT NULL,
  p50 INTEGER NOT NULL,
  p99 INTEGER NOT NULL,
  p995 INTEGER NOT NULL,
  max INTEGER NOT NULL,
  histogram_overflow_count INTEGER NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS api_metrics_1m_series_time ON api_metrics_1m(namespace, service_name, metric_name, timestamp);
CREATE INDEX IF NOT EXISTS api_metrics_1m_time ON api_metrics_1m(timestamp);
CREATE TABLE IF NOT EXISTS dashboard_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  config_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)";

// The default dashboard; `filter_totals` and `filter_failures` say whether the totals (the first
// two panels) and the failures panel filter on metric_name, as the earlier defaults did not.
std::string BuildDashboard(bool filter_totals, bool filter_failures) {
  auto where = [](bool filter) { return std::string(filter ? "metric_name = 'request' AND " : ""); };
  std::string range = "timestamp >= :start AND timestamp < :end";
  return "{\"schemaVersion\":1,\"title\":\"Zelkor Local Metrics\",\"refreshSeconds\":15,\"panels\":[\n"
         "{\"id\":\"requests\",\"title\":\"Request Count\",\"kind\":\"stat\",\"sql\":\"SELECT coalesce(sum(count), 0) "
         "AS value FROM api_metrics_1m WHERE " +
         where(filter_totals) + range +
         "\"},\n"
         "{\"id\":\"qps\",\"title\":\"Requests per Second\",\"kind\":\"timeseries\",\"sql\":\"SELECT timestamp AS "
         "time, sum(count)/60.0 AS value FROM api_metrics_1m WHERE " +
         where(filter_totals) + range +
         " GROUP BY timestamp ORDER BY timestamp\"},\n"
         "{\"id\":\"failures\",\"title\":\"Failures by Type\",\"kind\":\"table\",\"sql\":\"SELECT tag2 AS error_type, "
         "sum(count) AS failures FROM api_metrics_1m WHERE " +
         where(filter_failures) + range +
         " AND tag1 = 'fail' GROUP BY tag2 ORDER BY failures DESC\"}\n"
         "]}";
}

go::Error SqliteError(sqlite3* db, std::string_view what) {
  return go::New(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

std::string PercentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// SQLite's built-in functions that a dashboard query may call: core scalars, aggregates, window
// functions, dates, maths and JSON. Anything else (the engine's vector and search functions,
// load_extension, functions other libraries register) is refused.
const std::set<std::string, std::less<>>& AllowedFunctions() {
  static const std::set<std::string, std::less<>> names = {
      "abs", "char", "coalesce", "format", "glob", "hex", "ifnull", "iif", "instr", "length", "like", "likelihood",
      "likely", "lower", "ltrim", "max", "min", "nullif", "printf", "quote", "random", "replace", "round", "rtrim",
      "sign", "soundex", "substr", "substring", "trim", "typeof", "unicode", "unlikely", "upper", "octet_length", "zeroblob", "randomblob",
      "avg", "count", "group_concat", "sum", "total", "row_number", "rank", "dense_rank", "percent_rank",
      "cume_dist", "ntile", "lag", "lead", "first_value", "last_value", "nth_value", "date", "time", "datetime",
      "julianday", "unixepoch", "strftime", "current_date", "current_time", "current_timestamp", "acos", "acosh",
      "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos", "cosh", "degrees", "exp", "floor", "ln",
      "log", "log10", "log2", "mod", "pi", "pow", "power", "radians", "sin", "sinh", "sqrt", "tan", "tanh", "trunc",
      "json", "json_array", "json_array_length", "json_extract", "json_insert", "json_object", "json_patch",
      "json_remove", "json_replace", "json_set", "json_type", "json_valid", "json_quote", "json_group_array",
      "json_group_object", "->", "->>"};
  return names;
}

bool AllowedTable(std::string_view name) {
  return name == "api_metrics_1m" || name == "dashboard_config" || name == "sqlite_master" || name == "sqlite_schema";
}

bool LockWithin(std::timed_mutex& mu, const go::Context& ctx) {
  while (!mu.try_lock_for(std::chrono::milliseconds(5))) {
    if (ctx.IsDone()) return false;
  }
  return true;
}

}  // namespace

std::string FormatStorageTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

const std::string& DefaultDashboard() {
  static const std::string text = BuildDashboard(true, true);
  return text;
}

const std::string& EarlierDefaultDashboard(int which) {
  static const std::string first = BuildDashboard(false, false), second = BuildDashboard(true, false);
  return which == 0 ? first : second;
}

const go::Error& InvalidDashboard() {
  static const go::Error err = go::New("invalid dashboard");
  return err;
}

Store::~Store() { Close(); }

go::Error Store::Open(const go::Context& ctx, const std::string& path, std::unique_ptr<Store>* out) {
  (void)ctx;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return go::New("resolve SQLite path: " + ec.message());
  std::filesystem::path dir = abs.parent_path();
  // Missing folders are made private (0700), existing ones are left as they are.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return go::New("create SQLite directory: " + std::string(strerror(errno)));
  }
  std::string address = "file:" + PercentEncodePath(abs.string());

  std::unique_ptr<Store> store(new Store());
  auto fail = [&](go::Error err) {
    store->Close();
    return err;
  };
  if (sqlite3_open_v2((address + "?mode=rwc").c_str(), &store->write_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(SqliteError(store->write_, "open writable SQLite"));
  sqlite3_busy_timeout(store->write_, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(store->write_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW) {
    sqlite3_finalize(stmt);
    return fail(SqliteError(store->write_, "enable SQLite WAL"));
  }
  mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  if (mode != "wal") return fail(go::New(go::Sprintf("SQLite journal mode is %q, want wal", mode)));
  if (sqlite3_exec(store->write_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(SqliteError(store->write_, "initialize SQLite schema"));

  std::string now = FormatStorageTime(std::chrono::system_clock::now());
  auto run = [&](const char* sql, std::vector<std::string> args, const char* what) -> go::Error {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(store->write_, sql, -1, &s, nullptr) != SQLITE_OK) return SqliteError(store->write_, what);
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? go::Error() : SqliteError(store->write_, what);
  };
  if (go::Error err = run("INSERT INTO dashboard_config(id, config_json, updated_at) VALUES (1, ?, ?) ON CONFLICT(id) "
                          "DO NOTHING",
                          {DefaultDashboard(), now}, "initialize default dashboard"))
    return fail(err);
  if (go::Error err = run("UPDATE dashboard_config SET config_json = ?, updated_at = ? WHERE id = 1 AND config_json "
                          "IN (?, ?)",
                          {DefaultDashboard(), now, EarlierDefaultDashboard(0), EarlierDefaultDashboard(1)},
                          "upgrade default dashboard"))
    return fail(err);

  if (sqlite3_open_v2((address + "?mode=ro").c_str(), &store->read_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    return fail(SqliteError(store->read_, "open read-only SQLite"));
  sqlite3* r = store->read_;
  sqlite3_db_config(r, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(r, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(r, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_enable_load_extension(r, 0);
  sqlite3_busy_timeout(r, 5000);
  sqlite3_set_authorizer(r, &Store::Authorize, store.get());
  sqlite3_progress_handler(r, 1000, &Store::Progress, store.get());
  store->trusted_ = true;
  int rc = sqlite3_exec(r, "SELECT count(*) FROM dashboard_config", nullptr, nullptr, nullptr);
  store->trusted_ = false;
  if (rc != SQLITE_OK) return fail(SqliteError(r, "ping read-only SQLite"));
  *out = std::move(store);
  return nullptr;
}

int Store::Authorize(void* self, int action, const char* a, const char* b, const char* db, const char*) {
  auto* store = static_cast<Store*>(self);
  if (store->trusted_) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      // Reads of common table expressions and whole-row counts come without a database name;
      // any virtual table is refused on its way in (its schema entry cannot be made), and no
      // other database can be attached, so only the main file's own tables remain to check.
      if (!db) return SQLITE_OK;
      return a && AllowedTable(a) && std::string_view(db) == "main" ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      return b && AllowedFunctions().count(std::string_view(b)) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

int Store::Progress(void* self) {
  auto* store = static_cast<Store*>(self);
  return store->read_ctx_.IsDone() ? 1 : 0;
}

go::Error Store::WithWriter(const go::Context& ctx, const std::function<go::Error()>& body) {
  if (!LockWithin(write_mu_, ctx)) return ctx.Err();
  std::lock_guard<std::timed_mutex> lock(write_mu_, std::adopt_lock);
  return body();
}

go::Error Store::Write(const go::Context& ctx, const std::vector<Row>& rows) {
  return WithWriter(ctx, [&]() -> go::Error {
    if (sqlite3_exec(write_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      return SqliteError(write_, "begin metric batch");
    sqlite3_stmt* stmt = nullptr;
    auto rollback = [&](go::Error err) {
      sqlite3_finalize(stmt);
      sqlite3_exec(write_, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    };
    if (sqlite3_prepare_v2(write_,
                           "INSERT INTO api_metrics_1m (event_id, namespace, service_name, metric_name, host, env, "
                           "tag1, tag2, tag3, tag4, tag5, sum, count, min, p50, p99, p995, max, "
                           "histogram_overflow_count, timestamp) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(event_id) DO NOTHING",
                           -1, &stmt, nullptr) != SQLITE_OK)
      return rollback(SqliteError(write_, "prepare metric insert"));
    for (const Row& row : rows) {
      if (ctx.IsDone()) return rollback(go::Wrap(ctx.Err(), "insert metric row"));
      int i = 0;
      auto text = [&](const std::string& s) {
        sqlite3_bind_text(stmt, ++i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      };
      auto integer = [&](int64_t v) { sqlite3_bind_int64(stmt, ++i, v); };
      text(row.EventID), text(row.Namespace), text(row.ServiceName), text(row.MetricName), text(row.Host),
          text(row.Env);
      for (const std::string& tag : row.Tags) text(tag);
      integer(row.Sum), integer(row.Count), integer(row.Min), integer(row.P50), integer(row.P99), integer(row.P995),
          integer(row.Max), integer(row.HistogramOverflowCount);
      text(FormatStorageTime(row.Timestamp));
      if (sqlite3_step(stmt) != SQLITE_DONE) return rollback(SqliteError(write_, "insert metric row"));
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    stmt = nullptr;
    if (sqlite3_exec(write_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return rollback(SqliteError(write_, "commit metric batch"));
    return nullptr;
  });
}

go::Error Store::Close() {
  std::vector<go::Error> errs;
  if (read_) {
    if (sqlite3_close(read_) != SQLITE_OK) errs.push_back(SqliteError(read_, "close read-only SQLite"));
    read_ = nullptr;
  }
  if (write_) {
    if (sqlite3_close(write_) != SQLITE_OK) errs.push_back(SqliteError(write_, "close writable SQLite"));
    write_ = nullptr;
  }
  return go::Join(errs);
}

go::Error Store::LimitedReadConn(const go::Context& ctx, std::unique_ptr<ReadConn>* out) {
  if (!LockWithin(read_mu_, ctx)) return go::Wrap(ctx.Err(), "get read-only SQLite connection");
  sqlite3_limit(read_, SQLITE_LIMIT_LENGTH, 1048576);
  sqlite3_limit(read_, SQLITE_LIMIT_COLUMN, 32);
  read_ctx_ = ctx;
  out->reset(new ReadConn(this, ctx));
  return nullptr;
}

Store::ReadConn::~ReadConn() {
  store_->read_ctx_ = go::Context();
  store_->read_mu_.unlock();
}

go::Error Store::ReadConn::PrepareTrusted(const std::string& sql, sqlite3_stmt** stmt) {
  store_->trusted_ = true;
  int rc = sqlite3_prepare_v2(db(), sql.c_str(), static_cast<int>(sql.size()), stmt, nullptr);
  store_->trusted_ = false;
  return rc == SQLITE_OK ? go::Error() : StepError(rc);
}

go::Error Store::ReadConn::Prepare(const std::string& sql, sqlite3_stmt** stmt) {
  int rc = sqlite3_prepare_v2(db(), sql.c_str(), static_cast<int>(sql.size()), stmt, nullptr);
  return rc == SQLITE_OK ? go::Error() : StepError(rc);
}

go::Error Store::ReadConn::StepError(int rc) {
  if (rc == SQLITE_INTERRUPT && ctx_.IsDone()) return ctx_.Err();
  return go::New(sqlite3_errmsg(db()));
}

}  // namespace zrpc::report_metric::local_dashboard
