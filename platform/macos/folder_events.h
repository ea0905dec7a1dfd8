// Streams of file-system events for one watched folder tree, delivered in batches of (path,
// flags) on a dispatch queue. The flag bits are those of the desktop platform's event streams,
// so the directory monitor's rules read the same whatever produces the events.
//
// Linux has no recursive folder watch: the inotify stream keeps one watch per folder, and its
// owner re-adds the watches on every rescan, folder by folder just before listing it (so that
// nothing created after the listing goes unseen).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelkor::macos {

class DispatchQueue;

namespace folder_event_flags {
inline constexpr uint32_t kMustScanSubDirs = 0x1;
inline constexpr uint32_t kRootChanged = 0x20;
inline constexpr uint32_t kItemCreated = 0x100;
inline constexpr uint32_t kItemRemoved = 0x200;
inline constexpr uint32_t kItemInodeMetaMod = 0x400;
inline constexpr uint32_t kItemRenamed = 0x800;
inline constexpr uint32_t kItemModified = 0x1000;
inline constexpr uint32_t kItemIsDir = 0x20000;
}  // namespace folder_event_flags

struct FolderEvent {
  std::string path;  // empty when the event names no path
  uint32_t flags = 0;
};

using FolderEventCallback = std::function<void(const std::vector<FolderEvent>&)>;

class FolderEventStream {
 public:
  virtual ~FolderEventStream() = default;
  // Begins delivering events; false when the stream cannot be started.
  virtual bool Start() = 0;
  // Ends delivery: once it returns no further batch is submitted. Safe to call twice.
  virtual void Stop() = 0;

  // Watch upkeep around a rescan of the tree: BeginRescan, then WillListFolder for every folder
  // just before it is listed (the root first), then EndRescan, which drops the watches of
  // folders that were not seen. Streams that watch recursively by themselves ignore these.
  virtual void BeginRescan() {}
  virtual void WillListFolder(const std::string& /*path*/) {}
  virtual void EndRescan() {}
};

class FolderEventSource {
 public:
  virtual ~FolderEventSource() = default;
  // A stream over the folder `root`, delivering on `queue` batches gathered over
  // `latency_seconds`. Null when it cannot be created.
  virtual std::unique_ptr<FolderEventStream> Create(const std::string& root, double latency_seconds,
                                                    DispatchQueue* queue, FolderEventCallback callback) = 0;

  // The inotify source of this system (never destroyed).
  static FolderEventSource& Inotify();
};

// The platform flags for one inotify event `mask` seen on a folder's watch (`is_root`: the
// watched folder's own); 0 for events that change nothing.
uint32_t FolderFlagsFromInotify(uint32_t mask, bool is_root);

}  // namespace zelkor::macos
