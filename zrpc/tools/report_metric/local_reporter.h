// The local reporter: a metric reporter whose batches go into the local metric store, with the
// loopback dashboard over that store. It is what the engine holds when it runs with local
// metrics switched on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "go/context.h"
#include "go/error.h"
#include "zrpc/tools/report_metric/reporter.h"

namespace zrpc::report_metric {

namespace local_dashboard {
class Store;
class Server;
}  // namespace local_dashboard

// Settings of a local reporter; a limit left at 0 takes its default.
struct LocalConfig {
  std::string Namespace, ServiceName;
  int MaxActiveSeries = 0;        // 0: 2000; then 1..2000
  int QueueSize = 0;              // <= 0: 1000; above 10000: 10000
  int64_t MaxPendingBytes = 0;    // >= 0; 0: 64 MiB; non-zero clears MaxQueuedBatches
  int MaxQueuedBatches = 0;       // 0..10; 0: no count limit
  int MaxMetricFieldBytes = 0;    // 0: 128; then 1..128
  std::string DatabasePath;       // no NUL
};

// The completed settings, or an error with code 1000.
go::Error NormalizeLocalConfig(const LocalConfig& in, LocalConfig* out);
// "%s must be valid UTF-8" / "%s must not exceed 1024 bytes", code 1000.
go::Error ValidateMetricString(std::string_view label, std::string_view value);

class LocalReporter {
 public:
  ~LocalReporter();
  // Checks the settings, reads APP_ENV and the host name, opens the store, starts the dashboard
  // and the reporter's rotation. `sleep` and `now` replace the retry wait and clock in tests.
  static go::Error New(const go::Context& ctx, const LocalConfig& config, std::unique_ptr<LocalReporter>* out,
                       ReporterSettings base = {});

  const std::string& DashboardURL() const { return dashboard_url_; }
  void Report(int64_t value, std::string_view metric_name, const Tags& tags) { reporter_->Report(value, metric_name, tags); }
  ReporterStats Stats() const { return reporter_->Stats(); }
  go::Error Close(const go::Context& ctx) { return reporter_->Close(ctx); }
  Reporter* core() { return reporter_.get(); }

 private:
  LocalReporter() = default;
  std::unique_ptr<Reporter> reporter_;
  std::string dashboard_url_;
};

}  // namespace zrpc::report_metric
