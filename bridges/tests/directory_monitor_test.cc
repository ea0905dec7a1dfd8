// The directory monitor's rules, driven through a fake event stream over real temporary
// folders (which decide when events arrive), and end to end over inotify.

#include "bridges/drivewatch/directory_monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zelkor::bridges {
namespace {

using macos::FolderEvent;
namespace flags = macos::folder_event_flags;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeStream : public macos::FolderEventStream {
 public:
  FakeStream(macos::DispatchQueue* queue, macos::FolderEventCallback callback, bool start_ok)
      : queue_(queue), callback_(std::move(callback)), start_ok_(start_ok) {}
  bool Start() override { return start_ok_; }
  void Stop() override { stopped = true; }
  void Deliver(std::vector<FolderEvent> batch) {
    queue_->Async([cb = callback_, batch = std::move(batch)] { cb(batch); });
  }
  // Waits until delivered batches and the in-place updates they submit have run (delayed
  // rebuilds aside): the second round waits for what the first one's callbacks submitted.
  void Flush() {
    queue_->Sync([] {});
    queue_->Sync([] {});
  }
  bool stopped = false;

 private:
  macos::DispatchQueue* queue_;
  macos::FolderEventCallback callback_;
  bool start_ok_;
};

class FakeSource : public macos::FolderEventSource {
 public:
  std::unique_ptr<macos::FolderEventStream> Create(const std::string& root, double latency, macos::DispatchQueue* queue,
                                                   macos::FolderEventCallback callback) override {
    ++created;
    if (!create_ok) return nullptr;
    EXPECT_DOUBLE_EQ(latency, 0.3);
    auto stream = std::make_unique<FakeStream>(queue, std::move(callback), start_ok);
    streams[root] = stream.get();
    return stream;
  }
  int created = 0;
  bool create_ok = true;
  bool start_ok = true;
  std::map<std::string, FakeStream*> streams;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

const DirectoryItem* FindItem(const DirectorySnapshot& snapshot, const std::string& path) {
  for (const auto& item : snapshot.items) {
    if (item.path == path) return &item;
  }
  return nullptr;
}

class DirectoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_.file("a.txt"), "alpha");
    mkdir(dir_.file("sub").c_str(), 0700);
    testing::WriteFile(dir_.file("sub/b.txt"), "beta");
    testing::WriteFile(dir_.file(".hidden"), "h");
  }

  // Starts watching the temporary folder and waits for the first snapshot.
  FakeStream* StartReady() {
    EXPECT_TRUE(monitor_.StartMonitoringDirectory(dir_.path()));
    EXPECT_TRUE(WaitUntil([&] { return monitor_.RevisionForDirectory(dir_.path()) == 1; }));
    return source_.streams.at(dir_.path());
  }

  uint64_t Revision() { return monitor_.RevisionForDirectory(dir_.path()); }

  testing::TempDir dir_;
  FakeSource source_;
  DirectoryMonitor monitor_{source_};
};

TEST_F(DirectoryMonitorTest, StartRefusesWhatIsNotAFolder) {
  for (const std::string& path : {dir_.file("a.txt"), dir_.file("missing"), std::string()}) {
    EXPECT_FALSE(monitor_.StartMonitoringDirectory(path)) << path;
    EXPECT_EQ(monitor_.RevisionForDirectory(path), 0u);
    EXPECT_FALSE(monitor_.SnapshotForDirectory(path).has_value());
  }
  EXPECT_EQ(source_.created, 0);
}

TEST_F(DirectoryMonitorTest, StreamThatFailsLeavesNoEntry) {
  source_.create_ok = false;
  EXPECT_FALSE(monitor_.StartMonitoringDirectory(dir_.path()));
  EXPECT_FALSE(monitor_.SnapshotForDirectory(dir_.path()).has_value());
  source_.create_ok = true;
  source_.start_ok = false;
  EXPECT_FALSE(monitor_.StartMonitoringDirectory(dir_.path()));
  EXPECT_FALSE(monitor_.SnapshotForDirectory(dir_.path()).has_value());
}

TEST_F(DirectoryMonitorTest, FirstSnapshotComesAfterTheRescanDelay) {
  const auto start = Clock::now();
  ASSERT_TRUE(monitor_.StartMonitoringDirectory(dir_.path() + "/"));
  ASSERT_TRUE(monitor_.StartMonitoringDirectory(dir_.path()));
  EXPECT_EQ(source_.created, 1);
  auto snapshot = monitor_.SnapshotForDirectory(dir_.path());
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->ready);
  EXPECT_EQ(snapshot->revision, 0u);
  EXPECT_TRUE(snapshot->items.empty());

  ASSERT_TRUE(WaitUntil([&] { return Revision() == 1; }));
  EXPECT_GE(Clock::now() - start, 380ms);
  snapshot = monitor_.SnapshotForDirectory(dir_.path());
  EXPECT_TRUE(snapshot->ready);
  EXPECT_EQ(snapshot->path, dir_.path());
  ASSERT_EQ(snapshot->items.size(), 4u);
  // Depth-first pre-order: the folder's record right before its contents; hidden files included.
  for (size_t i = 0; i < snapshot->items.size(); ++i) {
    if (snapshot->items[i].name == "sub") {
      ASSERT_LT(i + 1, snapshot->items.size());
      EXPECT_EQ(snapshot->items[i + 1].path, dir_.file("sub/b.txt"));
      EXPECT_TRUE(snapshot->items[i].is_directory);
      EXPECT_EQ(snapshot->items[i].size, 0u);
    }
  }
  const DirectoryItem* a = FindItem(*snapshot, dir_.file("a.txt"));
  ASSERT_NE(a, nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir_.file("a.txt").c_str(), &st), 0);
  EXPECT_EQ(a->size, 5u);
  EXPECT_DOUBLE_EQ(a->mtime_ms, st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6);
  EXPECT_FALSE(a->is_ubiquitous);
  EXPECT_NE(FindItem(*snapshot, dir_.file(".hidden")), nullptr);

  const auto json = snapshot->ToJson();
  EXPECT_EQ(json["items"][0].size(), 6u);
  EXPECT_TRUE(json["ready"].get<bool>());
}

TEST_F(DirectoryMonitorTest, ModifiedFileIsRefreshedInPlace) {
  FakeStream* stream = StartReady();
  const auto before = *monitor_.SnapshotForDirectory(dir_.path());
  std::this_thread::sleep_for(20ms);  // a visibly later modification time
  { std::ofstream(dir_.file("a.txt"), std::ios::app) << " and more"; }
  stream->Deliver({{dir_.file("a.txt"), flags::kItemModified}, {dir_.file("a.txt"), flags::kItemModified}});
  stream->Flush();
  EXPECT_EQ(Revision(), 2u);
  const auto after = *monitor_.SnapshotForDirectory(dir_.path());
  ASSERT_EQ(after.items.size(), before.items.size());
  for (size_t i = 0; i < after.items.size(); ++i) {
    const auto& old_item = before.items[i];
    const auto& new_item = after.items[i];
    EXPECT_EQ(new_item.path, old_item.path);
    if (new_item.path == dir_.file("a.txt")) {
      EXPECT_EQ(new_item.size, 14u);
      EXPECT_GT(new_item.mtime_ms, old_item.mtime_ms);
    } else {
      EXPECT_EQ(new_item.size, old_item.size);
      EXPECT_EQ(new_item.mtime_ms, old_item.mtime_ms);
    }
  }

  // Unchanged files and folders leave the revision alone, and no rescan follows.
  stream->Deliver({{dir_.file("sub"), flags::kItemModified}, {dir_.file("sub/b.txt"), flags::kItemModified},
                   {dir_.file("a.txt"), flags::kItemInodeMetaMod}});
  stream->Flush();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Revision(), 2u);
}

TEST_F(DirectoryMonitorTest, StructuralEventsRescan) {
  FakeStream* stream = StartReady();
  const uint32_t rescanning[] = {flags::kItemCreated, flags::kItemRemoved, flags::kItemRenamed, flags::kRootChanged,
                                 flags::kMustScanSubDirs};
  uint64_t expected = 1;
  for (uint32_t f : rescanning) {
    const std::string name = "new-" + std::to_string(f);
    testing::WriteFile(dir_.file(name), "x");
    // A modification listed first changes nothing: the structural event decides.
    stream->Deliver({{dir_.file("a.txt"), flags::kItemModified}, {dir_.file(name), f}});
    ++expected;
    ASSERT_TRUE(WaitUntil([&] { return Revision() == expected; })) << f;
    EXPECT_NE(FindItem(*monitor_.SnapshotForDirectory(dir_.path()), dir_.file(name)), nullptr);
  }
}

TEST_F(DirectoryMonitorTest, MoreThan32ModifiedFilesRescan) {
  for (int i = 0; i < 33; ++i) testing::WriteFile(dir_.file("f" + std::to_string(i)), "x");
  FakeStream* stream = StartReady();
  std::vector<FolderEvent> batch;
  for (int i = 0; i < 32; ++i) batch.push_back({dir_.file("f" + std::to_string(i)), flags::kItemModified});
  stream->Deliver(batch);  // 32 unchanged files: refreshed in place, nothing changes
  stream->Flush();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Revision(), 1u);
  batch.push_back({dir_.file("f32"), flags::kItemModified});
  stream->Deliver(batch);  // 33: a rescan, which always raises the revision
  ASSERT_TRUE(WaitUntil([&] { return Revision() == 2; }));
}

TEST_F(DirectoryMonitorTest, ModificationBeforeFirstScanIsLeftToIt) {
  ASSERT_TRUE(monitor_.StartMonitoringDirectory(dir_.path()));
  { std::ofstream(dir_.file("a.txt"), std::ios::app) << "!"; }
  source_.streams.at(dir_.path())->Deliver({{dir_.file("a.txt"), flags::kItemModified}});
  ASSERT_TRUE(WaitUntil([&] { return Revision() >= 1; }));
  std::this_thread::sleep_for(500ms);
  const auto snapshot = *monitor_.SnapshotForDirectory(dir_.path());
  EXPECT_EQ(snapshot.revision, 1u);
  EXPECT_EQ(FindItem(snapshot, dir_.file("a.txt"))->size, 6u);
}

TEST_F(DirectoryMonitorTest, BurstOfRescanRequestsScansOnce) {
  FakeStream* stream = StartReady();
  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    stream->Deliver({{dir_.file("a.txt"), flags::kItemCreated}});
    last = Clock::now();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return Revision() == 2; }));
  EXPECT_GE(Clock::now() - last, 350ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Revision(), 2u);
}

TEST_F(DirectoryMonitorTest, ModifiedPathMissingFromSnapshotRescans) {
  FakeStream* stream = StartReady();
  testing::WriteFile(dir_.file("late.txt"), "late");
  stream->Deliver({{dir_.file("late.txt"), flags::kItemModified}});
  ASSERT_TRUE(WaitUntil([&] { return Revision() == 2; }));
  EXPECT_NE(FindItem(*monitor_.SnapshotForDirectory(dir_.path()), dir_.file("late.txt")), nullptr);
}

TEST_F(DirectoryMonitorTest, ListsDownTo65LevelsAndNeverThroughLinks) {
  std::string path = dir_.path();
  for (int level = 1; level <= 67; ++level) {
    path += "/" + std::to_string(level);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  ASSERT_EQ(symlink(dir_.file("sub").c_str(), dir_.file("link").c_str()), 0);
  StartReady();
  const auto snapshot = *monitor_.SnapshotForDirectory(dir_.path());
  int deepest = 0;
  for (const auto& item : snapshot.items) {
    if (item.is_directory && std::isdigit(static_cast<unsigned char>(item.name[0]))) {
      deepest = std::max(deepest, std::stoi(item.name));
    }
  }
  EXPECT_EQ(deepest, 65);
  const DirectoryItem* link = FindItem(snapshot, dir_.file("link"));
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->is_directory);
  EXPECT_EQ(FindItem(snapshot, dir_.file("link/b.txt")), nullptr);
}

TEST_F(DirectoryMonitorTest, StopForgetsTheFolder) {
  FakeStream* stream = StartReady();
  EXPECT_TRUE(monitor_.StopMonitoringDirectory(dir_.path()));
  EXPECT_TRUE(stream->stopped);
  EXPECT_EQ(Revision(), 0u);
  EXPECT_FALSE(monitor_.SnapshotForDirectory(dir_.path()).has_value());
  EXPECT_FALSE(monitor_.StopMonitoringDirectory(dir_.path()));
}

// The real event source: inotify, one watch per folder, re-added on every rescan.
TEST(DirectoryMonitorInotifyTest, FollowsChangesAnywhereInTheTree) {
  testing::TempDir dir;
  mkdir(dir.file("sub").c_str(), 0700);
  DirectoryMonitor monitor(macos::FolderEventSource::Inotify());
  ASSERT_TRUE(monitor.StartMonitoringDirectory(dir.path()));
  auto has = [&](const std::string& path) {
    const auto snapshot = monitor.SnapshotForDirectory(dir.path());
    return snapshot && snapshot->ready && FindItem(*snapshot, path) != nullptr;
  };
  auto size_of = [&](const std::string& path) -> int64_t {
    const auto snapshot = monitor.SnapshotForDirectory(dir.path());
    const DirectoryItem* item = snapshot ? FindItem(*snapshot, path) : nullptr;
    return item ? static_cast<int64_t>(item->size) : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return has(dir.file("sub")); }));

  testing::WriteFile(dir.file("sub/one.txt"), "1");
  ASSERT_TRUE(WaitUntil([&] { return has(dir.file("sub/one.txt")); }));
  // A folder created after start is watched from its rescan on.
  mkdir(dir.file("sub/deeper").c_str(), 0700);
  ASSERT_TRUE(WaitUntil([&] { return has(dir.file("sub/deeper")); }));
  testing::WriteFile(dir.file("sub/deeper/two.txt"), "2");
  ASSERT_TRUE(WaitUntil([&] { return has(dir.file("sub/deeper/two.txt")); }));
  const uint64_t before = monitor.RevisionForDirectory(dir.path());
  { std::ofstream(dir.file("sub/deeper/two.txt"), std::ios::app) << "22"; }
  ASSERT_TRUE(WaitUntil([&] { return size_of(dir.file("sub/deeper/two.txt")) == 3; }));
  EXPECT_GT(monitor.RevisionForDirectory(dir.path()), before);

  ASSERT_EQ(rename(dir.file("sub/one.txt").c_str(), dir.file("moved.txt").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return has(dir.file("moved.txt")) && !has(dir.file("sub/one.txt")); }));
  std::filesystem::remove_all(dir.file("sub"));
  ASSERT_TRUE(WaitUntil([&] { return !has(dir.file("sub/deeper/two.txt")) && has(dir.file("moved.txt")); }));
}

TEST(DirectoryMonitorInotifyTest, RemovingOrMovingTheWatchedFolderRescans) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "removed");
    testing::TempDir dir;
    const std::string root = dir.file("root");
    mkdir(root.c_str(), 0700);
    testing::WriteFile(root + "/x.txt", "x");
    DirectoryMonitor monitor(macos::FolderEventSource::Inotify());
    ASSERT_TRUE(monitor.StartMonitoringDirectory(root));
    ASSERT_TRUE(WaitUntil([&] { return monitor.RevisionForDirectory(root) == 1; }));
    if (move) {
      ASSERT_EQ(rename(root.c_str(), dir.file("elsewhere").c_str()), 0);
    } else {
      std::filesystem::remove_all(root);
    }
    ASSERT_TRUE(WaitUntil([&] {
      const auto snapshot = monitor.SnapshotForDirectory(root);
      return snapshot && snapshot->revision >= 2 && snapshot->items.empty();
    }));
    // A folder made again at the path is seen, and watched from its rescan on.
    mkdir(root.c_str(), 0700);
    ASSERT_TRUE(WaitUntil([&] { return monitor.SnapshotForDirectory(root)->revision >= 3; }));
    testing::WriteFile(root + "/back.txt", "b");
    ASSERT_TRUE(WaitUntil([&] { return FindItem(*monitor.SnapshotForDirectory(root), root + "/back.txt") != nullptr; }));
    EXPECT_TRUE(monitor.StopMonitoringDirectory(root));
  }
}

}  // namespace
}  // namespace zelkor::bridges
