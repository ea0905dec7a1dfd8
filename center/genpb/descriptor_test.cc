// The registered schemas against the method tables of the protocol: services, full method
// paths, request and response types and streaming kinds; the schema's size; enum-value options
// read from descriptors; and the "method X not implemented" answer of every method a server
// does not serve, over a real socket and in process.
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>

#include <map>
#include <string>
#include <vector>

#include "center/service.grpc.pb.h"
#include "host/service.grpc.pb.h"
#include "runtime/service.grpc.pb.h"
#include "tests/support/test_support.h"
#include "worker/service.grpc.pb.h"

namespace norvik::center {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

enum Kind { kUnary, kServerStream };

struct MethodRow {
  std::string service;  // full names
  std::string method;
  std::string request;
  std::string response;
  Kind kind;
};

// A schema registers itself when its generated code is linked in; naming one message of each
// file makes sure the linker keeps them all.
void LinkAllSchemas() {
  (void)Task::descriptor();
  (void)norvik::host::PingRequest::descriptor();
  (void)norvik::runtime::InspectRequest::descriptor();
  (void)norvik::worker::PingRequest::descriptor();
}

// In declaration order, as the protocol's method tables list them.
const std::vector<MethodRow>& MethodTable() {
  static const auto* rows = new std::vector<MethodRow>([] {
    struct Short {
      const char* service;
      const char* method;
      const char* request;
      const char* response;
      Kind kind;
    };
    const Short center[] = {
      {"CenterService", "ListAnalysisModeChanges", "ListAnalysisModeChangesRequest", "ListAnalysisModeChangesResponse", kUnary},
      {"CenterService", "CompleteAnalysisModeChange", "CompleteAnalysisModeChangeRequest", "CompleteAnalysisModeChangeResponse", kUnary},
      {"CenterService", "ListWorkflowRebuilds", "ListWorkflowRebuildsRequest", "ListWorkflowRebuildsResponse", kUnary},
      {"CenterService", "GetWorkflowRebuild", "GetWorkflowRebuildRequest", "GetWorkflowRebuildResponse", kUnary},
      {"CenterService", "CompleteWorkflowRebuild", "CompleteWorkflowRebuildRequest", "CompleteWorkflowRebuildResponse", kUnary},
      {"CenterService", "ReportWorkflowRebuildDeferred", "ReportWorkflowRebuildDeferredRequest", "ReportWorkflowRebuildDeferredResponse", kUnary},
      {"CenterService", "CheckWorkflowRebuildSource", "CheckWorkflowRebuildSourceRequest", "CheckWorkflowRebuildSourceResponse", kUnary},
      {"CenterService", "SyncTaskPanelProjection", "SyncTaskPanelProjectionRequest", "SyncTaskPanelProjectionResponse", kUnary},
      {"CenterService", "SubmitWorkflow", "SubmitWorkflowRequest", "SubmitWorkflowResponse", kUnary},
      {"CenterService", "ReplaceWorkflow", "ReplaceWorkflowRequest", "ReplaceWorkflowResponse", kUnary},
      {"CenterService", "CancelWorkflow", "CancelWorkflowRequest", "CancelWorkflowResponse", kUnary},
      {"CenterService", "CancelWorkflowsBatch", "CancelWorkflowsBatchRequest", "CancelWorkflowsBatchResponse", kUnary},
      {"CenterService", "PauseWorkflow", "PauseWorkflowRequest", "PauseWorkflowResponse", kUnary},
      {"CenterService", "ResumeWorkflow", "ResumeWorkflowRequest", "ResumeWorkflowResponse", kUnary},
      {"CenterService", "GetWorkflow", "GetWorkflowRequest", "GetWorkflowResponse", kUnary},
      {"CenterService", "ListWorkflows", "ListWorkflowsRequest", "ListWorkflowsResponse", kUnary},
      {"CenterService", "AggregateWorkflowStageStats", "AggregateWorkflowStageStatsRequest", "AggregateWorkflowStageStatsResponse", kUnary},
      {"CenterService", "WatchWorkflow", "WatchWorkflowRequest", "WorkflowEvent", kServerStream},
      {"CenterService", "WatchWorkflows", "WatchWorkflowsRequest", "WorkflowEvent", kServerStream},
      {"CenterService", "SubscribeNodeOutput", "SubscribeNodeOutputRequest", "NodeOutputChunk", kServerStream},
      {"CenterService", "RerunNode", "RerunNodeRequest", "RerunNodeResponse", kUnary},
      {"CenterService", "SkipNode", "SkipNodeRequest", "SkipNodeResponse", kUnary},
      {"CenterService", "InspectNodeIO", "InspectNodeIORequest", "InspectNodeIOResponse", kUnary},
      {"CenterService", "GetResourceLedger", "GetResourceLedgerRequest", "GetResourceLedgerResponse", kUnary},
      {"CenterService", "GetSchedulerStats", "GetSchedulerStatsRequest", "GetSchedulerStatsResponse", kUnary},
      {"CenterService", "DumpQueue", "DumpQueueRequest", "DumpQueueResponse", kUnary},
      {"CenterService", "CountTasks", "CountTasksRequest", "CountTasksResponse", kUnary},
      {"CenterService", "GetNodeTypePriorities", "GetNodeTypePrioritiesRequest", "GetNodeTypePrioritiesResponse", kUnary},
      {"CenterService", "ListTemplates", "ListTemplatesRequest", "ListTemplatesResponse", kUnary},
      {"CenterService", "GetTemplate", "GetTemplateRequest", "GetTemplateResponse", kUnary},
      {"CenterService", "ValidateTemplate", "ValidateTemplateRequest", "ValidateTemplateResponse", kUnary},
      {"CenterService", "DryRunTemplate", "DryRunTemplateRequest", "DryRunTemplateResponse", kUnary},
      {"CenterService", "ReloadTemplates", "ReloadTemplatesRequest", "ReloadTemplatesResponse", kUnary},
      {"CenterService", "RegisterWorker", "RegisterWorkerRequest", "RegisterWorkerResponse", kUnary},
      {"CenterService", "UnregisterWorker", "UnregisterWorkerRequest", "UnregisterWorkerResponse", kUnary},
      {"CenterService", "ReportStatus", "ReportStatusRequest", "ReportStatusResponse", kUnary},
      {"CenterService", "ReportResultChunk", "ReportResultChunkRequest", "ReportResultChunkResponse", kUnary},
      {"CenterService", "ReportError", "ReportErrorRequest", "ReportErrorResponse", kUnary},
      {"CenterService", "ListDebugWorkflows", "ListDebugWorkflowsRequest", "ListDebugWorkflowsResponse", kUnary},
      {"CenterService", "GetDebugWorkflow", "GetDebugWorkflowRequest", "GetDebugWorkflowResponse", kUnary},
      {"CenterService", "RerunDebugNode", "RerunDebugNodeRequest", "RerunDebugNodeResponse", kUnary},
      {"CenterService", "RetriggerIngestion", "RetriggerIngestionRequest", "RetriggerIngestionResponse", kUnary},
      {"CenterService", "ExportNodeIO", "ExportNodeIORequest", "ExportNodeIOResponse", kUnary},
      {"CenterService", "GetTemplateSource", "GetTemplateSourceRequest", "GetTemplateSourceResponse", kUnary},
      {"CenterService", "SaveTemplateSource", "SaveTemplateSourceRequest", "SaveTemplateSourceResponse", kUnary},
      {"CenterService", "DeleteTemplate", "DeleteTemplateRequest", "DeleteTemplateResponse", kUnary},
      {"CenterService", "GetDebuggerStatus", "GetDebuggerStatusRequest", "GetDebuggerStatusResponse", kUnary},
      {"CenterService", "RegisterInterest", "RegisterInterestRequest", "RegisterInterestResponse", kUnary},
      {"CenterService", "GetTaskOutputByAsset", "GetTaskOutputByAssetRequest", "GetTaskOutputByAssetResponse", kUnary},
      {"CenterService", "GarbageCollectAssetIO", "GarbageCollectAssetIORequest", "GarbageCollectAssetIOResponse", kUnary},
      {"CenterService", "ListTasks", "ListTasksRequest", "ListTasksResponse", kUnary},
      {"CenterService", "CancelTask", "CancelTaskRequest", "CancelTaskResponse", kUnary},
      {"CenterService", "CancelTasks", "CancelTasksRequest", "CancelTasksResponse", kUnary},
      {"CenterService", "TriggerDispatch", "TriggerDispatchRequest", "TriggerDispatchResponse", kUnary},
      {"CenterService", "SystemStatistics", "SystemStatisticsRequest", "SystemStatisticsResponse", kUnary},
      {"CenterService", "SystemCleanup", "SystemCleanupRequest", "SystemCleanupResponse", kUnary},
      {"CenterService", "SystemPreRun", "SystemPreRunRequest", "SystemPreRunResponse", kUnary},
      {"CenterService", "SystemAllTasks", "SystemAllTasksRequest", "SystemAllTasksResponse", kUnary},
      {"CenterService", "RerunFailedNodes", "RerunFailedNodesRequest", "RerunFailedNodesResponse", kUnary},
      {"CenterService", "SetServiceMode", "SetServiceModeRequest", "SetServiceModeResponse", kUnary},
      {"CenterService", "SetRuntimePowerState", "SetRuntimePowerStateRequest", "SetRuntimePowerStateResponse", kUnary},
      {"CenterService", "SetWorkflowSchedulingFocus", "SetWorkflowSchedulingFocusRequest", "SetWorkflowSchedulingFocusResponse", kUnary},
      {"CenterService", "UpdateWorkflowScheduling", "UpdateWorkflowSchedulingRequest", "UpdateWorkflowSchedulingResponse", kUnary},
      {"CenterService", "GetRecoveryWorkflows", "GetRecoveryWorkflowsRequest", "GetRecoveryWorkflowsResponse", kUnary},
      {"CenterService", "SubmitExternalProxyIfAbsent", "SubmitExternalProxyIfAbsentRequest", "SubmitExternalProxyIfAbsentResponse", kUnary},
      {"CenterService", "RerunExternalProxy", "RerunExternalProxyRequest", "RerunExternalProxyResponse", kUnary},
      {"CenterService", "RepairProxyPublication", "RepairProxyPublicationRequest", "RepairProxyPublicationResponse", kUnary},
      {"CenterService", "GetRecoveryContext", "GetRecoveryContextRequest", "GetRecoveryContextResponse", kUnary},
      {"CenterService", "GetTaskPanelSnapshot", "GetTaskPanelSnapshotRequest", "GetTaskPanelSnapshotResponse", kUnary},
      {"CenterService", "GetAssetAnalysisErrorCandidates", "GetAssetAnalysisErrorCandidatesRequest", "GetTaskPanelSnapshotResponse", kUnary},
      {"CenterService", "BeginSearch", "BeginSearchRequest", "BeginSearchResponse", kUnary},
      {"CenterService", "EndSearch", "EndSearchRequest", "EndSearchResponse", kUnary},
      {"TaskBrokerService", "FilterDispatchableNodes", "NodeList", "NodeList", kUnary},
      {"TaskBrokerService", "PlanResourceActions", "PlanResourceActionsRequest", "PlanResourceActionsResponse", kUnary},
    };
    std::vector<MethodRow> out;
    auto qualify = [](const std::string& package, const char* name) { return package + "." + name; };
    for (const auto& r : center) {
      out.push_back({qualify("norvik.center", r.service), r.method, qualify("norvik.center", r.request),
                     qualify("norvik.center", r.response), r.kind});
    }
    const Short host[] = {
        {"HostService", "Ping", "PingRequest", "PingReply", kUnary},
        {"HostService", "SpawnWorker", "SpawnWorkerRequest", "SpawnWorkerResponse", kUnary},
        {"HostService", "StopWorker", "StopWorkerRequest", "StopWorkerResponse", kUnary},
        {"HostService", "ListManagedWorkers", "ListManagedWorkersRequest", "ListManagedWorkersResponse", kUnary},
        {"HostService", "OnNodeCompleted", "OnNodeCompletedRequest", "OnNodeCompletedResponse", kUnary},
        {"HostService", "OnNodeChunkReceived", "OnNodeChunkReceivedRequest", "OnNodeChunkReceivedResponse", kUnary},
        {"HostService", "InspectExecutionArtifact", "InspectExecutionArtifactRequest", "InspectExecutionArtifactResponse", kUnary},
        {"HostService", "ReportBrelRuntimeFault", "ReportBrelRuntimeFaultRequest", "ReportBrelRuntimeFaultResponse", kUnary},
    };
    for (const auto& r : host) {
      out.push_back({qualify("norvik.host", r.service), r.method, qualify("norvik.host", r.request),
                     qualify("norvik.host", r.response), r.kind});
    }
    for (const char* service : {"CenterRuntimeService", "WorkerRuntimeService"}) {
      out.push_back({qualify("norvik.runtime", service), "Inspect", "norvik.runtime.InspectRequest",
                     "norvik.runtime.InspectResponse", kUnary});
      out.push_back({qualify("norvik.runtime", service), "Change", "norvik.runtime.ChangeRequest",
                     "norvik.runtime.ChangeResponse", kUnary});
    }
    const Short worker[] = {
        {"WorkerService", "Ping", "norvik.worker.PingRequest", "norvik.worker.PingReply", kUnary},
        {"WorkerService", "Dispatch", "norvik.worker.DispatchRequest", "norvik.worker.DispatchResponse", kUnary},
        {"WorkerService", "ApplyControl", "norvik.worker.ApplyControlRequest", "norvik.worker.ApplyControlResponse", kUnary},
        {"WorkerService", "ApplyRuntimePolicy", "norvik.worker.ApplyRuntimePolicyRequest", "norvik.worker.ApplyRuntimePolicyResponse", kUnary},
        {"WorkerService", "QueryStatus", "norvik.worker.QueryStatusRequest", "norvik.worker.QueryStatusResponse", kUnary},
        {"WorkerService", "Drain", "norvik.worker.DrainRequest", "norvik.worker.DrainResponse", kUnary},
        {"WorkerService", "KillBrelInstancesByIDs", "norvik.worker.KillBrelInstancesByIDsRequest", "norvik.worker.KillBrelInstancesByIDsResponse", kUnary},
        {"WorkerService", "SystemStatistics", "norvik.center.SystemStatisticsRequest", "norvik.center.SystemStatisticsResponse", kUnary},
        {"WorkerService", "SystemCleanup", "norvik.center.SystemCleanupRequest", "norvik.center.SystemCleanupResponse", kUnary},
        {"WorkerService", "SystemPreRun", "norvik.center.SystemPreRunRequest", "norvik.center.SystemPreRunResponse", kUnary},
        {"WorkerService", "SystemAllTasks", "norvik.center.SystemAllTasksRequest", "norvik.center.SystemAllTasksResponse", kUnary},
        {"WorkerService", "SystemPrepareSearch", "norvik.center.SystemPrepareSearchRequest", "norvik.center.SystemPrepareSearchResponse", kUnary},
        {"BrelAnalysisService", "StreamAnalysis", "norvik.worker.AnalysisRequest", "norvik.worker.AnalysisResponse", kServerStream},
    };
    for (const auto& r : worker) {
      out.push_back({qualify("norvik.worker", r.service), r.method, r.request, r.response, r.kind});
    }
    return out;
  }());
  return *rows;
}

TEST(Descriptors, ServicesMatchTheMethodTables) {
  LinkAllSchemas();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::map<std::string, int> next_index;  // declaration order per service
  for (const auto& row : MethodTable()) {
    SCOPED_TRACE(row.service + "/" + row.method);
    const ServiceDescriptor* service = pool->FindServiceByName(row.service);
    ASSERT_NE(service, nullptr);
    const int index = next_index[row.service]++;
    ASSERT_LT(index, service->method_count());
    const auto* method = service->method(index);
    EXPECT_EQ(method->name(), row.method);
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              "/" + row.service + "/" + row.method);
    EXPECT_EQ(method->input_type()->full_name(), row.request);
    EXPECT_EQ(method->output_type()->full_name(), row.response);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), row.kind == kServerStream);
  }
  for (const auto& [service, count] : next_index) {
    EXPECT_EQ(pool->FindServiceByName(service)->method_count(), count) << service;
  }
  EXPECT_EQ(next_index["norvik.center.CenterService"], 72);
  EXPECT_EQ(next_index["norvik.worker.WorkerService"], 12);
  EXPECT_EQ(next_index["norvik.host.HostService"], 8);

}

int CountMessages(const google::protobuf::Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

TEST(Descriptors, SchemaFilesHoldTheirDeclaredTypes) {
  struct FileRow {
    const char* name;
    const char* package;
    int messages;  // map entry types included
    int enums;
    int services;
  };
  LinkAllSchemas();
  const FileRow files[] = {
      {"center/service.proto", "norvik.center", 239, 22, 2},
      {"host/service.proto", "norvik.host", 18, 0, 1},
      {"runtime/service.proto", "norvik.runtime", 5, 0, 2},
      {"worker/service.proto", "norvik.worker", 18, 4, 2},
  };
  for (const auto& f : files) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(f.name);
    ASSERT_NE(file, nullptr) << f.name;
    EXPECT_EQ(file->package(), f.package);
    int messages = 0;
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages += CountMessages(file->message_type(i));
      enums += file->message_type(i)->enum_type_count();
    }
    EXPECT_EQ(messages, f.messages) << f.name;
    EXPECT_EQ(enums, f.enums) << f.name;
    EXPECT_EQ(file->service_count(), f.services) << f.name;
  }
  // The worker uses the center's records, not copies of them.
  const auto* dispatch = norvik::worker::DispatchRequest::descriptor();
  EXPECT_EQ(dispatch->FindFieldByName("task")->message_type(), Task::descriptor());
}

TEST(Descriptors, EnumValueOptionsAreReadable) {
  const auto* asr = NodeType_descriptor()->FindValueByName("NODE_TYPE_ASR");
  ASSERT_TRUE(asr->options().HasExtension(default_max_parallel));
  EXPECT_EQ(asr->options().GetExtension(default_max_parallel), 1);
  EXPECT_FALSE(asr->options().HasExtension(is_resource_bound));

  const auto* probe = NodeType_descriptor()->FindValueByNumber(NODE_TYPE_PROBE);
  ASSERT_TRUE(probe->options().HasExtension(is_resource_bound));
  EXPECT_FALSE(probe->options().GetExtension(is_resource_bound));

  const auto* brel = NodeType_descriptor()->FindValueByNumber(NODE_TYPE_DYNAMIC_BREL);
  EXPECT_EQ(brel->options().GetExtension(default_max_parallel), 1);
  EXPECT_TRUE(brel->options().HasExtension(is_resource_bound));

  EXPECT_EQ(NodeType_descriptor()->FindValueByNumber(23), nullptr);
  EXPECT_EQ(default_max_parallel.number(), 50001);
  EXPECT_EQ(is_resource_bound.number(), 50002);
}

TEST(Descriptors, ReservedNumbersStayUnknownFields) {
  EXPECT_EQ(WorkerCapabilities::descriptor()->FindFieldByNumber(4), nullptr);
  EXPECT_TRUE(WorkerCapabilities::descriptor()->IsReservedName("worker_instance_ids"));
  EXPECT_TRUE(BrokerAction::descriptor()->IsReservedNumber(7));
  EXPECT_TRUE(DebuggerWorkerInfo::descriptor()->IsReservedNumber(5));

  // Field 4 on the wire (text "x") survives a decode and encode as an unknown field.
  const std::string wire = std::string("\x22\x01x", 3);
  WorkerCapabilities caps;
  ASSERT_TRUE(caps.ParseFromString(wire));
  EXPECT_EQ(caps.SerializeAsString(), wire);
}

// A server that serves nothing of its own: every answer comes from the generated defaults.
class UnservedCenter final : public CenterService::Service {};
class UnservedWorker final : public norvik::worker::WorkerService::Service {};
class UnservedRuntime final : public norvik::runtime::CenterRuntimeService::Service {};

class UnimplementedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "unix:" + dir_.file("center.sock");
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&center_);
    builder.RegisterService(&runtime_);
    builder.RegisterService(&worker_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  static std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  zelkor::testing::TempDir dir_;
  std::string address_;
  UnservedCenter center_;
  UnservedRuntime runtime_;
  UnservedWorker worker_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(UnimplementedTest, UnservedMethodsNameThemselves) {
  // Called by path with an empty request body, which every request type decodes.
  grpc::GenericStub generic(channel_);
  for (const char* method : {"RerunNode", "SkipNode", "GetResourceLedger", "GetSchedulerStats", "DumpQueue",
                             "SubmitWorkflow", "GetTaskPanelSnapshot"}) {
    grpc::Slice empty_body(std::string{});
    grpc::ByteBuffer request(&empty_body, 1);
    grpc::ByteBuffer response;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    auto ctx = Context();
    generic.UnaryCall(ctx.get(), std::string("/norvik.center.CenterService/") + method, grpc::StubOptions(), &request,
                      &response, [&](grpc::Status s) {
                        std::lock_guard<std::mutex> lock(mu);
                        status = std::move(s);
                        done = true;
                        cv.notify_all();
                      });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return done; })) << method;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    EXPECT_EQ(status.error_message(), std::string("method ") + method + " not implemented");
  }

  // A server stream answers the same way.
  auto stub = CenterService::NewStub(channel_);
  auto ctx = Context();
  auto reader = stub->WatchWorkflow(ctx.get(), WatchWorkflowRequest());
  WorkflowEvent event;
  EXPECT_FALSE(reader->Read(&event));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method WatchWorkflow not implemented");
}

TEST_F(UnimplementedTest, OtherServicesOfTheSchemasToo) {
  auto worker = norvik::worker::WorkerService::NewStub(channel_);
  norvik::worker::PingReply reply;
  auto status = worker->Ping(Context().get(), norvik::worker::PingRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Ping not implemented");

  auto runtime = norvik::runtime::CenterRuntimeService::NewStub(channel_);
  norvik::runtime::ChangeResponse changed;
  status = runtime->Change(Context().get(), norvik::runtime::ChangeRequest(), &changed);
  EXPECT_EQ(status.error_message(), "method Change not implemented");
}

TEST_F(UnimplementedTest, UnregisteredServiceIsRefusedByTheRuntime) {
  auto broker = TaskBrokerService::NewStub(channel_);
  PlanResourceActionsResponse resp;
  auto status = broker->PlanResourceActions(Context().get(), PlanResourceActionsRequest(), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(Unimplemented, InProcessCallsOnTheDefaultServer) {
  // The broker is called in process; a method it does not override still answers.
  class Broker final : public TaskBrokerService::Service {
   public:
    grpc::Status FilterDispatchableNodes(grpc::ServerContext*, const NodeList* in, NodeList* out) override {
      *out = *in;
      return grpc::Status::OK;
    }
  } broker;
  PlanResourceActionsRequest req;
  PlanResourceActionsResponse resp;
  auto status = broker.PlanResourceActions(nullptr, &req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method PlanResourceActions not implemented");
}

}  // namespace
}  // namespace norvik::center
