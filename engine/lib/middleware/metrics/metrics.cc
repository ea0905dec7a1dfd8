#include "engine/lib/middleware/metrics/metrics.h"

#include <chrono>
#include <memory>

#include "engine/config/config.h"
#include "engine/tools/log/log.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"
#include "zrpc/lib/middleware/logging/logging.h"
#include "zrpc/tools/report_metric/local_reporter.h"

namespace engine::middleware::metrics {

namespace {

class LocalReporterAdapter : public Reporter {
 public:
  explicit LocalReporterAdapter(std::unique_ptr<zrpc::report_metric::LocalReporter> r) : r_(std::move(r)) {}
  void Report(int64_t value, std::string_view metric_name, const zrpc::report_metric::Tags& tags) override {
    r_->Report(value, metric_name, tags);
  }
  zrpc::report_metric::LocalReporter* get() { return r_.get(); }

 private:
  std::unique_ptr<zrpc::report_metric::LocalReporter> r_;
};

int64_t Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void ReportRequest(Reporter* reporter, int64_t duration_ns, const std::string& full_method, std::string_view kind,
                   const go::Error& err) {
  if (!reporter) return;
  zrpc::report_metric::Tags tags = {err ? "fail" : "succ", "", full_method, std::string(kind), ""};
  if (err) tags[1] = zrpc::errors::CodeName(zrpc::middleware::logging::ErrorToCode(err));
  reporter->Report(duration_ns / 1000, "request", tags);
}

zrpc::server::UnaryLink UnaryLink(Reporter* reporter) {
  return [reporter](const go::Context& ctx, zrpc::server::Message* req, const zrpc::server::MethodInfo& info,
                    std::unique_ptr<zrpc::server::Message>* resp, const zrpc::server::UnaryHandler& next) {
    auto start = std::chrono::steady_clock::now();
    go::Error err = next(ctx, req, resp);
    ReportRequest(reporter, Since(start), info.full_method, "unary", err);
    return err;
  };
}

zrpc::server::StreamLink StreamLink(Reporter* reporter) {
  return [reporter](zrpc::server::ServerStream* stream, const zrpc::server::MethodInfo& info,
                    const zrpc::server::StreamHandler& next) {
    auto start = std::chrono::steady_clock::now();
    go::Error err = next(stream);
    ReportRequest(reporter, Since(start), info.full_method, "stream", err);
    return err;
  };
}

std::string LocalMetricsDatabasePath(const Flags& flags) {
  std::string path = utils::TrimSpace(*flags.local_metrics_db);
  if (!path.empty()) return path;
  return (std::filesystem::path(config::GlobalConf().generic.AppData) / "metrics" / "api_metrics.sqlite").string();
}

go::Error StartLocalMetrics(const go::Context& ctx, const Flags& flags, std::string* dashboard,
                            zrpc::server::UnaryLink* unary, zrpc::server::StreamLink* stream,
                            std::function<void()>* close) {
  zrpc::report_metric::LocalConfig config;
  config.Namespace = "zelkor";
  config.ServiceName = "brel";
  config.DatabasePath = LocalMetricsDatabasePath(flags);
  std::unique_ptr<zrpc::report_metric::LocalReporter> local;
  if (go::Error err = zrpc::report_metric::LocalReporter::New(ctx, config, &local)) return err;
  *dashboard = local->DashboardURL();
  log::InfoWithContextf(ctx, "local metrics dashboard: %s, database: %s", *dashboard, config.DatabasePath);
  // Shared by both links and the close function; the links may outlive the close (the server's
  // chains are dropped after it), so the reporter is only closed, never freed early.
  auto reporter = std::make_shared<LocalReporterAdapter>(std::move(local));
  *unary = [reporter, link = UnaryLink(reporter.get())](const go::Context& c, zrpc::server::Message* req,
                                                          const zrpc::server::MethodInfo& info,
                                                          std::unique_ptr<zrpc::server::Message>* resp,
                                                          const zrpc::server::UnaryHandler& next) {
    return link(c, req, info, resp, next);
  };
  *stream = [reporter, link = StreamLink(reporter.get())](zrpc::server::ServerStream* s,
                                                            const zrpc::server::MethodInfo& info,
                                                            const zrpc::server::StreamHandler& next) {
    return link(s, info, next);
  };
  *close = [reporter] {
    go::Context background;
    auto [c, cancel] = go::WithTimeout(background, std::chrono::seconds(5));
    if (go::Error err = reporter->get()->Close(c)) log::WarnWithContextf(background, "failed to close local metrics reporter: %v", err);
    cancel();
  };
  return nullptr;
}

}  // namespace engine::middleware::metrics
