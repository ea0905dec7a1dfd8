// Analysis-mode migration candidates on a real store, and the stored scheduling context that
// they, strictly, and whole-workflow reads, leniently, decode with the same field mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>

#include "center/internal/storage/sqlite/analysis_mode.h"
#include "center/internal/storage/sqlite/scheduling_context.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

const go::Context kBg = go::Context::Background();

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class MigrationCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_));
    ASSERT_FALSE(Write([](Tx& tx) -> go::Error {
      // wf-a: queued with active and settled nodes; wf-b: queued without active nodes; wf-c:
      // deferred into the future; wf-d: not queued.
      if (go::Error err = tx.Exec(
              "INSERT INTO workflows (workflow_id, template_id, template_version, asset_id, status, priority, "
              "green_channel, created_at, updated_at, scheduling_context_json) VALUES "
              "('wf-a', 'tpl', '1', 'asset-a', 2, 70, 1, 5000, 5000, '{\"group_id\":\"g\",\"order_major\":3}'), "
              "('wf-b', 'tpl', '1', '', 3, 50, 0, 6000, 6000, NULL), "
              "('wf-c', 'tpl', '1', 'asset-c', 1, 50, 0, 7000, 7000, ''), "
              "('wf-d', 'tpl', '1', 'asset-d', 2, 50, 0, 8000, 8000, NULL)")) {
        return err;
      }
      if (go::Error err = tx.Exec(
              "INSERT INTO nodes (workflow_id, node_id, node_type, kind, status, depends_on_json, materialized_at, "
              "priority, realtime, ready_at) VALUES "
              "('wf-a', 'n-ready', 'asr', 1, 2, '[]', 1, 5, 1, 6000), "
              "('wf-a', 'n-queued', 'asr', 1, 3, '[]', 1, NULL, 0, NULL), "
              "('wf-a', 'n-running', 'asr', 1, 4, '[]', 1, 9, 0, 0), "
              "('wf-a', 'n-done', 'asr', 1, 6, '[]', 1, 1, 0, 1), "
              "('wf-a', 'n-pending', 'asr', 1, 1, '[]', 1, 1, 0, NULL), "
              "('wf-b', 'n-done', 'asr', 1, 6, '[]', 1, 1, 0, 1), "
              "('wf-c', 'n-ready', 'asr', 1, 2, '[]', 1, 1, 0, 1), "
              "('wf-d', 'n-ready', 'asr', 1, 2, '[]', 1, 1, 0, 1)")) {
        return err;
      }
      return tx.Exec(
          "INSERT INTO analysis_mode_migration_queue (workflow_id, generation, next_retry_at) VALUES "
          "('wf-a', 'g1', 0), ('wf-b', 'g1', 1), ('wf-c', 'g1', ?)",
          NowMS() + 60000);
    }));
  }

  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(kBg, std::move(fn)); }

  std::vector<std::string> IDs(bool include_deferred) {
    std::vector<center::Workflow> got;
    EXPECT_FALSE(AnalysisModeMigrationCandidates(*store_, kBg, include_deferred, &got));
    std::vector<std::string> ids;
    for (const auto& w : got) ids.push_back(w.workflow_id());
    return ids;
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(MigrationCandidatesTest, QueuedWorkflowsWithTheirActiveNodes) {
  EXPECT_EQ(IDs(false), (std::vector<std::string>{"wf-a", "wf-b"}));
  EXPECT_EQ(IDs(true), (std::vector<std::string>{"wf-a", "wf-b", "wf-c"}));

  std::vector<center::Workflow> got;
  ASSERT_FALSE(AnalysisModeMigrationCandidates(*store_, kBg, false, &got));
  ASSERT_EQ(got.size(), 2u);
  const center::Workflow& a = got[0];
  EXPECT_EQ(a.template_id(), "tpl");
  EXPECT_EQ(a.asset_id(), "asset-a");
  EXPECT_EQ(a.priority(), 70);
  EXPECT_TRUE(a.green_channel());
  EXPECT_EQ(ToMS(&a.created_at()), 5000);
  EXPECT_EQ(a.status(), center::WORKFLOW_STATUS_RUNNING);
  EXPECT_EQ(a.scheduling_context().group_id(), "g");
  EXPECT_EQ(a.scheduling_context().order_major(), 3);
  // READY, QUEUED and RUNNING nodes only.
  ASSERT_EQ(a.nodes_size(), 3);
  std::map<std::string, const center::Node*> nodes;
  for (const auto& n : a.nodes()) {
    EXPECT_EQ(n.workflow_id(), "wf-a");
    nodes[n.node_id()] = &n;
  }
  ASSERT_TRUE(nodes.count("n-ready") && nodes.count("n-queued") && nodes.count("n-running"));
  EXPECT_EQ(nodes["n-ready"]->priority(), 5);
  EXPECT_TRUE(nodes["n-ready"]->realtime());
  EXPECT_EQ(ToMS(&nodes["n-ready"]->ready_at()), 6000);
  EXPECT_EQ(nodes["n-queued"]->priority(), 0);  // NULL priority reads as 0
  EXPECT_FALSE(nodes["n-queued"]->has_ready_at());
  EXPECT_FALSE(nodes["n-running"]->has_ready_at());  // 0 is no time

  // A workflow without active nodes stands for itself with one placeholder node.
  const center::Workflow& b = got[1];
  EXPECT_EQ(b.status(), center::WORKFLOW_STATUS_PAUSED);
  EXPECT_FALSE(b.green_channel());
  EXPECT_FALSE(b.has_scheduling_context());
  ASSERT_EQ(b.nodes_size(), 1);
  EXPECT_EQ(b.nodes(0).node_id(), "wf-b");
  EXPECT_EQ(b.nodes(0).workflow_id(), "wf-b");
  EXPECT_EQ(b.nodes(0).priority(), 0);
  EXPECT_FALSE(b.nodes(0).realtime());
  EXPECT_FALSE(b.nodes(0).has_ready_at());

  // Deferring moves a workflow out of the due list until its time has come.
  ASSERT_FALSE(DeferAnalysisModeMigration(*store_, kBg, "wf-a", "host excluded it"));
  EXPECT_EQ(IDs(false), (std::vector<std::string>{"wf-b"}));
  ASSERT_FALSE(Write([](Tx& tx) { return RemoveAnalysisModeMigrationQueueTx(tx, "wf-b"); }));
  EXPECT_EQ(IDs(false), (std::vector<std::string>{}));
  EXPECT_EQ(IDs(true), (std::vector<std::string>{"wf-a", "wf-c"}));
}

// Each stored text is read by the candidates (an error ends the call) and by GetWorkflow (a
// malformed text leaves the workflow without a context); both see the same fields.
TEST_F(MigrationCandidatesTest, StoredSchedulingContexts) {
  struct Case {
    const char* name;
    const char* text;
    bool valid;
    const char* group;
    int64_t major, minor, tiebreak;
    const char* error;  // part of the candidates' error
  };
  const Case cases[] = {
      {"stored form", R"({"group_id":"g","order_major":3,"order_minor":-2,"order_tiebreak":9})", true, "g", 3, -2, 9},
      {"empty object", "{}", true, "", 0, 0, 0},
      {"JSON names", R"({"groupId":"g","orderMajor":1,"orderTiebreak":2})", true, "g", 1, 0, 2},
      {"orders as strings", R"({"order_major":"12","order_minor":"-3"})", true, "", 12, -3, 0},
      {"whole numbers in other notations", R"({"order_major":5.0,"order_minor":1e3,"order_tiebreak":"2E1"})", true,
       "", 5, 1000, 20},
      {"largest order", R"({"order_major":9223372036854775807,"order_minor":-9223372036854775808})", true, "",
       INT64_MAX, INT64_MIN, 0},
      {"null members", R"({"group_id":null,"order_major":null,"order_minor":4})", true, "", 0, 4, 0},
      // Orders are read from their digits, never through a double that would round them.
      {"exact beyond double precision",
       R"({"order_major":9007199254740993.0,"order_minor":"1.50e1","order_tiebreak":9.223372036854775807e18})", true,
       "", 9007199254740993, 15, INT64_MAX},
      {"not JSON", "{group_id: g}", false, "", 0, 0, 0, "is not valid JSON"},
      {"trailing text", R"({"order_major":1} x)", false, "", 0, 0, 0, "is not valid JSON"},
      {"blank text", "  ", false, "", 0, 0, 0, "is not valid JSON"},
      {"array", R"([{"order_major":1}])", false, "", 0, 0, 0, "is not a JSON object"},
      {"null", "null", false, "", 0, 0, 0, "is not a JSON object"},
      {"unknown member", R"({"group_id":"g","group":"h"})", false, "", 0, 0, 0, "unknown member \"group\""},
      {"field twice under both names", R"({"order_major":1,"orderMajor":1})", false, "", 0, 0, 0,
       "sets field \"order_major\" more than once"},
      {"member repeated", R"({"group_id":"a","group_id":"b"})", false, "", 0, 0, 0,
       "sets field \"group_id\" more than once"},
      {"group as number", R"({"group_id":7,"order_major":1})", false, "", 0, 0, 0,
       "member \"group_id\" is not a string"},
      {"order as bool", R"({"group_id":"g","order_minor":true})", false, "", 0, 0, 0,
       "member \"order_minor\" is not a whole 64-bit number"},
      {"order with a fraction", R"({"order_major":1.5})", false, "", 0, 0, 0, "\"order_major\" is not a whole"},
      {"order beyond 64 bits", R"({"order_tiebreak":9223372036854775808})", false, "", 0, 0, 0,
       "\"order_tiebreak\" is not a whole"},
      {"order below 64 bits", R"({"order_minor":-9223372036854775809})", false, "", 0, 0, 0,
       "\"order_minor\" is not a whole"},
      {"order string below 64 bits", R"({"order_minor":"-9223372036854775809"})", false, "", 0, 0, 0,
       "\"order_minor\" is not a whole"},
      {"fraction finer than a double", R"({"order_major":1.0000000000000001})", false, "", 0, 0, 0,
       "\"order_major\" is not a whole"},
      {"order string with a leading zero", R"({"order_major":"05"})", false, "", 0, 0, 0,
       "\"order_major\" is not a whole"},
      {"order as padded string", R"({"order_major":" 5"})", false, "", 0, 0, 0, "\"order_major\" is not a whole"},
      {"order as word", R"({"order_major":"five"})", false, "", 0, 0, 0, "\"order_major\" is not a whole"},
      {"order as object", R"({"order_major":{"value":5}})", false, "", 0, 0, 0, "\"order_major\" is not a whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Write([&](Tx& tx) {
      return tx.Exec("UPDATE workflows SET scheduling_context_json = ? WHERE workflow_id = 'wf-a'", c.text);
    }));
    std::vector<center::Workflow> got;
    const go::Error err = AnalysisModeMigrationCandidates(*store_, kBg, true, &got);
    center::Workflow whole;
    ASSERT_FALSE(GetWorkflow(*store_, kBg, "wf-a", &whole));
    if (!c.valid) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("workflow wf-a: scheduling context"), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      EXPECT_TRUE(got.empty());
      EXPECT_FALSE(whole.has_scheduling_context());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(got.size(), 3u);
    for (const center::WorkflowSchedulingContext* ctx : {&got[0].scheduling_context(), &whole.scheduling_context()}) {
      EXPECT_EQ(ctx->group_id(), c.group);
      EXPECT_EQ(ctx->order_major(), c.major);
      EXPECT_EQ(ctx->order_minor(), c.minor);
      EXPECT_EQ(ctx->order_tiebreak(), c.tiebreak);
    }
    // What a save writes back is the stored form: field names, numbers, zero members left out.
    center::WorkflowSchedulingContext again;
    ASSERT_FALSE(DecodeSchedulingContext(SchedulingContextJson(got[0].scheduling_context()), &again));
    EXPECT_EQ(again.SerializeAsString(), got[0].scheduling_context().SerializeAsString());
  }
  center::WorkflowSchedulingContext c;
  c.set_group_id("g");
  c.set_order_minor(3);
  EXPECT_EQ(SchedulingContextJson(c), R"({"group_id":"g","order_minor":3})");
  EXPECT_EQ(SchedulingContextJson(center::WorkflowSchedulingContext()), "{}");
}

}  // namespace
}  // namespace norvik::storage
