// The metrics link of the engine's interceptor chains: every finished call becomes one
// observation of the metric "request" (duration in microseconds; tags "succ"/"fail", the failure's
// code name, the full method, "unary"/"stream", empty), and the start-up hook that opens the
// local reporter behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/flags.h"
#include "go/context.h"
#include "go/error.h"
#include "zrpc/server/server.h"
#include "zrpc/tools/report_metric/metric_row.h"

namespace engine::middleware::metrics {

// What the links report to.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(int64_t value, std::string_view metric_name, const zrpc::report_metric::Tags& tags) = 0;
};

// Records one call: nothing without a reporter; the duration is divided by 1000 toward zero.
void ReportRequest(Reporter* reporter, int64_t duration_ns, const std::string& full_method, std::string_view kind,
                   const go::Error& err);

zrpc::server::UnaryLink UnaryLink(Reporter* reporter);
zrpc::server::StreamLink StreamLink(Reporter* reporter);

// The database path: the trimmed --local-metrics-db, else "metrics/api_metrics.sqlite" under the
// data folder.
std::string LocalMetricsDatabasePath(const Flags& flags);

// The engine's start_local_metrics hook: opens the local reporter (namespace "zelkor", service
// "brel"), logs the dashboard address and hands back both links and the close function (a 5 s
// deadline).
go::Error StartLocalMetrics(const go::Context& ctx, const Flags& flags, std::string* dashboard,
                            zrpc::server::UnaryLink* unary, zrpc::server::StreamLink* stream,
                            std::function<void()>* close);

}  // namespace engine::middleware::metrics
