// The inotify event stream: how inotify's events map onto the platform's flags, and batches
// delivered from a real watched folder.

#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/macos/dispatch_queue.h"
#include "platform/macos/folder_events.h"
#include "tests/support/test_support.h"

namespace zelkor::macos {
namespace {

namespace f = folder_event_flags;

TEST(InotifyFolderEventsTest, MapsEventsOntoPlatformFlags) {
  struct Case {
    uint32_t mask;
    bool root;
    uint32_t flags;
  };
  const Case cases[] = {
      {IN_CREATE, false, f::kItemCreated},
      {IN_CREATE | IN_ISDIR, false, f::kItemCreated | f::kItemIsDir},
      {IN_DELETE, false, f::kItemRemoved},
      {IN_MOVED_FROM, false, f::kItemRenamed},
      {IN_MOVED_TO, false, f::kItemRenamed},
      {IN_MODIFY, false, f::kItemModified},
      {IN_CLOSE_WRITE, false, f::kItemModified},
      {IN_ATTRIB, false, f::kItemModified},
      {IN_Q_OVERFLOW, false, f::kMustScanSubDirs},
      {IN_DELETE_SELF, true, f::kRootChanged},
      {IN_MOVE_SELF, true, f::kRootChanged},
      {IN_IGNORED, true, f::kRootChanged},
      {IN_UNMOUNT, true, f::kRootChanged},
      {IN_DELETE_SELF, false, f::kItemRemoved},
      {IN_MOVE_SELF, false, f::kItemRenamed},
      {IN_IGNORED, false, 0},
      {IN_OPEN, false, 0},
      {IN_CLOSE_NOWRITE, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderFlagsFromInotify(c.mask, c.root), c.flags) << std::hex << c.mask << " root " << c.root;
  }
}

TEST(InotifyFolderEventsTest, DeliversBatchesOnTheQueue) {
  testing::TempDir dir;
  DispatchQueue queue("test.scan");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FolderEvent> seen;
  bool on_queue = true;
  auto stream = FolderEventSource::Inotify().Create(dir.path(), 0.05, &queue, [&](const std::vector<FolderEvent>& batch) {
    std::lock_guard<std::mutex> lock(mu);
    on_queue = on_queue && queue.IsCurrent();
    seen.insert(seen.end(), batch.begin(), batch.end());
    cv.notify_all();
  });
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Start());
  testing::WriteFile(dir.file("a.txt"), "a");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& e : seen) {
        if (e.path == dir.file("a.txt") && (e.flags & f::kItemModified)) return true;
      }
      return false;
    }));
    EXPECT_EQ(seen.front().path, dir.file("a.txt"));
    EXPECT_TRUE(seen.front().flags & f::kItemCreated);
    EXPECT_TRUE(on_queue);
  }
  stream->Stop();
  stream->Stop();
}

TEST(InotifyFolderEventsTest, RefusesAMissingFolder) {
  testing::TempDir dir;
  DispatchQueue queue("test.scan");
  auto stream = FolderEventSource::Inotify().Create(dir.file("missing"), 0.05, &queue, [](const auto&) {});
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->Start());
}

}  // namespace
}  // namespace zelkor::macos
