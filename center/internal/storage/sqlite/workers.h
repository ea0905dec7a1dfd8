// The persisted list of workers: written when a worker registers or unregisters, read back at
// start so the dispatcher can reconnect to the workers it knew.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

struct DBWorker {
  std::string worker_id;
  std::string worker_name;
  std::string worker_endpoint;
  center::WorkerCapabilities capabilities;  // empty when the stored form is empty or damaged
  int status = 0;                           // a WorkerStatus number
  std::chrono::system_clock::time_point registered_at;
  std::chrono::system_clock::time_point last_seen_at;
};

// Inserts or replaces the worker; a replaced row gets a new registration time and loses its
// labels.
go::Error SaveWorker(Storage& store, const go::Context& ctx, const std::string& id, const std::string& name,
                     const std::string& endpoint, const center::WorkerCapabilities& caps, int status);
// A missing worker changes nothing and is no error.
go::Error UpdateWorkerStatus(Storage& store, const go::Context& ctx, const std::string& id, int status);
go::Error DeleteWorker(Storage& store, const go::Context& ctx, const std::string& id);
// Every stored worker, in no particular order.
go::Error GetWorkers(Storage& store, const go::Context& ctx, std::vector<DBWorker>* workers);

}  // namespace norvik::storage
