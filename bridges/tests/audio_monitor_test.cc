// The meeting-audio monitor over an in-memory audio system: reports at start and on every
// change, on another thread; device switches; start and stop bookkeeping; failures as log lines.

#include "bridges/meetprobe/audio_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelkor::bridges {
namespace {

namespace m = macos;
using namespace std::chrono_literals;

class FakeAudio : public m::AudioSystem {
 public:
  int32_t AddPropertyListener(uint32_t object, const m::AudioPropertyAddress& address, m::DispatchQueue* queue,
                              const m::AudioListener& listener) override {
    std::lock_guard<std::mutex> lock(mu);
    if (refuse_listeners_on.count(object)) return -1;
    listeners.push_back({object, address, queue, listener});
    return 0;
  }
  int32_t RemovePropertyListener(uint32_t object, const m::AudioPropertyAddress& address, m::DispatchQueue*,
                                 const m::AudioListener& listener) override {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = std::find_if(listeners.begin(), listeners.end(), [&](const Registration& r) {
      return r.object == object && r.address == address && r.listener == listener;
    });
    if (it == listeners.end()) return -1;
    listeners.erase(it);
    return 0;
  }
  int32_t GetPropertyUInt32(uint32_t object, const m::AudioPropertyAddress& address, uint32_t* value) override {
    std::lock_guard<std::mutex> lock(mu);
    if (address == m::kDefaultOutputDeviceAddress && object == m::kAudioSystemObject) {
      if (!default_device) return -1;
      *value = *default_device;
      return 0;
    }
    const auto it = running.find(object);
    if (address != m::kDeviceIsRunningSomewhereAddress || it == running.end()) return -1;
    *value = it->second;
    return 0;
  }

  // Changes a property and runs its listeners on their queues, as the audio system would.
  void SetRunning(uint32_t device, uint32_t value) {
    Set([&] { running[device] = value; }, device, m::kDeviceIsRunningSomewhereAddress);
  }
  void SetDefault(uint32_t device) {
    Set([&] { default_device = device; }, m::kAudioSystemObject, m::kDefaultOutputDeviceAddress);
  }
  size_t ListenerCount(uint32_t object) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(listeners.begin(), listeners.end(), [&](const Registration& r) { return r.object == object; });
  }

  struct Registration {
    uint32_t object;
    m::AudioPropertyAddress address;
    m::DispatchQueue* queue;
    m::AudioListener listener;
  };
  std::mutex mu;
  std::vector<Registration> listeners;
  std::optional<uint32_t> default_device = 41;
  std::map<uint32_t, uint32_t> running = {{41, 1}, {57, 0}};
  std::set<uint32_t> refuse_listeners_on;

 private:
  template <typename Change>
  void Set(Change change, uint32_t object, const m::AudioPropertyAddress& address) {
    std::lock_guard<std::mutex> lock(mu);
    change();
    for (const auto& r : listeners) {
      if (r.object == object && r.address == address) r.queue->Async([l = r.listener] { (*l)(); });
    }
  }
};

// What the C callback saw: states and the threads they arrived on.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> states;
  std::vector<std::thread::id> threads;
};
Reports* g_reports = nullptr;

void RecordReport(bool active) {
  std::lock_guard<std::mutex> lock(g_reports->mu);
  g_reports->states.push_back(active);
  g_reports->threads.push_back(std::this_thread::get_id());
  g_reports->cv.notify_all();
}

class AudioMonitorTest : public ::testing::Test {
 protected:
  AudioMonitorTest() { g_reports = &reports_; }
  ~AudioMonitorTest() override {
    monitor_.reset();
    callbacks_.reset();  // waits for reports still running
    g_reports = nullptr;
  }

  // Waits until `n` reports have arrived and returns them.
  std::vector<bool> WaitForReports(size_t n) {
    std::unique_lock<std::mutex> lock(reports_.mu);
    reports_.cv.wait_for(lock, 5s, [&] { return reports_.states.size() >= n; });
    return reports_.states;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  size_t Count(const std::string& line) {
    const auto lines = Log();
    return std::count(lines.begin(), lines.end(), line);
  }
  bool WaitForLine(const std::string& line) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (Count(line) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Reports reports_;
  FakeAudio audio_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<m::DispatchQueue> callbacks_ = std::make_unique<m::DispatchQueue>("test.callbacks", 2);
  std::unique_ptr<AudioMonitor> monitor_ = std::make_unique<AudioMonitor>(
      audio_,
      [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mu_);
        log_.push_back(line);
      },
      *callbacks_);
};

TEST_F(AudioMonitorTest, ReportsAtStartAndOnEveryChangeOnAnotherThread) {
  monitor_->SetCallback(RecordReport);
  monitor_->Start();
  EXPECT_EQ(WaitForReports(1), std::vector<bool>{true});
  EXPECT_EQ(Log(), (std::vector<std::string>{"Default device listener installed", "Added running listener device=41",
                                             "Audio state = ACTIVE", "Audio monitor started"}));
  audio_.SetRunning(41, 0);
  EXPECT_EQ(WaitForReports(2), (std::vector<bool>{true, false}));
  audio_.SetRunning(41, 0);  // the same state again is reported again
  EXPECT_EQ(WaitForReports(3), (std::vector<bool>{true, false, false}));
  std::lock_guard<std::mutex> lock(reports_.mu);
  for (const auto& id : reports_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(AudioMonitorTest, SecondStartOnlyLogs) {
  monitor_->Start();
  monitor_->Start();
  EXPECT_EQ(Count("Audio monitor already started"), 1u);
  EXPECT_EQ(audio_.ListenerCount(m::kAudioSystemObject), 1u);
  EXPECT_EQ(audio_.ListenerCount(41), 1u);
}

TEST_F(AudioMonitorTest, FollowsTheDefaultOutput) {
  monitor_->SetCallback(RecordReport);
  monitor_->Start();
  WaitForReports(1);
  audio_.SetDefault(57);
  EXPECT_EQ(WaitForReports(2), (std::vector<bool>{true, false}));  // device 57 is idle
  const auto lines = Log();
  const std::vector<std::string> expected = {"Default output changed 41 -> 57", "Removed running listener",
                                             "Added running listener device=57", "Audio state = INACTIVE"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lines.end() - expected.size()));
  EXPECT_EQ(audio_.ListenerCount(41), 0u);
  EXPECT_EQ(audio_.ListenerCount(57), 1u);
  audio_.SetRunning(41, 0);  // the old device no longer reports
  audio_.SetRunning(57, 1);
  EXPECT_EQ(WaitForReports(3), (std::vector<bool>{true, false, true}));
}

TEST_F(AudioMonitorTest, StopRemovesListenersAndKeepsTheCallback) {
  monitor_->Stop();
  EXPECT_TRUE(Log().empty());
  monitor_->SetCallback(RecordReport);
  monitor_->Start();
  WaitForReports(1);
  monitor_->Stop();
  monitor_->Stop();
  EXPECT_EQ(Count("Audio monitor stopped"), 1u);
  EXPECT_EQ(audio_.ListenerCount(m::kAudioSystemObject), 0u);
  EXPECT_EQ(audio_.ListenerCount(41), 0u);
  monitor_->Start();  // starts from scratch, with the same callback
  EXPECT_EQ(WaitForReports(2), (std::vector<bool>{true, true}));
}

TEST_F(AudioMonitorTest, WithoutACallbackStatesAreOnlyLogged) {
  monitor_->SetCallback(RecordReport);
  monitor_->SetCallback(nullptr);
  monitor_->Start();
  audio_.SetRunning(41, 0);
  ASSERT_TRUE(WaitForLine("Audio state = INACTIVE"));
  callbacks_->Sync([] {});
  std::lock_guard<std::mutex> lock(reports_.mu);
  EXPECT_TRUE(reports_.states.empty());
}

TEST_F(AudioMonitorTest, FailuresAreLogLines) {
  audio_.refuse_listeners_on = {41};
  monitor_->SetCallback(RecordReport);
  monitor_->Start();
  EXPECT_EQ(Count("Failed to add running listener"), 1u);
  monitor_->Stop();

  audio_.refuse_listeners_on.clear();
  audio_.running.erase(41);
  monitor_->Start();
  EXPECT_EQ(Count("Failed to read running state"), 1u);
  audio_.SetDefault(0);  // no device: nothing changes
  monitor_->Stop();

  audio_.default_device.reset();
  monitor_->Start();
  EXPECT_EQ(Count("Failed to get default output device"), 1u);
  callbacks_->Sync([] {});
  std::lock_guard<std::mutex> lock(reports_.mu);
  EXPECT_TRUE(reports_.states.empty());
}

// This system has no audio hardware layer: reported like a missing output device.
TEST(AudioMonitorAbsentTest, MissingAudioSystemWatchesNothing) {
  std::vector<std::string> log;
  m::DispatchQueue callbacks("test.callbacks");
  AudioMonitor monitor(m::AudioSystem::Absent(), [&](const std::string& line) { log.push_back(line); }, callbacks);
  monitor.Start();
  monitor.Stop();
  EXPECT_EQ(log, (std::vector<std::string>{"Failed to add default device listener", "Failed to get default output device",
                                           "Audio monitor started", "Audio monitor stopped"}));
  EXPECT_FALSE(m::ScreenCapturePreflight());
}

TEST(AudioLogLineTest, StartsWithTheTimeOfDay) {
  EXPECT_TRUE(std::regex_match(AudioLogLine("Audio monitor started"),
                               std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] Audio monitor started)")));
}

}  // namespace
}  // namespace zelkor::bridges
