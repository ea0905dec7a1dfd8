#include "common/global_objects.h"

#include <mutex>

#include "common/common_log.h"

GlobalObjects::~GlobalObjects() {
  {
    std::unique_lock<std::shared_mutex> lock(registry_mutex_);
    registry_.clear();
  }
  heartbeat_thread.reset();
  main_socket.reset();
  if (zmq_context) zmq_context->close();
}

GlobalObjects& global_objects() {
  static GlobalObjects objects;
  return objects;
}

namespace {

struct Registry {
  std::mutex mutex;
  InitCallback init;
  WorkerCallback worker;
  WorkerThreadInitCallback worker_thread_init;
  RequestAdmissionCallback admission;
  RequestCompletionCallback completion;
  ImmediateResponseCallback immediate;
};

Registry& registry() {
  static Registry r;
  return r;
}

template <typename F>
void put(F Registry::*slot, const F& value) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().*slot = value;
}

template <typename F>
F get(F Registry::*slot) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().*slot;
}

}  // namespace

void register_service_init(const InitCallback& c) { put(&Registry::init, c); }
void register_service_worker(const WorkerCallback& c) { put(&Registry::worker, c); }
void register_worker_thread_init(const WorkerThreadInitCallback& c) { put(&Registry::worker_thread_init, c); }
void register_request_admission(const RequestAdmissionCallback& c) { put(&Registry::admission, c); }
void register_request_completion(const RequestCompletionCallback& c) { put(&Registry::completion, c); }
void register_immediate_response(const ImmediateResponseCallback& c) { put(&Registry::immediate, c); }

InitCallback get_registered_init() {
  InitCallback c = get(&Registry::init);
  if (!c) CommonLog::warn("[CommonRegistry] Init callback not registered.");
  return c;
}

WorkerCallback get_registered_worker() {
  WorkerCallback c = get(&Registry::worker);
  if (!c) CommonLog::warn("[CommonRegistry] Worker callback not registered.");
  return c;
}

WorkerThreadInitCallback get_registered_worker_thread_init() { return get(&Registry::worker_thread_init); }
RequestAdmissionCallback get_registered_request_admission() { return get(&Registry::admission); }
RequestCompletionCallback get_registered_request_completion() { return get(&Registry::completion); }
ImmediateResponseCallback get_registered_immediate_response() { return get(&Registry::immediate); }
