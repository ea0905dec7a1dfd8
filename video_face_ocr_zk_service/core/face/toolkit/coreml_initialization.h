// One model load of the face library under the system-wide Core ML initialisation lock. A model
// is identified by its canonical path, the SHA-256 of its files and the caller's load policy;
// the first load of an identity in the process holds the lock for the whole load, and once a
// load succeeded (and the model provably did not change meanwhile) later loads of that identity
// take no lock.
//
// Keep the attempt alive from before the first file access to the last step of the load; the
// lock, when held, is released when the attempt ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coreml_runtime/initialization_lock.h"

namespace di12_coreml {

class InitializationAttempt {
 public:
  using Callback = std::function<void(const std::string&)>;

  // Identifies the model and, unless the identity already succeeded, takes the lock (blocking)
  // and identifies it again. Throws std::runtime_error, or std::filesystem::filesystem_error for
  // a path that does not exist.
  InitializationAttempt(const std::string& model_path, const std::string& policy, Callback callback);
  ~InitializationAttempt();
  InitializationAttempt(const InitializationAttempt&) = delete;
  InitializationAttempt& operator=(const InitializationAttempt&) = delete;

  // Recomputes the canonical path, the stamp and the identity.
  void identify();
  // Records the identity after the caller's load fully succeeded; throws "DI12 Core ML model
  // changed during initialization: <path>" when the path or the stamp moved since identify.
  void mark_succeeded();

  bool holds_lock() const { return lease_ != nullptr; }
  const std::string& identity() const { return identity_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path canonical_path_;
  std::string policy_;
  std::string stamp_;
  std::string identity_;
  Callback callback_;
  std::shared_ptr<coreml_runtime::InitializationLockLease> lease_;
};

namespace detail {

bool succeeded(const std::string& identity);
// Status fields (path, device, inode, size, modification and change times with nanoseconds) of
// every model file, and of a package folder last, as length-prefixed fields.
std::string source_stamp(const std::filesystem::path& path);
// Appends "<length>:<value>".
void append_field(std::string& out, const std::string& value);
// SHA-256 over each model file's relative path, size and bytes; reused while the stamp holds.
std::string content_digest(const std::filesystem::path& path, const std::string& stamp);
// The file itself, or a package's regular files (links to files count, linked folders are not
// entered) in path order.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& path);

}  // namespace detail
}  // namespace di12_coreml
