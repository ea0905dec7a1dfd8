// ServicePool: pooled transport clients of one router frontend. A base number of clients is
// made up front and kept; the pool grows on demand up to its maximum, closes extra clients
// idle for longer than the idle TTL, and makes replacements in the background when a client
// is thrown away, so a failed call never leaves the pool short.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/functions/zudivi/service.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

using ServiceFactory = std::function<go::Error(const go::Context&, const std::string&, std::shared_ptr<Service>*)>;

class ServicePool : public std::enable_shared_from_this<ServicePool> {
 public:
  // Makes `base` clients under ctx (the pool itself outlives ctx), maximum 4 x base, and starts
  // the idle sweep. A failure disposes of the clients made so far.
  static go::Error New(const go::Context& ctx, const std::string& url, int base, std::shared_ptr<ServicePool>* out);
  // An empty pool without a sweep (the control pools).
  static std::shared_ptr<ServicePool> Make(const std::string& url, int base, int max, ServiceFactory factory);
  ~ServicePool();

  // An idle client with an empty transaction table, a new one while fewer than the maximum
  // exist, or the next one returned. Fails with ctx's error or 1200 "zudivi service pool is closed".
  go::Error Get(const go::Context& ctx, std::shared_ptr<Service>* out);
  // Takes a client back; one that is not reusable (or closed) is disposed and replaced.
  void Release(const std::shared_ptr<Service>& client, bool reusable);
  void Close();

  // Closes idle clients beyond the base that were last used before now - idle TTL.
  int EvictIdle(std::chrono::steady_clock::time_point now);

  int total() const;
  int idle() const;
  const go::Context& ctx() const { return ctx_; }

 private:
  ServicePool(std::string url, int base, int max, ServiceFactory factory);
  go::Error CreateService(const go::Context& ctx, std::shared_ptr<Service>* out);
  go::Error ClosedError(const go::Context& ctx);
  void ReleaseSlot();
  void Replace();
  void ReplaceReserved();
  void StartSweeper();

  const std::string url_;
  const int pool_size_;
  const int max_size_;
  ServiceFactory factory_;
  go::Context ctx_;
  go::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a client returned, or the pool closed
  std::deque<std::shared_ptr<Service>> idle_;
  bool closed_ = false;
  int total_ = 0;
};

}  // namespace engine::zudivi
