// The transport's fixed delays and sizes. The defaults are the product's; tests shorten the
// long ones (the 30 s terminal drain, back-offs) so that the behaviour behind them can be
// exercised quickly. Read at the moment each delay starts.
#pragma once

#include <chrono>

namespace engine::zudivi {

struct Settings {
  std::chrono::milliseconds ack_timeout{500};       // tested before a packet is written
  std::chrono::milliseconds send_watchdog{2000};    // write plus acknowledgement, every service
  std::chrono::milliseconds terminal_drain{30000};  // wait for the terminal reply of an abandoned request
  std::chrono::milliseconds cancel_timeout{5000};   // one cancelTasks control request
  std::chrono::milliseconds retry_base{1500};       // both retry lanes
  std::chrono::milliseconds not_ready_delay{5000};  // SERVICE_NOT_READY and model load/compile failures
  std::chrono::milliseconds credit_first{500};      // credit back-pressure: doubles up to credit_max
  std::chrono::milliseconds credit_max{2000};
  int pool_base = 10;                               // shared client pool; its maximum is 4 times this
  std::chrono::seconds idle_ttl{600};
  std::chrono::seconds sweep_interval{60};
  std::chrono::milliseconds refill_retry{500};
};

// The process-wide settings. Change them only while no call is running (tests, start-up).
Settings& MutableSettings();
inline const Settings& CurrentSettings() { return MutableSettings(); }

}  // namespace engine::zudivi
