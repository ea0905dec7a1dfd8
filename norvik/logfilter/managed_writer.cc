#include "norvik/logfilter/managed_writer.h"

#include <openssl/sha.h>

#include <ctime>
#include <vector>

#include "go/format.h"

namespace norvik::logfilter {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kMaxPartialBytes = 1048576;
constexpr size_t kSampleBytes = 240;

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The logger's own prefix form, local time "2006/01/02 15:04:05".
std::string LogTime(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kWarn: return "Warning";
    case Level::kError: return "Error";
    default: return "Info";
  }
}

// Go's Duration.Round(time.Second): halves away from zero.
go::Duration RoundToSeconds(go::Duration d) {
  using std::chrono::seconds;
  const auto ns = d.count();
  const int64_t s = 1'000'000'000;
  int64_t r = ns / s * s;
  const int64_t rem = ns % s;
  if (rem >= s / 2) r += s;
  if (rem <= -s / 2) r -= s;
  return go::Duration(r);
}

template <typename Rep, typename Period>
void Default(std::chrono::duration<Rep, Period>* d, std::chrono::duration<Rep, Period> value) {
  if (d->count() <= 0) *d = value;
}

}  // namespace

std::string NormalizeDedupMessage(std::string_view line) {
  std::string_view text = TrimSpace(line);
  if (text.size() >= 20 && text[4] == '/' && text[7] == '/' && text[10] == ' ' && text[13] == ':' &&
      text[16] == ':' && text[19] == ' ') {
    text = TrimSpace(text.substr(20));
  }
  return std::string(text);
}

ManagedLogConfig CenterLogConfig() {
  ManagedLogConfig c;
  c.max_size_bytes = 104857600;
  c.max_backups = 5;
  c.max_age = std::chrono::hours(14 * 24);
  c.directory_quota_bytes = 1073741824;
  c.dedup_first = 5;
  c.dedup_max_entries = 4096;
  c.dedup_window = std::chrono::seconds(600);
  c.summary_interval = std::chrono::seconds(60);
  c.dedup_entry_ttl = std::chrono::seconds(1800);
  return c;
}

go::Error ManagedWriter::New(const std::string& path, ManagedLogConfig config, std::unique_ptr<ManagedWriter>* out) {
  if (config.max_size_bytes <= 0) config.max_size_bytes = 104857600;
  if (config.max_backups < 0) config.max_backups = 0;
  if (config.directory_quota_bytes <= 0) config.directory_quota_bytes = 1073741824;
  if (config.dedup_first <= 0) config.dedup_first = 5;
  if (config.dedup_max_entries <= 0) config.dedup_max_entries = 4096;
  Default(&config.dedup_window, go::Duration(std::chrono::seconds(600)));
  Default(&config.summary_interval, go::Duration(std::chrono::seconds(60)));
  Default(&config.dedup_entry_ttl, go::Duration(std::chrono::seconds(1800)));

  const RotationConfig rotation{config.max_size_bytes, config.max_backups, config.max_age,
                                config.directory_quota_bytes};
  std::unique_ptr<RotatingFile> file;
  if (go::Error err = RotatingFile::Open(path, rotation, &file)) return err;
  out->reset(new ManagedWriter(config, std::move(file)));
  return nullptr;
}

ManagedWriter::ManagedWriter(ManagedLogConfig config, std::unique_ptr<RotatingFile> file)
    : file_(std::move(file)), config_(config), now_([] { return std::chrono::system_clock::now(); }) {}

void ManagedWriter::SetClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = std::move(clock);
}

WriteResult ManagedWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {0, go::New("file already closed")};
  partial_.append(data);
  for (;;) {
    const auto end = partial_.find('\n');
    if (end == std::string::npos) break;
    const std::string record = partial_.substr(0, end + 1);
    partial_.erase(0, end + 1);
    if (go::Error err = WriteRecordLocked(record, now_())) return {0, err};
  }
  while (partial_.size() > kMaxPartialBytes) {
    const std::string record = partial_.substr(0, kMaxPartialBytes);
    partial_.erase(0, kMaxPartialBytes);
    if (go::Error err = WriteRecordLocked(record, now_())) return {0, err};
  }
  return {data.size(), nullptr};
}

go::Error ManagedWriter::WriteRecordLocked(std::string_view record, TimePoint now) {
  const std::string text = NormalizeDedupMessage(record);
  if (text.empty()) return file_->WriteAll(record);
  const Level level = ClassifyMessage(text);
  std::string keyed;
  keyed.reserve(text.size() + 2);
  keyed.push_back(static_cast<char>('0' + static_cast<int>(level)));
  keyed.push_back('\0');
  keyed.append(text);
  const std::string key = Sha256Hex(keyed);

  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.last_seen > config_.dedup_window) {
    if (it != entries_.end()) {
      if (go::Error err = WriteSummaryLocked(&it->second, now)) return err;
    }
    if (go::Error err = EnsureEntryCapacityLocked(now)) return err;
    DedupEntry entry;
    entry.level = level;
    entry.fingerprint = key.substr(0, 12);
    entry.sample = text.size() > kSampleBytes ? text.substr(0, kSampleBytes) + "..." : text;
    entry.first_seen = now;
    entry.last_seen = now;
    entry.emitted = 1;
    entries_[key] = std::move(entry);
    return file_->WriteAll(record);
  }

  DedupEntry& entry = it->second;
  entry.last_seen = now;
  if (entry.emitted < config_.dedup_first) {
    ++entry.emitted;
    return file_->WriteAll(record);
  }
  ++entry.suppressed;
  if (entry.first_suppressed_at == TimePoint{}) entry.first_suppressed_at = now;
  if (now - entry.first_suppressed_at >= config_.summary_interval) return WriteSummaryLocked(&entry, now);
  return nullptr;
}

go::Error ManagedWriter::EnsureEntryCapacityLocked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_seen > config_.dedup_entry_ttl) {
      if (go::Error err = WriteSummaryLocked(&it->second, now)) return err;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() >= static_cast<size_t>(config_.dedup_max_entries)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    }
    if (go::Error err = WriteSummaryLocked(&oldest->second, now)) return err;
    entries_.erase(oldest);
  }
  return nullptr;
}

go::Error ManagedWriter::WriteSummaryLocked(DedupEntry* entry, TimePoint now) {
  if (entry->suppressed == 0) return nullptr;
  go::Duration span = RoundToSeconds(entry->last_seen - entry->first_suppressed_at);
  if (span.count() < 0) span = go::Duration(0);
  const std::string line =
      go::Sprintf("%s [LogDedup] %s: suppressed=%d fingerprint=%s duration=%s sample=%q\n", LogTime(now),
                  LevelWord(entry->level), entry->suppressed, entry->fingerprint, go::FormatDuration(span),
                  entry->sample);
  go::Error err = file_->WriteAll(line);
  entry->suppressed = 0;
  entry->first_suppressed_at = TimePoint{};
  return err;
}

go::Error ManagedWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  const TimePoint now = now_();
  std::vector<go::Error> errors;
  if (!partial_.empty()) {
    errors.push_back(WriteRecordLocked(partial_, now));
    partial_.clear();
  }
  for (auto& [key, entry] : entries_) errors.push_back(WriteSummaryLocked(&entry, now));
  errors.push_back(file_->Close());
  return go::Join(errors);
}

}  // namespace norvik::logfilter
