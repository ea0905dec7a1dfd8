#include "runtime.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "zelkor_runeseg/dictionary.h"

namespace zelkor::fts {

std::string NormalizePath(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

void Runtime::Configure(const std::string& root) {
  const std::string normalized = NormalizePath(root);
  struct stat st;
  if (normalized.empty() || normalized[0] != '/' || ::stat(normalized.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("Runeseg dictionary root must be an existing absolute directory");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!root_.empty() && root_ != normalized) {
    throw std::runtime_error("Runeseg dictionary root is immutable for this connection");
  }
  root_ = normalized;
}

std::string Runtime::root() const {
  std::lock_guard<std::mutex> lock(mu_);
  return root_;
}

DictionaryHandle Runtime::Dictionary(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!runeseg::IsDictionaryId(id)) throw std::runtime_error("Invalid Runeseg dictionary SHA-256");
  if (root_.empty()) throw std::runtime_error("Configure the Runeseg dictionary root before opening FTS tables");
  if (auto it = dictionaries_.find(id); it != dictionaries_.end()) return it->second;
  zelkor_entity_dictionary* raw = zelkor_entity_dictionary_open(root_.c_str(), id.c_str());
  if (raw == nullptr) {
    throw std::runtime_error("Cannot load or verify Runeseg dictionary " + id + " under " + root_);
  }
  DictionaryHandle handle(raw, [](const zelkor_entity_dictionary* d) {
    zelkor_entity_dictionary_close(const_cast<zelkor_entity_dictionary*>(d));
  });
  dictionaries_.emplace(id, handle);
  return handle;
}

}  // namespace zelkor::fts
