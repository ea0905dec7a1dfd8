#include "bridges/drivewatch/metadata_monitor.h"

#include <chrono>
#include <mutex>

#include "bridges/drivewatch/json_object_value.h"
#include "platform/macos/paths.h"

namespace zelkor::bridges {

namespace m = macos;

const char* const kMonitoredMetadataAttributes[12] = {
    m::kMetadataItemURLKey,
    m::kMetadataItemPathKey,
    m::kMetadataItemFSNameKey,
    m::kMetadataUbiquitousItemPercentDownloadedKey,
    m::kMetadataUbiquitousItemDownloadingStatusKey,
    m::kMetadataUbiquitousItemIsDownloadingKey,
    m::kMetadataUbiquitousItemDownloadingErrorKey,
    m::kMetadataUbiquitousItemDownloadRequestedKey,
    m::kMetadataUbiquitousItemIsUploadedKey,
    m::kMetadataUbiquitousItemIsUploadingKey,
    m::kMetadataUbiquitousItemUploadingErrorKey,
    m::kMetadataUbiquitousItemHasUnresolvedConflictsKey,
};

namespace {

constexpr char kTimestampKey[] = "metadataQueryCacheTimestamp";
constexpr double kFreshSeconds = 30;
constexpr double kKeepSeconds = 300;

// The query's value for the result first, the result item's own value when that is absent.
m::PlatformValue ResultValue(const m::MetadataQuery& query, size_t index, const std::string& attribute) {
  m::PlatformValue value = query.ValueOfAttribute(attribute, index);
  if (!m::IsAbsent(value)) return value;
  if (auto item = query.ResultAtIndex(index)) return item->ValueForAttribute(attribute);
  return std::monostate{};
}

std::string ResultPath(const m::MetadataQuery& query, size_t index) {
  std::string path;
  const m::PlatformValue url = ResultValue(query, index, m::kMetadataItemURLKey);
  if (const auto* u = std::get_if<m::PlatformUrl>(&url)) path = m::StandardizePath(m::FilePathFromUrlText(u->absolute));
  if (path.empty()) {
    const m::PlatformValue text = ResultValue(query, index, m::kMetadataItemPathKey);
    if (const auto* j = std::get_if<nlohmann::json>(&text); j != nullptr && j->is_string()) {
      path = m::StandardizePath(j->get<std::string>());
    }
  }
  return path;
}

}  // namespace

double MetadataMonitor::SystemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MetadataMonitor::MetadataMonitor(m::MetadataPlatform& platform, Clock now) : platform_(platform), now_(std::move(now)) {}

MetadataMonitor& MetadataMonitor::Shared() {
  static MetadataMonitor* shared = new MetadataMonitor(m::MetadataPlatform::Unavailable());
  return *shared;
}

std::vector<std::string> MetadataMonitor::PathVariants(const std::string& path) {
  std::vector<std::string> variants;
  if (path.empty()) return variants;
  const std::string standardized = m::StandardizePath(path);
  if (standardized.empty()) return variants;
  variants.push_back(standardized);
  const std::string resolved = m::ResolveSymlinksInPath(standardized);
  if (!resolved.empty() && resolved != standardized) variants.push_back(resolved);
  return variants;
}

bool MetadataMonitor::StartMonitoringWithPaths(const nlohmann::json& paths) {
  std::set<std::string> new_paths, names, folders;
  bool added = false;
  if (paths.is_array()) {
    for (const auto& element : paths) {
      if (!element.is_string()) continue;
      const auto variants = PathVariants(element.get<std::string>());
      if (variants.empty()) continue;
      for (const auto& v : variants) {
        if (monitored_paths_.insert(v).second) {
          new_paths.insert(v);
          added = true;
        }
        const std::string parent = m::DeletingLastPathComponent(v);
        if (!parent.empty()) {
          monitored_parent_directories_.insert(parent);
          folders.insert(parent);
        }
      }
      const std::string name = m::LastPathComponent(variants.front());
      if (!name.empty()) {
        monitored_file_names_.insert(name);
        names.insert(name);
      }
    }
  }
  if (started_ && !queries_.empty() && !added) return true;
  if (new_paths.empty()) return !queries_.empty();

  auto query = platform_.NewQuery();
  std::vector<std::string> scopes = {m::kMetadataQueryUbiquitousDocumentsScope, m::kMetadataQueryUbiquitousDataScope,
                                     m::kMetadataQueryAccessibleUbiquitousExternalDocumentsScope};
  for (const auto& folder : folders) scopes.push_back(m::FileUrlText(folder, true));
  query->SetSearchScopes(std::move(scopes));

  m::MetadataPredicate predicate;
  predicate.any_of.push_back({m::kMetadataItemPathKey, "IN", {new_paths.begin(), new_paths.end()}});
  predicate.any_of.push_back({m::kMetadataItemFSNameKey, "IN", {names.begin(), names.end()}});
  for (const auto& folder : folders) {
    std::string prefix = m::StandardizePath(folder);
    if (prefix.empty()) continue;
    if (prefix.back() != '/') prefix += '/';
    predicate.any_of.push_back({m::kMetadataItemPathKey, "BEGINSWITH", {prefix}});
  }
  query->SetPredicate(std::move(predicate));
  query->SetValueListAttributes({std::begin(kMonitoredMetadataAttributes), std::end(kMonitoredMetadataAttributes)});
  query->SetNotificationBatchingInterval(0.5);
  query->SetOperationQueue("com.zelkor.icloud.metadata-query");
  auto observer = [this](m::MetadataQuery* q) { QueryDidUpdate(q); };
  query->AddObserver(m::kMetadataQueryDidFinishGatheringNotification, observer);
  query->AddObserver(m::kMetadataQueryDidUpdateNotification, observer);

  if (query->StartQuery()) {
    queries_.push_back(std::move(query));
    started_ = true;
    return true;
  }
  query->RemoveObserver(m::kMetadataQueryDidFinishGatheringNotification);
  query->RemoveObserver(m::kMetadataQueryDidUpdateNotification);
  for (const auto& p : new_paths) monitored_paths_.erase(p);
  for (const auto& n : names) monitored_file_names_.erase(n);
  for (const auto& d : folders) monitored_parent_directories_.erase(d);
  return false;
}

void MetadataMonitor::QueryDidUpdate(m::MetadataQuery* query) {
  if (query == nullptr) return;
  query->DisableUpdates();
  std::unordered_map<std::string, Record> batch;
  try {
    const size_t count = query->ResultCount();
    for (size_t i = 0; i < count; ++i) {
      const std::string path = ResultPath(*query, i);
      if (path.empty()) continue;
      nlohmann::json record = nlohmann::json::object();
      for (const char* attribute : kMonitoredMetadataAttributes) {
        const m::PlatformValue value = ResultValue(*query, i, attribute);
        if (!m::IsAbsent(value)) record[attribute] = JsonObjectValue(value);
      }
      const double built_at = now_();
      record[kTimestampKey] = built_at;
      auto shared = std::make_shared<const nlohmann::json>(std::move(record));
      for (const auto& v : PathVariants(path)) batch[v] = Record{built_at, shared};
    }
  } catch (...) {
    // The pass ends without writing what it built; updates must come back on regardless.
    try {
      query->EnableUpdates();
    } catch (...) {
    }
    return;
  }
  if (!batch.empty()) {
    std::unique_lock<std::shared_mutex> lock(cache_mu_);
    for (auto& [path, record] : batch) cache_[path] = std::move(record);
    const double now = now_();
    std::erase_if(cache_, [&](const auto& entry) { return now - entry.second.built_at > kKeepSeconds; });
  }
  query->EnableUpdates();
}

std::optional<nlohmann::json> MetadataMonitor::CachedMetadataForPath(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  const auto variants = PathVariants(path);
  std::shared_lock<std::shared_mutex> lock(cache_mu_);
  for (const auto& v : variants) {
    const auto it = cache_.find(v);
    if (it != cache_.end() && now_() - it->second.built_at <= kFreshSeconds) return *it->second.json;
  }
  return std::nullopt;
}

void MetadataMonitor::StopMonitoring() {
  try {
    for (auto& query : queries_) {
      query->RemoveObserver(m::kMetadataQueryDidFinishGatheringNotification);
      query->RemoveObserver(m::kMetadataQueryDidUpdateNotification);
      query->StopQuery();
    }
  } catch (...) {
    queries_.clear();
    started_ = false;
    throw;
  }
  queries_.clear();
  started_ = false;
  monitored_paths_.clear();
  monitored_file_names_.clear();
  monitored_parent_directories_.clear();
  std::unique_lock<std::shared_mutex> lock(cache_mu_);
  cache_.clear();
}

}  // namespace zelkor::bridges
