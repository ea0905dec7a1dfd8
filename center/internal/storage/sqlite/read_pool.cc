#include "center/internal/storage/sqlite/read_pool.h"

namespace norvik::storage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnLifetime = std::chrono::seconds(1800);

const std::vector<std::string>& ReadSetup() {
  static const std::vector<std::string> setup = {
      "PRAGMA query_only = ON;",
      "PRAGMA busy_timeout = 2000;",
      "PRAGMA foreign_keys = ON;",
  };
  return setup;
}

}  // namespace

ReadPool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {
  other.pool_ = nullptr;
}

ReadPool::Lease& ReadPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    other.pool_ = nullptr;
  }
  return *this;
}

void ReadPool::Lease::Release() {
  if (conn_ == nullptr) return;
  conn_->SetInterruptContext(nullptr);
  // A statement left mid-way or an open transaction holds a read snapshot; none may survive
  // the lease.
  bool statements_left = false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_->raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn_->raw(), s)) {
    statements_left = true;
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
  if (!sqlite3_get_autocommit(conn_->raw())) conn_->ExecScript("ROLLBACK");
  // A statement that outlives its lease is finalized later by its owner; connections have no
  // locking of their own, so such a connection is closed (once that statement goes) rather than
  // handed to another reader.
  pool_->Return(std::move(conn_), /*reusable=*/!statements_left);
  pool_ = nullptr;
}

ReadPool::ReadPool(std::string schedule_path, std::string io_path, int max_open, size_t max_idle)
    : schedule_path_(std::move(schedule_path)),
      io_path_(std::move(io_path)),
      max_open_(max_open),
      max_idle_(max_idle) {}

ReadPool::~ReadPool() { Close(); }

go::Error ReadPool::Acquire(const go::Context& ctx, Lease* out) {
  out->Release();
  std::unique_ptr<Conn> conn;
  std::optional<Clock::time_point> wait_start;
  std::unique_lock<std::mutex> lock(mu_);
  auto end_wait = [&] {
    if (wait_start) wait_duration_ += std::chrono::duration_cast<go::Duration>(Clock::now() - *wait_start);
  };
  for (;;) {
    if (closed_) {
      end_wait();
      return go::New("sql: database is closed");
    }
    if (ctx.IsDone()) {
      end_wait();
      return ctx.Err();
    }
    while (!idle_.empty() && Clock::now() - idle_.back()->opened_at() > kConnLifetime) {
      idle_.pop_back();
      --open_;
    }
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      break;
    }
    if (open_ < max_open_) {
      ++open_;
      lock.unlock();
      go::Error err = Conn::Open(schedule_path_, io_path_, ReadSetup(), &conn);
      lock.lock();
      if (err) {
        --open_;
        end_wait();
        lock.unlock();
        cv_.notify_one();
        return err;
      }
      break;
    }
    if (!wait_start) {
      wait_start = Clock::now();
      ++wait_count_;
    }
    // Woken by a returned connection; the timeout notices the context's end.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  end_wait();
  lock.unlock();
  conn->SetInterruptContext(&ctx);
  out->pool_ = this;
  out->conn_ = std::move(conn);
  return nullptr;
}

void ReadPool::Return(std::unique_ptr<Conn> conn, bool reusable) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reusable && !closed_ && idle_.size() < max_idle_ && Clock::now() - conn->opened_at() <= kConnLifetime) {
      idle_.push_back(std::move(conn));
    } else {
      conn.reset();
      --open_;
    }
  }
  cv_.notify_one();
}

go::Error ReadPool::Read(const go::Context& ctx, const std::function<go::Error(Conn& db)>& fn) {
  Lease lease;
  if (go::Error err = Acquire(ctx, &lease)) return err;
  go::Error err = fn(lease.conn());
  lease.Release();
  if (err && ctx.IsDone()) err = ctx.Err();
  return err;
}

ReadPool::Stats ReadPool::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  Stats s;
  s.open = open_;
  s.in_use = open_ - static_cast<int>(idle_.size());
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  return s;
}

void ReadPool::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
  }
  cv_.notify_all();
}

}  // namespace norvik::storage
