#include "bridges/meetprobe/audio_monitor.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zelkor::bridges {

namespace m = macos;

std::string AudioLogLine(const std::string& message) {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm local;
  localtime_r(&seconds, &local);
  char buf[32];
  snprintf(buf, sizeof buf, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(millis));
  return buf + message;
}

AudioMonitor::AudioMonitor(m::AudioSystem& audio, Log log, m::DispatchQueue& callback_queue)
    : audio_(audio), log_(std::move(log)), callback_queue_(callback_queue) {}

AudioMonitor::~AudioMonitor() { Stop(); }

AudioMonitor& AudioMonitor::Shared() {
  static AudioMonitor* shared = new AudioMonitor(
      m::AudioSystem::Absent(),
      [](const std::string& message) {
        fprintf(stderr, "%s\n", AudioLogLine(message).c_str());
        fflush(stderr);
      },
      m::DispatchQueue::Global());
  return *shared;
}

void AudioMonitor::SetCallback(Callback callback) { callback_.store(callback); }

void AudioMonitor::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_) {
    log_("Audio monitor already started");
    return;
  }
  queue_ = std::make_unique<m::DispatchQueue>("audio.monitor.queue");
  const uint64_t epoch = ++epoch_;
  default_listener_ = std::make_shared<const std::function<void()>>([this, epoch] { OnDefaultOutputChanged(epoch); });
  if (audio_.AddPropertyListener(m::kAudioSystemObject, m::kDefaultOutputDeviceAddress, queue_.get(),
                                 default_listener_) != 0) {
    log_("Failed to add default device listener");
  } else {
    log_("Default device listener installed");
  }
  uint32_t device = 0;
  if (audio_.GetPropertyUInt32(m::kAudioSystemObject, m::kDefaultOutputDeviceAddress, &device) != 0) {
    log_("Failed to get default output device");
    AddRunningListener(0, epoch);
  } else {
    AddRunningListener(device, epoch);
  }
  log_("Audio monitor started");
}

void AudioMonitor::Stop() {
  std::unique_ptr<m::DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_) return;
    if (running_listener_) {
      audio_.RemovePropertyListener(device_, m::kDeviceIsRunningSomewhereAddress, queue_.get(), running_listener_);
      running_listener_.reset();
    }
    if (default_listener_) {
      audio_.RemovePropertyListener(m::kAudioSystemObject, m::kDefaultOutputDeviceAddress, queue_.get(),
                                    default_listener_);
      default_listener_.reset();
    }
    device_ = 0;
    queue = std::move(queue_);
    log_("Audio monitor stopped");
  }
  // Outside the lock: a handler may be waiting for it on the queue's thread, which the queue's
  // destruction joins.
  queue.reset();
}

void AudioMonitor::AddRunningListener(uint32_t device, uint64_t epoch) {
  device_ = device;
  if (device == 0) return;
  running_listener_ = std::make_shared<const std::function<void()>>([this, epoch] { OnRunningChanged(epoch); });
  if (audio_.AddPropertyListener(device, m::kDeviceIsRunningSomewhereAddress, queue_.get(), running_listener_) != 0) {
    log_("Failed to add running listener");
    return;
  }
  log_("Added running listener device=" + std::to_string(device));
  NotifyCurrentState();
}

void AudioMonitor::NotifyCurrentState() {
  if (device_ == 0) return;
  uint32_t running = 0;
  if (audio_.GetPropertyUInt32(device_, m::kDeviceIsRunningSomewhereAddress, &running) != 0) {
    log_("Failed to read running state");
    return;
  }
  const bool active = running != 0;
  log_(std::string("Audio state = ") + (active ? "ACTIVE" : "INACTIVE"));
  if (Callback callback = callback_.load()) {
    callback_queue_.Async([callback, active] { callback(active); });
  }
}

void AudioMonitor::OnRunningChanged(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_ || epoch != epoch_) return;
  NotifyCurrentState();
}

void AudioMonitor::OnDefaultOutputChanged(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_ || epoch != epoch_) return;
  uint32_t device = 0;
  if (audio_.GetPropertyUInt32(m::kAudioSystemObject, m::kDefaultOutputDeviceAddress, &device) != 0) {
    log_("Failed to get default output device");
    return;
  }
  if (device == 0 || device == device_) return;
  log_("Default output changed " + std::to_string(device_) + " -> " + std::to_string(device));
  if (device_ != 0 && running_listener_) {
    audio_.RemovePropertyListener(device_, m::kDeviceIsRunningSomewhereAddress, queue_.get(), running_listener_);
    log_("Removed running listener");
  }
  running_listener_.reset();
  AddRunningListener(device, epoch);
}

}  // namespace zelkor::bridges
