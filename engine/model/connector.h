// The engine's SQLite access layer, lower half: how every SQLite database of the engine (the
// vector stores, galleries, upgrade control files and the front end's library database) is
// opened, pooled, cached and closed.
//
// - SQLiteConnector makes each physical connection: the path becomes an SQLite URI with
//   "_vss_init_retry=1", a locked file is retried for 5 s in steps of at most 25 ms (ended at
//   once by the context), the driver settings run, and then the connection preparation of the
//   full-text search (ftstokenizer/prepare.h), whose failures never fail the connection. It
//   counts its open connections, so a close can wait for the last one.
// - DB is a pool of those connections with idle and open limits and a lifetime.
// - GetConnWithCache keeps one pool per canonical path for the whole process; closing pools
//   drain (wait until their last connection is gone, 30 s at most).
//
// Every connection runs the automatic extensions registered at start
// (functions/sqlite-vss/vector_search.h), so it has `vss0` and the native search functions.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "engine/config/config.h"
#include "engine/model/sqlite.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::model {

class SQLiteConnector;

// One physical connection. Close() closes it once and updates its connector's counts.
class SQLiteConnection : public Conn {
 public:
  SQLiteConnection(sqlite3* db, std::shared_ptr<SQLiteConnector> owner);
  ~SQLiteConnection() override;
  go::Error Close();
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  std::shared_ptr<SQLiteConnector> owner_;
  bool closed_ = false;
  go::Error close_err_;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
};

class SQLiteConnector : public std::enable_shared_from_this<SQLiteConnector> {
 public:
  // Builds the connector's URI from a path or a "file:" URI (see BuildURI).
  static go::Error New(const std::string& path_or_uri, std::shared_ptr<SQLiteConnector>* out);

  // The URI for `path_or_uri`: parameters sorted by key, "_vss_init_retry" forced to 1; a plain
  // path made absolute and written as "file:" + the escaped path. A malformed query fails.
  static go::Error BuildURI(const std::string& path_or_uri, std::string* uri);

  const std::string& dsn() const { return dsn_; }

  // One physical connection, retrying SQLITE_BUSY opens until 5 s have passed.
  go::Error Connect(const go::Context& ctx, std::unique_ptr<SQLiteConnection>* out);
  // One counted open attempt. Refused with "SQLite connector is closed" once closed.
  go::Error Open(const std::string& uri, std::unique_ptr<SQLiteConnection>* out);
  // No new connections from now on; those already made stay usable.
  void Close();
  void CloseState(int* open, int* opening, go::Error* close_err);

 private:
  friend class SQLiteConnection;
  explicit SQLiteConnector(std::string dsn) : dsn_(std::move(dsn)) {}
  void ConnectionClosed(const go::Error& err);

  std::string dsn_;
  std::mutex mu_;
  bool closed_ = false;
  int opening_ = 0;
  int open_ = 0;
  go::Error close_err_;
};

// A pool of connections over one connector. Connections are lent out whole: the holder is
// the only user until the lease ends.
class DB : public std::enable_shared_from_this<DB> {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : db_(std::move(other.db_)), conn_(std::move(other.conn_)), broken_(other.broken_) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // The connection is closed when the lease ends instead of going back to the pool.
    void MarkBroken() { broken_ = true; }
    void Release();

   private:
    friend class DB;
    std::shared_ptr<DB> db_;
    std::unique_ptr<SQLiteConnection> conn_;
    bool broken_ = false;
  };

  struct Stats {
    int open = 0;    // connections the pool holds, idle or lent
    int in_use = 0;  // connections lent out
  };

  DB(std::string path, std::shared_ptr<SQLiteConnector> connector, int max_idle, int max_open,
     std::chrono::seconds lifetime);

  // The description's path (the data source name).
  const std::string& path() const { return path_; }
  const std::shared_ptr<SQLiteConnector>& connector() const { return connector_; }

  // Lends a connection, opening one when none is idle and the open limit allows; otherwise
  // waits for one to come back. A closed pool fails with "sql: database is closed".
  go::Error Acquire(const go::Context& ctx, Lease* lease);
  // Opens (or reuses) a connection and gives it back.
  go::Error Ping(const go::Context& ctx);
  // Closes idle connections now and lent ones when they come back; refuses new leases.
  go::Error Close();
  Stats stats();
  void SetLifetime(std::chrono::seconds lifetime);

  // Runs `fn` on a lent connection.
  go::Error With(const go::Context& ctx, const std::function<go::Error(Conn&)>& fn);

 private:
  void Return(std::unique_ptr<SQLiteConnection> conn, bool broken);

  std::string path_;
  std::shared_ptr<SQLiteConnector> connector_;
  int max_idle_;
  int max_open_;
  std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<SQLiteConnection>> idle_;
  int open_ = 0;
  int in_use_ = 0;
  bool closed_ = false;
};

using DBPtr = std::shared_ptr<DB>;

// A new pool for the description (Type "sqlite3" only: else 1003 "cannot support db: %s"),
// pinged once. Never cached.
go::Error Setup(const go::Context& ctx, const config::DB& desc, DBPtr* out);

// With `cache`, the process's pool for the canonical path (made, or renewed after a failed
// ping); without, a new pool the caller closes with CloseStandalone.
go::Error GetConnWithCache(const go::Context& ctx, const std::string& path, bool cache, DBPtr* out);

// A relative path joined to the resource folder, then cleaned.
std::string canonicalDBPath(const go::Context& ctx, const std::string& path);
// The canonical file path a data source name (a path or a "file:" URI) points to.
std::string sqliteFilePath(const go::Context& ctx, const std::string& dsn);

// Closes an uncached pool and waits until its connections are gone. Null is fine.
go::Error CloseStandalone(const go::Context& ctx, const DBPtr& db);
// Drops the cached pool of a canonical path and waits for it to drain.
go::Error closePooledConn(const go::Context& ctx, const std::string& path);
// Waits (30 s at most) until every closing pool of the canonical path has no connection.
go::Error drainClosingPools(const go::Context& ctx, const std::string& path);
// Closes every connection to a file: a maintenance of the file that does nothing.
go::Error CloseConn(const go::Context& ctx, const std::string& path);

}  // namespace engine::model
