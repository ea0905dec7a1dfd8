// The cloud-drive metadata monitor over an in-memory metadata facility: registration and the
// queries it creates, results turned into records, freshness and eviction, and stop.

#include "bridges/drivewatch/metadata_monitor.h"

#include <unistd.h>

#include <map>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bridges/drivewatch/json_object_value.h"
#include "platform/macos/paths.h"
#include "tests/support/test_support.h"

namespace zelkor::bridges {
namespace {

namespace m = macos;
using nlohmann::json;

struct FakeResult {
  std::map<std::string, m::PlatformValue> query_values;  // what the query reports
  std::map<std::string, m::PlatformValue> item_values;   // what the result item itself holds
};

class FakeItem : public m::MetadataItem {
 public:
  explicit FakeItem(std::map<std::string, m::PlatformValue> values) : values_(std::move(values)) {}
  m::PlatformValue ValueForAttribute(const std::string& attribute) const override {
    auto it = values_.find(attribute);
    return it == values_.end() ? m::PlatformValue{} : it->second;
  }

 private:
  std::map<std::string, m::PlatformValue> values_;
};

class FakeQuery : public m::MetadataQuery {
 public:
  explicit FakeQuery(bool start_ok) : start_ok_(start_ok) {}
  void SetSearchScopes(std::vector<std::string> s) override { scopes = std::move(s); }
  void SetPredicate(m::MetadataPredicate p) override { predicate = std::move(p); }
  void SetValueListAttributes(std::vector<std::string> a) override { attributes = std::move(a); }
  void SetNotificationBatchingInterval(double s) override { interval = s; }
  void SetOperationQueue(std::string name) override { queue_name = std::move(name); }
  void AddObserver(const std::string& n, Observer o) override { observers[n] = std::move(o); }
  void RemoveObserver(const std::string& n) override { observers.erase(n); }
  bool StartQuery() override { return running = start_ok_; }
  void StopQuery() override { running = false; }
  void DisableUpdates() override { ++disabled; }
  void EnableUpdates() override { ++enabled; }
  size_t ResultCount() const override { return results.size(); }
  std::shared_ptr<m::MetadataItem> ResultAtIndex(size_t i) const override {
    return std::make_shared<FakeItem>(results.at(i).item_values);
  }
  m::PlatformValue ValueOfAttribute(const std::string& attribute, size_t i) const override {
    if (throw_while_reading) throw std::runtime_error("result list changed");
    auto& values = results.at(i).query_values;
    auto it = values.find(attribute);
    return it == values.end() ? m::PlatformValue{} : it->second;
  }

  // Delivers the current results the way the platform's notification would.
  void Notify(const char* notification = m::kMetadataQueryDidUpdateNotification) {
    ASSERT_TRUE(observers.count(notification));
    observers[notification](this);
  }
  // The values of the predicate's comparisons with operator `op` on `attribute`.
  std::vector<std::string> Values(const std::string& attribute, const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& c : predicate.any_of) {
      if (c.attribute == attribute && c.op == op) out.insert(out.end(), c.values.begin(), c.values.end());
    }
    return out;
  }

  std::vector<std::string> scopes, attributes;
  m::MetadataPredicate predicate;
  double interval = 0;
  std::string queue_name;
  std::map<std::string, Observer> observers;
  bool running = false;
  int disabled = 0, enabled = 0;
  bool throw_while_reading = false;
  std::vector<FakeResult> results;

 private:
  bool start_ok_;
};

class FakePlatform : public m::MetadataPlatform {
 public:
  std::unique_ptr<m::MetadataQuery> NewQuery() override {
    auto query = std::make_unique<FakeQuery>(start_ok);
    queries.push_back(query.get());
    return query;
  }
  std::shared_ptr<m::MetadataItem> ItemForPath(const std::string&) override { return nullptr; }
  bool start_ok = true;
  std::vector<FakeQuery*> queries;
};

FakeResult ResultAt(const std::string& path) {
  FakeResult r;
  r.query_values[m::kMetadataItemURLKey] = m::PlatformUrl{m::FileUrlText(path, false)};
  r.query_values[m::kMetadataUbiquitousItemPercentDownloadedKey] = json(42.5);
  r.item_values[m::kMetadataUbiquitousItemIsDownloadingKey] = json(true);
  return r;
}

class MetadataMonitorTest : public ::testing::Test {
 protected:
  double now_ = 1000;
  FakePlatform platform_;
  MetadataMonitor monitor_{platform_, [this] { return now_; }};
};

TEST_F(MetadataMonitorTest, QueryCoversPathsNamesAndParentFolders) {
  ASSERT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/docs/a.txt", "/docs/b.txt"})));
  ASSERT_EQ(platform_.queries.size(), 1u);
  FakeQuery& q = *platform_.queries[0];
  EXPECT_TRUE(q.running);
  EXPECT_EQ(q.scopes, (std::vector<std::string>{m::kMetadataQueryUbiquitousDocumentsScope,
                                                m::kMetadataQueryUbiquitousDataScope,
                                                m::kMetadataQueryAccessibleUbiquitousExternalDocumentsScope,
                                                "file:///docs/"}));
  EXPECT_EQ(q.Values(m::kMetadataItemPathKey, "IN"), (std::vector<std::string>{"/docs/a.txt", "/docs/b.txt"}));
  EXPECT_EQ(q.Values(m::kMetadataItemFSNameKey, "IN"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(q.Values(m::kMetadataItemPathKey, "BEGINSWITH"), (std::vector<std::string>{"/docs/"}));
  EXPECT_EQ(q.attributes.size(), 12u);
  EXPECT_DOUBLE_EQ(q.interval, 0.5);
  EXPECT_EQ(q.queue_name, "com.zelkor.icloud.metadata-query");
  EXPECT_EQ(q.observers.size(), 2u);

  // Known paths start nothing new; one new path starts a query over just that path.
  EXPECT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/docs/a.txt", "/docs//b.txt/"})));
  EXPECT_EQ(platform_.queries.size(), 1u);
  EXPECT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/docs/a.txt", "/other/c.txt"})));
  ASSERT_EQ(platform_.queries.size(), 2u);
  FakeQuery& q2 = *platform_.queries[1];
  EXPECT_EQ(q2.Values(m::kMetadataItemPathKey, "IN"), (std::vector<std::string>{"/other/c.txt"}));
  EXPECT_EQ(q2.Values(m::kMetadataItemFSNameKey, "IN"), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(q2.Values(m::kMetadataItemPathKey, "BEGINSWITH"), (std::vector<std::string>{"/docs/", "/other/"}));
  EXPECT_EQ(monitor_.query_count(), 2u);
}

TEST_F(MetadataMonitorTest, NothingToWatch) {
  const json nothing = json::array({5, "", nullptr, json::object()});
  EXPECT_FALSE(monitor_.StartMonitoringWithPaths(nothing));
  EXPECT_FALSE(monitor_.StartMonitoringWithPaths(json::array()));
  EXPECT_TRUE(platform_.queries.empty());
  ASSERT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/x/y"})));
  EXPECT_TRUE(monitor_.StartMonitoringWithPaths(nothing));
}

TEST_F(MetadataMonitorTest, QueryThatDoesNotStartUndoesItsRegistrations) {
  platform_.start_ok = false;
  EXPECT_FALSE(monitor_.StartMonitoringWithPaths(json::array({"/x/y"})));
  EXPECT_TRUE(platform_.queries[0]->observers.empty());
  platform_.start_ok = true;
  // The path counts as new again.
  EXPECT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/x/y"})));
  EXPECT_EQ(platform_.queries.size(), 2u);
}

TEST_F(MetadataMonitorTest, RecordsAreFreshFor30SecondsAndKeptFor300) {
  ASSERT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/d/a.txt"})));
  FakeQuery& q = *platform_.queries[0];
  EXPECT_FALSE(monitor_.CachedMetadataForPath("/d/a.txt"));  // nothing gathered yet
  q.results = {ResultAt("/d/a.txt")};
  q.Notify(m::kMetadataQueryDidFinishGatheringNotification);
  EXPECT_EQ(q.disabled, 1);
  EXPECT_EQ(q.enabled, 1);

  auto record = monitor_.CachedMetadataForPath("/d/a.txt");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)[m::kMetadataItemURLKey], "file:///d/a.txt");
  EXPECT_EQ((*record)[m::kMetadataUbiquitousItemPercentDownloadedKey], 42.5);
  EXPECT_EQ((*record)[m::kMetadataUbiquitousItemIsDownloadingKey], true);  // from the item itself
  EXPECT_EQ((*record)["metadataQueryCacheTimestamp"], 1000.0);
  EXPECT_FALSE(record->contains(m::kMetadataUbiquitousItemIsUploadedKey));

  now_ = 1030;
  EXPECT_TRUE(monitor_.CachedMetadataForPath("/d/a.txt"));
  now_ = 1031;
  EXPECT_FALSE(monitor_.CachedMetadataForPath("/d/a.txt"));

  // Still cached (a clock set back finds it) until a batch at least 300 s later evicts it.
  now_ = 1010;
  EXPECT_TRUE(monitor_.CachedMetadataForPath("/d/a.txt"));
  now_ = 1300;
  q.results = {ResultAt("/d/other.txt")};
  q.Notify();
  now_ = 1010;
  EXPECT_TRUE(monitor_.CachedMetadataForPath("/d/a.txt"));
  now_ = 1301;
  q.Notify();
  now_ = 1010;
  EXPECT_FALSE(monitor_.CachedMetadataForPath("/d/a.txt"));
}

TEST_F(MetadataMonitorTest, LinkedPathIsFoundByBothForms) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("real.txt"), "r");
  ASSERT_EQ(symlink(dir.file("real.txt").c_str(), dir.file("link.txt").c_str()), 0);
  ASSERT_TRUE(monitor_.StartMonitoringWithPaths(json::array({dir.file("link.txt")})));
  FakeQuery& q = *platform_.queries[0];
  EXPECT_EQ(q.Values(m::kMetadataItemPathKey, "IN"),
            (std::vector<std::string>{dir.file("link.txt"), dir.file("real.txt")}));
  // The platform reports the item under the path through the link.
  q.results = {ResultAt(dir.file("link.txt"))};
  q.Notify();
  EXPECT_TRUE(monitor_.CachedMetadataForPath(dir.file("link.txt")));
  EXPECT_TRUE(monitor_.CachedMetadataForPath(dir.file("real.txt")));
}

TEST_F(MetadataMonitorTest, ResultsWithoutAUsablePath) {
  ASSERT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/d/a.txt"})));
  FakeQuery& q = *platform_.queries[0];
  FakeResult no_path;
  no_path.query_values[m::kMetadataItemFSNameKey] = json("a.txt");
  FakeResult text_path;
  text_path.item_values[m::kMetadataItemPathKey] = json("/d/./b.txt");
  q.results = {no_path, text_path};
  q.Notify();
  EXPECT_FALSE(monitor_.CachedMetadataForPath("/d/a.txt"));
  EXPECT_TRUE(monitor_.CachedMetadataForPath("/d/b.txt"));

  // A pass that fails part-way writes nothing and turns updates back on.
  q.results = {ResultAt("/d/a.txt")};
  q.throw_while_reading = true;
  q.Notify();
  EXPECT_FALSE(monitor_.CachedMetadataForPath("/d/a.txt"));
  EXPECT_EQ(q.enabled, q.disabled);
}

TEST_F(MetadataMonitorTest, StopForgetsEverything) {
  ASSERT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/d/a.txt"})));
  FakeQuery& q = *platform_.queries[0];
  q.results = {ResultAt("/d/a.txt")};
  q.Notify();
  monitor_.StopMonitoring();
  EXPECT_FALSE(q.running);
  EXPECT_TRUE(q.observers.empty());
  EXPECT_FALSE(monitor_.CachedMetadataForPath("/d/a.txt"));
  EXPECT_EQ(monitor_.query_count(), 0u);
  // Registering again starts a new query for the same path.
  EXPECT_TRUE(monitor_.StartMonitoringWithPaths(json::array({"/d/a.txt"})));
  EXPECT_EQ(platform_.queries.size(), 2u);
}

TEST(JsonObjectValueTest, ConvertsEachKindOfValue) {
  EXPECT_EQ(JsonObjectValue(m::PlatformValue{}), nullptr);
  EXPECT_EQ(JsonObjectValue(json::array({1, "x"})), json::array({1, "x"}));
  EXPECT_EQ(JsonObjectValue(json(nullptr)), nullptr);
  EXPECT_EQ(JsonObjectValue(m::PlatformUrl{"file:///a%20b"}), "file:///a%20b");
  EXPECT_EQ(JsonObjectValue(m::PlatformOther{"<thing>"}), "<thing>");
  EXPECT_EQ(JsonObjectValue(m::PlatformOther{}), nullptr);

  const std::string date = JsonObjectValue(m::PlatformDate{1700000000.75}).get<std::string>();
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})"))) << date;

  m::PlatformError bare{"Domain", 7, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(JsonObjectValue(bare), (json{{"domain", "Domain"}, {"code", 7}, {"message", "Unknown error"}}));
  m::PlatformError full{"Domain", 7, "It failed.", "Because.", "Try again."};
  EXPECT_EQ(JsonObjectValue(full), (json{{"domain", "Domain"},
                                         {"code", 7},
                                         {"message", "It failed."},
                                         {"failureReason", "Because."},
                                         {"recoverySuggestion", "Try again."}}));
}

}  // namespace
}  // namespace zelkor::bridges
