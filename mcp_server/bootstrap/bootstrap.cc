#include "mcp_server/bootstrap/bootstrap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "mcp_server/backend/endpoint.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/files.h"
#include "platform/macos/app_opener.h"
#include "platform/macos/property_list.h"

namespace zelkor::mcp::bootstrap {
namespace {

using execution::Clock;

constexpr const char* kNotInstalled =
    "The playback/startup target is not the installed Zelkor App (com.zelkor.mac). Open the official App once to "
    "repair its connection.";
constexpr const char* kTimeout =
    "Zelkor was requested to start, but this library's local service is not ready within 60 seconds. Wait for App "
    "startup to finish and retry; no search results were evaluated.";

[[noreturn]] void NotInstalled() { throw Error::Temporary(kNotInstalled); }

std::string LastComponent(const std::string& path) {
  auto components = PathComponents(path);
  return components.empty() ? std::string() : components.back();
}

// The nearest folder named "Zelkor.app" above the running program, if any.
std::optional<std::string> EnclosingBundle() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::nullopt;
  auto components = PathComponents(std::string(buffer, static_cast<std::size_t>(n)));
  while (!components.empty()) {
    components.pop_back();
    if (!components.empty() && components.back() == "Zelkor.app") return JoinAbsolute(components);
  }
  return std::nullopt;
}

std::vector<std::string> BundleCandidates() {
  std::vector<std::string> out;
  if (auto enclosing = EnclosingBundle()) out.push_back(*enclosing);
  if (const char* named = std::getenv("ZELKOR_OPEN_APP"); named != nullptr) {
    std::string path(named);
    std::string last = LastComponent(path);
    if (path.starts_with("/") && (last == "Zelkor.app" || last == "Zelkor.exe")) out.push_back(path);
  }
  out.push_back("/Applications/Zelkor.app");
  return out;
}

}  // namespace

bool probe_backend(const config::ValidatedConfig& config, bool center) {
  std::string endpoint;
  try {
    endpoint = center ? config.nvk_address() : config.brel_address();
  } catch (const Error&) {
    return false;
  }
  execution::checkpoint();
  bool reachable = false;
  try {
    backend::connect(endpoint, execution::current_or(backend::limits().default_budget));
    reachable = true;
  } catch (const Error&) {
  }
  execution::checkpoint();
  return reachable;
}

std::string verify_bundle(const std::string& path) {
  if (path.empty() || path[0] != '/') NotInstalled();
  std::string bundle;
  try {
    bundle = CanonicalPath(path);
  } catch (const Error&) {
    NotInstalled();
  }
  auto info = macos::ReadPropertyListAsJson(bundle + "/Contents/Info.plist");
  auto is = [&](const char* key, const char* value) {
    auto it = info->find(key);
    return it != info->end() && it->is_string() && it->get<std::string>() == value;
  };
  if (!info || !info->is_object() || !is("CFBundleIdentifier", "com.zelkor.mac") ||
      !is("CFBundlePackageType", "APPL") || !is("CFBundleExecutable", "Zelkor")) {
    NotInstalled();
  }
  std::string executable;
  try {
    executable = CanonicalPath(bundle + "/Contents/MacOS/Zelkor");
  } catch (const Error&) {
    NotInstalled();
  }
  auto st = StatPath(executable);
  if (!st || !S_ISREG(st->st_mode) || !PathIsUnder(executable, bundle)) NotInstalled();
  return bundle;
}

std::string locate_app() {
  for (const auto& candidate : BundleCandidates()) {
    if (StatPath(candidate)) return verify_bundle(candidate);
  }
  throw Error::Temporary("Installed Zelkor App was not found. Open the upgraded App once to repair its AI connection.");
}

OpenCommand open_command(const std::string& bundle, const std::optional<std::string>& extra) {
  OpenCommand command{macos::kOpenProgram, {}, {"ELECTRON_RUN_AS_NODE"}};
  std::string verified = verify_bundle(bundle);
  if (!extra) command.args.push_back("-g");
  command.args.push_back("-a");
  command.args.push_back(verified);
  if (extra) command.args.push_back(*extra);
  return command;
}

void launch_app() {
  execution::checkpoint();
  execution::checkpoint();
  OpenCommand command = open_command(locate_app(), std::nullopt);
  if (int error = macos::OpenApplication(command.args, command.unset_env); error != 0) {
    throw Error::Temporary(std::string("Could not start Zelkor App: ") + std::strerror(error));
  }
}

void open_link(const std::string& url) {
  OpenCommand command = open_command(locate_app(), url);
  if (macos::OpenApplication(command.args, command.unset_env) != 0) {
    throw Error::Temporary("Zelkor could not open the playback link");
  }
}

Bootstrap::Bootstrap(Timings timings, Actions actions) : timings_(timings), actions_(std::move(actions)) {}

void Bootstrap::ensure(const config::ValidatedConfig& config, const std::string& tool) {
  if (!config.discovered) return;
  bool center = tool == "read_content" || tool == "get_transcription";
  execution::checkpoint();
  if (actions_.probe(config, center)) return;
  auto deadline = Clock::now() + timings_.wait;
  for (;;) {
    execution::checkpoint();
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (Clock::now() >= deadline) throw Error::Temporary(kTimeout);
      std::this_thread::sleep_for(timings_.lock_retry);
      continue;
    }
    if (broken_) throw Error::Temporary("Zelkor startup coordinator unavailable");
    try {
      return LaunchAndWait(config, center, deadline);
    } catch (const Error&) {
      throw;
    } catch (...) {
      // A holder that failed in an unexpected way may have left the launch state half done.
      broken_ = true;
      throw;
    }
  }
}

void Bootstrap::LaunchAndWait(const config::ValidatedConfig& config, bool center, Clock::time_point deadline) {
  // A call that waited for the lock finds a service that came up meanwhile without launching.
  if (actions_.probe(config, center)) {
    last_launch_.reset();
    return;
  }
  execution::checkpoint();
  if (Clock::now() >= deadline) throw Error::Temporary(kTimeout);
  if (!last_launch_ || Clock::now() - *last_launch_ >= timings_.relaunch_holdoff) {
    last_launch_ = Clock::now();
    try {
      actions_.launch();
    } catch (const Error&) {
      last_launch_.reset();
      throw;
    }
  }
  for (;;) {
    execution::checkpoint();
    // After a timeout the launch time stays, so a call soon after waits without launching.
    if (Clock::now() >= deadline) throw Error::Temporary(kTimeout);
    if (actions_.probe(config, center)) {
      last_launch_.reset();
      return;
    }
    std::this_thread::sleep_for(timings_.probe_interval);
  }
}

}  // namespace zelkor::mcp::bootstrap
