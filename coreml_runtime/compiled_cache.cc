// The compiled-model cache.
#include "coreml_runtime/compiled_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/macos/paths.h"

namespace coreml_compiled_cache {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uintmax_t kMaxManifestBytes = 65536;

void log(const Callbacks& callbacks, bool warning, const std::string& message) {
  if (callbacks.log) callbacks.log(warning, "[Reranker][CoreMLCache] " + message);
}

std::string ms_since(Clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// An exclusive advisory lock on a lock file, released when the object goes away.
class Lock {
 public:
  Lock(const fs::path& path, bool blocking) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      throw std::runtime_error("cannot open cache lock: " + path.string() + ": " + std::strerror(errno));
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX | (blocking ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      if (blocking || (error != EWOULDBLOCK && error != EAGAIN)) {
        throw std::runtime_error(std::string("cannot acquire cache lock: ") + std::strerror(error));
      }
    }
  }
  ~Lock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// For ".{stem}-{hex16}.{digits}.staging.mlmodelc", the part "{stem}-{hex16}"; else "".
std::string legacy_staging_prefix(const std::string& name) {
  static const std::string kSuffix = ".staging.mlmodelc";
  if (name.size() < 19 || name[0] != '.' || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return "";
  }
  const std::string m = name.substr(1, name.size() - 1 - kSuffix.size());
  const size_t dot = m.rfind('.');
  if (dot == std::string::npos || dot + 1 == m.size() || !all_digits(std::string_view(m).substr(dot + 1))) return "";
  const std::string p = m.substr(0, dot);
  const size_t dash = p.rfind('-');
  if (dash == std::string::npos || dash == 0 || p.size() - dash - 1 != 16) return "";
  for (char c : p) {
    if (!stem_char(c)) return "";
  }
  if (!lower_hex(std::string_view(p).substr(dash + 1))) return "";
  return p;
}

std::string sanitized_stem(const fs::path& source) {
  std::string stem = source.filename().native();
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  for (char& c : stem) {
    if (!stem_char(c)) c = '_';
  }
  return stem.empty() ? "model" : stem;
}

// The reason the entry cannot be reused, or "" when it verifies.
std::string check_entry(const fs::path& entry, const fs::path& compiled, const std::string& fingerprint,
                        const Callbacks& callbacks) {
  try {
    if (!fs::is_directory(fs::symlink_status(entry))) return "entry is not a directory";
    const fs::path manifest_path = entry / "manifest.json";
    const fs::file_status status = fs::symlink_status(manifest_path);
    if (!fs::is_regular_file(status) || fs::file_size(manifest_path) > kMaxManifestBytes) {
      return "missing or invalid integrity manifest";
    }
    std::ifstream in(manifest_path, std::ios::binary);
    const nlohmann::json manifest = nlohmann::json::parse(in);  // rejects trailing content
    if (manifest.at("format") != kFormat || manifest.at("source_sha256") != fingerprint) {
      return "manifest format or source digest mismatch";
    }
    if (manifest.at("compiled_sha256") != content_fingerprint(compiled)) return "compiled content digest mismatch";
    callbacks.verify(compiled);
    return "";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return what.empty() ? "unknown error" : what;
  }
}

void write_manifest(const fs::path& path, const fs::path& source, const std::string& source_sha,
                    const std::string& compiled_sha) {
  if (!zelkor::macos::IsValidUtf8(source.native())) {
    throw std::runtime_error("cannot write the integrity manifest: source path is not valid UTF-8: " + source.native());
  }
  nlohmann::ordered_json manifest = {{"compiled_sha256", compiled_sha},
                                     {"format", kFormat},
                                     {"source", source.native()},
                                     {"source_sha256", source_sha}};
  const std::string text = manifest.dump(2) + "\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write the integrity manifest: " + path.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write the integrity manifest: " + path.string());
}

}  // namespace

Model prepare(const fs::path& source_path, const fs::path& cache_directory, const Callbacks& callbacks) {
  if (!callbacks.compile || !callbacks.verify) throw std::invalid_argument("Core ML cache callbacks missing");
  const fs::path source = fs::absolute(source_path).lexically_normal();
  std::string extension = source.extension().native();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension != ".mlmodel" && extension != ".mlmodelc" && extension != ".mlpackage") {
    throw std::runtime_error("unsupported Core ML model extension: " + source.string());
  }
  const std::string S = " source=" + source.string();

  const Clock::time_point t0 = Clock::now();
  log(callbacks, false, "source_hash.begin" + S);
  const std::string fingerprint = content_fingerprint(source);
  log(callbacks, false, "source_hash.end" + S + " fingerprint=" + fingerprint + " elapsed_ms=" + ms_since(t0));

  if (extension == ".mlmodelc") {
    callbacks.verify(source);
    log(callbacks, false, "direct_asset" + S);
    return Model{source, source.parent_path(), fingerprint, false, true};
  }

  if (cache_directory.empty()) throw std::runtime_error("Core ML compiled cache directory is empty");
  const fs::path cache = fs::absolute(cache_directory).lexically_normal();
  const fs::path root = cache / kFormat;
  fs::create_directories(root);

  // Staging folders of the older layout, swept when their own lock is free.
  std::vector<fs::directory_entry> listing(fs::directory_iterator(cache), fs::directory_iterator{});
  for (const auto& item : listing) {
    const std::string prefix = legacy_staging_prefix(item.path().filename().native());
    if (prefix.empty()) continue;
    try {
      Lock legacy(cache / (prefix + ".lock"), false);
      if (!legacy.held()) continue;
      fs::remove_all(item.path());
      log(callbacks, false, "legacy_staging_removed path=" + item.path().string());
    } catch (const std::exception& e) {
      log(callbacks, true, "legacy_staging_cleanup.failed path=" + item.path().string() + " error=" + e.what());
    }
  }

  const std::string entry_name = sanitized_stem(source) + "-" + fingerprint;
  const fs::path entry = root / entry_name;
  const fs::path compiled = entry / "model.mlmodelc";
  const std::string D = S + " fingerprint=" + fingerprint + " compiled=" + compiled.string();

  const Clock::time_point t1 = Clock::now();
  log(callbacks, false, "lock_wait.begin" + D);
  Lock lock(root / (entry_name + ".lock"), true);
  log(callbacks, false, "lock_wait.end" + D + " elapsed_ms=" + ms_since(t1));

  // Any staging folder of this entry belongs to a compile that died: its creator would hold the lock.
  const std::string staging_prefix = "." + entry_name + ".";
  std::vector<fs::path> stale;
  for (const auto& item : fs::directory_iterator(root)) {
    const std::string name = item.path().filename().native();
    static const std::string kStaging = ".staging";
    if (name.size() > staging_prefix.size() + kStaging.size() && name.compare(0, staging_prefix.size(), staging_prefix) == 0 &&
        name.compare(name.size() - kStaging.size(), kStaging.size(), kStaging) == 0 &&
        all_digits(std::string_view(name).substr(staging_prefix.size(),
                                                 name.size() - staging_prefix.size() - kStaging.size()))) {
      stale.push_back(item.path());
    }
  }
  for (const fs::path& path : stale) {
    fs::remove_all(path);
    log(callbacks, false, "staging_removed path=" + path.string());
  }

  log(callbacks, false, "source_recheck.begin" + D);
  if (content_fingerprint(source) != fingerprint) {
    throw std::runtime_error("source model changed while waiting for the cache lock: " + source.string());
  }
  log(callbacks, false, "source_recheck.end" + D);

  std::error_code ec;
  const fs::file_status entry_status = fs::symlink_status(entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot inspect cache entry", entry, ec);
  if (fs::exists(entry_status)) {
    const Clock::time_point t2 = Clock::now();
    log(callbacks, false, "verify.begin" + D);
    const std::string reason = check_entry(entry, compiled, fingerprint, callbacks);
    if (reason.empty()) {
      log(callbacks, false, "verify.end cache_hit=true" + D + " elapsed_ms=" + ms_since(t2));
      return Model{compiled, root, fingerprint, true, false};
    }
    log(callbacks, true, "cache_invalid action=rebuild" + D + " reason=" + reason);
    fs::remove_all(entry);
  }

  const fs::path staging = root / ("." + entry_name + "." + std::to_string(::getpid()) + ".staging");
  try {
    fs::create_directory(staging);
    const Clock::time_point t3 = Clock::now();
    log(callbacks, false, "compile.begin" + D);
    callbacks.compile(source, staging / "model.mlmodelc");
    log(callbacks, false, "compile.end" + D + " elapsed_ms=" + ms_since(t3));
    const Clock::time_point t4 = Clock::now();
    log(callbacks, false, "publish_verify.begin" + D);
    if (content_fingerprint(source) != fingerprint) {
      throw std::runtime_error("source model changed during Core ML compilation: " + source.string());
    }
    callbacks.verify(staging / "model.mlmodelc");
    const std::string compiled_sha = content_fingerprint(staging / "model.mlmodelc");
    write_manifest(staging / "manifest.json", source, fingerprint, compiled_sha);
    fs::rename(staging, entry);
    log(callbacks, false, "publish.end cache_hit=false" + D + " elapsed_ms=" + ms_since(t4));
    return Model{compiled, root, fingerprint, false, false};
  } catch (const std::exception& e) {
    log(callbacks, true, "prepare.failed" + D + " error=" + e.what());
    std::error_code remove_error;
    fs::remove_all(staging, remove_error);
    if (remove_error) {
      log(callbacks, true, "staging_cleanup.failed path=" + staging.string() + " error=" + remove_error.message());
    }
    throw;
  }
}

}  // namespace coreml_compiled_cache
