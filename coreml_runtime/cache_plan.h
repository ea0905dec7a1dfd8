// The cache plan of a Core ML service: the caller's complete declaration of the derived data it
// keeps on disk (where the state files live, which folder is the service's device cache, which
// folders hold deletable compiled caches, which model sources feed them, how models group into
// components, and which recovery is asked for), and the generations derived from it: SHA-256
// digests over the plan, the operating system and hardware identity, and the full content of
// every model source. A state file that carries the current generation proves the caches were
// built from exactly these inputs (see cache_session.h).
//
// Every failure is an exception whose message starts with an upper-case code:
// "COREML_CACHE_CONFIG: ", "COREML_CACHE_UNSAFE_PATH: ", "COREML_CACHE_SOURCE_INVALID: ",
// "COREML_CACHE_SOURCE_CHANGED: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "coreml_runtime/sha256.h"

namespace coreml_runtime::cache {

// A folder whose matching entries a clean-up may delete.
struct ManagedRoot {
  std::filesystem::path path;
  // 0: content-addressed cache (entries under "sha256-v2"); 1: compiled model folder.
  int32_t kind = 0;
};

// One model input of a service.
struct ModelSource {
  std::string role;                // unique within its list
  std::filesystem::path path;      // replaced by its canonical path when the plan is normalised
  std::string configuration;       // how the model is compiled or run; hashed verbatim
};

// One independently versioned group of models.
struct ComponentPlan {
  std::string name;                          // [a-z0-9_]+, unique in the plan
  std::vector<ManagedRoot> managed_roots;    // at least one
  std::vector<ModelSource> models;           // at least one
  bool preserve_model_variants = false;      // content-addressed caches: a model change needs no clean-up
  std::vector<ManagedRoot> recovery_roots;   // each one of managed_roots; empty means all of them
};

struct Plan {
  std::string service;                       // vorn_[a-z0-9_]+
  std::string revision;                      // any change invalidates every generation
  std::filesystem::path state_root;
  std::filesystem::path device_cache_directory;  // last element must equal `service`
  std::vector<ManagedRoot> managed_roots;    // legacy mode only
  std::vector<ModelSource> models;           // legacy mode only
  std::vector<ComponentPlan> components;     // componentized mode: not empty
  uint64_t minimum_free_bytes = 0;           // overridden by VORN_COREML_MIN_FREE_MIB
  bool old_process_check = false;            // refuse to migrate while another process of the service runs
  bool non_destructive = false;              // several processes share the caches; nothing is deleted
  int32_t recovery_mode = 0;                 // 0 none, 1 device cache, 2 device cache and named components
  std::set<std::string> recovery_components;
  std::vector<std::map<std::string, std::string>> legacy_adoptions;  // role -> older configuration text
};

// Home (from the user database) / "Library/Caches" / service.
std::filesystem::path default_device_cache_directory(const std::string& service);

namespace detail {

// One generation's digest: framed fields and raw content.
class Digest {
 public:
  void field(const std::string& text) { sha_.field(text); }
  void raw(const void* data, size_t size) { sha_.raw(data, size); }
  std::string finish() { return sha_.finish(); }

 private:
  FramedSha256 sha_;
};

// Validates one cache root (absolute, not itself a link, not the filesystem root) and returns
// its weakly canonical form.
std::filesystem::path root_path(const std::filesystem::path& path);
// "kern.osversion=<system build>;hw.model=<hardware model>;".
std::string runtime_identity();
// Feeds the files of one model source (sorted relative names, sizes, content) into `digest`.
void hash_source(Digest& digest, const std::filesystem::path& source);
std::string generation(const Plan& plan);
std::string runtime_generation(const Plan& plan);
std::string component_generation(const Plan& plan, const ComponentPlan& component);
std::string component_cache_generation(const Plan& plan, const ComponentPlan& component);
uint64_t minimum_free(const Plan& plan);

}  // namespace detail
}  // namespace coreml_runtime::cache
