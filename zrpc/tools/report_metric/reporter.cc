#include "zrpc/tools/report_metric/reporter.h"

#include <limits>
#include <random>

#include "go/format.h"
#include "zrpc/log/logger.h"
#include "platform/macos/paths.h"

namespace zrpc::report_metric {

namespace {

std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

size_t SeriesKeyHash::operator()(const SeriesKey& k) const {
  size_t h = std::hash<std::string>()(k.metric_name);
  for (const std::string& t : k.tags) h = h * 1000003u ^ std::hash<std::string>()(t);
  return h;
}

std::string Base36(int64_t v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  while (u) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  return negative ? "-" + out : out;
}

static std::string Base36U(uint64_t u) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  } while (u);
  return out;
}

std::string NextFlushID() {
  static const std::string prefix = [] {
    int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     1767225600000000;
    return Base36(micros) + "-" + Base36U(std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
  }();
  static std::atomic<uint64_t> sequence{0};
  return prefix + "-" + Base36U(sequence.fetch_add(1) + 1);
}

Reporter::Reporter(std::unique_ptr<BatchWriter> writer, ReporterSettings settings)
    : settings_(std::move(settings)), queues_(new Queue[kQueues]) {
  for (int i = 0; i < kQueues; ++i) {
    queues_[i].pending.reserve(static_cast<size_t>(settings_.queue_size));
    queues_[i].batch.reserve(static_cast<size_t>(settings_.queue_size));
  }
  window_start_ = settings_.now();
  sender_ = std::make_unique<Sender>(settings_.max_pending_bytes, settings_.max_queued_batches, std::move(writer),
                                     &stats_, settings_.sleep);
}

Reporter::~Reporter() {
  {
    std::lock_guard<std::mutex> lock(rotation_mu_);
    stop_rotation_ = true;
    rotation_cv_.notify_all();
  }
  if (rotation_.joinable()) rotation_.join();
}

void Reporter::StartRotation() {
  rotation_ = std::thread([this] { RunRotation(); });
}

void Reporter::RunRotation() {
  auto last = settings_.now();
  std::unique_lock<std::mutex> lock(rotation_mu_);
  while (!rotation_cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stop_rotation_; })) {
    lock.unlock();
    auto now = settings_.now();
    if (now - last >= kWindow) {
      RotateAt(now);
      last = now;
    } else {
      Drain();
    }
    lock.lock();
  }
}

bool Reporter::ValidFields(std::string_view name, const Tags& tags) const {
  size_t limit = static_cast<size_t>(settings_.max_metric_field_bytes);
  if (name.empty() || name.size() > limit || !zelkor::macos::IsValidUtf8(name)) return false;
  for (const std::string& tag : tags) {
    if (tag.size() > limit || !zelkor::macos::IsValidUtf8(tag)) return false;
  }
  return true;
}

void Reporter::Report(int64_t value, std::string_view metric_name, const Tags& tags) {
  if (closed_.load()) return;
  if (value < 0 || !ValidFields(metric_name, tags)) {
    stats_.invalid_observations.fetch_add(1);
    return;
  }
  Queue& q = queues_[std::uniform_int_distribution<int>(0, kQueues - 1)(Rng())];
  std::lock_guard<std::mutex> lock(q.mu);
  if (q.closed) return;
  if (q.pending.size() >= q.pending.capacity() || q.pending.size() >= static_cast<size_t>(settings_.queue_size)) {
    stats_.dropped_queue_full_observations.fetch_add(1);
    return;
  }
  q.pending.push_back(Observation{value, SeriesKey{std::string(metric_name), tags}});
}

void Reporter::Drain() {
  for (int i = 0; i < kQueues; ++i) {
    std::lock_guard<std::mutex> lock(queues_[i].mu);
    std::swap(queues_[i].pending, queues_[i].batch);
  }
  for (int i = 0; i < kQueues; ++i) {
    for (Observation& o : queues_[i].batch) Observe(o.value, std::move(o.key));
    queues_[i].batch.clear();
  }
}

void Reporter::Observe(int64_t v, SeriesKey&& key) {
  auto it = series_.find(key);
  if (it == series_.end()) {
    if (series_.size() >= static_cast<size_t>(settings_.max_active_series)) {
      stats_.dropped_new_series.fetch_add(1);
      return;
    }
    it = series_.emplace(std::move(key), std::make_unique<Accumulator>()).first;
    stats_.active_series.fetch_add(1);
  }
  Accumulator& a = *it->second;
  int64_t recorded = std::max<int64_t>(v, 1);
  a.histogram.Record(std::min(recorded, Histogram::kHighest));
  if (a.histogram.Count() == 1) {
    a.min = a.max = v;
  } else {
    a.min = std::min(a.min, v);
    a.max = std::max(a.max, v);
  }
  if (v > std::numeric_limits<int64_t>::max() - a.sum) {
    a.sum = std::numeric_limits<int64_t>::max();
    stats_.sum_overflows.fetch_add(1);
  } else {
    a.sum += v;
  }
  if (recorded > Histogram::kHighest) {
    ++a.overflow;
    stats_.histogram_overflows.fetch_add(1);
  }
}

void Reporter::RotateAt(std::chrono::system_clock::time_point now) {
  Drain();
  std::vector<MetricRow> rows;
  rows.reserve(series_.size());
  for (auto& [key, a] : series_) {
    MetricRow row;
    row.key = key;
    row.sum = a->sum;
    row.count = a->histogram.Count();
    row.min = a->min;
    row.max = a->max;
    row.p50 = a->histogram.ValueAtPercentile(50);
    row.p99 = a->histogram.ValueAtPercentile(99);
    row.p995 = a->histogram.ValueAtPercentile(99.5);
    row.histogram_overflow_count = a->overflow;
    row.timestamp = window_start_;
    rows.push_back(std::move(row));
  }
  series_.clear();
  window_start_ = now;
  stats_.active_series = 0;
  if (!rows.empty()) sender_->Enqueue(NextFlushID(), std::move(rows), 0);
}

ReporterStats Reporter::Stats() const {
  ReporterStats s;
  s.DroppedQueueFullObservations = stats_.dropped_queue_full_observations.load();
  s.InvalidObservations = stats_.invalid_observations.load();
  s.DroppedNewSeries = stats_.dropped_new_series.load();
  s.HistogramOverflows = stats_.histogram_overflows.load();
  s.SumOverflows = stats_.sum_overflows.load();
  s.ActiveSeries = stats_.active_series.load();
  s.PendingBatches = stats_.pending_batches.load();
  s.PendingBytes = stats_.pending_bytes.load();
  s.DroppedBatches = stats_.dropped_batches.load();
  s.InsertFailures = stats_.insert_failures.load();
  if (int64_t at = stats_.last_insert_success_at.load()) {
    s.LastInsertSuccessAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at)));
  }
  s.LastInsertError = stats_.LastInsertError();
  return s;
}

go::Error Reporter::Close(const go::Context& ctx) {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) {
    for (int i = 0; i < kQueues; ++i) {
      std::lock_guard<std::mutex> lock(queues_[i].mu);
      queues_[i].closed = true;
    }
    {
      std::lock_guard<std::mutex> lock(rotation_mu_);
      stop_rotation_ = true;
      rotation_cv_.notify_all();
    }
    if (rotation_.joinable()) rotation_.join();
    RotateAt(settings_.now());
    for (int i = 0; i < kQueues; ++i) {
      std::vector<Observation>().swap(queues_[i].pending);
      std::vector<Observation>().swap(queues_[i].batch);
    }
    go::Error err = sender_->Close(ctx);
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      close_err_ = err;
      close_done_ = true;
      close_cv_.notify_all();
    }
    if (err) log::ErrorWithContextf(ctx, go::Sprintf("report-api: close reporter: %v", err));
    return err;
  }
  std::unique_lock<std::mutex> lock(close_mu_);
  while (!close_done_ && !ctx.IsDone()) close_cv_.wait_for(lock, std::chrono::milliseconds(5));
  go::Error err = close_done_ ? close_err_ : ctx.Err();
  lock.unlock();
  if (err) log::ErrorWithContextf(ctx, go::Sprintf("report-api: close reporter: %v", err));
  return err;
}

}  // namespace zrpc::report_metric
