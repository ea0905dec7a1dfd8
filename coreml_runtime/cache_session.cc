// The cache session: reuse, migration and recovery of a service's Core ML caches.
#include "coreml_runtime/cache_session.h"

#include <sys/statvfs.h>

#include <stdexcept>

namespace coreml_runtime::cache {
namespace {

namespace fs = std::filesystem;

constexpr char kRuntimeTag[] = "vorn-coreml-runtime-state-v1";
constexpr char kLegacyTag[] = "vorn-coreml-cache-state-v1";
constexpr char kProtocolTag[] = "vorn-coreml-component-lock-protocol-v1";
constexpr int kShared = 1;
constexpr int kExclusive = 2;

std::mutex& sessions_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<Session>>& sessions() {
  static auto* map = new std::map<std::string, std::shared_ptr<Session>>();
  return *map;
}

}  // namespace

namespace detail {

void emit(const LogSink& sink, const std::string& text) {
  if (!sink) return;
  try {
    sink("[CoreMLCacheLifecycle] " + text);
  } catch (...) {
  }
}

}  // namespace detail

void Session::emit(const std::string& text) const { detail::emit(sink, "service=" + plan.service + " " + text); }

std::string Session::component_list() const {
  std::set<std::string> names;
  for (const ComponentPlan& c : plan.components) names.insert(c.name);
  return component_names(names);
}

std::set<std::string> Session::initialized_names() const {
  std::lock_guard<std::mutex> lock(mutex);
  return initialized;
}

Session::Session(Plan p, LogSink s, Hooks h) : plan(std::move(p)), sink(std::move(s)), hooks(std::move(h)) {
  normalize(plan);
  componentized = !plan.components.empty();
  minimum_free_bytes = detail::minimum_free(plan);
  generation = componentized ? detail::runtime_generation(plan) : detail::generation(plan);
  fs::create_directories(plan.device_cache_directory);
  fs::create_directories(plan.state_root);
  const std::string& service = plan.service;
  if (!componentized) {
    state_path = plan.state_root / (service + ".state");
  } else if (plan.non_destructive) {
    state_path = plan.device_cache_directory / (service + ".runtime." + generation + ".state");
  } else {
    state_path = plan.device_cache_directory / (service + ".runtime.state");
  }
  for (const ComponentPlan& c : plan.components) {
    component_cache_generations[c.name] = detail::component_cache_generation(plan, c);
    component_generations[c.name] = detail::component_generation(plan, c);
    component_state_paths[c.name] =
        plan.state_root / (plan.non_destructive ? service + "." + c.name + "." + component_cache_generations[c.name] + ".state"
                                                : service + "." + c.name + ".state");
  }
  if (componentized) lock_protocol_path = plan.device_cache_directory / (service + ".component-locks.state");
  if (plan.non_destructive) {
    prepare_non_destructive_state();
    check_space("prepare");
    return;
  }
  usage_lock_fd = open_lock_file(plan.device_cache_directory / ".vorn-coreml-cache-usage.lock");
  try {
    lock_fd(usage_lock_fd, kShared, "runtime");
    if (componentized) initialize_componentized();
    else initialize_legacy();
    check_space("prepare");
  } catch (...) {
    close_locks();
    throw;
  }
}

Session::~Session() { close_locks(); }

bool Session::all_states_match() {
  if (!read_generation_state(state_path, componentized ? kRuntimeTag : kLegacyTag, generation, &initialized)) return false;
  if (!componentized) return true;
  for (const ComponentPlan& c : plan.components) {
    if (!read_component_state(c.name)) return false;
  }
  return true;
}

void Session::initialize_legacy() {
  if (plan.recovery_mode == 0 && all_states_match()) {
    emit("reuse generation=" + generation);
    return;
  }
  unlock(usage_lock_fd);
  lock_fd(usage_lock_fd, kExclusive, "runtime");
  if (plan.recovery_mode != 0) apply_forced_recovery();
  if (!all_states_match()) {
    require_no_old_process();
    emit("cleanup.begin reason=missing_or_changed_generation generation=" + generation);
    cleanup_device_cache();
    cleanup_roots(plan.managed_roots);
    if (detail::generation(plan) != generation) throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: during migration");
    initialized.clear();
    write_generation_state(state_path, kLegacyTag, generation, nullptr);
    emit("cleanup.end generation=" + generation);
  }
  lock_fd(usage_lock_fd, kShared, "runtime");
  if (!all_states_match()) throw std::runtime_error("COREML_CACHE_BUSY: generation changed while acquiring usage lease");
}

void Session::initialize_componentized() {
  ensure_component_lock_protocol();
  if (plan.recovery_mode != 0) {
    unlock(usage_lock_fd);
    lock_fd(usage_lock_fd, kExclusive, "health_recovery");
    apply_forced_recovery();
    lock_fd(usage_lock_fd, kShared, "runtime");
  }
  if (!read_generation_state(state_path, kRuntimeTag, generation, &initialized)) {
    unlock(usage_lock_fd);
    lock_fd(usage_lock_fd, kExclusive, "runtime");
    if (!read_generation_state(state_path, kRuntimeTag, generation, &initialized)) {
      require_no_old_process();
      reconcile_runtime();
    }
    lock_fd(usage_lock_fd, kShared, "runtime");
    if (!read_generation_state(state_path, kRuntimeTag, generation, &initialized)) {
      throw std::runtime_error("COREML_CACHE_BUSY: runtime generation changed while acquiring usage lease");
    }
  }
  for (const ComponentPlan& c : plan.components) initialize_component(c);
  emit("reuse runtime_generation=" + generation + " components=" + component_list());
}

void Session::ensure_component_lock_protocol() {
  if (component_lock_protocol_ready()) return;
  unlock(usage_lock_fd);
  lock_fd(usage_lock_fd, kExclusive, "component_lock_protocol");
  if (!component_lock_protocol_ready()) {
    require_no_old_process();
    write_generation_state(lock_protocol_path, kProtocolTag, "1", nullptr);
    emit("component_lock_protocol.ready version=1");
  }
  lock_fd(usage_lock_fd, kShared, "runtime");
}

void Session::initialize_component(const ComponentPlan& component) {
  const int fd = open_lock_file(plan.device_cache_directory / (".vorn-coreml-cache-component-" + component.name + ".lock"));
  const std::string scope = "component:" + component.name;
  try {
    lock_fd(fd, kShared, scope);
    if (!read_component_state(component.name)) {
      unlock(fd);
      lock_fd(fd, kExclusive, scope);
      if (!read_component_state(component.name)) {
        require_no_old_process();
        reconcile_component(component);
      }
      lock_fd(fd, kShared, scope);
      if (!read_component_state(component.name)) {
        throw std::runtime_error("COREML_CACHE_BUSY: component generation changed while acquiring usage lease; component=" +
                                 component.name);
      }
    }
    component_lock_fds[component.name] = fd;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void Session::reconcile_runtime() {
  const bool compatible = compatible_legacy_state();
  if (!compatible) {
    emit("cleanup.begin reason=missing_or_changed_runtime_generation runtime_generation=" + generation +
         " components=" + component_list());
    cleanup_device_cache();
    for (const ComponentPlan& c : plan.components) cleanup_roots(c.managed_roots);
  } else {
    emit("state.migrate reason=compatible_legacy_generation compiled_cache_preserved=true device_cache_preserved=true");
  }
  if (detail::runtime_generation(plan) != generation) {
    throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: runtime changed during migration");
  }
  for (const ComponentPlan& c : plan.components) {
    if (detail::component_cache_generation(plan, c) != component_cache_generations.at(c.name) ||
        (compatible && detail::component_generation(plan, c) != component_generations.at(c.name))) {
      throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: component=" + c.name + " during migration");
    }
  }
  initialized.clear();
  write_generation_state(state_path, kRuntimeTag, generation, nullptr);
  for (const ComponentPlan& c : plan.components) write_component_state(c.name);
  emit(std::string(compatible ? "state.migrate.end" : "cleanup.end") + " scope=runtime runtime_generation=" + generation +
       " components=" + component_list());
}

bool Session::compatible_legacy_state() const {
  const fs::path legacy_state = plan.state_root / (plan.service + ".state");
  if (plan.legacy_adoptions.empty() || !fs::exists(legacy_state) || fs::exists(fs::symlink_status(state_path))) return false;
  for (const auto& adoption : plan.legacy_adoptions) {
    Plan legacy = plan;
    legacy.legacy_adoptions.clear();
    size_t appended = 0;
    for (const ComponentPlan& c : plan.components) {
      if (!c.preserve_model_variants) return false;
      legacy.managed_roots.insert(legacy.managed_roots.end(), c.managed_roots.begin(), c.managed_roots.end());
      for (const ModelSource& m : c.models) {
        auto it = adoption.find(m.role);
        if (it == adoption.end()) throw std::runtime_error("COREML_CACHE_CONFIG: incomplete legacy configuration");
        legacy.models.push_back(ModelSource{m.role, m.path, it->second});
        ++appended;
      }
    }
    if (adoption.size() != appended) throw std::runtime_error("COREML_CACHE_CONFIG: unknown legacy model role");
    legacy.components.clear();
    normalize(legacy);
    if (read_generation_state(legacy_state, kLegacyTag, detail::generation(legacy), nullptr)) return true;
  }
  return false;
}

void Session::reconcile_component(const ComponentPlan& component) {
  const std::string& cg = component_cache_generations.at(component.name);
  auto recheck = [&] {
    if (detail::component_cache_generation(plan, component) != cg) {
      throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: component=" + component.name + " during migration");
    }
  };
  if (component.preserve_model_variants) {
    emit("state.migrate reason=missing_or_changed_component_generation component=" + component.name + " generation=" + cg +
         " compiled_cache_preserved=true device_cache_preserved=true");
    recheck();
    write_component_state(component.name);
    return;
  }
  emit("cleanup.begin reason=missing_or_changed_component_generation component=" + component.name + " generation=" + cg +
       " device_cache_preserved=true");
  cleanup_roots(component.managed_roots);
  recheck();
  write_component_state(component.name);
  emit("cleanup.end scope=component component=" + component.name + " generation=" + cg + " device_cache_preserved=true");
}

void Session::apply_forced_recovery() {
  emit("cleanup.begin reason=health_recovery mode=" + std::to_string(plan.recovery_mode));
  cleanup_device_cache();
  if (plan.recovery_mode == 2) {
    for (const ComponentPlan& c : plan.components) {
      if (!plan.recovery_components.count(c.name)) continue;
      cleanup_roots(c.recovery_roots.empty() ? c.managed_roots : c.recovery_roots);
    }
  }
  emit("cleanup.end reason=health_recovery device_cache_cleared=true components=" + component_names(plan.recovery_components));
}

void Session::prepare_non_destructive_state() {
  if (plan.recovery_mode != 0) {
    emit("recovery.defer mode=" + std::to_string(plan.recovery_mode) + " policy=append_only published_cache_removed=false");
  }
  bool published = false;
  if (!read_generation_state(state_path, kRuntimeTag, generation, &initialized)) {
    initialized.clear();
    write_generation_state(state_path, kRuntimeTag, generation, nullptr);
    published = true;
  }
  for (const ComponentPlan& c : plan.components) {
    if (!read_component_state(c.name)) {
      write_component_state(c.name);
      published = true;
    }
  }
  if (detail::runtime_generation(plan) != generation) {
    throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: runtime changed during state publication");
  }
  for (const ComponentPlan& c : plan.components) {
    if (detail::component_cache_generation(plan, c) != component_cache_generations.at(c.name) ||
        detail::component_generation(plan, c) != component_generations.at(c.name)) {
      throw std::runtime_error("COREML_CACHE_SOURCE_CHANGED: component=" + c.name + " during state publication");
    }
  }
  emit(std::string(published ? "state.publish" : "reuse") + " policy=append_only runtime_generation=" + generation +
       " components=" + component_list() + " usage_lease=false");
}

bool Session::matches(Plan other) const {
  normalize(other);
  if (other.device_cache_directory != plan.device_cache_directory || other.state_root != plan.state_root ||
      other.old_process_check != plan.old_process_check || other.non_destructive != plan.non_destructive ||
      other.components.empty() != plan.components.empty()) {
    return false;
  }
  if (!componentized) return detail::generation(other) == generation;
  if (detail::runtime_generation(other) != generation || other.components.size() != plan.components.size()) return false;
  for (const ComponentPlan& c : other.components) {
    auto it = component_generations.find(c.name);
    if (it == component_generations.end() || detail::component_generation(other, c) != it->second) return false;
  }
  return true;
}

void Session::check_space(const std::string& stage) const {
  std::set<fs::path> locations = {plan.device_cache_directory, plan.state_root, fs::temp_directory_path()};
  for (const ManagedRoot& r : plan.managed_roots) locations.insert(r.path);
  for (const ComponentPlan& c : plan.components) {
    for (const ManagedRoot& r : c.managed_roots) locations.insert(r.path);
  }
  for (fs::path path : locations) {
    while (!fs::exists(path) && path.has_parent_path() && path.parent_path() != path) path = path.parent_path();
    uint64_t available = 0;
    if (hooks.available_bytes) {
      available = hooks.available_bytes(path);
    } else {
      struct statvfs st;
      if (::statvfs(path.c_str(), &st) == 0) available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    const std::string numbers = " available_bytes=" + std::to_string(available) + " required_bytes=" + std::to_string(minimum_free_bytes);
    emit("space stage=" + stage + " path=" + path.string() + numbers);
    if (available < minimum_free_bytes) {
      throw std::runtime_error("COREML_DISK_SPACE_INSUFFICIENT: service=" + plan.service + " stage=" + stage +
                               " path=" + path.string() + numbers);
    }
  }
}

void Session::mark_initialized(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  initialized.insert(name);
  try {
    write_generation_state(state_path, componentized ? kRuntimeTag : kLegacyTag, generation, &initialized);
    emit("initialized component=" + name + " generation=" + generation);
  } catch (const std::exception& e) {
    emit(std::string("state_write.failed error=") + e.what());
  }
}

std::shared_ptr<Session> process_session(const Plan& plan, LogSink sink) {
  std::lock_guard<std::mutex> lock(sessions_mutex());
  auto it = sessions().find(plan.service);
  if (it == sessions().end()) {
    auto session = std::make_shared<Session>(plan, std::move(sink), Hooks{});
    sessions()[plan.service] = session;
    return session;
  }
  if (plan.recovery_mode != 0) {
    throw std::runtime_error("COREML_CACHE_RESTART_REQUIRED: recovery requested after " + plan.service +
                             " cache session was opened");
  }
  if (!it->second->matches(plan)) {
    throw std::runtime_error("COREML_CACHE_RESTART_REQUIRED: model/configuration changed inside " + plan.service);
  }
  return it->second;
}

namespace {

std::shared_ptr<Session> find_session(const std::string& service) {
  std::lock_guard<std::mutex> lock(sessions_mutex());
  auto it = sessions().find(service);
  return it == sessions().end() ? nullptr : it->second;
}

}  // namespace

void check_process_space(const std::string& service, const std::string& stage) {
  if (auto session = find_session(service)) session->check_space(stage);
}

void mark_process_initialized(const std::string& service, const std::string& name) {
  if (auto session = find_session(service)) session->mark_initialized(name);
}

}  // namespace coreml_runtime::cache
