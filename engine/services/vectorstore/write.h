// The write side of the text and image stores: add, status and remove requests are validated,
// queued on the store's write queue and written batch by batch, each batch in one transaction
// on the store's writer connection under the store's mutex. Around the writes the text store
// keeps its shard counts and rollover, the embedding-model upgrade hears of every change while
// a rebuild runs, the vector tables whose cached readers must be refreshed are reported, and the
// text store's write-ahead log is truncated when it has grown past 256 MiB.
//
// Vectors are checked before anything is queued: a clip whose vector is empty, has another
// dimension than the store's vector tables, or holds a value that is not finite is refused with
// 1000, since the vector extension would store such a vector without complaint (and read past
// a short one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clip.pb.h"
#include "engine/internal/writequeue/queue.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"
#include "zrpc/common/common.pb.h"

namespace engine::vectorstore {

// A frame as the embedding-model upgrade knows it.
struct FrameKey {
  std::string file_hash_code;
  int32_t start = 0;
  int32_t end = 0;
  std::string content_type;
  int32_t source_type = 0;
  int32_t pos = 0;
};

// The live-write hooks of a store's upgrade manager. Until the store opening has made the
// manager, `job_is_active` is empty and the hooks are skipped.
struct UpgradeHooks {
  std::function<bool()> job_is_active;
  std::function<go::Error(const go::Context&, const FrameKey&)> on_clip_added;
  std::function<go::Error(const go::Context&, const FrameKey&)> on_clip_removed;
  std::function<go::Error(const go::Context&, const std::vector<FrameKey>&)> on_clips_removed;
  bool Active() const { return job_is_active && job_is_active(); }
};
UpgradeHooks& TextUpgradeHooks();
UpgradeHooks& ImageUpgradeHooks();

// Keeps the text store's write-ahead log from growing without bound: at most once per
// `interval`, a log of `threshold` bytes or more is checkpointed with TRUNCATE on a separate
// connection that gives up at once when readers hold the log.
class TextWALMaintenance {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  void run(const go::Context& ctx, const std::string& db_path, TimePoint now, std::chrono::seconds interval,
           int64_t threshold);

 private:
  std::optional<TimePoint> lastCheck;
};

// The vector of one clip against the store's dimension (0: unknown, only emptiness and
// finiteness are checked): error 1000 naming the clip's index.
go::Error CheckClipVector(const go::Context& ctx, size_t index, const float* values, size_t size, int dimension);

// The queue and batch dispatch both stores share: a batch is all removals, all status updates
// or all adds (the queue keys keep them apart), handed to the derived controller's
// removeDirect, writeStatuses or writeClips.
template <typename Derived, typename RemoveRequest, typename AddData, typename StatusData>
class StoreWrites {
 public:
  // One queued entry; exactly one of remove, insert and status is set.
  struct queuedWrite {
    const RemoveRequest* remove = nullptr;
    std::string path;
    std::shared_ptr<AddData> insert;
    std::shared_ptr<StatusData> status;
  };

 protected:
  writequeue::Queue<queuedWrite>& writer() {
    std::call_once(writeOnce, [this] {
      writes = std::make_unique<writequeue::Queue<queuedWrite>>(
          [this](const go::Context& ctx, const std::vector<queuedWrite>& batch, std::vector<std::string>* results) {
            return write(ctx, batch, results);
          });
    });
    return *writes;
  }

 private:
  go::Error write(const go::Context& ctx, const std::vector<queuedWrite>& batch, std::vector<std::string>* results) {
    Derived& self = static_cast<Derived&>(*this);
    if (batch.front().remove) {
      for (const auto& w : batch) {
        if (go::Error err = self.removeDirect(ctx, *w.remove)) return err;
      }
      results->assign(batch.size(), "");
      return go::Error();
    }
    if (batch.front().status) {
      go::Error err = self.writeStatuses(ctx, batch);
      results->assign(batch.size(), "");
      return err;
    }
    return self.writeClips(ctx, batch.front().path, batch, results);
  }

  std::once_flag writeOnce;
  std::unique_ptr<writequeue::Queue<queuedWrite>> writes;
};

}  // namespace engine::vectorstore

namespace engine::vlm {

class Controller : public vectorstore::StoreWrites<Controller, ::vlm::RemoveRequest, ::vlm::AddClipsRequest::Data,
                                                   ::vlm::UpdateClipsStatusRequest::Data> {
 public:
  Controller();
  go::Error addClips(const go::Context& ctx, const ::vlm::AddClipsRequest* req, ::vlm::AddClipsResponse::Data* out);
  go::Error UpdateClipsStatus(const go::Context& ctx, const ::vlm::UpdateClipsStatusRequest* req);
  go::Error remove(const go::Context& ctx, const ::vlm::RemoveRequest* req);

  // The store mutex, also taken by pack imports and removals.
  std::mutex textMutex;
  // What the WAL maintenance after each insert is given; tests move the clock and the size.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  int64_t walThreshold = 268435456;

  using StoreWrites::queuedWrite;

 private:
  friend StoreWrites;
  go::Error writeClips(const go::Context& ctx, const std::string& path, const std::vector<queuedWrite>& batch,
                       std::vector<std::string>* tokens);
  go::Error writeStatuses(const go::Context& ctx, const std::vector<queuedWrite>& batch);
  go::Error removeDirect(const go::Context& ctx, const ::vlm::RemoveRequest& req);
  go::Error removeClips(const go::Context& ctx, const std::string& asset_path);

  vectorstore::TextWALMaintenance walMaintenance;
};

// The text store's controller, made once for the process.
Controller& TextController();

}  // namespace engine::vlm

namespace engine::clip {

class Controller : public vectorstore::StoreWrites<Controller, ::clip::RemoveRequest, ::clip::AddClipsRequest::Data,
                                                   ::clip::UpdateImageClipsStatusRequest::Data> {
 public:
  go::Error addClips(const go::Context& ctx, const ::clip::AddClipsRequest* req, ::clip::AddClipsResponse::Data* out);
  go::Error UpdateImageClipsStatus(const go::Context& ctx, const ::clip::UpdateImageClipsStatusRequest* req);
  go::Error remove(const go::Context& ctx, const ::clip::RemoveRequest* req);
  // Embeds one image and sends it on to the data-bridge engine's image store; a failed store
  // write is only logged.
  go::Error addImageClip(const go::Context& ctx, const ::clip::AddImageClipRequest* req);
  // Always 1003 "not supported".
  go::Error add(const go::Context& ctx);
  void Dispose() {}

  std::mutex crossMutex;

  using StoreWrites::queuedWrite;

 private:
  friend StoreWrites;
  go::Error writeClips(const go::Context& ctx, const std::string& path, const std::vector<queuedWrite>& batch,
                       std::vector<std::string>* tokens);
  go::Error writeStatuses(const go::Context& ctx, const std::vector<queuedWrite>& batch);
  go::Error removeDirect(const go::Context& ctx, const ::clip::RemoveRequest& req);
};

Controller& ImageController();

}  // namespace engine::clip
