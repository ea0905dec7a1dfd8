#include "zrpc/tools/report_metric/local_reporter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "go/format.h"
#include "platform/macos/paths.h"
#include "zrpc/errors/errors.h"
#include "zrpc/log/logger.h"
#include "zrpc/tools/report_metric/local_dashboard/server.h"
#include "zrpc/tools/report_metric/local_dashboard/store.h"

namespace zrpc::report_metric {

namespace {

constexpr size_t kMaxMetricString = 1024;

struct RuntimeMetadata {
  std::string host, env;
};

// Writes each batch into the store in one transaction. Event ids depend only on the namespace,
// service, host, flush id and row position, so a retried batch adds nothing.
class LocalWriter : public BatchWriter {
 public:
  LocalWriter(std::unique_ptr<local_dashboard::Store> store, std::unique_ptr<local_dashboard::Server> server,
              std::string ns, std::string service, RuntimeMetadata metadata)
      : store_(std::move(store)),
        server_(std::move(server)),
        namespace_(std::move(ns)),
        service_(std::move(service)),
        metadata_(std::move(metadata)) {}

  int MaxRowsPerWrite() const override { return 0; }

  go::Error Write(const go::Context& ctx, const PendingBatch& batch) override {
    std::vector<local_dashboard::Row> rows;
    rows.reserve(batch.rows.size());
    for (size_t i = 0; i < batch.rows.size(); ++i) {
      const MetricRow& m = batch.rows[i];
      local_dashboard::Row r;
      r.EventID = go::Sprintf("%s|%s|%s|%s:%d", namespace_, service_, metadata_.host, batch.flush_id,
                              batch.row_offset + static_cast<int64_t>(i));
      r.Namespace = namespace_, r.ServiceName = service_, r.MetricName = m.key.metric_name, r.Host = metadata_.host,
      r.Env = metadata_.env;
      r.Tags = m.key.tags;
      r.Sum = m.sum, r.Count = m.count, r.Min = m.min, r.P50 = m.p50, r.P99 = m.p99, r.P995 = m.p995, r.Max = m.max,
      r.HistogramOverflowCount = m.histogram_overflow_count;
      r.Timestamp = m.timestamp;
      rows.push_back(std::move(r));
    }
    return store_->Write(ctx, rows);
  }

  void Close() override {
    go::Context background;
    if (server_) {
      if (go::Error err = server_->Close()) log::ErrorWithContextf(background, go::Sprintf("close local dashboard: %v", err));
    }
    if (go::Error err = store_->Close())
      log::ErrorWithContextf(background, go::Sprintf("close local metric store: %v", err));
  }

 private:
  std::unique_ptr<local_dashboard::Store> store_;
  std::unique_ptr<local_dashboard::Server> server_;
  std::string namespace_, service_;
  RuntimeMetadata metadata_;
};

}  // namespace

go::Error ValidateMetricString(std::string_view label, std::string_view value) {
  if (!zelkor::macos::IsValidUtf8(value)) return errors::Newf(1000, "%s must be valid UTF-8", label);
  if (value.size() > kMaxMetricString) return errors::Newf(1000, "%s must not exceed %d bytes", label, kMaxMetricString);
  return nullptr;
}

go::Error NormalizeLocalConfig(const LocalConfig& in, LocalConfig* out) {
  if (in.Namespace.empty() || in.ServiceName.empty() || in.DatabasePath.empty())
    return errors::New(1000, "namespace, service name and local database path are required");
  if (go::Error err = ValidateMetricString("namespace", in.Namespace)) return err;
  if (go::Error err = ValidateMetricString("service name", in.ServiceName)) return err;
  if (in.DatabasePath.find('\0') != std::string::npos) return errors::New(1000, "local database path contains NUL");
  LocalConfig c = in;
  if (c.MaxActiveSeries == 0) c.MaxActiveSeries = 2000;
  if (c.QueueSize <= 0) c.QueueSize = 1000;
  if (c.QueueSize > 10000) c.QueueSize = 10000;
  if (c.MaxMetricFieldBytes == 0) c.MaxMetricFieldBytes = 128;
  bool valid = c.MaxActiveSeries >= 1 && c.MaxActiveSeries <= 2000 && c.MaxPendingBytes >= 0 &&
               c.MaxQueuedBatches >= 0 && c.MaxQueuedBatches <= 10 && c.MaxMetricFieldBytes >= 1 &&
               c.MaxMetricFieldBytes <= 128;
  if (!valid) return errors::New(1000, "invalid local reporter limits");
  if (c.MaxPendingBytes == 0) {
    c.MaxPendingBytes = 67108864;
  } else {
    c.MaxQueuedBatches = 0;
  }
  *out = std::move(c);
  return nullptr;
}

LocalReporter::~LocalReporter() = default;

go::Error LocalReporter::New(const go::Context& ctx, const LocalConfig& config, std::unique_ptr<LocalReporter>* out,
                             ReporterSettings base) {
  LocalConfig c;
  if (go::Error err = NormalizeLocalConfig(config, &c)) return err;
  RuntimeMetadata metadata;
  const char* env = std::getenv("APP_ENV");
  metadata.env = env ? env : "";
  if (go::Error err = ValidateMetricString("APP_ENV", metadata.env)) return err;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) {
    log::WarnWithContextf(ctx, go::Sprintf("report-api: get hostname: %v; using empty host", std::string(strerror(errno))));
    host[0] = 0;
  }
  metadata.host = host;
  if (go::Error err = ValidateMetricString("host", metadata.host)) return err;

  std::unique_ptr<local_dashboard::Store> store;
  if (go::Error err = local_dashboard::Store::Open(ctx, c.DatabasePath, &store)) return err;
  std::unique_ptr<local_dashboard::Server> server;
  if (go::Error err = local_dashboard::Server::Start(store.get(), &server)) {
    return go::Join({err, store->Close()});
  }
  std::unique_ptr<LocalReporter> reporter(new LocalReporter());
  reporter->dashboard_url_ = server->URL();
  base.max_active_series = c.MaxActiveSeries;
  base.queue_size = c.QueueSize;
  base.max_pending_bytes = c.MaxPendingBytes;
  base.max_queued_batches = c.MaxQueuedBatches;
  base.max_metric_field_bytes = c.MaxMetricFieldBytes;
  reporter->reporter_ = std::make_unique<Reporter>(
      std::make_unique<LocalWriter>(std::move(store), std::move(server), c.Namespace, c.ServiceName, metadata), base);
  reporter->reporter_->StartRotation();
  *out = std::move(reporter);
  return nullptr;
}

}  // namespace zrpc::report_metric
