#include "engine/model/connector.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "engine/internal/ftstokenizer/prepare.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::model {

namespace {

constexpr auto kLockRetryWindow = std::chrono::seconds(5);
constexpr auto kLockRetryStep = std::chrono::milliseconds(25);
constexpr auto kDrainTimeout = std::chrono::seconds(30);
constexpr auto kDrainTick = std::chrono::milliseconds(10);
constexpr int kDefaultConns = 200;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool Unescape(std::string_view text, bool plus_is_space, std::string* out) {
  auto digit = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int hi = i + 1 < text.size() ? digit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? digit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *out += (c == '+' && plus_is_space) ? ' ' : c;
    }
  }
  return true;
}

// The description as Go's %+v prints it, with the password left out.
std::string Describe(const config::DB& d) {
  return go::Sprintf("{Type:%s Path:%s Config:%s Dbname:%s Username:%s Password:%s MaxIdleConns:%d MaxOpenConns:%d}",
                     d.Type, d.Path, d.Config, d.Dbname, d.Username, d.Password.empty() ? "" : "redacted",
                     d.MaxIdleConns, d.MaxOpenConns);
}

}  // namespace

// ---- connector ----

go::Error SQLiteConnector::BuildURI(const std::string& input, std::string* uri) {
  std::string location = input, query;
  if (size_t q = input.find('?'); q != std::string::npos) {
    location = input.substr(0, q);
    query = input.substr(q + 1);
  }
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string_view pair(query.data() + start, (amp == std::string::npos ? query.size() : amp) - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key, value;
      if (!Unescape(pair.substr(0, eq), true, &key) ||
          !Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, &value)) {
        return go::Errorf("invalid URL escape %q", std::string(pair));
      }
      if (key.find(';') != std::string::npos) return go::Errorf("invalid semicolon separator in query");
      params.emplace(key, value);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  params["_vss_init_retry"] = "1";
  if (location.rfind("file:", 0) != 0) {
    if (!location.empty() && location != ":memory:") {
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(location, ec);
      if (ec) return go::Errorf("%s", ec.message());
      location = "file:" + Escape(abs.string(), true);
    } else {
      location = "file:" + location;
    }
  }
  std::string out = location + "?";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += '&';
    first = false;
    out += Escape(key, false) + "=" + Escape(value, false);
  }
  *uri = out;
  return go::Error();
}

go::Error SQLiteConnector::New(const std::string& path_or_uri, std::shared_ptr<SQLiteConnector>* out) {
  std::string uri;
  if (go::Error err = BuildURI(path_or_uri, &uri)) return err;
  *out = std::shared_ptr<SQLiteConnector>(new SQLiteConnector(uri));
  return go::Error();
}

go::Error SQLiteConnector::Open(const std::string& uri, std::unique_ptr<SQLiteConnection>* out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return go::New("SQLite connector is closed");
    ++opening_;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  go::Error err;
  if (rc != SQLITE_OK) {
    int extended = db ? sqlite3_extended_errcode(db) : rc;
    err = go::Error(std::make_shared<SQLiteError>(extended & 0xff, extended, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    db = nullptr;
  } else {
    // The driver's settings; the URI's "_query_only" asks for a connection that refuses writes.
    // They run before the 5 s busy timeout is set: a locked file then fails this attempt at
    // once with SQLITE_BUSY, and Connect's retry loop, which the context can end, does the
    // waiting instead of SQLite's busy handler, which nothing can end.
    std::string settings = "PRAGMA locking_mode = NORMAL;";
    if (sqlite3_uri_boolean(sqlite3_db_filename(db, "main"), "_query_only", 0)) settings += " PRAGMA query_only = 1;";
    settings += " PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;";
    if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      int extended = sqlite3_extended_errcode(db);
      err = go::Error(std::make_shared<SQLiteError>(extended & 0xff, extended, sqlite3_errmsg(db)));
      sqlite3_close(db);
      db = nullptr;
    } else {
      // Library-database connections get the full-text tokenizer; never fails the connection.
      ftstokenizer::PrepareConnection(db);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  --opening_;
  if (err) return err;
  ++open_;
  *out = std::make_unique<SQLiteConnection>(db, shared_from_this());
  return go::Error();
}

go::Error SQLiteConnector::Connect(const go::Context& ctx, std::unique_ptr<SQLiteConnection>* out) {
  const auto deadline = std::chrono::steady_clock::now() + kLockRetryWindow;
  while (true) {
    if (go::Error err = ctx.Err()) return err;
    std::unique_ptr<SQLiteConnection> conn;
    go::Error err = Open(dsn_, &conn);
    if (ctx.IsDone()) {
      if (conn) conn->Close();
      return ctx.Err();
    }
    if (!err) {
      *out = std::move(conn);
      return go::Error();
    }
    if (SQLiteCode(err) != SQLITE_BUSY) return err;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      log::WarnWithContextf(ctx, "failed to open SQLite after %s of lock retries: %+v", "5s", err);
      return err;
    }
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kLockRetryStep);
    if (ctx.WaitFor(std::chrono::duration_cast<go::Duration>(wait))) return ctx.Err();
  }
}

void SQLiteConnector::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void SQLiteConnector::CloseState(int* open, int* opening, go::Error* close_err) {
  std::lock_guard<std::mutex> lock(mu_);
  *open = open_;
  *opening = opening_;
  *close_err = close_err_;
}

void SQLiteConnector::ConnectionClosed(const go::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err) {
    close_err_ = close_err_ ? go::Join({close_err_, err}) : err;
  } else {
    --open_;
  }
}

SQLiteConnection::SQLiteConnection(sqlite3* db, std::shared_ptr<SQLiteConnector> owner)
    : Conn(db), owner_(std::move(owner)) {}

SQLiteConnection::~SQLiteConnection() { Close(); }

go::Error SQLiteConnection::Close() {
  if (closed_) return close_err_;
  closed_ = true;
  if (sqlite3_close(db_) != SQLITE_OK) {
    close_err_ = LastError();
    sqlite3_close_v2(db_);  // let SQLite finish the close once its statements are gone
  }
  owner_->ConnectionClosed(close_err_);
  return close_err_;
}

// ---- pool ----

DB::DB(std::string path, std::shared_ptr<SQLiteConnector> connector, int max_idle, int max_open,
       std::chrono::seconds lifetime)
    : path_(std::move(path)),
      connector_(std::move(connector)),
      max_idle_(max_idle > 0 ? max_idle : kDefaultConns),
      max_open_(max_open > 0 ? max_open : kDefaultConns),
      lifetime_(lifetime) {}

DB::Lease& DB::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = std::move(other.db_);
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
  }
  return *this;
}

void DB::Lease::Release() {
  if (conn_) {
    conn_->directory_owner = nullptr;
    db_->Return(std::move(conn_), broken_);
  }
  db_.reset();
  broken_ = false;
}

void DB::SetLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  lifetime_ = lifetime;
}

go::Error DB::Acquire(const go::Context& ctx, Lease* lease) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (go::Error err = ctx.Err()) return err;
    if (closed_) return go::New("sql: database is closed");
    while (!idle_.empty()) {
      std::unique_ptr<SQLiteConnection> conn = std::move(idle_.front());
      idle_.pop_front();
      if (lifetime_.count() > 0 && std::chrono::steady_clock::now() - conn->opened_at() > lifetime_) {
        --open_;
        lock.unlock();
        conn->Close();
        lock.lock();
        continue;
      }
      ++in_use_;
      lease->Release();
      lease->db_ = shared_from_this();
      lease->conn_ = std::move(conn);
      return go::Error();
    }
    if (open_ < max_open_) {
      ++open_;
      ++in_use_;
      lock.unlock();
      std::unique_ptr<SQLiteConnection> conn;
      go::Error err = connector_->Connect(ctx, &conn);
      lock.lock();
      if (err) {
        --open_;
        --in_use_;
        cv_.notify_all();
        return err;
      }
      lease->Release();
      lease->db_ = shared_from_this();
      lease->conn_ = std::move(conn);
      return go::Error();
    }
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void DB::Return(std::unique_ptr<SQLiteConnection> conn, bool broken) {
  std::unique_lock<std::mutex> lock(mu_);
  --in_use_;
  bool expired = lifetime_.count() > 0 && std::chrono::steady_clock::now() - conn->opened_at() > lifetime_;
  if (closed_ || broken || expired || static_cast<int>(idle_.size()) >= max_idle_) {
    --open_;
    lock.unlock();
    conn->Close();
    cv_.notify_all();
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_all();
}

go::Error DB::Ping(const go::Context& ctx) {
  Lease lease;
  return Acquire(ctx, &lease);
}

go::Error DB::With(const go::Context& ctx, const std::function<go::Error(Conn&)>& fn) {
  Lease lease;
  if (go::Error err = Acquire(ctx, &lease)) return err;
  return fn(*lease);
}

go::Error DB::Close() {
  std::deque<std::unique_ptr<SQLiteConnection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  std::vector<go::Error> errs;
  for (auto& conn : idle) errs.push_back(conn->Close());
  return go::Join(errs);
}

DB::Stats DB::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{open_, in_use_};
}

// ---- handles, cache and draining close ----

go::Error Setup(const go::Context& ctx, const config::DB& desc, DBPtr* out) {
  if (go::Error err = ctx.Err()) return err;
  if (desc.Type != "sqlite3") {
    go::Error err = zrpc::errors::Newf(1003, "cannot support db: %s", desc.Type);
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  std::shared_ptr<SQLiteConnector> connector;
  if (go::Error err = SQLiteConnector::New(desc.Path, &connector)) {
    log::ErrorWithContextf(ctx, "failed to configure database %v: %+v", Describe(desc), err);
    return err;
  }
  auto db = std::make_shared<DB>(desc.Path, connector, desc.MaxIdleConns, desc.MaxOpenConns, std::chrono::hours(1));
  if (go::Error err = db->Ping(ctx)) {
    log::ErrorWithContextf(ctx, "failed to open database %v: %+v", Describe(desc), err);
    db->Close();
    return err;
  }
  if (go::Error err = ctx.Err()) {
    db->Close();
    return err;
  }
  log::InfoWithContextf(ctx, "setup DB %+v", Describe(desc));
  *out = db;
  return go::Error();
}

std::string canonicalDBPath(const go::Context& ctx, const std::string& path) {
  if (!path.empty() && path[0] == '/') return config::JoinPath({path});
  std::string root;
  config::ResourcePath(ctx, &root);  // a failure leaves the path relative to the working folder
  return config::JoinPath({root, path});
}

std::string sqliteFilePath(const go::Context& ctx, const std::string& dsn) {
  std::string name = dsn.substr(0, dsn.find('?'));
  if (name.rfind("file:", 0) == 0) {
    std::string rest = name.substr(5), host, path;
    if (rest.rfind("//", 0) == 0) {
      size_t slash = rest.find('/', 2);
      host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      std::string raw = slash == std::string::npos ? "" : rest.substr(slash);
      if (!Unescape(raw, false, &path)) path = raw;
    } else if (rest.rfind('/', 0) == 0) {
      if (!Unescape(rest, false, &path)) path = rest;
    } else {
      path = rest;
    }
    if (!host.empty() && host != "localhost") path = "//" + host + path;
    name = path;
  }
  return canonicalDBPath(ctx, name);
}

namespace {

struct ClosingPool {
  DBPtr db;
  std::string path;
  std::once_flag once;
  go::Error err;

  void Start() {
    std::call_once(once, [this] {
      db->connector()->Close();
      err = db->Close();
    });
  }
  go::Error Close(const go::Context& parent);
};

std::mutex g_pooled_mu;
std::map<std::string, DBPtr> g_pooled;
std::mutex g_closing_mu;
std::map<DB*, std::shared_ptr<ClosingPool>> g_closing;

std::shared_ptr<ClosingPool> trackClosingPool(const DBPtr& db, const std::string& path) {
  std::lock_guard<std::mutex> lock(g_closing_mu);
  auto& entry = g_closing[db.get()];
  if (!entry) {
    entry = std::make_shared<ClosingPool>();
    entry->db = db;
    entry->path = path;
  }
  return entry;
}

go::Error ClosingPool::Close(const go::Context& parent) {
  auto [ctx, cancel] = go::WithTimeout(parent, kDrainTimeout);
  Start();
  go::Error result;
  while (true) {
    DB::Stats stats = db->stats();
    int open = 0, opening = 0;
    go::Error close_err;
    db->connector()->CloseState(&open, &opening, &close_err);
    go::Error err = go::Join({this->err, close_err});
    if (err) {
      log::WarnWithContextf(ctx, "failed to close SQLite %s: %+v", path, err);
      result = err;
      break;
    }
    if (open == 0 && opening == 0) {
      std::lock_guard<std::mutex> lock(g_closing_mu);
      auto it = g_closing.find(db.get());
      if (it != g_closing.end() && it->second.get() == this) g_closing.erase(it);
      break;
    }
    if (ctx.WaitFor(kDrainTick)) {
      log::WarnWithContextf(ctx, "failed to drain SQLite %s: physical_open=%d opening=%d pool_in_use=%d: %+v", path, open,
                            opening, stats.in_use, ctx.Err());
      result = ctx.Err();
      break;
    }
  }
  cancel();
  return result;
}

}  // namespace

go::Error GetConnWithCache(const go::Context& ctx, const std::string& path, bool cache, DBPtr* out) {
  config::DB desc;
  desc.Type = "sqlite3";
  desc.Path = canonicalDBPath(ctx, path);
  std::lock_guard<std::mutex> lock(g_pooled_mu);
  if (go::Error err = ctx.Err()) return err;
  if (!cache) return Setup(ctx, desc, out);
  DBPtr& slot = g_pooled[desc.Path];
  if (!slot) {
    DBPtr made;
    if (go::Error err = Setup(ctx, desc, &made)) {
      g_pooled.erase(desc.Path);
      return err;
    }
    slot = made;
  }
  if (go::Error err = slot->Ping(ctx)) {
    if (ctx.IsDone()) return ctx.Err();
    log::WarnWithContextf(ctx, "failed to ping db server: %+v", err);
    trackClosingPool(slot, desc.Path)->Start();
    DBPtr made;
    if (go::Error setup_err = Setup(ctx, desc, &made)) return setup_err;
    slot = made;
  }
  *out = slot;
  return go::Error();
}

go::Error CloseStandalone(const go::Context& ctx, const DBPtr& db) {
  if (!db) return go::Error();
  return trackClosingPool(db, sqliteFilePath(ctx, db->path()))->Close(ctx);
}

go::Error closePooledConn(const go::Context& ctx, const std::string& path) {
  std::shared_ptr<ClosingPool> closing;
  {
    std::lock_guard<std::mutex> lock(g_pooled_mu);
    auto it = g_pooled.find(path);
    if (it == g_pooled.end()) return go::Error();
    closing = trackClosingPool(it->second, path);
    g_pooled.erase(it);
  }
  return closing->Close(ctx);
}

go::Error drainClosingPools(const go::Context& parent, const std::string& path) {
  auto [ctx, cancel] = go::WithTimeout(parent, kDrainTimeout);
  std::vector<std::shared_ptr<ClosingPool>> pools;
  {
    std::lock_guard<std::mutex> lock(g_closing_mu);
    for (const auto& [db, entry] : g_closing) {
      if (entry->path == path) pools.push_back(entry);
    }
  }
  for (const auto& pool : pools) {
    if (go::Error err = pool->Close(ctx)) {
      cancel();
      return err;
    }
  }
  go::Error err = ctx.Err();
  cancel();
  return err;
}

}  // namespace engine::model
