// The compiled-model cache: turns a Core ML model source into a compiled ".mlmodelc" folder the
// caller can load. A compiled source is checked and used in place; a ".mlmodel" or
// ".mlpackage" is compiled at most once per content into the entry
// {cache}/sha256-v2/{stem}-{fingerprint}, which every later call with the same content reuses,
// from any thread or process. Each entry holds "model.mlmodelc" and an integrity manifest
// "manifest.json" that is checked before reuse; work on one entry is serialised by the lock file
// "{entry}.lock"; a compile happens in a private staging folder published by one rename, and
// staging left behind by a crashed run is swept away by the next call.
//
// The cache never calls Core ML itself: the caller's Callbacks compile a source into a folder
// and prove a compiled folder loadable.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "coreml_runtime/content_fingerprint.h"

namespace coreml_compiled_cache {

struct Callbacks {
  // Compiles the source into the destination folder (which does not exist yet; its parent
  // does). Throws on failure.
  std::function<void(const std::filesystem::path& source, const std::filesystem::path& destination)> compile;
  // Throws, naming the reason, when the compiled folder cannot be opened.
  std::function<void(const std::filesystem::path& compiled)> verify;
  // Optional: each log line, flagged true for warnings.
  std::function<void(bool warning, const std::string& line)> log;
};

struct Model {
  std::filesystem::path compiled_model;   // the folder to load
  std::filesystem::path cache_directory;  // {cache}/sha256-v2, or the source's folder when direct
  std::string fingerprint;
  bool cache_hit = false;
  bool direct = false;
};

// Prepares `source` through the cache at `cache_directory`. Blocks (without limit) while
// another call works on the same entry. Throws std::invalid_argument when a required callback is
// missing, std::runtime_error (or a file-system error) otherwise; the callbacks' errors pass
// through unchanged.
Model prepare(const std::filesystem::path& source, const std::filesystem::path& cache_directory,
              const Callbacks& callbacks);

}  // namespace coreml_compiled_cache
