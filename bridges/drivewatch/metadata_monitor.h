// The process-wide cloud-drive metadata monitor: live metadata queries restricted to the files
// the host registered (their paths, their file names and their parent folders) feed a cache
// keyed by path, so that the host can ask for a file's cloud-drive state many times a second
// without touching the file system.
//
// A lookup answers only from a record built from a query result at most 30 s ago; records more
// than 300 s old are dropped when the next batch of results is merged. Registration and stop are
// called by one host thread at a time; results arrive on the queries' own queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/macos/metadata_query.h"

namespace zelkor::bridges {

// The twelve attributes every query asks for and every record holds, in order.
extern const char* const kMonitoredMetadataAttributes[12];

class MetadataMonitor {
 public:
  // Seconds since 1970; replaceable so that freshness can be tested.
  using Clock = std::function<double()>;
  static double SystemNow();

  explicit MetadataMonitor(macos::MetadataPlatform& platform, Clock now = SystemNow);
  MetadataMonitor(const MetadataMonitor&) = delete;
  MetadataMonitor& operator=(const MetadataMonitor&) = delete;

  // The instance the exports use, over this system's metadata facility (never destroyed).
  static MetadataMonitor& Shared();

  // Registers the text elements of `paths` (other elements are skipped). True when they are
  // watched by a running query; false when there is nothing to watch or the new query did not
  // start (its registrations are then undone).
  bool StartMonitoringWithPaths(const nlohmann::json& paths);
  // Ends every query and forgets every registration and record.
  void StopMonitoring();
  // A copy of the fresh record of `path`, or nothing.
  std::optional<nlohmann::json> CachedMetadataForPath(const std::string& path) const;

  // Observer of a query's "gathered" and "updated" notifications.
  void QueryDidUpdate(macos::MetadataQuery* query);

  // The standardized path, then its symlink-resolved form when that differs; none for "".
  static std::vector<std::string> PathVariants(const std::string& path);

  size_t query_count() const { return queries_.size(); }

 private:
  struct Record {
    double built_at;
    std::shared_ptr<const nlohmann::json> json;
  };

  macos::MetadataPlatform& platform_;
  const Clock now_;
  std::vector<std::unique_ptr<macos::MetadataQuery>> queries_;
  mutable std::shared_mutex cache_mu_;  // guards cache_: lookups shared, merges and clears exclusive
  std::unordered_map<std::string, Record> cache_;
  std::set<std::string> monitored_paths_;
  std::set<std::string> monitored_file_names_;
  std::set<std::string> monitored_parent_directories_;
  bool started_ = false;
};

}  // namespace zelkor::bridges
