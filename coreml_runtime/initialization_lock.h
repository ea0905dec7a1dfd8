// The initialization lock: one advisory file lock that serialises the first Core ML loads of all
// model services of a user (or of all services given the same data folder), so that concurrent
// compilations and device-cache builds do not starve each other.
//
// Every Core ML service calls configure_initialization_data_root with its --data-dir value as
// the first step of start-up. A component that loads a Core ML model makes a lease with
// std::make_shared, calls acquire() before it asks Core ML to load, and keeps a reference until
// Core ML's completion handler has run: an asynchronous load captures a copy of the shared
// pointer in its handler, so the lock stays held while Core ML still works even when the waiter
// gave up. The lock is released when the last reference goes away, or by the system when the
// process dies.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace coreml_runtime {

// Sets the process-wide data root: empty clears it, anything else becomes its absolute,
// lexically normal form. Call once at start-up, before any lease exists.
void configure_initialization_data_root(const std::string& data_directory);

// Where the lock file lives: $VORN_COREML_INITIALIZATION_LOCK (an absolute path) when set and
// not empty; else <data root>/CoreML/initialization.lock; else, under the effective user's home
// from the password database, "Library/Application Support/com.zelkor.mac/CoreML/
// initialization.lock". Throws std::runtime_error when none applies.
std::filesystem::path initialization_lock_path();

class InitializationLockLease {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // Resolves the lock path (its error propagates); opens nothing.
  InitializationLockLease(std::string owner, LogSink log_sink);
  ~InitializationLockLease();
  InitializationLockLease(const InitializationLockLease&) = delete;
  InitializationLockLease& operator=(const InitializationLockLease&) = delete;

  // Blocks until the exclusive lock is held (polling every 100 ms, with a progress line at most
  // every 5 s), then writes the owner record "<owner> pid=<pid>" into the file. No time limit:
  // callers bound the Core ML load, not the lock. Throws on failure, leaving the lease not held.
  void acquire();

  // The owner record currently in the lock file (line feeds shown as blanks, at most 512
  // bytes), or "<unavailable>".
  std::string holder() const;

  const std::filesystem::path& path() const { return lock_path; }
  bool is_held() const { return held; }

 private:
  void emit(const std::string& event) const;
  [[noreturn]] void fail(const char* operation, int error_number) const;
  void write_owner() const;

  std::string owner;
  LogSink log_sink;
  std::filesystem::path lock_path;
  int fd = -1;
  bool held = false;
  std::chrono::steady_clock::time_point acquired_at;
};

}  // namespace coreml_runtime
