#include "bridges/drivewatch/directory_monitor.h"

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "platform/macos/file_resources.h"
#include "platform/macos/paths.h"

namespace zelkor::bridges {

namespace m = macos;
namespace flags = macos::folder_event_flags;

namespace {

constexpr int kMaxListingDepth = 64;
constexpr uint32_t kRescanMask =
    flags::kMustScanSubDirs | flags::kRootChanged | flags::kItemCreated | flags::kItemRemoved | flags::kItemRenamed;

}  // namespace

nlohmann::json DirectoryItem::ToJson() const {
  return {{"path", path},       {"name", name}, {"isDirectory", is_directory}, {"isUbiquitous", is_ubiquitous},
          {"mtimeMs", mtime_ms}, {"size", size}};
}

nlohmann::json DirectorySnapshot::ToJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(item.ToJson());
  return {{"path", path}, {"ready", ready}, {"revision", revision}, {"items", std::move(list)}};
}

void CollectDirectoryContents(const std::string& path, int depth, std::vector<DirectoryItem>* out,
                              const std::function<void(const std::string&)>& before_listing) {
  if (depth > kMaxListingDepth) return;
  if (before_listing) before_listing(path);
  auto children = m::ContentsOfDirectory(path, nullptr);
  if (!children) return;
  for (const auto& child : *children) {
    DirectoryItem item;
    item.path = m::StandardizePath(child.path);
    if (item.path.empty()) continue;
    item.name = child.name.empty() ? m::LastPathComponent(item.path) : child.name;
    item.is_directory = child.is_directory.value_or(false);
    item.is_ubiquitous = child.is_ubiquitous.value_or(false);
    item.mtime_ms = child.modification_seconds ? *child.modification_seconds * 1000.0 : 0;
    item.size = child.size.value_or(0);
    const bool descend = item.is_directory;
    const std::string child_path = item.path;
    out->push_back(std::move(item));
    if (descend) CollectDirectoryContents(child_path, depth + 1, out, before_listing);
  }
}

DirectoryMonitor::DirectoryMonitor(m::FolderEventSource& events) : events_(events) {}

DirectoryMonitor::~DirectoryMonitor() { StopMonitoringAllDirectories(); }

DirectoryMonitor& DirectoryMonitor::Shared() {
  static DirectoryMonitor* shared = new DirectoryMonitor(m::FolderEventSource::Inotify());
  return *shared;
}

std::optional<std::string> DirectoryMonitor::EntryKey(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  const std::string key = m::StandardizePath(path);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (entries_.count(key) == 0) return std::nullopt;
  return key;
}

bool DirectoryMonitor::StartMonitoringDirectory(const std::string& path) {
  if (path.empty()) return false;
  const std::string root = m::StandardizePath(path);
  bool is_directory = false;
  if (!m::FileExists(root, &is_directory) || !is_directory) return false;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (entries_.count(root)) return true;
    entries_[root].path = root;
  }
  std::shared_ptr<m::FolderEventStream> stream = events_.Create(
      root, kEventLatencySeconds, &scan_queue_,
      [this, root](const std::vector<m::FolderEvent>& batch) { HandleEvents(root, batch); });
  if (!stream || !stream->Start()) {
    if (stream) stream->Stop();
    std::unique_lock<std::shared_mutex> lock(mu_);
    entries_.erase(root);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    entries_[root].stream = stream;
  }
  ScheduleRescan(root);
  return true;
}

void DirectoryMonitor::HandleEvents(const std::string& root, const std::vector<m::FolderEvent>& events) {
  if (root.empty()) return;
  bool rescan = false;
  std::vector<std::string> modified;
  std::unordered_set<std::string> seen;
  for (const auto& event : events) {
    if (event.flags & kRescanMask) {
      rescan = true;
      break;
    }
    if ((event.flags & flags::kItemModified) && !event.path.empty() && seen.insert(event.path).second) {
      modified.push_back(event.path);
    }
  }
  if (rescan || modified.size() > kMaxIncrementalPaths) {
    ScheduleRescan(root);
  } else if (!modified.empty()) {
    ScheduleIncrementalUpdate(modified, root);
  }
}

void DirectoryMonitor::ScheduleRescan(const std::string& root) {
  if (root.empty()) return;
  uint64_t generation;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find(root);
    if (it == entries_.end()) return;
    generation = ++it->second.generation;
  }
  scan_queue_.After(kRescanDelay, [this, root, generation] { RebuildSnapshot(root, generation); });
}

void DirectoryMonitor::ScheduleIncrementalUpdate(const std::vector<std::string>& paths, const std::string& root) {
  if (paths.empty() || root.empty()) return;
  scan_queue_.Async([this, paths, root] { ApplyModifiedPaths(paths, root); });
}

void DirectoryMonitor::ApplyModifiedPaths(const std::vector<std::string>& paths, const std::string& folder) {
  if (paths.empty() || folder.empty()) return;
  const std::string root = m::StandardizePath(folder);
  bool needs_rescan = false;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find(root);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    if (!entry.ready) return;  // the pending first scan will see the change
    if (!entry.items_by_path) {
      needs_rescan = true;
    } else {
      bool changed = false;
      std::unordered_set<std::string> seen;
      for (const auto& raw : paths) {
        const std::string path = m::StandardizePath(raw);
        if (path.empty() || !seen.insert(path).second) continue;
        const auto index = entry.items_by_path->find(path);
        if (index == entry.items_by_path->end() || index->second >= entry.items.size()) {
          needs_rescan = true;
          continue;
        }
        DirectoryItem& item = entry.items[index->second];
        if (item.is_directory) continue;  // folder times are refreshed by rescans only
        const auto seconds = m::ContentModificationSeconds(path);
        if (!seconds) {
          needs_rescan = true;
          continue;
        }
        const double mtime_ms = *seconds * 1000.0;
        const uint64_t size = m::FileSize(path).value_or(0);
        if (mtime_ms != item.mtime_ms || size != item.size) {
          item.mtime_ms = mtime_ms;
          item.size = size;
          changed = true;
        }
      }
      if (changed) ++entry.revision;
    }
  }
  if (needs_rescan) ScheduleRescan(root);
}

void DirectoryMonitor::RebuildSnapshot(const std::string& root, uint64_t generation) {
  std::shared_ptr<m::FolderEventStream> stream;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find(root);
    if (it == entries_.end() || it->second.generation != generation) return;
    stream = it->second.stream;
  }
  std::vector<DirectoryItem> items;
  if (stream) stream->BeginRescan();
  CollectDirectoryContents(root, 0, &items, [&](const std::string& folder) {
    if (stream) stream->WillListFolder(folder);
  });
  if (stream) stream->EndRescan();
  std::unordered_map<std::string, size_t> by_path;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].path.empty()) by_path[items[i].path] = i;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(root);
  if (it == entries_.end() || it->second.generation != generation) return;  // a newer rescan is on its way
  it->second.items = std::move(items);
  it->second.items_by_path = std::move(by_path);
  ++it->second.revision;
  it->second.ready = true;
}

std::optional<DirectorySnapshot> DirectoryMonitor::SnapshotForDirectory(const std::string& path) const {
  const auto key = EntryKey(path);
  if (!key) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return std::nullopt;
  return DirectorySnapshot{it->second.path, it->second.ready, it->second.revision, it->second.items};
}

uint64_t DirectoryMonitor::RevisionForDirectory(const std::string& path) const {
  const auto key = EntryKey(path);
  if (!key) return 0;
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(*key);
  return it == entries_.end() ? 0 : it->second.revision;
}

bool DirectoryMonitor::StopMonitoringDirectory(const std::string& path) {
  const auto key = EntryKey(path);
  if (!key) return false;
  std::shared_ptr<m::FolderEventStream> stream;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find(*key);
    if (it == entries_.end()) return false;
    stream = std::move(it->second.stream);
  }
  // Stopped outside the lock: the stream's thread may be waiting to hand over a batch.
  if (stream) stream->Stop();
  std::unique_lock<std::shared_mutex> lock(mu_);
  return entries_.erase(*key) > 0;
}

void DirectoryMonitor::StopMonitoringAllDirectories() {
  std::vector<std::string> roots;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& [root, entry] : entries_) roots.push_back(root);
  }
  for (const auto& root : roots) StopMonitoringDirectory(root);
}

}  // namespace zelkor::bridges
