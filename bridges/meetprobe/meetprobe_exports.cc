// The exported C functions of libmeetprobe. Nothing thrown reaches the host: every failure of
// the monitor is a log line.

#include "bridges/meetprobe/audio_monitor.h"
#include "meetprobe.h"

using zelkor::bridges::AudioMonitor;

extern "C" {

void set_audio_state_callback(AudioStateCallback callback) { AudioMonitor::Shared().SetCallback(callback); }

void start_audio_monitor(void) {
  try {
    AudioMonitor::Shared().Start();
  } catch (...) {
  }
}

void stop_audio_monitor(void) {
  try {
    AudioMonitor::Shared().Stop();
  } catch (...) {
  }
}

bool check_permission(void) { return zelkor::macos::ScreenCapturePreflight(); }

}  // extern "C"
