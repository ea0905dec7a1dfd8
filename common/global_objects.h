// The process-wide stores of a model service: the callback registry through which the service
// plugs into the runtime, and GlobalObjects, which holds the task socket, the reply queue, the
// request statistics, the heartbeat executor and a typed store for the service's own state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <zmq.hpp>

#include "common/app_config.h"
#include "common/task_types.h"
#include "common/workers.h"

struct GlobalObjects {
  std::unique_ptr<zmq::context_t> zmq_context;
  std::unique_ptr<zmq::socket_t> main_socket;
  std::string main_endpoint;
  ResponseQueue response_queue;
  CommonStatistics statistics;
  std::unique_ptr<HeartbeatThread> heartbeat_thread;

  ~GlobalObjects();

  // Stores the one object of type T, replacing (and releasing) an earlier one.
  template <typename T>
  void set(std::shared_ptr<T> object) {
    std::unique_lock<std::shared_mutex> lock(registry_mutex_);
    registry_[std::type_index(typeid(T))] = std::move(object);
  }

  // The stored T; throws std::runtime_error "GlobalObjects missing requested type".
  template <typename T>
  T& require() const {
    std::shared_lock<std::shared_mutex> lock(registry_mutex_);
    const auto it = registry_.find(std::type_index(typeid(T)));
    if (it == registry_.end() || !it->second) throw std::runtime_error("GlobalObjects missing requested type");
    return *static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex registry_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> registry_;
};

GlobalObjects& global_objects();

using InitCallback = std::function<bool(const AppConfig&)>;
using WorkerCallback = std::function<CommonResult(const ParsedRequest&)>;
using WorkerThreadInitCallback = std::function<void()>;
using RequestAdmissionCallback = std::function<void(ParsedRequest&)>;
using RequestCompletionCallback = std::function<void(const ParsedRequest&, const CommonResult&)>;
using ImmediateResponseCallback = std::function<std::optional<CommonResult>(const ParsedRequest&)>;

// Registrations happen in the service's entry point before common_main; later ones are not seen.
void register_service_init(const InitCallback& callback);
void register_service_worker(const WorkerCallback& callback);
void register_worker_thread_init(const WorkerThreadInitCallback& callback);
void register_request_admission(const RequestAdmissionCallback& callback);
void register_request_completion(const RequestCompletionCallback& callback);
void register_immediate_response(const ImmediateResponseCallback& callback);

InitCallback get_registered_init();  // logs a warning when empty
WorkerCallback get_registered_worker();  // logs a warning when empty
WorkerThreadInitCallback get_registered_worker_thread_init();
RequestAdmissionCallback get_registered_request_admission();
RequestCompletionCallback get_registered_request_completion();
ImmediateResponseCallback get_registered_immediate_response();
