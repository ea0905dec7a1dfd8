// The "sha256-v2" content fingerprint.
#include "coreml_runtime/content_fingerprint.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "coreml_runtime/sha256.h"

namespace coreml_compiled_cache {
namespace {

namespace fs = std::filesystem;
using Sha256 = coreml_runtime::FramedSha256;

constexpr size_t kBlock = 262144;

// Element by element, each element as unsigned bytes, so "a/b" sorts before "a-b".
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const std::string& x = ia->native();
    const std::string& y = ib->native();
    if (x != y) {
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
      });
    }
  }
  return ia == a.end() && ib != b.end();
}

std::string relative_name(const fs::path& file, const fs::path& root) {
  std::string name;
  for (const auto& part : file.lexically_relative(root)) {
    if (!name.empty()) name += '/';
    name += part.native();
  }
  return name;
}

}  // namespace

std::string content_fingerprint(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  const bool bundle = fs::is_directory(status);
  if (!bundle && !fs::is_regular_file(status)) {
    throw std::runtime_error("model is not a regular file or directory: " + path.native());
  }
  std::vector<fs::path> files;
  if (bundle) {
    for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
      const fs::file_status s = it->symlink_status();
      if (fs::is_directory(s)) continue;
      if (!fs::is_regular_file(s)) throw std::runtime_error("unsupported entry in model bundle: " + it->path().native());
      files.push_back(it->path());
    }
    if (files.empty()) throw std::runtime_error("model bundle is empty: " + path.native());
    std::sort(files.begin(), files.end(), path_less);
  } else {
    files.push_back(path);
  }
  Sha256 outer;
  outer.field(kFormat);
  outer.field(bundle ? "bundle" : "file");
  std::vector<char> buffer(kBlock);
  for (const fs::path& file : files) {
    outer.field(bundle ? relative_name(file, path) : "model");
    const uintmax_t size = fs::file_size(file);
    const fs::file_time_type mtime = fs::last_write_time(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read model file: " + file.native());
    Sha256 inner;
    uintmax_t count = 0;
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      inner.raw(buffer.data(), static_cast<size_t>(n));
      count += static_cast<uintmax_t>(n);
    }
    if (!in.eof() || count != size || fs::file_size(file) != size || fs::last_write_time(file) != mtime) {
      throw std::runtime_error("model file unreadable or changed while hashing: " + file.native());
    }
    outer.field(inner.finish());
  }
  return outer.finish();
}

}  // namespace coreml_compiled_cache
