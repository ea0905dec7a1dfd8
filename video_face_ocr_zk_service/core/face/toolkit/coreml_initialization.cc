#include "video_face_ocr_zk_service/core/face/toolkit/coreml_initialization.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "coreml_runtime/sha256.h"

namespace di12_coreml {

namespace fs = std::filesystem;

namespace detail {
namespace {

struct History {
  std::mutex mutex;
  std::set<std::string> succeeded;
  std::map<std::string, std::pair<std::string, std::string>> digests;  // canonical path → (stamp, digest)
};

History& history() {
  static History h;
  return h;
}

void append_status(std::string& out, const fs::path& entry) {
  struct stat st;
  if (::stat(entry.c_str(), &st) != 0) throw std::runtime_error("Cannot stat DI12 Core ML model: " + entry.string());
  append_field(out, entry.string());
  for (long long v : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                      static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                      static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                      static_cast<long long>(st.st_ctim.tv_nsec)}) {
    append_field(out, std::to_string(v));
  }
}

}  // namespace

bool succeeded(const std::string& identity) {
  std::lock_guard<std::mutex> lock(history().mutex);
  return history().succeeded.count(identity) > 0;
}

void append_field(std::string& out, const std::string& value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

std::vector<fs::path> source_files(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return {path};
  if (!fs::is_directory(path, ec)) {
    throw std::runtime_error("DI12 Core ML model is not a file or package: " + path.string());
  }
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(it->path());  // follows links to files
  }
  std::sort(files.begin(), files.end());  // path order, component by component
  return files;
}

std::string source_stamp(const fs::path& path) {
  std::string stamp;
  for (const fs::path& file : source_files(path)) append_status(stamp, file);
  std::error_code ec;
  if (fs::is_directory(path, ec)) append_status(stamp, path);
  return stamp;
}

std::string content_digest(const fs::path& path, const std::string& stamp) {
  {
    std::lock_guard<std::mutex> lock(history().mutex);
    auto it = history().digests.find(path.string());
    if (it != history().digests.end() && it->second.first == stamp) return it->second.second;
  }
  coreml_runtime::FramedSha256 sha;
  const bool folder = fs::is_directory(path);
  std::vector<char> chunk(262144);
  for (const fs::path& file : source_files(path)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read DI12 Core ML model: " + file.string());
    const uintmax_t size = fs::file_size(file);
    sha.field(folder ? file.lexically_relative(path).string() : ".");
    sha.field(std::to_string(size));
    uintmax_t read = 0;
    while (read < size) {
      in.read(chunk.data(), static_cast<std::streamsize>(std::min<uintmax_t>(chunk.size(), size - read)));
      const std::streamsize got = in.gcount();
      if (got <= 0) throw std::runtime_error("Failed reading DI12 Core ML model: " + file.string());
      sha.raw(chunk.data(), static_cast<size_t>(got));
      read += static_cast<uintmax_t>(got);
    }
  }
  const std::string digest = sha.finish();
  if (source_stamp(path) != stamp) {
    throw std::runtime_error("DI12 Core ML model changed while identifying it: " + path.string());
  }
  std::lock_guard<std::mutex> lock(history().mutex);
  history().digests[path.string()] = {stamp, digest};
  return digest;
}

}  // namespace detail

InitializationAttempt::InitializationAttempt(const std::string& model_path, const std::string& policy,
                                             Callback callback)
    : path_(fs::absolute(model_path)), policy_(policy), callback_(std::move(callback)) {
  identify();
  if (detail::succeeded(identity_)) return;
  lease_ = std::make_shared<coreml_runtime::InitializationLockLease>(
      "vorn_di12 " + canonical_path_.filename().string(), callback_);
  lease_->acquire();
  // The model may have changed while this attempt waited, or another thread of this process may
  // have finished the same model: then the lock is not needed.
  identify();
  if (detail::succeeded(identity_)) lease_.reset();
}

InitializationAttempt::~InitializationAttempt() {
  lease_.reset();
  callback_ = nullptr;
}

void InitializationAttempt::identify() {
  canonical_path_ = fs::canonical(path_);
  stamp_ = detail::source_stamp(canonical_path_);
  identity_.clear();
  detail::append_field(identity_, canonical_path_.string());
  detail::append_field(identity_, detail::content_digest(canonical_path_, stamp_));
  detail::append_field(identity_, policy_);
}

void InitializationAttempt::mark_succeeded() {
  const fs::path canonical = fs::canonical(path_);
  const std::string stamp = detail::source_stamp(canonical_path_);
  if (canonical != canonical_path_ || stamp != stamp_) {
    throw std::runtime_error("DI12 Core ML model changed during initialization: " + canonical_path_.string());
  }
  std::lock_guard<std::mutex> lock(detail::history().mutex);
  detail::history().succeeded.insert(identity_);
}

}  // namespace di12_coreml
