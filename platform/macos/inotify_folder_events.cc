// Folder events from inotify. One watch per folder; events are mapped onto the platform's flags:
//   created -> item created, deleted -> item removed, moved in or out -> item renamed,
//   written, closed after writing, or attributes changed -> item modified (a touch changes only
//   the modification time, which the snapshots hold),
//   queue overflow -> must scan subfolders, the watched folder itself deleted, moved or
//   unmounted, or another folder created or moved in at its path -> root changed (the last
//   seen through a watch on the parent folder).
// Events gather for the latency period from the first one, then go out as one batch.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/macos/dispatch_queue.h"
#include "platform/macos/folder_events.h"
#include "platform/macos/paths.h"

namespace zelkor::macos {
namespace {

// On the watched folder's parent, only what happens to the watched folder's own name matters.
constexpr uint32_t kParentMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

class InotifyStream : public FolderEventStream {
 public:
  InotifyStream(std::string root, double latency, DispatchQueue* queue, FolderEventCallback callback)
      : root_(std::move(root)), latency_(latency), queue_(queue), callback_(std::move(callback)) {}

  ~InotifyStream() override {
    Stop();
    if (fd_ >= 0) close(fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  bool Init() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_ >= 0 && wake_fd_ >= 0;
  }

  bool Start() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_ || stopped_) return false;
    // The root may itself be a link to a folder; it is followed, nested links are not.
    const int wd = inotify_add_watch(fd_, root_.c_str(), kWatchMask);
    if (wd < 0) return false;
    root_wd_ = wd;
    paths_[wd] = root_;
    // The parent's watch tells when the watched folder itself comes back or is replaced.
    const std::string parent = DeletingLastPathComponent(root_.empty() || root_[0] == '/' ? root_ : "./" + root_);
    root_name_ = LastPathComponent(root_);
    if (!root_name_.empty() && parent != root_) {
      parent_wd_ = inotify_add_watch(fd_, parent.c_str(), kParentMask);
    }
    started_ = true;
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // The reader also wakes at its next event; nothing more to do.
    }
    if (reader_.joinable()) reader_.join();
  }

  void BeginRescan() override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

  void WillListFolder(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || !started_) return;
    const bool root = path == root_;
    const int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask | (root ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return;  // gone meanwhile, or out of watches: the folder goes unwatched
    paths_[wd] = path;   // a renamed folder keeps its watch and takes its new path
    if (root) root_wd_ = wd;
    seen_.insert(wd);
  }

  void EndRescan() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || !started_) return;
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->first != root_wd_ && !seen_.count(it->first)) {
        inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Read() {
    std::vector<FolderEvent> pending;
    Clock::time_point deadline{};
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int n = poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        const ssize_t len = read(fd_, buf, sizeof buf);
        if (len > 0) {
          const bool was_empty = pending.empty();
          Parse(buf, static_cast<size_t>(len), &pending);
          if (was_empty && !pending.empty()) {
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency_));
          }
        }
      }
      if (!pending.empty() && Clock::now() >= deadline) {
        queue_->Async([callback = callback_, batch = std::move(pending)] { callback(batch); });
        pending.clear();
      }
    }
  }

  void Parse(const char* buf, size_t len, std::vector<FolderEvent>* out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        out->push_back({root_, FolderFlagsFromInotify(ev->mask, true)});
        continue;
      }
      if (ev->wd == parent_wd_) {
        if (ev->len > 0 && root_name_ == ev->name && (ev->mask & kParentMask)) {
          out->push_back({root_, folder_event_flags::kRootChanged});
        }
        continue;
      }
      const auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      const bool is_root = ev->wd == root_wd_;
      const std::string path = ev->len > 0 ? it->second + "/" + ev->name : it->second;
      if (ev->mask & IN_IGNORED) paths_.erase(it);  // the watch is gone
      const uint32_t flags = FolderFlagsFromInotify(ev->mask, is_root);
      if (flags == 0) continue;
      out->push_back({path, flags});
    }
  }

  const std::string root_;
  const double latency_;
  DispatchQueue* const queue_;
  const FolderEventCallback callback_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;  // guards everything below
  bool started_ = false;
  bool stopped_ = false;
  int root_wd_ = -1;
  int parent_wd_ = -1;
  std::string root_name_;
  std::unordered_map<int, std::string> paths_;
  std::unordered_set<int> seen_;
  std::thread reader_;
};

}  // namespace

uint32_t FolderFlagsFromInotify(uint32_t mask, bool is_root) {
  namespace f = folder_event_flags;
  if (mask & IN_Q_OVERFLOW) return f::kMustScanSubDirs;
  uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= f::kItemCreated;
  if (mask & IN_DELETE) flags |= f::kItemRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= f::kItemRenamed;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) flags |= f::kItemModified;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
    // A nested folder's removal or move also shows in its parent's watch, and its watch simply
    // ends; the watched folder's own shows only here.
    if (is_root) {
      flags |= f::kRootChanged;
    } else if (mask & IN_DELETE_SELF) {
      flags |= f::kItemRemoved;
    } else if (mask & IN_MOVE_SELF) {
      flags |= f::kItemRenamed;
    }
  }
  if (flags != 0 && (mask & IN_ISDIR)) flags |= f::kItemIsDir;
  return flags;
}

namespace {

class InotifySource : public FolderEventSource {
 public:
  std::unique_ptr<FolderEventStream> Create(const std::string& root, double latency_seconds, DispatchQueue* queue,
                                            FolderEventCallback callback) override {
    auto stream = std::make_unique<InotifyStream>(root, latency_seconds, queue, std::move(callback));
    if (!stream->Init()) return nullptr;
    return stream;
  }
};

}  // namespace

FolderEventSource& FolderEventSource::Inotify() {
  static FolderEventSource* source = new InotifySource();
  return *source;
}

}  // namespace zelkor::macos
