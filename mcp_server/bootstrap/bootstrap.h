// Start-up of the desktop application. With a discovered configuration the server works beside
// the installed desktop application, whose engine (BREL) and scheduling center (NVK) it calls.
// Before every tool call `Bootstrap::ensure` makes sure the service that call needs is
// reachable; when it is not, it starts the application in the background (at most once a
// minute) and waits for the service to appear. The link opener hands a playback link to the
// same application. Both run the application only after they have found its bundle and checked
// that it is the installed application of this system.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/config/config.h"
#include "mcp_server/execution/execution.h"

namespace zelkor::mcp::bootstrap {

// True when a connection to the engine (`center` false) or the center could be opened within
// the call's budget. A missing endpoint, a refused or slow connection are false; the only
// errors are execution::checkpoint's, before and after the attempt.
bool probe_backend(const config::ValidatedConfig& config, bool center);

// The canonical path of the first bundle candidate that exists, once verified: the
// "Zelkor.app" folder that holds the running server, then $ZELKOR_OPEN_APP when it is absolute
// and ends in "Zelkor.app" or "Zelkor.exe", then "/Applications/Zelkor.app". A candidate that
// fails the check is not replaced by a later one. Error::Temporary "Installed Zelkor App was
// not found. Open the upgraded App once to repair its AI connection." when none exists.
std::string locate_app();

// The canonical path of `path` when it is the installed application: its Info.plist names
// identifier "com.zelkor.mac", package type "APPL" and executable "Zelkor", and
// "Contents/MacOS/Zelkor", symbolic links resolved, is a regular file inside the bundle.
// Otherwise Error::Temporary "The playback/startup target is not the installed Zelkor App
// (com.zelkor.mac). Open the official App once to repair its connection."
std::string verify_bundle(const std::string& path);

// The prepared `open` command: "/usr/bin/open", then "-g" only without an extra argument, "-a",
// the verified bundle, the extra argument; run without ELECTRON_RUN_AS_NODE in its environment.
struct OpenCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> unset_env;
};
OpenCommand open_command(const std::string& bundle, const std::optional<std::string>& extra);

// Starts the application in the background and returns without waiting for it. Errors: the
// checkpoint's, locate_app's and open_command's, or Error::Temporary "Could not start Zelkor
// App: " and the system's error.
void launch_app();

// Shows `url` in the application; returns once the application has it. Error::Temporary
// "Zelkor could not open the playback link" when the opener fails.
void open_link(const std::string& url);

// The fixed times of Bootstrap::ensure; tests shorten them.
struct StartupTimings {
  std::chrono::milliseconds wait{60000};             // longest wait for the service
  std::chrono::milliseconds lock_retry{50};          // between tries of the start-up lock
  std::chrono::milliseconds probe_interval{250};     // between probes after a launch
  std::chrono::milliseconds relaunch_holdoff{60000};  // no new launch while the last is younger
};
// What Bootstrap::ensure does to probe and to launch; tests wrap the real ones to watch them.
struct StartupActions {
  std::function<bool(const config::ValidatedConfig&, bool center)> probe = probe_backend;
  std::function<void()> launch = launch_app;
};

class Bootstrap {
 public:
  using Timings = StartupTimings;
  using Actions = StartupActions;

  Bootstrap() : Bootstrap(Timings{}, Actions{}) {}
  Bootstrap(Timings timings, Actions actions);

  // Returns at once for a configuration read from a file. Otherwise makes sure the service the
  // tool needs (the center for "read_content" and "get_transcription", else the engine) is
  // reachable, launching the application when it is not, under the call's budget. Errors: the
  // checkpoint's, the launch's, Error::Temporary "Zelkor startup coordinator unavailable" after
  // a holder of the start-up lock failed unexpectedly, and the timeout error ("Zelkor was
  // requested to start, but this library's local service is not ready within 60 seconds. ...").
  void ensure(const config::ValidatedConfig& config, const std::string& tool);

 private:
  // The part of ensure run while holding the start-up lock.
  void LaunchAndWait(const config::ValidatedConfig& config, bool center, execution::Clock::time_point deadline);

  Timings timings_;
  Actions actions_;
  std::mutex mu_;
  // Guarded by mu_.
  bool broken_ = false;
  std::optional<execution::Clock::time_point> last_launch_;
};

}  // namespace zelkor::mcp::bootstrap
