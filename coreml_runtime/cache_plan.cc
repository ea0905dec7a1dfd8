// Cache plans: validation, normalisation and generations.
#include "coreml_runtime/cache_plan.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "coreml_runtime/cache_session.h"
#include "platform/macos/user_home.h"

namespace coreml_runtime::cache {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void config_error(const std::string& text) { throw std::runtime_error("COREML_CACHE_CONFIG: " + text); }

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The hardware model: the DMI product name, else the CPU's model name.
std::string hardware_model() {
  std::string model = first_line("/sys/class/dmi/id/product_name");
  if (!model.empty()) return model;
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "";
}

void model_list_fields(detail::Digest& digest, const std::vector<ModelSource>& models) {
  for (const ModelSource& m : models) {
    digest.field(m.role);
    digest.field(m.configuration);
    digest.field(m.path.filename().string());
    std::string extension = m.path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".mlmodelc") digest.field(m.path.string());
    detail::hash_source(digest, m.path);
  }
}

void root_fields(detail::Digest& digest, const std::vector<ManagedRoot>& roots) {
  for (const ManagedRoot& r : roots) {
    digest.field(r.path.string());
    digest.field(std::to_string(r.kind));
  }
}

void normalize_models(std::vector<ModelSource>& models) {
  if (models.empty()) config_error("component model list required");
  for (ModelSource& m : models) m.path = fs::canonical(m.path);
  std::sort(models.begin(), models.end(), [](const ModelSource& a, const ModelSource& b) { return a.role < b.role; });
  for (size_t i = 1; i < models.size(); ++i) {
    if (models[i].role == models[i - 1].role) config_error("duplicate model role");
  }
}

bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

}  // namespace

fs::path default_device_cache_directory(const std::string& service) {
  std::optional<std::string> home = zelkor::macos::EffectiveUserHome();
  if (!home) config_error("cannot resolve account cache directory");
  return fs::path(*home) / "Library/Caches" / service;
}

namespace detail {

fs::path root_path(const fs::path& path) {
  if (path.empty() || !path.has_root_directory()) config_error("cache roots must be absolute");
  if (fs::is_symlink(fs::symlink_status(path))) {
    throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: symlink root " + path.string());
  }
  fs::path normal = fs::weakly_canonical(path);
  if (normal.has_filename() == false) normal = normal.parent_path();
  if (normal == normal.root_path()) throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: filesystem root");
  return normal;
}

std::string runtime_identity() {
  struct utsname u;
  if (::uname(&u) != 0) throw std::runtime_error("COREML_CACHE_CONFIG: cannot identify runtime");
  const std::string build = std::string(u.sysname) + " " + u.release + " " + u.version;
  const std::string model = hardware_model();
  if (model.empty()) throw std::runtime_error("COREML_CACHE_CONFIG: cannot identify runtime");
  return "kern.osversion=" + build + ";hw.model=" + model + ";";
}

void hash_source(Digest& digest, const fs::path& source) {
  std::vector<fs::path> files;
  if (fs::is_regular_file(source)) {
    files.push_back(source);
  } else if (fs::is_directory(source)) {
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
      const fs::file_status status = it->symlink_status();
      if (fs::is_directory(status)) continue;
      if (!fs::is_regular_file(status)) throw std::runtime_error("COREML_CACHE_SOURCE_INVALID: " + it->path().string());
      files.push_back(it->path());
    }
  }
  if (files.empty()) throw std::runtime_error("COREML_CACHE_SOURCE_INVALID: " + source.string());
  std::sort(files.begin(), files.end(), path_less);
  std::vector<char> buffer(262144);
  for (const fs::path& file : files) {
    const uintmax_t size = fs::file_size(file);
    const fs::file_time_type mtime = fs::last_write_time(file);
    digest.field(file == source ? std::string(".") : file.lexically_relative(source).string());
    digest.field(std::to_string(size));
    std::ifstream in(file, std::ios::binary);
    uintmax_t count = 0;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      digest.raw(buffer.data(), static_cast<size_t>(n));
      count += static_cast<uintmax_t>(n);
    }
    if (!in.eof() || count != size || fs::file_size(file) != size || fs::last_write_time(file) != mtime) {
      throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: " + file.string());
    }
  }
}

std::string generation(const Plan& plan) {
  Digest d;
  d.field("vorn-coreml-cache-lifecycle-v1");
  d.field(plan.service);
  d.field(plan.revision);
  d.field(runtime_identity());
  root_fields(d, plan.managed_roots);
  model_list_fields(d, plan.models);
  return d.finish();
}

std::string runtime_generation(const Plan& plan) {
  Digest d;
  d.field("vorn-coreml-runtime-lifecycle-v1");
  d.field(plan.service);
  d.field(plan.revision);
  d.field(runtime_identity());
  return d.finish();
}

std::string component_generation(const Plan& plan, const ComponentPlan& component) {
  Digest d;
  d.field("vorn-coreml-component-lifecycle-v1");
  d.field(runtime_generation(plan));
  d.field(component.name);
  if (component.preserve_model_variants) d.field("preserve-content-addressed-model-variants-v1");
  root_fields(d, component.managed_roots);
  model_list_fields(d, component.models);
  return d.finish();
}

std::string component_cache_generation(const Plan& plan, const ComponentPlan& component) {
  if (!component.preserve_model_variants) return component_generation(plan, component);
  Digest d;
  d.field("vorn-coreml-component-variant-cache-v1");
  d.field(runtime_generation(plan));
  d.field(component.name);
  root_fields(d, component.managed_roots);
  for (const ModelSource& m : component.models) d.field(m.role);
  return d.finish();
}

uint64_t minimum_free(const Plan& plan) {
  const char* value = std::getenv("VORN_COREML_MIN_FREE_MIB");
  if (value == nullptr || *value == '\0') return plan.minimum_free_bytes;
  const std::string text = value;
  if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    config_error("VORN_COREML_MIN_FREE_MIB must be a nonnegative integer");
  }
  const uint64_t mib = std::stoull(text);
  if (mib > 1048576) config_error("VORN_COREML_MIN_FREE_MIB exceeds 1 TiB");
  return mib * 1048576;
}

}  // namespace detail

void Session::normalize(Plan& plan) {
  static const std::regex kService("vorn_[a-z0-9_]+");
  static const std::regex kComponent("[a-z0-9_]+");
  if (!std::regex_match(plan.service, kService)) config_error("valid service required");
  if (plan.components.empty()) {
    if (plan.models.empty()) config_error("service and complete model list required");
    if (!plan.legacy_adoptions.empty()) config_error("legacy adoption requires components");
    if (plan.non_destructive) config_error("non-destructive multi-process mode requires component plans");
  } else {
    if (!plan.models.empty() || !plan.managed_roots.empty()) config_error("component plans cannot mix with legacy roots/models");
    if (plan.non_destructive) {
      for (const ComponentPlan& c : plan.components) {
        if (!c.preserve_model_variants) config_error("non-destructive multi-process components must preserve model variants");
      }
    }
  }
  plan.device_cache_directory = detail::root_path(plan.device_cache_directory);
  if (plan.device_cache_directory.filename() != plan.service) {
    throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: device cache must be VORN-specific");
  }
  plan.state_root = detail::root_path(plan.state_root);
  for (ManagedRoot& r : plan.managed_roots) r.path = detail::root_path(r.path);
  if (!plan.models.empty()) normalize_models(plan.models);
  std::sort(plan.components.begin(), plan.components.end(),
            [](const ComponentPlan& a, const ComponentPlan& b) { return a.name < b.name; });
  for (size_t i = 0; i < plan.components.size(); ++i) {
    ComponentPlan& c = plan.components[i];
    if (!std::regex_match(c.name, kComponent)) config_error("invalid component name");
    if (i > 0 && c.name == plan.components[i - 1].name) config_error("duplicate component name");
    if (c.managed_roots.empty()) config_error("component managed root required");
    for (ManagedRoot& r : c.managed_roots) r.path = detail::root_path(r.path);
    for (ManagedRoot& r : c.recovery_roots) {
      r.path = detail::root_path(r.path);
      const bool managed = std::any_of(c.managed_roots.begin(), c.managed_roots.end(),
                                       [&](const ManagedRoot& m) { return m.path == r.path && m.kind == r.kind; });
      if (!managed) config_error("recovery root is not a managed root for component " + c.name);
    }
    normalize_models(c.models);
  }
  if (plan.recovery_mode == 0) {
    if (!plan.recovery_components.empty()) config_error("recovery components require recovery mode");
  } else if (plan.recovery_mode == 2) {
    if (plan.components.empty() || plan.recovery_components.empty()) config_error("component recovery requires named components");
    for (const std::string& name : plan.recovery_components) {
      const bool known = std::any_of(plan.components.begin(), plan.components.end(),
                                     [&](const ComponentPlan& c) { return c.name == name; });
      if (!known) config_error("unknown recovery component " + name);
    }
  } else if (!plan.recovery_components.empty()) {
    config_error("device-only recovery cannot name components");
  }
}

}  // namespace coreml_runtime::cache
