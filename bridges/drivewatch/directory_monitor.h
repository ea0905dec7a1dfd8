// The process-wide folder watcher. For every folder the host asks it to watch it keeps a
// recursive snapshot (each file and subfolder with name, kind, cloud-drive flag, modification
// time and size) and a revision that grows whenever the snapshot changes; the host polls the
// revision and fetches the snapshot only when it moved.
//
// File-system events either refresh modified files in place (up to 32 per batch) or schedule a
// full rescan 400 ms later; every scheduled rescan raises the folder's generation and only the
// rebuild carrying the newest generation scans and installs, so bursts of changes cost one scan.
// Event callbacks, in-place refreshes and rebuilds run one at a time on the scan queue; the
// host's calls run on its own thread. All state sits behind one reader-writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/macos/dispatch_queue.h"
#include "platform/macos/folder_events.h"

namespace zelkor::bridges {

struct DirectoryItem {
  std::string path;  // absolute, standardized
  std::string name;
  bool is_directory = false;
  bool is_ubiquitous = false;
  double mtime_ms = 0;  // 0 when unknown
  uint64_t size = 0;    // 0 when unknown; folders have none

  nlohmann::json ToJson() const;
};

struct DirectorySnapshot {
  std::string path;
  bool ready = false;
  uint64_t revision = 0;
  std::vector<DirectoryItem> items;  // depth-first pre-order

  nlohmann::json ToJson() const;
};

// Appends the items beneath the folder `path` at `depth` (0 for the watched folder itself) to
// `out`, depth-first in listing order. Folders are listed down to depth 64; a folder that cannot
// be listed is left out silently. `before_listing` (may be empty) runs for every folder just
// before it is listed.
void CollectDirectoryContents(const std::string& path, int depth, std::vector<DirectoryItem>* out,
                              const std::function<void(const std::string&)>& before_listing);

class DirectoryMonitor {
 public:
  static constexpr double kEventLatencySeconds = 0.3;
  static constexpr std::chrono::milliseconds kRescanDelay{400};
  static constexpr size_t kMaxIncrementalPaths = 32;

  explicit DirectoryMonitor(macos::FolderEventSource& events);
  // Stops every stream and drops pending scans (the shared instance is never destroyed).
  ~DirectoryMonitor();
  DirectoryMonitor(const DirectoryMonitor&) = delete;
  DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

  // The instance the exports use, over inotify (never destroyed).
  static DirectoryMonitor& Shared();

  // True when the folder is watched after the call (the first snapshot follows about 400 ms
  // later); false for an empty path, a path that is missing or not a folder, or a stream that
  // cannot be created or started.
  bool StartMonitoringDirectory(const std::string& path);
  std::optional<DirectorySnapshot> SnapshotForDirectory(const std::string& path) const;
  // 0 when the folder is not watched.
  uint64_t RevisionForDirectory(const std::string& path) const;
  // True when the folder was watched.
  bool StopMonitoringDirectory(const std::string& path);
  void StopMonitoringAllDirectories();

  // The event stream's callback for the folder `root` (runs on the scan queue): create, remove,
  // rename, root-changed and must-scan events, or more than 32 modified paths, rescan; fewer
  // modified paths are refreshed in place.
  void HandleEvents(const std::string& root, const std::vector<macos::FolderEvent>& events);
  void ScheduleRescan(const std::string& root);
  void ScheduleIncrementalUpdate(const std::vector<std::string>& paths, const std::string& root);
  void ApplyModifiedPaths(const std::vector<std::string>& paths, const std::string& root);
  void RebuildSnapshot(const std::string& root, uint64_t generation);

 private:
  struct Entry {
    std::string path;
    std::vector<DirectoryItem> items;
    std::optional<std::unordered_map<std::string, size_t>> items_by_path;
    uint64_t revision = 0;
    bool ready = false;
    uint64_t generation = 0;
    std::shared_ptr<macos::FolderEventStream> stream;
  };

  // The key of `path` in entries_, or nothing.
  std::optional<std::string> EntryKey(const std::string& path) const;

  macos::FolderEventSource& events_;
  mutable std::shared_mutex mu_;  // guards entries_ and every entry
  std::map<std::string, Entry> entries_;
  // Last member: destroyed first, so no scan runs while the rest goes away.
  macos::DispatchQueue scan_queue_{"com.zelkor.icloud.directory-scan"};
};

}  // namespace zelkor::bridges
