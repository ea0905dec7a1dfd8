// A pool of query-only connections to the store's files. Readers lease a connection, run their
// statements and give it back; the pool opens connections on demand up to its limit, keeps a
// few idle ones for reuse and retires connections after half an hour. The store has one shared
// pool; a second, smaller one can serve a background reader so that it never competes with the
// center's requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/db.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace norvik::storage {

class ReadPool {
 public:
  // Connections in use and open now, and how often and how long leases had to wait for a
  // connection since the pool was made (callers take differences for one operation).
  struct Stats {
    int in_use = 0;
    int open = 0;
    int64_t wait_count = 0;
    go::Duration wait_duration{0};
  };

  // One leased connection, given back when the lease ends. The lease interrupts a running
  // statement once the context given to Acquire ends, so that context must outlive the lease.
  // A transaction left open is rolled back before the connection is reused.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    explicit operator bool() const { return conn_ != nullptr; }
    Conn& conn() { return *conn_; }
    // Gives the connection back now; later calls do nothing.
    void Release();

   private:
    friend class ReadPool;
    ReadPool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  ReadPool(std::string schedule_path, std::string io_path, int max_open, size_t max_idle);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Leases a connection, waiting while all are in use. Fails with the context's error when it
  // ends first, with "sql: database is closed" after Close, or with the open error.
  go::Error Acquire(const go::Context& ctx, Lease* out);

  // Runs `fn` on a leased connection. When the context ended while `fn` ran, its error is the
  // context's.
  go::Error Read(const go::Context& ctx, const std::function<go::Error(Conn& db)>& fn);

  Stats stats();

  // Closes the idle connections and refuses new leases; leased ones close when given back.
  void Close();

 private:
  // Keeps `conn` for reuse when `reusable` and there is room; closes it otherwise.
  void Return(std::unique_ptr<Conn> conn, bool reusable);

  const std::string schedule_path_;
  const std::string io_path_;
  const int max_open_;
  const size_t max_idle_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // every open connection, leased or idle
  bool closed_ = false;
  int64_t wait_count_ = 0;
  go::Duration wait_duration_{0};
};

}  // namespace norvik::storage
