// The cache session of a Core ML service: opened once per service and process before the first
// model is compiled or loaded, it decides from the state files whether the compiled caches and
// the device cache on disk were built for exactly the current plan, operating system, hardware
// and model content. If so they are reused; if not, the session migrates: it adopts an older
// layout when that is provably equivalent, keeps content-addressed caches when the component
// allows it, and otherwise deletes the stale derived data before it publishes the new state.
//
// Outside non-destructive mode the session holds the usage lock and one lock per component
// shared for the life of the process, exclusively only while it migrates; a lock it cannot get at
// once fails the start with COREML_CACHE_BUSY (nothing ever waits). In non-destructive mode
// several processes share the caches without locks, state files are named by generation and
// nothing is deleted.
//
// Files, in the device cache folder D and the state root S: D/<service>.runtime.state (or
// D/<service>.runtime.<generation>.state when non-destructive), S/<service>.state (legacy),
// S/<service>.<component>.state (or ...<component>.<cache generation>.state),
// D/<service>.component-locks.state, D/.vorn-coreml-cache-usage.lock and
// D/.vorn-coreml-cache-component-<component>.lock. A state file is a tag line, a generation
// line and one quoted line per initialized name; it is replaced atomically by rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "coreml_runtime/cache_plan.h"

namespace coreml_runtime::cache {

using LogSink = std::function<void(const std::string&)>;

// Replacements for two system queries, for tests.
struct Hooks {
  std::function<uint64_t(const std::filesystem::path&)> available_bytes;
  std::function<bool(const std::string& service)> process_running;
};

class Session {
 public:
  // Opens the session: normalises the plan and reconciles the caches (all work happens here).
  Session(Plan plan, LogSink sink, Hooks hooks);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Validates and normalises a plan in place (throws on the first failing check).
  static void normalize(Plan& plan);

  // True when `plan` normalises to the same folders, modes and generations as this session's.
  bool matches(Plan plan) const;
  // Fails with COREML_DISK_SPACE_INSUFFICIENT when a cache location has less free space than
  // the plan's minimum; logs every location.
  void check_space(const std::string& stage) const;
  // Records that `name` finished initializing, in memory and in the state file (a failed write
  // is logged, not thrown).
  void mark_initialized(const std::string& name);

  const Plan& normalized_plan() const { return plan; }
  const std::string& current_generation() const { return generation; }
  std::set<std::string> initialized_names() const;

  void emit(const std::string& text) const;

  // State files and locks.
  bool read_generation_state(const std::filesystem::path& path, const std::string& tag,
                             const std::string& expected_generation, std::set<std::string>* names) const;
  void write_generation_state(const std::filesystem::path& path, const std::string& tag,
                              const std::string& state_generation, const std::set<std::string>* names) const;
  bool read_component_state(const std::string& component) const;
  void write_component_state(const std::string& component) const;
  bool component_lock_protocol_ready() const;
  static int open_lock_file(const std::filesystem::path& path);
  void lock_fd(int fd, int operation, const std::string& scope) const;
  void close_locks();

  // Clean-up and process inventory.
  void cleanup_device_cache();
  void cleanup_roots(const std::vector<ManagedRoot>& roots);
  void remove_candidate(const std::filesystem::path& path);
  static std::string component_names(const std::set<std::string>& names);
  void require_no_old_process() const;

 private:
  void unlock(int fd) const;
  void initialize_legacy();
  void initialize_componentized();
  void ensure_component_lock_protocol();
  void initialize_component(const ComponentPlan& component);
  void reconcile_runtime();
  bool compatible_legacy_state() const;
  void reconcile_component(const ComponentPlan& component);
  void apply_forced_recovery();
  void prepare_non_destructive_state();
  bool all_states_match();
  std::string component_list() const;
  void scan(const std::filesystem::path& directory, const std::string& pattern);

  Plan plan;
  LogSink sink;
  Hooks hooks;
  std::filesystem::path state_path;
  std::filesystem::path lock_protocol_path;
  std::string generation;
  std::map<std::string, std::filesystem::path> component_state_paths;
  std::map<std::string, std::string> component_cache_generations;
  std::map<std::string, std::string> component_generations;
  uint64_t minimum_free_bytes = 0;
  int usage_lock_fd = -1;
  std::map<std::string, int> component_lock_fds;
  bool componentized = false;
  std::set<std::string> initialized;
  mutable std::mutex mutex;
};

// The session of plan.service in this process, opened on first use. A later call with a
// recovery request or a different plan fails with COREML_CACHE_RESTART_REQUIRED.
std::shared_ptr<Session> process_session(const Plan& plan, LogSink sink);
// check_space of the service's session, when this process has one.
void check_process_space(const std::string& service, const std::string& stage);
// mark_initialized on the service's session, when this process has one.
void mark_process_initialized(const std::string& service, const std::string& name);

namespace detail {
// Adds the "[CoreMLCacheLifecycle] " prefix and swallows the sink's errors.
void emit(const LogSink& sink, const std::string& text);
// True when a is b or lies below b, element by element (nothing is normalised).
bool below(const std::filesystem::path& a, const std::filesystem::path& b);
// True when another running (not exited) process of the effective user is named `service`
// (its command name or its executable's file name).
bool other_process_running(const std::string& service);
}  // namespace detail

}  // namespace coreml_runtime::cache
