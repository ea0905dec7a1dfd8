// The meeting-audio monitor: watches whether the default audio output device is running in any
// process and reports every observed state (ACTIVE or INACTIVE) through the host's callback,
// following the default output when the user switches devices. It polls nothing: it reacts to
// the audio system's property listeners, which run on the monitor's own serial queue, and hands
// each report to the shared concurrent queue, so a slow host callback never holds up the
// listeners and the host is never called on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/macos/audio_system.h"
#include "platform/macos/dispatch_queue.h"

namespace zelkor::bridges {

class AudioMonitor {
 public:
  using Callback = void (*)(bool active);
  using Log = std::function<void(const std::string& message)>;

  // Reports run on `callback_queue`.
  AudioMonitor(macos::AudioSystem& audio, Log log, macos::DispatchQueue& callback_queue);
  ~AudioMonitor();
  AudioMonitor(const AudioMonitor&) = delete;
  AudioMonitor& operator=(const AudioMonitor&) = delete;

  // The instance the exports use, over this system's audio facility, logging to standard
  // error (never destroyed).
  static AudioMonitor& Shared();

  // Replaces the callback; null unregisters. Independent of starting and stopping.
  void SetCallback(Callback callback);
  // Installs the default-output listener and watches the current default output device, which
  // reports its state at once. A second start while started only logs.
  void Start();
  // Removes the listeners; the callback stays registered. Does nothing when not started.
  void Stop();

 private:
  // The members below are guarded by mu_, which start, stop and both handlers hold, so that a
  // device switch and a stop never interleave. `epoch` identifies the start a handler was
  // installed by: a handler still queued from an earlier start does nothing.
  void AddRunningListener(uint32_t device, uint64_t epoch);
  void NotifyCurrentState();
  void OnDefaultOutputChanged(uint64_t epoch);
  void OnRunningChanged(uint64_t epoch);

  macos::AudioSystem& audio_;
  const Log log_;
  macos::DispatchQueue& callback_queue_;
  std::atomic<Callback> callback_{nullptr};
  std::mutex mu_;
  std::unique_ptr<macos::DispatchQueue> queue_;  // present exactly while started
  macos::AudioListener default_listener_;
  macos::AudioListener running_listener_;
  uint32_t device_ = 0;  // the watched output device; 0 for none
  uint64_t epoch_ = 0;
};

// "[HH:mm:ss.SSS] message" in local time, the form of every line the library logs.
std::string AudioLogLine(const std::string& message);

}  // namespace zelkor::bridges
