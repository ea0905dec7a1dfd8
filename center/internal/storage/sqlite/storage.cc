#include "center/internal/storage/sqlite/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "center/internal/storage/sqlite/panel_projection.h"
#include "center/internal/storage/sqlite/schema.h"
#include "go/format.h"

namespace norvik::storage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWriteQueueCapacity = 1024;
// At most this many queued requests share one transaction.
constexpr size_t kMaxWriteBatch = 64;
constexpr int kMaxOpenReaders = 8;
constexpr int kProjectionReaders = 2;
constexpr size_t kMaxIdleReaders = 4;

const std::vector<std::string>& WriteSetup() {
  static const std::vector<std::string> setup = {
      "PRAGMA io.auto_vacuum = INCREMENTAL;", "PRAGMA main.journal_mode = WAL;",
      "PRAGMA io.journal_mode = WAL;",        "PRAGMA main.synchronous = NORMAL;",
      "PRAGMA io.synchronous = NORMAL;",      "PRAGMA wal_autocheckpoint = 1000;",
      "PRAGMA busy_timeout = 5000;",          "PRAGMA foreign_keys = ON;",
      "PRAGMA temp_store = MEMORY;",
  };
  return setup;
}

// Creates `path` empty when it does not exist; an existing file is never truncated.
go::Error CreateIfMissing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return go::New(path + ": " + std::strerror(errno));
  ::close(fd);
  return nullptr;
}

go::Duration Since(Clock::time_point t) { return std::chrono::duration_cast<go::Duration>(Clock::now() - t); }

}  // namespace

// ---- events ----

bool StorageSubscriber::Offer(std::shared_ptr<const center::WorkflowEvent> event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(event));
  cv_.notify_one();
  return true;
}

void StorageSubscriber::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StorageSubscriber::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<const center::WorkflowEvent> StorageSubscriber::Next(go::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return nullptr;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::pair<std::shared_ptr<StorageSubscriber>, std::function<void()>> Storage::SubscribeEvents() {
  auto subscriber = std::make_shared<StorageSubscriber>();
  {
    std::unique_lock<std::shared_mutex> lock(event_mu_);
    subscribers_.push_back(subscriber);
  }
  std::weak_ptr<StorageSubscriber> weak = subscriber;
  auto unsubscribe = [this, weak] {
    auto target = weak.lock();
    if (!target) return;
    std::unique_lock<std::shared_mutex> lock(event_mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (*it == target) {
        subscribers_.erase(it);
        target->Close();
        return;
      }
    }
  };
  return {subscriber, unsubscribe};
}

void Storage::PublishEvent(std::shared_ptr<const center::WorkflowEvent> event) {
  std::shared_lock<std::shared_mutex> lock(event_mu_);
  for (const auto& subscriber : subscribers_) subscriber->Offer(event);
}

namespace {

std::shared_ptr<center::WorkflowEvent> NewEvent(const std::string& workflow_id) {
  auto event = std::make_shared<center::WorkflowEvent>();
  const auto now = std::chrono::system_clock::now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  event->set_event_id("evt-" + std::to_string(nanos));
  event->mutable_emitted_at()->set_seconds(nanos / 1000000000);
  event->mutable_emitted_at()->set_nanos(static_cast<int32_t>(nanos % 1000000000));
  event->set_workflow_id(workflow_id);
  return event;
}

}  // namespace

void Storage::NotifyWorkflowStatusChanged(const std::string& workflow_id, center::WorkflowStatus status) {
  auto event = NewEvent(workflow_id);
  event->mutable_workflow_status()->set_to(status);
  PublishEvent(std::move(event));
}

void Storage::NotifyNodeStatusChanged(const std::string& workflow_id, const std::string& node_id,
                                      center::NodeStatus status) {
  auto event = NewEvent(workflow_id);
  event->mutable_node_status()->set_node_id(node_id);
  event->mutable_node_status()->set_to(status);
  PublishEvent(std::move(event));
}

// ---- opening and closing ----

Storage::Storage(std::string schedule_path, std::string io_path)
    : schedule_path_(std::move(schedule_path)),
      io_path_(std::move(io_path)),
      read_pool_(std::make_unique<ReadPool>(schedule_path_, io_path_, kMaxOpenReaders, kMaxIdleReaders)) {}

Storage::~Storage() { Close(); }

go::Error Storage::Open(const std::string& data_dir, std::unique_ptr<Storage>* out, const StorageOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return go::Errorf("failed to create data directory: %w", go::New("mkdir " + data_dir + ": " + ec.message()));
  const std::string schedule = data_dir + "/schedule.db";
  const std::string io = data_dir + "/io.db";
  if (go::Error err = CreateIfMissing(schedule)) return go::Errorf("failed to create schedule.db: %w", err);
  if (go::Error err = CreateIfMissing(io)) return go::Errorf("failed to create io.db: %w", err);

  std::unique_ptr<Storage> store(new Storage(schedule, io));
  Conn* conn = nullptr;
  go::Error err = store->WriteConn(&conn);
  if (!err) err = RunMigrations(*conn, &store->projection_enabled_);
  if (err) {
    store->Close();
    return go::Errorf("failed to run migrations: %w", err);
  }
  if (store->projection_enabled_) {
    store->projection_read_pool_ = std::make_unique<ReadPool>(schedule, io, kProjectionReaders, kProjectionReaders);
    store->projection_task_ = std::make_unique<PanelProjectionTask>(
        *store, options.panel_projection ? *options.panel_projection : PanelProjectionOptions{});
  }
  store->writer_ = std::thread([s = store.get()] { s->WriterLoop(); });
  if (store->projection_task_) store->projection_task_->Start();
  *out = std::move(store);
  return nullptr;
}

go::Error Storage::WriteConn(Conn** out) {
  if (!write_conn_) {
    if (go::Error err = Conn::Open(schedule_path_, io_path_, WriteSetup(), &write_conn_)) return err;
    // The writer runs the same statements for every request of a kind.
    write_conn_->CacheStatements();
  }
  *out = write_conn_.get();
  return nullptr;
}

go::Error Storage::Close() {
  bool first = false;
  std::call_once(close_once_, [&] { first = true; });
  if (!first) return nullptr;
  // The projection task writes through the writer: it ends first.
  if (projection_task_) projection_task_->Stop();
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    closed_ = true;
  }
  queue_not_empty_.notify_all();
  queue_not_full_.notify_all();
  if (writer_.joinable()) writer_.join();
  write_conn_.reset();
  read_pool_->Close();
  if (projection_read_pool_) projection_read_pool_->Close();
  return nullptr;
}

// ---- writes ----

go::Error Storage::ExecuteWriteMeasured(const go::Context& ctx, TxFunc fn, WriteMetrics* metrics) {
  const CommitFault fault = NextCommitFault();
  if (fault != CommitFault::kNone) return ExecuteWithCommitFault(ctx, std::move(fn), metrics, fault);
  const auto submitted = Clock::now();
  *metrics = WriteMetrics{};
  auto request = std::make_unique<WriteRequest>();
  request->fn = std::move(fn);
  request->ctx = ctx;
  auto reply = request->reply.get_future();
  {
    std::unique_lock<std::mutex> lock(queue_mu_);
    if (closed_) {
      metrics->stage = "closed";
      metrics->total = Since(submitted);
      return ErrTxDone();
    }
    metrics->queue_depth_at_submit = static_cast<int>(queue_.size());
    // Wait for room or for the caller's end; the context is polled since it has no handle to
    // wake this condition variable, and only a full queue waits at all.
    while (queue_.size() >= kWriteQueueCapacity && !closed_ && !ctx.IsDone()) {
      queue_not_full_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (closed_) {
      metrics->stage = "closed";
      metrics->total = Since(submitted);
      return ErrTxDone();
    }
    if (queue_.size() >= kWriteQueueCapacity) {
      metrics->stage = "enqueue";
      metrics->queue_wait = metrics->total = Since(submitted);
      return ctx.Err();
    }
    request->queued_at = submitted;
    request->queue_depth_at_submit = metrics->queue_depth_at_submit;
    queue_.push_back(std::move(request));
  }
  queue_not_empty_.notify_one();
  // A queued request is always answered, whatever happens to the caller's context.
  auto [result_metrics, err] = reply.get();
  *metrics = std::move(result_metrics);
  metrics->total = Since(submitted);
  return err;
}

int Storage::QueuedWrites() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return static_cast<int>(queue_.size());
}

void Storage::WriterLoop() {
  std::vector<std::unique_ptr<WriteRequest>> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;  // closed and drained
      // Whatever waits now goes into one transaction: a commit costs far more than most writes.
      while (!queue_.empty() && batch.size() < kMaxWriteBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    queue_not_full_.notify_all();
    if (batch.size() == 1) {
      RunWrite(*batch.front());
    } else {
      RunWriteBatch(batch);
    }
  }
}

void Storage::RunWrite(WriteRequest& request) {
  WriteMetrics metrics;
  metrics.queue_wait = Since(request.queued_at);
  metrics.queue_depth_at_submit = request.queue_depth_at_submit;
  go::Error err;
  if (request.ctx.IsDone()) {
    metrics.stage = "queue";
    err = request.ctx.Err();
  } else if (WatchesProjection(request)) {
    // Wake the projection task once a write that marked assets dirty has committed.
    bool marked = false;
    err = ExecuteInTx(watchPanelSourceSeq(request.fn, &marked), &metrics);
    if (!err && marked) projection_task_->Wake();
  } else {
    err = ExecuteInTx(request.fn, &metrics);
  }
  request.reply.set_value({std::move(metrics), std::move(err)});
}

bool Storage::WatchesProjection(const WriteRequest& request) const {
  return projection_task_ && request.ctx.Value(panelProjectionWriteKey) == nullptr;
}

void Storage::RunWriteBatch(std::vector<std::unique_ptr<WriteRequest>>& batch) {
  struct Outcome {
    WriteMetrics metrics;
    go::Error err;
    bool marked = false;
  };
  std::vector<Outcome> outcomes(batch.size());
  const auto taken = Clock::now();
  Conn* conn = nullptr;
  const go::Error conn_err = WriteConn(&conn);
  bool open = false;
  Clock::time_point begin_start;
  go::Duration begin{0};
  std::vector<size_t> held;  // the members whose changes the open transaction holds

  // The open transaction is gone, and the changes of every member it held with it.
  auto lose_transaction = [&](const go::Error& err) {
    if (conn && !sqlite3_get_autocommit(conn->raw())) conn->ExecScript("ROLLBACK");
    for (size_t j : held) {
      outcomes[j].err = err;
      outcomes[j].metrics.stage = "transaction";
      outcomes[j].metrics.tx = Since(begin_start);
    }
    held.clear();
    open = false;
  };

  for (size_t i = 0; i < batch.size(); ++i) {
    WriteRequest& request = *batch[i];
    Outcome& out = outcomes[i];
    out.metrics.queue_wait = std::chrono::duration_cast<go::Duration>(taken - request.queued_at);
    out.metrics.queue_depth_at_submit = request.queue_depth_at_submit;
    if (request.ctx.IsDone()) {
      out.metrics.stage = "queue";
      out.err = request.ctx.Err();
      continue;
    }
    if (!open) {
      begin_start = Clock::now();
      go::Error err = conn_err ? conn_err : conn->ExecScript("BEGIN");
      begin = Since(begin_start);
      if (err) {
        out.metrics.begin = out.metrics.tx = begin;
        out.metrics.stage = "begin";
        out.err = std::move(err);
        continue;
      }
      open = true;
    }
    out.metrics.begin = begin;
    // Each member runs in its own savepoint, so that a failing one leaves no trace while the
    // others keep their changes.
    go::Error err = conn->ExecScript("SAVEPOINT write_request");
    if (!err) {
      Tx tx(conn);
      const auto fn_start = Clock::now();
      err = WatchesProjection(request) ? watchPanelSourceSeq(request.fn, &out.marked)(tx) : request.fn(tx);
      out.metrics.tx_func = Since(fn_start);
    }
    if (!err) {
      held.push_back(i);
      if (go::Error release = conn->ExecScript("RELEASE write_request")) lose_transaction(release);
      continue;
    }
    out.err = std::move(err);
    out.metrics.stage = "transaction";
    out.metrics.tx = Since(begin_start);
    // SQLite ends the whole transaction after some failures (a full disk, an I/O error); then
    // the members before this one have lost their changes too.
    if (sqlite3_get_autocommit(conn->raw()) || conn->ExecScript("ROLLBACK TO write_request; RELEASE write_request")) {
      lose_transaction(out.err);
    }
  }

  if (open) {
    const auto commit_start = Clock::now();
    go::Error err = conn->ExecScript("COMMIT");
    const go::Duration commit = Since(commit_start);
    // A failed COMMIT may leave the transaction open; end it so the next request starts clean.
    if (err && !sqlite3_get_autocommit(conn->raw())) conn->ExecScript("ROLLBACK");
    bool marked = false;
    for (size_t j : held) {
      Outcome& out = outcomes[j];
      out.metrics.commit = commit;
      out.metrics.tx = Since(begin_start);
      out.metrics.stage = err ? "commit" : "complete";
      out.err = err;
      marked = marked || out.marked;
    }
    if (!err && marked) projection_task_->Wake();
  }
  // Nobody hears of their write before the transaction that holds it has committed.
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i]->reply.set_value({std::move(outcomes[i].metrics), std::move(outcomes[i].err)});
  }
}

namespace {
thread_local bool injecting_commit_fault = false;
}  // namespace

void Storage::SetCommitFaultHookForTesting(std::function<CommitFault()> hook) {
  std::lock_guard<std::mutex> lock(commit_fault_mu_);
  commit_fault_hook_ = std::move(hook);
}

Storage::CommitFault Storage::NextCommitFault() {
  if (injecting_commit_fault) return CommitFault::kNone;
  std::lock_guard<std::mutex> lock(commit_fault_mu_);
  return commit_fault_hook_ ? commit_fault_hook_() : CommitFault::kNone;
}

// Runs the write as usual, then turns its outcome into a commit failure: a lost commit undoes
// the transaction by failing it after `fn`, a landed one keeps it.
go::Error Storage::ExecuteWithCommitFault(const go::Context& ctx, TxFunc fn, WriteMetrics* metrics, CommitFault fault) {
  static const go::Error kInjected = go::New("commit failed: injected fault");
  TxFunc run = fault == CommitFault::kLost ? TxFunc([inner = std::move(fn)](Tx& tx) -> go::Error {
    if (go::Error err = inner(tx)) return err;
    return kInjected;
  })
                                           : std::move(fn);
  // The inner write must not meet the hook again.
  injecting_commit_fault = true;
  go::Error err = ExecuteWriteMeasured(ctx, std::move(run), metrics);
  injecting_commit_fault = false;
  if (fault == CommitFault::kLost && err != kInjected) return err;  // failed on its own
  if (fault == CommitFault::kLanded && err) return err;
  metrics->stage = "commit";
  return kInjected;
}

go::Error Storage::ExecuteInTx(const TxFunc& fn, WriteMetrics* metrics) {
  const auto begin_start = Clock::now();
  Conn* conn = nullptr;
  go::Error err = WriteConn(&conn);
  if (!err) err = conn->ExecScript("BEGIN");
  metrics->begin = Since(begin_start);
  if (err) {
    metrics->tx = Since(begin_start);
    metrics->stage = "begin";
    return err;
  }
  Tx tx(conn);
  const auto fn_start = Clock::now();
  err = fn(tx);
  metrics->tx_func = Since(fn_start);
  if (err) {
    conn->ExecScript("ROLLBACK");
    metrics->tx = Since(begin_start);
    metrics->stage = "transaction";
    return err;
  }
  const auto commit_start = Clock::now();
  err = conn->ExecScript("COMMIT");
  metrics->commit = Since(commit_start);
  metrics->tx = Since(begin_start);
  if (err) {
    // A failed COMMIT may leave the transaction open; end it so the next request starts clean.
    if (!sqlite3_get_autocommit(conn->raw())) conn->ExecScript("ROLLBACK");
    metrics->stage = "commit";
    return err;
  }
  metrics->stage = "complete";
  return nullptr;
}

// ---- reads ----

go::Error Storage::Read(const go::Context& ctx, const std::function<go::Error(Conn& db)>& fn) {
  return read_pool_->Read(ctx, fn);
}

// ---- time ----

int64_t ToMS(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return 0;
  // Whole nanoseconds divided with truncation toward zero.
  return (ts->seconds() * 1000000000 + ts->nanos()) / 1000000;
}

std::optional<google::protobuf::Timestamp> FromMS(int64_t ms) {
  if (ms == 0) return std::nullopt;
  google::protobuf::Timestamp ts;
  ts.set_seconds(ms / 1000);
  int64_t rem = ms % 1000;
  if (rem < 0) {
    ts.set_seconds(ts.seconds() - 1);
    rem += 1000;
  }
  ts.set_nanos(static_cast<int32_t>(rem * 1000000));
  return ts;
}

}  // namespace norvik::storage
