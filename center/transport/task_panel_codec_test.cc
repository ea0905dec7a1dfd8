// The center's codec: standard encoding, the sampled "[TaskPanelWire]" lines of the two panel
// responses, the explicit UTF-8 check, and the same codec on a real gRPC call.
#include "center/transport/task_panel_codec.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "center/service.grpc.pb.h"
#include "tests/support/test_support.h"

namespace norvik::transport {
namespace {

using center::GetTaskPanelSnapshotResponse;
using center::SyncTaskPanelProjectionResponse;

constexpr int64_t kStartMs = 1'800'000'000'000;

// A clock that moves by `step_ms` each time it is read.
struct FakeClock {
  std::atomic<int64_t> now_ms{kStartMs};
  std::atomic<int64_t> step_ms{0};
  TaskPanelCodec::Clock fn() {
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.fetch_add(step_ms.load())));
    };
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  TaskPanelCodec::LogSink fn() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size();
  }
  nlohmann::json last_json() {
    std::lock_guard<std::mutex> lock(mu);
    const std::string prefix = "[WARN] [TaskPanelWire] ";
    EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
    return nlohmann::json::parse(lines.back().substr(prefix.size()));
  }
};

GetTaskPanelSnapshotResponse Snapshot(const std::string& id, int64_t sampled_at_ms) {
  GetTaskPanelSnapshotResponse r;
  r.set_snapshot_id(id);
  r.set_sampled_at_ms(sampled_at_ms);
  r.set_classification_version(2);
  auto* asset = r.add_assets();
  asset->set_asset_id("asset-1");
  asset->add_stages()->set_progress(40);
  return r;
}

TEST(TaskPanelCodec, EncodesAsStandardProtobufAndDecodesBack) {
  FakeClock clock;
  Lines lines;
  TaskPanelCodec codec(clock.fn(), lines.fn());
  EXPECT_EQ(TaskPanelCodec::Name(), "proto");

  center::Workflow workflow;
  workflow.set_workflow_id("wf-1");
  std::string bytes;
  ASSERT_TRUE(codec.Marshal(workflow, &bytes).ok());
  EXPECT_EQ(bytes, workflow.SerializeAsString());
  center::Workflow back;
  ASSERT_TRUE(codec.Unmarshal(bytes, &back).ok());
  EXPECT_EQ(back.workflow_id(), "wf-1");
  EXPECT_FALSE(codec.Unmarshal("\xff\xff\xff", &back).ok());
  // A proto3 string that is not UTF-8 does not decode either.
  const std::string bad_id = std::string("\x0a\x02\xc3\x28", 4);  // workflow_id = "\xc3("
  EXPECT_FALSE(codec.Unmarshal(bad_id, &back).ok());
  // Other messages are never measured.
  EXPECT_EQ(lines.size(), 0u);
  EXPECT_EQ(codec.last_log_at(), 0);
}

TEST(TaskPanelCodec, QuickEncodingsAreSampledOncePerWindow) {
  FakeClock clock;
  Lines lines;
  TaskPanelCodec codec(clock.fn(), lines.fn());
  const auto snapshot = Snapshot("snap-1", kStartMs - 250);
  std::string bytes;

  ASSERT_TRUE(codec.Marshal(snapshot, &bytes).ok());
  ASSERT_EQ(lines.size(), 1u);
  {
    std::lock_guard<std::mutex> lock(lines.mu);
    EXPECT_EQ(lines.lines[0],
              "[WARN] [TaskPanelWire] {\"encodedAtMs\":" + std::to_string(kStartMs) +
                  ",\"phase\":\"encoded\",\"snapshot_id\":\"snap-1\",\"durationMs\":0,\"snapshotAgeMs\":250,"
                  "\"responseBytes\":" + std::to_string(bytes.size()) + ",\"failed\":false}");
  }
  EXPECT_EQ(codec.last_log_at(), kStartMs);

  clock.now_ms = kStartMs + 29999;
  ASSERT_TRUE(codec.Marshal(snapshot, &bytes).ok());
  EXPECT_EQ(lines.size(), 1u);

  clock.now_ms = kStartMs + 30000;
  ASSERT_TRUE(codec.Marshal(snapshot, &bytes).ok());
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(codec.last_log_at(), kStartMs + 30000);
}

TEST(TaskPanelCodec, SlowEncodingsAlwaysWriteAndRestartTheWindow) {
  FakeClock clock;
  Lines lines;
  TaskPanelCodec codec(clock.fn(), lines.fn());
  std::string bytes;
  ASSERT_TRUE(codec.Marshal(Snapshot("a", kStartMs), &bytes).ok());  // opens the window
  ASSERT_EQ(lines.size(), 1u);

  clock.step_ms = 100;  // start and end of each encoding lie 100 ms apart
  clock.now_ms = kStartMs + 1000;
  ASSERT_TRUE(codec.Marshal(Snapshot("b", kStartMs), &bytes).ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.last_json()["durationMs"], 100);
  EXPECT_EQ(codec.last_log_at(), kStartMs + 1100);

  clock.step_ms = 99;  // quick again, and inside the window the slow one restarted
  clock.now_ms = kStartMs + 30500;
  ASSERT_TRUE(codec.Marshal(Snapshot("c", kStartMs), &bytes).ok());
  EXPECT_EQ(lines.size(), 2u);
}

TEST(TaskPanelCodec, InvalidUtf8FailsTheEncodingAndIsLogged) {
  FakeClock clock;
  Lines lines;
  TaskPanelCodec codec(clock.fn(), lines.fn());
  auto snapshot = Snapshot("snap-bad", kStartMs);
  snapshot.mutable_assets(0)->set_asset_type(std::string("vid\xc3\x28", 5));

  std::string bytes = "stale";
  auto status = codec.Marshal(snapshot, &bytes);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.error_message().find("norvik.center.TaskPanelAsset.asset_type"), std::string::npos)
      << status.error_message();
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(lines.size(), 1u);
  auto line = lines.last_json();
  EXPECT_EQ(line["failed"], true);
  EXPECT_EQ(line["responseBytes"], 0);
  EXPECT_EQ(line["snapshot_id"], "snap-bad");

  // A failure writes even inside the window and restarts it.
  clock.now_ms = kStartMs + 10;
  EXPECT_FALSE(codec.Marshal(snapshot, &bytes).ok());
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(codec.last_log_at(), kStartMs + 10);
}

TEST(TaskPanelCodec, FindsInvalidUtf8InNestedRepeatedAndMapFields) {
  const std::string bad("\xed\xa0\x80", 3);  // an encoded surrogate
  center::SyncTaskPanelProjectionResponse page;
  page.add_removed_asset_ids("ok");
  page.add_removed_asset_ids(bad);
  EXPECT_EQ(FindInvalidUtf8Field(page), "norvik.center.SyncTaskPanelProjectionResponse.removed_asset_ids");

  center::Task task;
  (*task.mutable_metadata())["k"] = std::string("\xc0\xaf", 2);  // overlong "/"
  EXPECT_FALSE(FindInvalidUtf8Field(task).empty());

  center::Task fine;
  fine.set_task_id("task-ünïcode-✓");
  (*fine.mutable_metadata())["__cloud_execution__"] = "true";
  EXPECT_EQ(FindInvalidUtf8Field(fine), "");
}

TEST(TaskPanelCodec, ProjectionPagesAreNamedByEpochAndRevision) {
  FakeClock clock;
  Lines lines;
  TaskPanelCodec codec(clock.fn(), lines.fn());
  SyncTaskPanelProjectionResponse page;
  page.set_epoch("3f1c");
  page.set_revision(42);
  page.set_sampled_at_ms(kStartMs - 5);
  std::string bytes;
  ASSERT_TRUE(codec.Marshal(page, &bytes).ok());
  ASSERT_EQ(lines.size(), 1u);
  auto line = lines.last_json();
  EXPECT_EQ(line["snapshot_id"], "3f1c:42");
  EXPECT_EQ(line["snapshotAgeMs"], 5);
}

TEST(TaskPanelCodec, ConcurrentQuickEncodingsWriteOneLinePerWindow) {
  FakeClock clock;
  Lines lines;
  TaskPanelCodec codec(clock.fn(), lines.fn());
  const auto snapshot = Snapshot("s", kStartMs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::string bytes;
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(codec.Marshal(snapshot, &bytes).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines.size(), 1u);
}

// The serialization traits route the panel responses of real calls through the shared codec.
class PanelServer final : public center::CenterService::Service {
 public:
  std::string asset_type = "video";
  grpc::Status GetTaskPanelSnapshot(grpc::ServerContext*, const center::GetTaskPanelSnapshotRequest*,
                                    GetTaskPanelSnapshotResponse* response) override {
    *response = Snapshot("live-1", 0);
    response->mutable_assets(0)->set_asset_type(asset_type);
    return grpc::Status::OK;
  }
};

TEST(TaskPanelCodec, ServesPanelResponsesThroughTheSharedCodec) {
  Lines lines;
  TaskPanelCodec::Shared().SetLogSink(lines.fn());
  zelkor::testing::TempDir dir;
  const std::string address = "unix:" + dir.file("c.sock");
  PanelServer service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = center::CenterService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));

  auto call = [&](GetTaskPanelSnapshotResponse* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stub->GetTaskPanelSnapshot(&ctx, center::GetTaskPanelSnapshotRequest(), out);
  };
  GetTaskPanelSnapshotResponse got;
  ASSERT_TRUE(call(&got).ok());
  EXPECT_EQ(got.snapshot_id(), "live-1");
  EXPECT_EQ(got.assets(0).asset_type(), "video");
  const size_t after_good = lines.size();
  EXPECT_LE(after_good, 1u);  // sampled: at most one line for the quick encoding

  service.asset_type = std::string("\xff", 1);
  auto status = call(&got);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  ASSERT_EQ(lines.size(), after_good + 1);
  EXPECT_EQ(lines.last_json()["failed"], true);

  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  TaskPanelCodec::Shared().SetLogSink([](std::string_view) {});
}

}  // namespace
}  // namespace norvik::transport
