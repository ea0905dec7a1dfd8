// AServiceExecutorPool: downstream calls and other call-making work in parallel on a fixed set
// of threads, with a future per piece of work. Each piece runs inside the submitting thread's
// producer-task and origin-transaction scopes (not its priority flag: a call that must be a
// priority request says so in its options), and a piece whose producer task was cancelled
// before it started never runs: its future throws "RUNTIME_CANCELLED". Destroying the pool waits
// for every submitted piece.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/workers.h"
#include "online_offline_services/b_service/service_runtime/producer_task.h"
#include "online_offline_services/b_service/service_runtime/service_client.h"

namespace service_runtime {

class AServiceExecutorPool {
 public:
  // Starts max(threads, 1) threads and returns once all of them run.
  explicit AServiceExecutorPool(size_t threads) : pool_(threads, nullptr) {}

  template <typename F>
  auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    auto packaged = std::make_shared<std::packaged_task<Result()>>(
        [work = std::forward<F>(work), origin = g_current_origin_transaction_id(),
         task = current_producer_task()]() mutable -> Result {
          OriginTransactionScope origin_scope(origin);
          ProducerTaskScope task_scope(task);
          if (task && task->cancelled()) throw std::runtime_error("RUNTIME_CANCELLED");
          return work();
        });
    std::future<Result> future = packaged->get_future();
    pool_.push_task([packaged] { (*packaged)(); });
    return future;
  }

  std::future<ServiceCallResult> submit_raw(ServiceCallOptions options, nlohmann::json payload,
                                            ProgressCallback on_progress) {
    return submit(
        [options = std::move(options), payload = std::move(payload), on_progress = std::move(on_progress)]() mutable {
          return AServiceClient::call_raw(options, payload, std::move(on_progress));
        });
  }

 private:
  ThreadPool pool_;
};

}  // namespace service_runtime
