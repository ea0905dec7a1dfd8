// The per-connection state of the extension: the folder under which entity dictionaries live
// (set once by the configure function) and the dictionaries opened so far. Both tokenizers and
// every SQL function of one load share one Runtime; each registration holds it through its own
// Binding, so the Runtime lives until the last registration is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zelkor_runeseg/runeseg.h"

namespace zelkor::fts {

using DictionaryHandle = std::shared_ptr<const zelkor_entity_dictionary>;

class Runtime {
 public:
  // Sets the dictionary root. `root` must name an existing absolute directory (checked after
  // lexical normalisation); once set, only the same root is accepted again. Throws
  // std::runtime_error with the user-facing message otherwise.
  void Configure(const std::string& root);

  // The open dictionary `id`, loading and verifying it on first use. Throws
  // std::runtime_error with the user-facing message when the id is malformed, no root is
  // configured, or the dictionary cannot be loaded. Failed loads are not remembered.
  DictionaryHandle Dictionary(const std::string& id);

  std::string root() const;

 private:
  mutable std::mutex mu_;
  std::string root_;
  std::unordered_map<std::string, DictionaryHandle> dictionaries_;
};

// User data of one registration (tokenizer or SQL function).
struct Binding {
  std::shared_ptr<Runtime> runtime;
  bool legacy = false;
};

// Removes "." parts, resolves ".." parts textually and collapses repeated separators, without
// looking at the file system. "/a/./b//../c/" gives "/a/c".
std::string NormalizePath(const std::string& path);

}  // namespace zelkor::fts
