// The label and cloud concurrency configuration: parsing the option text, the analysis mode's
// need of a cloud limit, the broker's copy of the limits and the choice of configured labels.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "center/internal/broker/concurrency_limits.h"

namespace norvik::broker {
namespace {

TEST(ConcurrencyLimitsTest, ParsesObjectsOfPositiveLimitsWithTrimmedLabels) {
  ConcurrencyLimitMap limits{{"stale", 1}};
  ASSERT_FALSE(ParseLabelConcurrencyLimitsJSON(" \n\t", &limits));
  EXPECT_TRUE(limits.empty());
  ASSERT_FALSE(ParseLabelConcurrencyLimitsJSON("null", &limits));
  EXPECT_TRUE(limits.empty());

  ASSERT_FALSE(ParseLabelConcurrencyLimitsJSON(R"({"hybrid_cloud": 3, " gpu ": 2, "ocr": 2147483647})", &limits));
  EXPECT_EQ(limits, (ConcurrencyLimitMap{{"hybrid_cloud", 3}, {"gpu", 2}, {"ocr", 2147483647}}));
}

TEST(ConcurrencyLimitsTest, RefusesBadConfigurationWithClearErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"gpu": 0})", "label concurrency limit for \"gpu\" must be greater than zero"},
      {R"({" gpu": -2})", "label concurrency limit for \"gpu\" must be greater than zero"},
      {R"({"gpu": 1, " gpu ": 2})", "label concurrency limit contains duplicate normalized label \"gpu\""},
      {R"({"  ": 1})", "label concurrency limit contains an empty label"},
      {R"({"gpu": 1)", "parse label concurrency limits: "},
      {R"([1, 2])", "parse label concurrency limits: "},
      {R"({"gpu": 1.5})", "parse label concurrency limits: "},
      {R"({"gpu": "2"})", "parse label concurrency limits: "},
      {R"({"gpu": 2147483648})", "parse label concurrency limits: "},
      {R"({"gpu": -2147483649})", "parse label concurrency limits: "},
  };
  for (const auto& c : cases) {
    ConcurrencyLimitMap limits{{"kept", 1}};
    go::Error err = ParseLabelConcurrencyLimitsJSON(c.text, &limits);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << c.text << " gave " << err.Text();
    EXPECT_TRUE(limits.empty()) << c.text;  // nothing half-parsed is handed back
  }
}

TEST(ConcurrencyLimitsTest, HybridAndCloudModesNeedAPositiveCloudLimit) {
  EXPECT_FALSE(ValidateCloudConcurrencyConfiguration("local", {}));
  EXPECT_FALSE(ValidateCloudConcurrencyConfiguration("", {}));
  EXPECT_FALSE(ValidateCloudConcurrencyConfiguration(" Hybrid ", {{"hybrid_cloud", 1}}));
  for (const char* mode : {" HyBrid\t", "hybrid"}) {
    for (const ConcurrencyLimitMap& limits : {ConcurrencyLimitMap{}, ConcurrencyLimitMap{{"hybrid_cloud", 0}},
                                              ConcurrencyLimitMap{{"gpu", 4}}}) {
      go::Error err = ValidateCloudConcurrencyConfiguration(mode, limits);
      ASSERT_TRUE(err) << mode;
      EXPECT_EQ(err.Text(), "hybrid analysis mode requires a positive \"hybrid_cloud\" concurrency limit");
    }
  }
  EXPECT_EQ(ValidateCloudConcurrencyConfiguration("CLOUD", {}).Text(),
            "cloud analysis mode requires a positive \"hybrid_cloud\" concurrency limit");
}

TEST(ConcurrencyLimitsTest, CloudAndBypassEntriesNeverActAsLabelLimits) {
  ConcurrencyLimits broker;
  EXPECT_FALSE(broker.CloudSnapshot().configured);
  EXPECT_TRUE(broker.LabelSnapshot().empty());

  broker.Set({{"hybrid_cloud", 3}, {"bypass_cloud_concurrency_limit", 5}, {"gpu", 2}});
  EXPECT_EQ(broker.CloudSnapshot().limit, 3);
  EXPECT_TRUE(broker.CloudSnapshot().configured);
  EXPECT_EQ(broker.LabelSnapshot(), (std::map<std::string, int32_t>{{"gpu", 2}}));

  // A reconfiguration replaces everything, and a zero cloud limit is not a configured one.
  broker.Set({{"hybrid_cloud", 0}, {"ocr", 1}});
  EXPECT_EQ(broker.CloudSnapshot().limit, 0);
  EXPECT_FALSE(broker.CloudSnapshot().configured);
  EXPECT_EQ(broker.LabelSnapshot(), (std::map<std::string, int32_t>{{"ocr", 1}}));
}

TEST(ConcurrencyLimitsTest, SnapshotsStayWholeUnderConcurrentReconfiguration) {
  ConcurrencyLimits broker;
  const ConcurrencyLimitMap a{{"hybrid_cloud", 1}, {"a1", 1}, {"a2", 1}};
  const ConcurrencyLimitMap b{{"hybrid_cloud", 2}, {"b1", 2}, {"b2", 2}, {"b3", 2}};
  broker.Set(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) broker.Set(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    auto labels = broker.LabelSnapshot();
    ASSERT_TRUE(labels.size() == 2 || labels.size() == 3);
    int32_t expected = labels.size() == 2 ? 1 : 2;
    for (const auto& [label, limit] : labels) ASSERT_EQ(limit, expected) << label;
  }
  writer.join();
}

TEST(ConcurrencyLimitsTest, ConfiguredLabelsAreTrimmedDistinctAndSorted) {
  const std::map<std::string, int32_t> limits{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(ConfiguredSchedulingLabels({" b", "zz", "a ", "b", "", "c"}, limits),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ConfiguredSchedulingLabels({"x", "y"}, limits).empty());
  EXPECT_TRUE(ConfiguredSchedulingLabels({"a"}, {}).empty());
}

TEST(ConcurrencyLimitsTest, CloudExecutionBypassAndLocalModelPredicates) {
  namespace pb = norvik::center;
  pb::Node local;
  local.set_node_type(pb::NODE_TYPE_PROBE);
  local.add_scheduling_labels(" bypass_cloud_concurrency_limit ");
  pb::Node cloud = local;
  cloud.set_cloud_execution(true);
  pb::Node heavy;  // NODE_TYPE_UNSPECIFIED carries no option: resource-bound
  EXPECT_FALSE(IsCloudExecutedNode(&local));
  EXPECT_TRUE(IsCloudExecutedNode(&cloud));
  EXPECT_FALSE(IsCloudExecutedNode(nullptr));

  // Only a cloud node can bypass; resolved labels replace the node's own list.
  EXPECT_FALSE(NodeBypassesCloudConcurrency(&local, nullptr));
  EXPECT_TRUE(NodeBypassesCloudConcurrency(&cloud, nullptr));
  const std::vector<std::string> plain{"gpu"}, bypass{"gpu", "bypass_cloud_concurrency_limit\t"};
  EXPECT_FALSE(NodeBypassesCloudConcurrency(&cloud, &plain));
  pb::Node unlabelled_cloud;
  unlabelled_cloud.set_cloud_execution(true);
  EXPECT_TRUE(NodeBypassesCloudConcurrency(&unlabelled_cloud, &bypass));

  pb::Task task;
  task.set_node_type(pb::NODE_TYPE_PROBE);
  EXPECT_FALSE(IsCloudExecutedTask(&task));
  (*task.mutable_metadata())["__cloud_execution__"] = "TRUE";
  EXPECT_FALSE(IsCloudExecutedTask(&task));  // exactly "true"
  (*task.mutable_metadata())["__cloud_execution__"] = "true";
  EXPECT_TRUE(IsCloudExecutedTask(&task));
  EXPECT_FALSE(TaskBypassesCloudConcurrency(&task, nullptr));
  EXPECT_TRUE(TaskBypassesCloudConcurrency(&task, &bypass));
  EXPECT_FALSE(TaskBypassesCloudConcurrency(&task, &plain));

  EXPECT_FALSE(NodeUsesLocalModel(nullptr));
  EXPECT_FALSE(NodeUsesLocalModel(&local));  // probe is not resource-bound
  EXPECT_TRUE(NodeUsesLocalModel(&heavy));
  heavy.set_cloud_execution(true);
  EXPECT_FALSE(NodeUsesLocalModel(&heavy));
  pb::Task heavy_task;
  EXPECT_TRUE(TaskUsesLocalModel(&heavy_task));
  (*heavy_task.mutable_metadata())["__cloud_execution__"] = "true";
  EXPECT_FALSE(TaskUsesLocalModel(&heavy_task));
  EXPECT_FALSE(TaskUsesLocalModel(nullptr));
}

}  // namespace
}  // namespace norvik::broker
