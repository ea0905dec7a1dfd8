// The local metric store: one SQLite file holding the per-minute API metric rows
// ("api_metrics_1m") and the one saved dashboard definition ("dashboard_config").
//
// Two connections share the file in WAL mode: the writer (schema, metric inserts, dashboard
// saves) and the reader, on which dashboard SQL typed by a user runs. The reader is read-only and
// guarded beyond that: defensive mode, no extension loading, an authorizer that allows only
// SELECT and recursive common table expressions over the store's own tables with SQLite's
// built-in functions (no ATTACH, PRAGMA, writes or functions other libraries register), value
// and column limits, and a progress handler that ends a statement at its caller's deadline. Each
// connection serves one caller at a time; others wait within their own deadline.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace zrpc::report_metric::local_dashboard {

// UTC with exactly three (truncated) millisecond digits, "2026-01-02T03:04:05.678Z": every stored
// time has this width, so text order is time order.
std::string FormatStorageTime(std::chrono::system_clock::time_point t);

// The dashboard the store starts with, and the two earlier defaults that an open upgrades.
const std::string& DefaultDashboard();
const std::string& EarlierDefaultDashboard(int which);  // 0 or 1

// One metric row as the writer hands it over.
struct Row {
  std::string EventID, Namespace, ServiceName, MetricName, Host, Env;
  std::array<std::string, 5> Tags;
  int64_t Sum = 0, Count = 0, Min = 0, P50 = 0, P99 = 0, P995 = 0, Max = 0, HistogramOverflowCount = 0;
  std::chrono::system_clock::time_point Timestamp;
};

// A generic query value: null, 64-bit integer, finite real or text (blobs become text).
struct Value {
  enum Kind { kNull, kInt, kReal, kText } kind = kNull;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct OverviewResult {
  std::string dashboard_json;  // the stored dashboard re-encoded in field order
  std::vector<QueryResult> results;
};

// "invalid dashboard": the distinguished error of a rejected dashboard.
const go::Error& InvalidDashboard();

class Store {
 public:
  ~Store();
  // Creates the folder (0700) and file when missing, sets WAL, the schema and the default
  // dashboard, and opens the guarded reader.
  static go::Error Open(const go::Context& ctx, const std::string& path, std::unique_ptr<Store>* out);
  // Inserts the rows in one transaction; rows whose event id is stored already are skipped.
  go::Error Write(const go::Context& ctx, const std::vector<Row>& rows);
  // Closes the reader, then the writer.
  go::Error Close();

  go::Error LoadDashboard(const go::Context& ctx, std::string* out);
  // Validates (each panel test-run within 5 s) and stores the text exactly as given.
  go::Error SaveDashboard(const go::Context& ctx, const std::string& body);
  // One read-only statement (EXPLAIN allowed) with :start and :end bound, within 5 s.
  go::Error Query(const go::Context& ctx, const std::string& sql, std::chrono::system_clock::time_point start,
                  std::chrono::system_clock::time_point end, QueryResult* out);
  // Every panel of the stored dashboard over one snapshot, within 5 s.
  go::Error QueryOverview(const go::Context& ctx, std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end, OverviewResult* out);

  // The reader connection, held for one caller; the limits and the deadline stay on it.
  class ReadConn {
   public:
    ReadConn(ReadConn&&) = delete;
    ~ReadConn();
    sqlite3* db() const { return store_->read_; }
    // Prepares a statement of our own, past the authorizer.
    go::Error PrepareTrusted(const std::string& sql, sqlite3_stmt** stmt);
    // Prepares user SQL under the authorizer.
    go::Error Prepare(const std::string& sql, sqlite3_stmt** stmt);
    // The error of a failed step: the context's error when the deadline or a cancel ended it.
    go::Error StepError(int rc);

   private:
    friend class Store;
    ReadConn(Store* store, go::Context ctx) : store_(store), ctx_(std::move(ctx)) {}
    Store* store_;
    go::Context ctx_;
  };
  // Waits for the reader within ctx, sets the value limit (1048576 bytes) and the column limit
  // (32) and arms the deadline.
  go::Error LimitedReadConn(const go::Context& ctx, std::unique_ptr<ReadConn>* out);

  // Test-runs one panel statement on a one-millisecond range from the epoch.
  go::Error ValidatePanelQuery(const go::Context& ctx, const std::string& sql);

 private:
  Store() = default;
  static int Authorize(void* self, int action, const char* a, const char* b, const char* db, const char* view);
  static int Progress(void* self);
  go::Error WithWriter(const go::Context& ctx, const std::function<go::Error()>& body);

  sqlite3* write_ = nullptr;
  sqlite3* read_ = nullptr;
  std::timed_mutex write_mu_, read_mu_;
  bool trusted_ = false;          // set while our own statements are prepared on the reader
  go::Context read_ctx_;          // the reader's current caller, watched by the progress handler
};

}  // namespace zrpc::report_metric::local_dashboard
