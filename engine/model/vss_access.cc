#include "engine/model/vss_access.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>

#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::model {

namespace {

constexpr int64_t kAllUnits = int64_t{1} << 30;

// A counting semaphore that serves waiters strictly in arrival order; waiting ends with the
// context.
class FairSemaphore {
 public:
  explicit FairSemaphore(int64_t size) : size_(size) {}

  go::Error Acquire(const go::Context& ctx, int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (waiters_.empty() && size_ - cur_ >= n) {
      cur_ += n;
      return go::Error();
    }
    if (go::Error err = ctx.Err()) return err;
    auto waiter = std::make_shared<Waiter>(Waiter{n, false});
    waiters_.push_back(waiter);
    while (!waiter->ready) {
      if (ctx.IsDone()) {
        if (waiter->ready) break;
        bool front = waiters_.front() == waiter;
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
        if (front) Grant();
        return ctx.Err();
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return go::Error();
  }
  bool TryAcquire(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!waiters_.empty() || size_ - cur_ < n) return false;
    cur_ += n;
    return true;
  }
  void Release(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    cur_ -= n;
    Grant();
  }

 private:
  struct Waiter {
    int64_t n;
    bool ready;
  };
  void Grant() {
    while (!waiters_.empty() && size_ - cur_ >= waiters_.front()->n) {
      cur_ += waiters_.front()->n;
      waiters_.front()->ready = true;
      waiters_.pop_front();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t size_;
  int64_t cur_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

std::string NewEpoch() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b & 31];
  return out;
}

}  // namespace

struct vssHandle {
  std::mutex lifecycle;
  FairSemaphore token{1};
  DBPtr db;
  uint64_t version = 0;
  std::atomic<uint64_t> dirty{0};
  bool directory = false;
  int64_t directory_version = 0;

  // Closes the connection (the caller holds the token or lifecycle with the token).
  go::Error CloseDB() {
    DBPtr old = std::move(db);
    db.reset();
    directory_version = 0;
    return CloseStandalone(go::Context::Background(), old);
  }
  go::Error Open(const go::Context& ctx, const std::string& path, bool read_only) {
    if (db) return go::Error();
    config::DB desc;
    desc.Type = "sqlite3";
    desc.Path = read_only ? "file://" + std::string(path.rfind('/', 0) == 0 ? "" : "/") + path + "?mode=ro&_query_only=1"
                          : path;
    desc.MaxIdleConns = 1;
    desc.MaxOpenConns = 1;
    DBPtr made;
    if (go::Error err = Setup(ctx, desc, &made)) return err;
    made->SetLifetime(std::chrono::seconds(0));
    db = made;
    return go::Error();
  }
};

struct vssStore {
  FairSemaphore access{kAllUnits};
  vssHandle writer;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<vssHandle>> readers;
  mutable std::mutex epoch_mu;
  std::string directory_epoch = NewEpoch();

  void invalidate(const ChangedTables& tables) {
    std::vector<std::shared_ptr<vssHandle>> picked;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!tables) {
        for (auto& [name, handle] : readers) picked.push_back(handle);
      } else {
        for (const std::string& name : *tables) {
          auto it = readers.find(name);
          if (it != readers.end()) picked.push_back(it->second);
        }
      }
    }
    for (auto& handle : picked) {
      std::lock_guard<std::mutex> lock(handle->lifecycle);
      handle->dirty.fetch_add(1);
      if (handle->token.TryAcquire(1)) {
        handle->CloseDB();
        handle->token.Release(1);
      }
    }
  }
};

namespace {

std::mutex g_stores_mu;
std::map<std::string, std::unique_ptr<vssStore>> g_stores;

vssStore* getVSSStore(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_stores_mu);
  auto& slot = g_stores[path];
  if (!slot) slot = std::make_unique<vssStore>();
  return slot.get();
}

}  // namespace

go::Error WithVSSWriteConn(const go::Context& ctx, const std::string& raw_path,
                           const std::function<go::Error(Conn&, ChangedTables*)>& write) {
  std::string path = canonicalDBPath(ctx, raw_path);
  vssStore* store = getVSSStore(path);
  if (go::Error err = store->access.Acquire(ctx, 1)) return err;
  if (go::Error err = store->writer.token.Acquire(ctx, 1)) {
    store->access.Release(1);
    return err;
  }
  auto release = [&] {
    store->writer.token.Release(1);
    store->access.Release(1);
  };
  if (go::Error err = ctx.Err()) {
    release();
    return err;
  }
  if (go::Error err = store->writer.Open(ctx, path, false)) {
    release();
    return err;
  }
  ChangedTables changed;
  go::Error err;
  bool ok = false;
  try {
    DB::Lease lease;
    err = store->writer.db->Acquire(ctx, &lease);
    if (!err) err = write(*lease, &changed);
    ok = !err;
  } catch (...) {
    store->writer.CloseDB();
    store->invalidate(std::nullopt);
    release();
    throw;
  }
  if (!ok) store->writer.CloseDB();
  store->invalidate(changed);
  release();
  return err;
}

go::Error WithVSSReader(const go::Context& ctx, const std::string& raw_path,
                        const std::function<go::Error(VSSReader&)>& read) {
  std::string path = canonicalDBPath(ctx, raw_path);
  vssStore* store = getVSSStore(path);
  if (go::Error err = store->access.Acquire(ctx, 1)) return err;
  VSSReader reader(ctx, path, store);
  go::Error err;
  try {
    err = read(reader);
  } catch (...) {
    store->access.Release(1);
    throw;
  }
  store->access.Release(1);
  return err;
}

std::string VSSReader::DirectoryEpoch() const {
  std::lock_guard<std::mutex> lock(store_->epoch_mu);
  return store_->directory_epoch;
}

go::Error VSSReader::WithShard(const std::string& table, const std::function<go::Error(Conn&)>& fn) {
  return ShardRead(table, false, fn);
}

go::Error VSSReader::WithDirectoryShard(const std::string& table, const std::function<go::Error(Conn&)>& fn) {
  return ShardRead(table, true, fn);
}

go::Error VSSReader::ShardRead(const std::string& table, bool directory, const std::function<go::Error(Conn&)>& fn) {
  std::shared_ptr<vssHandle> handle;
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    auto& slot = store_->readers[table];
    if (!slot) slot = std::make_shared<vssHandle>();
    handle = slot;
  }
  if (go::Error err = handle->token.Acquire(ctx_, 1)) return err;
  const uint64_t snapshot = handle->dirty.load();
  go::Error result;
  bool ok = false;
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(handle->lifecycle);
    if (!ok || handle->dirty.load() != snapshot) handle->CloseDB();
    handle->token.Release(1);
  };
  try {
    result = [&]() -> go::Error {
      if (go::Error err = ctx_.Err()) return err;
      if (handle->version != snapshot || handle->directory != directory) {
        if (go::Error err = handle->CloseDB()) return err;
        handle->version = snapshot;
        handle->directory = directory;
      }
      if (go::Error err = handle->Open(ctx_, path_, true)) return err;
      if (!directory) return handle->db->With(ctx_, fn);
      while (true) {
        bool reopen = false;
        bool step_failed = false;
        go::Error err = handle->db->With(ctx_, [&](Conn& conn) {
          return conn.Tx(ctx_, [&](Conn& tx) -> go::Error {
            if (go::Error e = tx.Exec(ctx_, "SELECT count(*) FROM sqlite_schema")) {
              log::ErrorWithContextf(ctx_, "failed to establish directory snapshot: db=%s vector=%s: %+v", path_, table, e);
              step_failed = true;
              return e;
            }
            int64_t version = 0;
            if (go::Error e = tx.QueryRow(ctx_, "PRAGMA data_version", {}, [&](const Row& r) { version = r.Int(0); })) {
              step_failed = true;
              return directoryReadError(ctx_, table, "read directory data version", e);
            }
            if (handle->directory_version != 0 && handle->directory_version != version) {
              reopen = true;
              return go::Error();
            }
            handle->directory_version = version;
            tx.directory_owner = handle.get();
            go::Error e = fn(tx);
            tx.directory_owner = nullptr;
            if (e) step_failed = true;
            return e;
          });
        });
        if (err && !step_failed) {
          log::ErrorWithContextf(ctx_, "failed to complete directory read transaction: db=%s vector=%s: %+v", path_, table,
                                 err);
        }
        if (err || !reopen) return err;
        if (go::Error e = handle->CloseDB()) return e;
        if (go::Error e = handle->Open(ctx_, path_, true)) return e;
      }
    }();
    ok = !result;
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

go::Error WithVSSMaintenance(const go::Context& ctx, const std::string& raw_path, const std::function<go::Error()>& maintain) {
  std::string path = canonicalDBPath(ctx, raw_path);
  vssStore* store = getVSSStore(path);
  if (go::Error err = store->access.Acquire(ctx, kAllUnits)) return err;
  struct Release {
    vssStore* s;
    ~Release() { s->access.Release(kAllUnits); }
  } release{store};
  {
    std::lock_guard<std::mutex> lock(store->epoch_mu);
    store->directory_epoch = NewEpoch();
  }
  if (go::Error err = store->writer.CloseDB()) return err;
  std::vector<std::shared_ptr<vssHandle>> readers;
  {
    std::lock_guard<std::mutex> lock(store->mu);
    for (auto& [name, handle] : store->readers) readers.push_back(handle);
  }
  go::Error first;
  for (auto& handle : readers) {
    go::Error err = handle->CloseDB();
    if (err && !first) first = err;
  }
  if (first) return first;
  if (go::Error err = closePooledConn(ctx, path)) return err;
  if (go::Error err = drainClosingPools(ctx, path)) return err;
  go::Error err = maintain();
  go::Error again = closePooledConn(ctx, path);
  if (err && again) return go::Join({err, again});
  return err ? err : again;
}

go::Error directoryReadError(const go::Context& ctx, const std::string& table, const std::string& action,
                             const go::Error& err) {
  if (ctx.IsDone()) return ctx.Err();
  go::Error result = err;
  std::string text = err.Text();
  if (text.find("faiss::") != std::string::npos || text.find("Error reading index") != std::string::npos ||
      text.find("Input query size doesn't match index dimensions") != std::string::npos) {
    result = zrpc::errors::Newf(1200, "invalid directory vector index: %v", err);
  }
  log::ErrorWithContextf(ctx, "failed to %s: vector=%s: %+v", action, table, result);
  return result;
}

go::Error ReadVectorDimension(const go::Context& ctx, Conn& conn, const std::string& schema, int* dimension) {
  static const std::regex pattern(R"(\busing\s+vss0\s*\(\s*headline_embedding\s*\(\s*([0-9]+)\s*\))",
                                  std::regex::icase | std::regex::ECMAScript);
  std::string quoted;
  for (char c : schema) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  *dimension = 0;
  int found = 0;
  bool conflict = false;
  go::Error err = conn.Query(ctx, "SELECT sql FROM \"" + quoted + "\".sqlite_master WHERE type = 'table' AND sql IS NOT NULL",
                             {}, [&](const Row& row) -> go::Error {
                               if (conflict) return go::Error();
                               std::string sql = row.Text(0);
                               std::smatch m;
                               if (!std::regex_search(sql, m, pattern)) return go::Error();
                               const std::string digits = m[1].str();
                               int value = 0;
                               bool valid = digits.size() <= 9;
                               if (valid) value = std::stoi(digits);
                               if (!valid || value <= 0 || (found != 0 && value != found)) {
                                 conflict = true;
                                 return go::Error();
                               }
                               found = value;
                               return go::Error();
                             });
  if (err) {
    log::ErrorWithContextf(ctx, "failed to read vector dimension from schema %s: %+v", schema, err);
    return err;
  }
  *dimension = conflict ? 0 : found;
  return go::Error();
}

}  // namespace engine::model

namespace engine::model {

// Declared with the connection cache (connector.h): closing every connection of a file is a
// maintenance that does nothing.
go::Error CloseConn(const go::Context& ctx, const std::string& path) {
  return WithVSSMaintenance(ctx, path, [] { return go::Error(); });
}

}  // namespace engine::model
