// The single writer, the read pool, closing, status events and the time helpers, on real
// SQLite files in a temporary folder.
#include "center/internal/storage/sqlite/storage.h"
#include "center/internal/storage/sqlite/panel_projection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

using namespace std::chrono_literals;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests count and order the writer's requests: the task-panel projection's own
    // writes stay out of the queue.
    auto projection = std::make_shared<PanelProjectionOptions>();
    projection->run_task = false;
    ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_, StorageOptions{.panel_projection = projection}));
    ASSERT_FALSE(store_->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
      return tx.conn().ExecScript(
          "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL); INSERT INTO counter VALUES (1, 0)");
    }));
  }

  int64_t Counter() {
    int64_t n = -1;
    go::Error err = store_->Read(go::Context::Background(), [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt stmt = db.Prepare("SELECT n FROM counter WHERE id = 1", &e);
      if (e) return e;
      if (go::Error row = stmt.StepRow()) return row;
      n = stmt.Int(0);
      return nullptr;
    });
    EXPECT_FALSE(err) << err.Text();
    return n;
  }

  // Occupies the writer until `release` is set.
  std::thread BlockWriter(std::atomic<bool>* entered, std::atomic<bool>* release) {
    std::thread t([this, entered, release] {
      store_->ExecuteWrite(go::Context::Background(), [&](Tx&) {
        entered->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        return go::Error();
      });
    });
    while (!entered->load()) std::this_thread::sleep_for(1ms);
    return t;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(StorageTest, WritesFromManyThreadsAreSerialised) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Read, then write back one more: a lost update would show if two ran at once.
        go::Error err = store_->ExecuteWrite(go::Context::Background(), [](Tx& tx) -> go::Error {
          go::Error e;
          Stmt stmt = tx.Prepare("SELECT n FROM counter WHERE id = 1", &e);
          if (e) return e;
          if (go::Error row = stmt.StepRow()) return row;
          const int64_t n = stmt.Int(0);
          std::this_thread::yield();
          return tx.Exec("UPDATE counter SET n = ? WHERE id = 1", n + 1);
        });
        if (err) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Counter(), 400);
}

TEST_F(StorageTest, FailingFunctionLeavesNoTraceAndItsErrorIsReturned) {
  const go::Error mine = go::New("mine");
  WriteMetrics metrics;
  go::Error err = store_->ExecuteWriteMeasured(go::Context::Background(), [&](Tx& tx) {
    tx.Exec("UPDATE counter SET n = 99 WHERE id = 1");
    return mine;
  }, &metrics);
  EXPECT_TRUE(err == mine);
  EXPECT_EQ(metrics.stage, "transaction");
  EXPECT_EQ(Counter(), 0);

  err = store_->ExecuteWriteMeasured(go::Context::Background(), [](Tx& tx) {
    return tx.Exec("UPDATE counter SET n = 5 WHERE id = 1");
  }, &metrics);
  EXPECT_FALSE(err);
  EXPECT_EQ(metrics.stage, "complete");
  EXPECT_GE(metrics.total.count(), metrics.queue_wait.count() + metrics.tx.count());
  EXPECT_EQ(Counter(), 5);
}

TEST_F(StorageTest, EndedContextsNeverRunTheirFunction) {
  auto [cancelled, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  bool ran = false;
  WriteMetrics metrics;
  go::Error err = store_->ExecuteWriteMeasured(cancelled, [&](Tx&) {
    ran = true;
    return go::Error();
  }, &metrics);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(go::Is(err, go::Canceled()));
  EXPECT_TRUE(metrics.stage == "queue" || metrics.stage == "enqueue") << metrics.stage;

  // A deadline that passes while the request waits behind a long write.
  std::atomic<bool> entered{false}, release{false};
  std::thread blocker = BlockWriter(&entered, &release);
  auto [timed, stop] = go::WithTimeout(go::Context::Background(), 50ms);
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    release = true;
  });
  err = store_->ExecuteWriteMeasured(timed, [&](Tx&) {
    ran = true;
    return go::Error();
  }, &metrics);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(go::Is(err, go::DeadlineExceeded())) << err.Text();
  EXPECT_EQ(metrics.stage, "queue");
  EXPECT_GT(metrics.queue_wait.count(), 0);
  releaser.join();
  blocker.join();
  stop();
}

TEST_F(StorageTest, BegunTransactionsIgnoreALaterCancel) {
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  go::Error err = store_->ExecuteWrite(ctx, [&](Tx& tx) {
    cancel();
    return tx.Exec("UPDATE counter SET n = 7 WHERE id = 1");
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(Counter(), 7);
}

TEST_F(StorageTest, CloseAnswersQueuedWritesAndRefusesLaterOnes) {
  std::atomic<bool> entered{false}, release{false};
  std::thread blocker = BlockWriter(&entered, &release);
  std::vector<std::thread> queued;
  std::atomic<int> completed{0};
  for (int i = 0; i < 5; ++i) {
    queued.emplace_back([&] {
      WriteMetrics m;
      go::Error err = store_->ExecuteWriteMeasured(go::Context::Background(), [](Tx& tx) {
        return tx.Exec("UPDATE counter SET n = n + 1 WHERE id = 1");
      }, &m);
      if (!err && m.stage == "complete") ++completed;
    });
  }
  // Let the five reach the queue, then close while the writer is still busy.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (store_->QueuedWrites() < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store_->QueuedWrites(), 5);
  std::thread closer([&] { EXPECT_FALSE(store_->Close()); });
  std::this_thread::sleep_for(50ms);
  release = true;
  closer.join();
  for (auto& t : queued) t.join();
  blocker.join();
  EXPECT_EQ(completed.load(), 5);

  bool ran = false;
  WriteMetrics metrics;
  go::Error err = store_->ExecuteWriteMeasured(go::Context::Background(), [&](Tx&) {
    ran = true;
    return go::Error();
  }, &metrics);
  EXPECT_FALSE(ran);
  EXPECT_EQ(metrics.stage, "closed");
  EXPECT_EQ(err.Text(), "sql: transaction has already been committed or rolled back");
  EXPECT_FALSE(store_->Close());  // a second close does nothing

  // Everything answered was committed.
  std::unique_ptr<Storage> reopened;
  ASSERT_FALSE(Storage::Open(dir_.file("data"), &reopened));
  store_ = std::move(reopened);
  EXPECT_EQ(Counter(), 5);
}

// Writes that wait together share the writer's next transaction. Each keeps its own outcome:
// one that fails leaves no trace, the others run in order and see what came before them, and
// nobody is told of success before the change is committed.
TEST_F(StorageTest, WritesWaitingTogetherKeepTheirOwnOutcome) {
  ASSERT_FALSE(store_->ExecuteWrite(go::Context::Background(), [](Tx& tx) {
    return tx.conn().ExecScript("CREATE TABLE rows (k TEXT PRIMARY KEY)");
  }));
  auto count = [&](const std::string& k) {
    int64_t n = -1;
    EXPECT_FALSE(store_->Read(go::Context::Background(), [&](Conn& db) -> go::Error {
      go::Error e;
      Stmt stmt = db.Prepare("SELECT count(*) FROM rows WHERE k = ?", &e);
      if (e) return e;
      stmt.Bind(1, k);
      if (go::Error row = stmt.StepRow()) return row;
      n = stmt.Int(0);
      return nullptr;
    }));
    return n;
  };
  const go::Error mine = go::New("mine");
  const go::Error ended = go::New("ended the transaction");
  struct Write {
    std::string key;
    enum { kInsert, kFail, kEndTransaction, kCountBefore } kind;
  };
  // The third ends the whole transaction itself, as SQLite does after an I/O error: whatever it
  // held is lost and must not be acknowledged; the writes after it start afresh.
  const std::vector<Write> writes = {{"a", Write::kInsert}, {"b", Write::kFail},          {"c", Write::kEndTransaction},
                                     {"d", Write::kInsert}, {"e", Write::kFail},          {"f", Write::kInsert},
                                     {"g", Write::kCountBefore}};
  std::vector<go::Error> results(writes.size());
  std::vector<int64_t> seen(writes.size(), -1);
  std::vector<int64_t> committed(writes.size(), -1);

  std::atomic<bool> entered{false}, release{false};
  std::thread blocker = BlockWriter(&entered, &release);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < writes.size(); ++i) {
    threads.emplace_back([&, i] {
      const Write& w = writes[i];
      results[i] = store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) -> go::Error {
        if (w.kind == Write::kCountBefore) {
          go::Error e;
          Stmt stmt = tx.Prepare("SELECT count(*) FROM rows", &e);
          if (e) return e;
          if (go::Error row = stmt.StepRow()) return row;
          seen[i] = stmt.Int(0);
          return nullptr;
        }
        if (go::Error e = tx.Exec("INSERT INTO rows VALUES (?)", w.key)) return e;
        if (w.kind == Write::kFail) return mine;
        if (w.kind == Write::kEndTransaction) {
          tx.conn().ExecScript("ROLLBACK");
          return ended;
        }
        return nullptr;
      });
      if (!results[i]) committed[i] = count(w.key);
    });
    // One at a time into the queue, so that their order is known.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (store_->QueuedWrites() < static_cast<int>(i + 1) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(store_->QueuedWrites(), static_cast<int>(writes.size()));
  release = true;
  for (auto& t : threads) t.join();
  blocker.join();

  EXPECT_TRUE(results[1] == mine);
  EXPECT_TRUE(results[2] == ended);
  EXPECT_TRUE(results[4] == mine);
  EXPECT_FALSE(results[3]);
  EXPECT_FALSE(results[5]);
  EXPECT_FALSE(results[6]);
  // A write is acknowledged exactly when its change was committed; the first one may share the
  // fate of the transaction that the third ended.
  EXPECT_TRUE(!results[0] || results[0] == ended);
  int64_t acknowledged_before_last = 0;
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_EQ(count(writes[i].key), results[i] ? 0 : 1) << writes[i].key;
    if (!results[i]) {
      EXPECT_EQ(committed[i], 1) << writes[i].key << " acknowledged before its commit";
      ++acknowledged_before_last;
    }
  }
  EXPECT_EQ(seen[6], acknowledged_before_last);
}

TEST_F(StorageTest, ReadsSeeCommittedDataOnlyAndStopWithTheirContext) {
  std::atomic<bool> entered{false}, release{false};
  std::thread writer([&] {
    store_->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
      tx.Exec("UPDATE counter SET n = 42 WHERE id = 1");
      entered = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return go::Error();
    });
  });
  while (!entered.load()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Counter(), 0);  // the write is not committed yet, and the read did not wait for it
  release = true;
  writer.join();
  EXPECT_EQ(Counter(), 42);

  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  go::Error err = store_->Read(ctx, [](Conn&) { return go::Error(); });
  EXPECT_TRUE(go::Is(err, go::Canceled()));

  // Read connections are query-only.
  err = store_->Read(go::Context::Background(), [](Conn& db) { return db.Exec("UPDATE counter SET n = 1"); });
  EXPECT_TRUE(err);
}

TEST_F(StorageTest, StatusEventsReachEverySubscriber) {
  auto [first, unsubscribe_first] = store_->SubscribeEvents();
  auto [second, unsubscribe_second] = store_->SubscribeEvents();
  store_->NotifyWorkflowStatusChanged("wf-1", center::WORKFLOW_STATUS_RUNNING);
  store_->NotifyNodeStatusChanged("wf-1", "n-1", center::NODE_STATUS_READY);

  for (auto* sub : {first.get(), second.get()}) {
    auto event = sub->Next(1s);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->workflow_id(), "wf-1");
    EXPECT_EQ(event->event_id().rfind("evt-", 0), 0u);
    EXPECT_GT(std::stoll(event->event_id().substr(4)), 0);
    EXPECT_TRUE(event->has_emitted_at());
    ASSERT_TRUE(event->has_workflow_status());
    EXPECT_EQ(event->workflow_status().to(), center::WORKFLOW_STATUS_RUNNING);
    EXPECT_EQ(event->workflow_status().from(), center::WORKFLOW_STATUS_UNSPECIFIED);
    event = sub->Next(1s);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(event->has_node_status());
    EXPECT_EQ(event->node_status().node_id(), "n-1");
    EXPECT_EQ(event->node_status().to(), center::NODE_STATUS_READY);
    EXPECT_EQ(event->node_status().attempt_count(), 0);
    EXPECT_TRUE(event->node_status().reason().empty());
  }

  // A subscriber that stops reading keeps 200 events; the other still gets all of them.
  for (int i = 0; i < 250; ++i) store_->NotifyWorkflowStatusChanged("wf-2", center::WORKFLOW_STATUS_PENDING);
  int got = 0;
  while (second->Next(10ms)) ++got;
  EXPECT_EQ(got, 200);
  int got_first = 0;
  while (first->Next(10ms)) ++got_first;
  EXPECT_EQ(got_first, 200);

  unsubscribe_second();
  EXPECT_TRUE(second->closed());
  unsubscribe_second();  // does nothing the second time
  store_->NotifyWorkflowStatusChanged("wf-3", center::WORKFLOW_STATUS_FAILED);
  EXPECT_EQ(second->Next(10ms), nullptr);
  ASSERT_NE(first->Next(1s), nullptr);
  unsubscribe_first();
}

TEST(TimeConversion, MillisecondsRoundTrip) {
  EXPECT_EQ(ToMS(nullptr), 0);
  EXPECT_FALSE(FromMS(0).has_value());
  google::protobuf::Timestamp ts;
  ts.set_seconds(1'800'000'000);
  ts.set_nanos(123'456'789);
  const int64_t ms = ToMS(&ts);
  EXPECT_EQ(ms, 1'800'000'000'123);
  auto back = FromMS(ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seconds(), 1'800'000'000);
  EXPECT_EQ(back->nanos(), 123'000'000);

  google::protobuf::Timestamp near_epoch;
  near_epoch.set_seconds(-1);
  near_epoch.set_nanos(999'500'000);  // half a millisecond before the epoch
  EXPECT_EQ(ToMS(&near_epoch), 0);
  EXPECT_FALSE(FromMS(ToMS(&near_epoch)).has_value());

  auto before = FromMS(-1500);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->seconds(), -2);
  EXPECT_EQ(before->nanos(), 500'000'000);
  EXPECT_EQ(ToMS(&*before), -1500);
}

}  // namespace
}  // namespace norvik::storage
