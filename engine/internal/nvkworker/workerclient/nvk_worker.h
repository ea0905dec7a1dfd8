// Worker mode of the engine: with a worker-manager endpoint, every worker of the configured
// cluster is dialled and registered, and every binding gets its long-poll slots. A binding that
// fails for good stops all of them and reports its error, which ends the engine; stopping
// unregisters every worker with reason "process stopping".
#pragma once

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/nvkworker/workerclient/client.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace engine::workerclient {

// The settings of worker mode, as the command line (and its environment twins) gives them.
struct WorkerSettings {
  std::string manager;          // nvk-workermgr; empty (after trimming) turns worker mode off
  std::string worker_endpoint;  // nvk-worker-endpoint
  std::string worker_config;    // nvk-worker-config
  std::string cluster_name;     // worker-cluster-name
  int concurrency = 1;          // nvk-concurrency
  go::Duration max_wait = std::chrono::seconds(30);  // nvk-max-wait
  // The pause between retries; 1 s unless a test shortens it.
  go::Duration retry_backoff{0};
};

class NVKWorkerRuntime {
 public:
  // Ends the loops and waits for them: they use the clients this object owns.
  ~NVKWorkerRuntime();
  // Waits until the first binding error arrives or `ctx` ends; nil when ctx ended.
  go::Error WaitError(const go::Context& ctx);
  const std::vector<std::string>& bindings() const { return bindings_; }

 private:
  friend go::Error StartNVKWorker(const go::Context&, const WorkerSettings&, std::unique_ptr<NVKWorkerRuntime>*);
  friend void StopNVKWorker(const go::Context&, NVKWorkerRuntime*);

  std::vector<std::unique_ptr<Client>> clients_;
  go::Context ctx_;
  go::CancelFunc cancel_;
  std::shared_future<void> done_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<go::Error> errors_;  // room for one per worker
  size_t capacity_ = 0;
  std::vector<std::string> bindings_;
};

// Nil runtime and nil error when worker mode is off, and when `ctx` ends (a shutdown) while
// the workers register.
go::Error StartNVKWorker(const go::Context& ctx, const WorkerSettings& settings,
                         std::unique_ptr<NVKWorkerRuntime>* runtime);
// Stops the loops (3 s at most), then unregisters and closes every client (3 s in all).
void StopNVKWorker(const go::Context& ctx, NVKWorkerRuntime* runtime);
// Unregisters ("startup failed") and closes the clients of a failed start (3 s in all).
void CloseDialedClients(std::vector<std::unique_ptr<Client>>* clients);

}  // namespace engine::workerclient
