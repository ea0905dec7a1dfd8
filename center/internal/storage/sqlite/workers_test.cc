// Worker records and template snapshots.
#include "center/internal/storage/sqlite/workers.h"

#include <gtest/gtest.h>

#include <thread>

#include "center/internal/storage/sqlite/templates.h"
#include "center/internal/storage/sqlite/test_query.h"
#include "center/internal/storage/sqlite/test_rows.h"
#include "tests/support/test_support.h"

namespace norvik::storage {
namespace {

class WorkerRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Storage::Open(dir_.file("data"), &store_)); }
  go::Error Write(TxFunc fn) { return store_->ExecuteWrite(go::Context::Background(), std::move(fn)); }
  std::vector<DBWorker> Workers() {
    std::vector<DBWorker> out;
    EXPECT_FALSE(GetWorkers(*store_, go::Context::Background(), &out));
    return out;
  }
  static std::shared_ptr<center::WorkflowTemplate> Template(const std::string& id, const std::string& version,
                                                            const std::string& display) {
    auto t = std::make_shared<center::WorkflowTemplate>();
    t->set_template_id(id);
    t->set_template_version(version);
    t->set_display_name(display);
    t->add_nodes()->set_node_type(center::NODE_TYPE_ASR);
    return t;
  }
  int64_t Count(const char* sql) { return testing::QueryInt(*store_, sql); }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(WorkerRecordsTest, SaveReplacesUpdateAndDeleteAndDamagedCapabilities) {
  const auto bg = go::Context::Background();
  center::WorkerCapabilities caps;
  caps.add_node_types(center::NODE_TYPE_ASR);
  (*caps.mutable_total_resources()->mutable_items())["cpu_cores"] = 4;
  (*caps.mutable_labels())["brel_readiness"] = "sayhello-v1";
  ASSERT_FALSE(SaveWorker(*store_, bg, "w-1", "one", "unix:/a", caps, center::WORKER_STATUS_ONLINE));
  auto workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].capabilities.node_types(0), center::NODE_TYPE_ASR);
  EXPECT_EQ(workers[0].capabilities.total_resources().items().at("cpu_cores"), 4);
  EXPECT_EQ(workers[0].capabilities.labels().at("brel_readiness"), "sayhello-v1");
  const auto first_registration = workers[0].registered_at;

  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_FALSE(SaveWorker(*store_, bg, "w-1", "one", "unix:/b", center::WorkerCapabilities(),
                          center::WORKER_STATUS_ONLINE));
  workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_GT(workers[0].registered_at, first_registration);
  EXPECT_EQ(workers[0].worker_endpoint, "unix:/b");

  ASSERT_FALSE(UpdateWorkerStatus(*store_, bg, "w-1", center::WORKER_STATUS_OFFLINE));
  ASSERT_FALSE(UpdateWorkerStatus(*store_, bg, "missing", center::WORKER_STATUS_OFFLINE));
  EXPECT_EQ(Workers()[0].status, center::WORKER_STATUS_OFFLINE);

  // Empty and damaged stored forms give empty capabilities, never a failed read.
  ASSERT_FALSE(SaveWorker(*store_, bg, "w-2", "two", "e", caps, 1));
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE workers SET capabilities_json = CASE worker_id WHEN 'w-1' THEN '' ELSE '{bad' END");
  }));
  workers = Workers();
  ASSERT_EQ(workers.size(), 2u);
  for (const auto& w : workers) EXPECT_EQ(w.capabilities.node_types_size(), 0) << w.worker_id;

  ASSERT_FALSE(DeleteWorker(*store_, bg, "w-1"));
  ASSERT_EQ(Workers().size(), 1u);
}

TEST_F(WorkerRecordsTest, StoredTemplateVersionsWinAndOutliveTheirFiles) {
  const auto bg = go::Context::Background();
  TemplateMap loaded;
  loaded["a"]["1"] = Template("a", "1", "first");
  (*loaded["a"]["1"]->mutable_labels())["z"] = "1";
  (*loaded["a"]["1"]->mutable_labels())["b"] = "2";
  TemplateMap resolved;
  ASSERT_FALSE(ResolveWorkflowTemplates(*store_, bg, loaded, &resolved));
  ASSERT_EQ(resolved["a"]["1"]->display_name(), "first");
  EXPECT_NE(resolved["a"]["1"].get(), loaded["a"]["1"].get());  // the caller's map is not shared
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_templates WHERE length(source_hash) = 64 AND source_path = '' "
                  "AND labels_json = '{\"b\":\"2\",\"z\":\"1\"}' AND definition_json LIKE '%\"template_id\":\"a\"%'"),
            1);

  // A changed file with the same version loses to the stored definition; a vanished one stays.
  TemplateMap next;
  next["a"]["1"] = Template("a", "1", "changed");
  next["b"]["7"] = Template("b", "7", "bee");
  ASSERT_FALSE(ResolveWorkflowTemplates(*store_, bg, next, &resolved));
  EXPECT_EQ(resolved["a"]["1"]->display_name(), "first");
  EXPECT_EQ(resolved["b"]["7"]->display_name(), "bee");
  TemplateMap none;
  ASSERT_FALSE(ResolveWorkflowTemplates(*store_, bg, none, &resolved));
  EXPECT_EQ(resolved.size(), 2u);

  // All or nothing: a template without a version stores nothing of the call.
  TemplateMap bad;
  bad["c"]["1"] = Template("c", "1", "c");
  bad["d"][""] = Template("d", "", "d");
  go::Error err = ResolveWorkflowTemplates(*store_, bg, bad, &resolved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "template snapshot requires non-empty template_id and template_version");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_templates WHERE template_id = 'c'"), 0);

  // A damaged or mismatched stored definition fails the resolve with its key.
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE workflow_templates SET definition_json = '{\"template_id\":\"x\",\"template_version\":\"7\"}'"
                   " WHERE template_id = 'b'");
  }));
  err = ResolveWorkflowTemplates(*store_, bg, none, &resolved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "template snapshot key mismatch: row=b:7 definition=x:7");
  ASSERT_FALSE(Write([](Tx& tx) {
    return tx.Exec("UPDATE workflow_templates SET definition_json = '{\"bogus\":1}' WHERE template_id = 'b'");
  }));
  err = ResolveWorkflowTemplates(*store_, bg, none, &resolved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("decode template snapshot b:7: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace norvik::storage
