#include "mcp_server/backend/backend.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include <grpcpp/generic/generic_stub.h>

#include "center/service.pb.h"
#include "mcp_server/backend/endpoint.h"
#include "mcp_server/backend/frame.h"
#include "mcp_server/backend/wire.h"
#include "mcp_server/execution/execution.h"
#include "rerank.pb.h"
#include "search_orchestrator.pb.h"

namespace zelkor::mcp::backend {
namespace {

constexpr const char* kSearchUnavailable = "BREL search is unavailable. Keep Zelkor running and retry.";
constexpr const char* kSearchError = "BREL search returned an error. Retry when indexing and models are ready.";
constexpr const char* kSearchInterrupted = "BREL search was interrupted. Retry the query.";
constexpr const char* kSearchUnfinished = "BREL search ended before its final result. Retry the query.";
constexpr const char* kRerankUnavailable = "BREL reranking is unavailable. Keep Zelkor running and retry.";
constexpr const char* kRerankError = "BREL reported a reranking error; retry when its models are ready.";
constexpr const char* kRerankInvalid = "BREL returned invalid ranking indices or scores.";
constexpr const char* kRerankInterrupted = "BREL reranking stream was interrupted; retry.";
constexpr const char* kRerankIncomplete = "BREL did not score every eligible candidate; retry with a smaller scope.";
constexpr const char* kPanelUnsupported = "The running NVK does not expose compatible task-panel status";
constexpr const char* kPanelVersion = "Unsupported analysis-status projection version";
constexpr const char* kOutputUnreadable = "NVK could not read the existing output. Keep Zelkor running and retry.";

constexpr std::uint32_t kPanelVersionWanted = 2;

// Runs `body(frame, channel)` under the thread's budget (or the default one) on `runtime`: a
// budget that has already ended connects nothing, and the frame turns a budget that ends during
// the call into its own error.
template <typename Body>
auto Guarded(Runtime& runtime, const std::string& endpoint, int reply_limit, Body body) {
  execution::Budget budget = execution::current_or(limits().default_budget);
  if (budget.cancelled()) throw_cancelled();
  if (budget.expired()) throw_deadline_exceeded();
  std::shared_ptr<grpc::Channel> channel = connect(endpoint, budget, reply_limit);
  CallFrame frame(runtime, budget);
  return body(frame, channel);
}

// A head code other than 0 and 200 is the engine's report of a failure.
bool HeadFailed(const zrpc::common::ResponseHead& head) { return head.code() != 0 && head.code() != 200; }

// How a reply stream ended.
enum class Ended { kCleanly, kBeforeFirstReply, kWhileReading };

// gRPC's own refusal of a reply above the call's limit: a failure while reading, not a status
// the server answered with.
bool ReplyTooLarge(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message().starts_with("Received message larger than max");
}

// Sends one request and reads the reply stream to its end, handing each reply to `each`. When
// `each` throws, the rest of the stream is abandoned and the error goes on to the caller.
Ended RunStream(CallFrame& frame, const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                const grpc::ByteBuffer& request, const std::function<void(const grpc::ByteBuffer&)>& each) {
  grpc::GenericStub stub(channel);
  auto call = stub.PrepareCall(&frame.context(), method, &frame.queue());
  int started, written, headers, read, finished;
  call->StartCall(&started);
  bool live = frame.Await(&started);
  if (live) {
    call->WriteLast(request, grpc::WriteOptions(), &written);
    live = frame.Await(&written);
  }
  if (live) {
    call->ReadInitialMetadata(&headers);
    live = frame.Await(&headers);
    if (live) frame.HeadersArrived();
  }
  int replies = 0;
  std::optional<Error> failure;
  while (live) {
    grpc::ByteBuffer buffer;
    call->Read(&buffer, &read);
    if (!frame.Await(&read)) break;
    ++replies;
    try {
      each(buffer);
    } catch (const Error& e) {
      failure = e;
      frame.Abandon();
      break;
    }
  }
  grpc::Status status;
  call->Finish(&status, &finished);
  frame.Await(&finished);
  frame.ThrowIfBudgetEnded();
  if (failure) throw *failure;
  if (status.ok()) return Ended::kCleanly;
  return replies == 0 && !ReplyTooLarge(status) ? Ended::kBeforeFirstReply : Ended::kWhileReading;
}

// Sends one request and waits for the single reply; nothing when the call failed in any way.
std::optional<grpc::ByteBuffer> RunUnary(CallFrame& frame, const std::shared_ptr<grpc::Channel>& channel,
                                         const std::string& method, const grpc::ByteBuffer& request) {
  grpc::GenericStub stub(channel);
  auto call = stub.PrepareUnaryCall(&frame.context(), method, request, &frame.queue());
  int headers, finished;
  call->StartCall();
  call->ReadInitialMetadata(&headers);
  if (frame.Await(&headers)) frame.HeadersArrived();
  grpc::ByteBuffer reply;
  grpc::Status status;
  call->Finish(&reply, &status, &finished);
  frame.Await(&finished);
  frame.ThrowIfBudgetEnded();
  if (!status.ok()) return std::nullopt;
  return reply;
}

Clip ClipOf(const search_orchestrator::SearchResponse::Clip& c) {
  return Clip{c.asset_id(), c.start(), c.end(), c.score(), c.content_type(), c.content(),
              c.source_type(), c.file_hash_code(), c.pos()};
}

}  // namespace

std::vector<Clip> search_call(Runtime& runtime, const std::string& endpoint, const std::string& query,
                              std::vector<std::int64_t> asset_ids, std::vector<std::int32_t> source_types) {
  search_orchestrator::SearchRequest request;
  *request.mutable_head() = request_head();
  auto* data = request.mutable_data();
  data->set_query(query);
  auto* filters = data->mutable_filters();  // present even when both lists are empty
  filters->mutable_asset_ids()->Assign(asset_ids.begin(), asset_ids.end());
  filters->mutable_source_types()->Assign(source_types.begin(), source_types.end());
  data->set_mode(search_orchestrator::SearchRequest::MODE_NORMAL);

  return Guarded(runtime, endpoint, kReplyLimit, [&](CallFrame& frame, const auto& channel) {
    // Only the latest final result is held; a fast one is preliminary and skipped.
    std::optional<search_orchestrator::SearchResponse::CompleteResult> final_result;
    Ended ended = RunStream(frame, channel, "/search_orchestrator.SearchOrchestrator/Search", Encode(request),
                            [&](const grpc::ByteBuffer& buffer) {
                              search_orchestrator::SearchResponse reply;
                              if (!Decode(buffer, &reply)) throw Error::Temporary(kSearchInterrupted);
                              if (reply.has_head() && HeadFailed(reply.head())) throw Error::Temporary(kSearchError);
                              if (reply.data().has_complete() && !reply.data().complete().is_fast_result()) {
                                final_result = std::move(*reply.mutable_data()->mutable_complete());
                              }
                            });
    if (ended == Ended::kBeforeFirstReply) throw Error::Temporary(kSearchUnavailable);
    if (ended == Ended::kWhileReading) throw Error::Temporary(kSearchInterrupted);
    if (!final_result) throw Error::Temporary(kSearchUnfinished);
    std::vector<Clip> clips;
    clips.reserve(final_result->clips_size());
    for (const auto& c : final_result->clips()) clips.push_back(ClipOf(c));
    return clips;
  });
}

std::vector<Score> rerank_call(Runtime& runtime, const std::string& endpoint, const std::string& query,
                               std::vector<std::string> documents) {
  const std::size_t count = documents.size();
  rerank::RerankRequest request;
  *request.mutable_head() = request_head();
  auto* data = request.mutable_data();
  data->set_query(query);
  for (auto& d : documents) data->add_documents(std::move(d));
  data->set_high_priority(true);

  return Guarded(runtime, endpoint, kReplyLimit, [&](CallFrame& frame, const auto& channel) {
    std::map<std::uint64_t, float> scores;
    Ended ended = RunStream(frame, channel, "/rerank.Rerank/Rerank", Encode(request),
                            [&](const grpc::ByteBuffer& buffer) {
                              rerank::RerankResponse reply;
                              if (!Decode(buffer, &reply)) throw Error::Temporary(kRerankInterrupted);
                              if (reply.has_head() && HeadFailed(reply.head())) throw Error::Temporary(kRerankError);
                              for (const auto& r : reply.data().results()) {
                                if (r.index() < 0 || static_cast<std::uint64_t>(r.index()) >= count ||
                                    !std::isfinite(r.relevance_score())) {
                                  throw Error::Temporary(kRerankInvalid);
                                }
                                scores[static_cast<std::uint64_t>(r.index())] = r.relevance_score();
                              }
                            });
    if (ended == Ended::kBeforeFirstReply) throw Error::Temporary(kRerankUnavailable);
    if (ended == Ended::kWhileReading) throw Error::Temporary(kRerankInterrupted);
    if (scores.size() != count) throw Error::Temporary(kRerankIncomplete);
    std::vector<Score> out;
    out.reserve(count);
    for (const auto& [index, score] : scores) out.push_back({index, score});
    return out;
  });
}

TaskPanelSnapshot task_panel_snapshot_call(Runtime& runtime, const std::string& endpoint) {
  norvik::center::GetTaskPanelSnapshotRequest request;
  request.set_template_id("zelkor_asset_analysis");
  request.set_classification_version(kPanelVersionWanted);

  return Guarded(runtime, endpoint, kReplyLimit, [&](CallFrame& frame, const auto& channel) {
    // Sent as grpc-timeout, so the center gives up too.
    frame.context().set_deadline(std::chrono::system_clock::now() + limits().task_panel_timeout);
    auto reply = RunUnary(frame, channel, "/norvik.center.CenterService/GetTaskPanelSnapshot", Encode(request));
    norvik::center::GetTaskPanelSnapshotResponse decoded;
    if (!reply || !Decode(*reply, &decoded)) throw Error::Unsupported(kPanelUnsupported);
    if (decoded.classification_version() != kPanelVersionWanted || decoded.snapshot_id().empty()) {
      throw Error::Unsupported(kPanelVersion);
    }
    TaskPanelSnapshot out;
    out.snapshot_id = decoded.snapshot_id();
    out.sampled_at_ms = decoded.sampled_at_ms();
    out.classification_version = decoded.classification_version();
    out.assets.reserve(decoded.assets_size());
    for (const auto& a : decoded.assets()) {
      out.assets.push_back({a.asset_id(), a.workflow_status(), static_cast<std::int32_t>(a.classification())});
    }
    return out;
  });
}

TaskOutput task_output_by_asset_call(Runtime& runtime, const std::string& endpoint, const std::string& asset_id,
                                     const std::string& node_type) {
  norvik::center::GetTaskOutputByAssetRequest request;
  request.set_asset_id(asset_id);
  request.set_node_type(node_type);

  return Guarded(runtime, endpoint, kSavedOutputReplyLimit, [&](CallFrame& frame, const auto& channel) {
    auto reply = RunUnary(frame, channel, "/norvik.center.CenterService/GetTaskOutputByAsset", Encode(request));
    norvik::center::GetTaskOutputByAssetResponse decoded;
    if (!reply || !Decode(*reply, &decoded)) throw Error::Temporary(kOutputUnreadable);
    return TaskOutput{static_cast<std::int32_t>(decoded.result()), decoded.output_json(), decoded.error_message()};
  });
}

Error saved_output_error() {
  return Error::Temporary("NVK returned invalid saved JSON. Retry after analysis completes.");
}

std::vector<Clip> Backend::search(RuntimeSlot& slot, const std::string& endpoint, const std::string& query,
                                  std::vector<std::int64_t> asset_ids, std::vector<std::int32_t> source_types) {
  execution::checkpoint();
  return search_call(slot.get(), endpoint, query, std::move(asset_ids), std::move(source_types));
}

std::vector<Score> Backend::rerank(RuntimeSlot& slot, const std::string& endpoint, const std::string& query,
                                   std::vector<std::string> documents) {
  execution::checkpoint();
  return rerank_call(slot.get(), endpoint, query, std::move(documents));
}

TaskPanelSnapshot Backend::task_panel_snapshot(Runtime& runtime, const std::string& endpoint) {
  return task_panel_snapshot_call(runtime, endpoint);
}

TaskOutput Backend::task_output_by_asset(RuntimeSlot& slot, const std::string& endpoint,
                                         const std::string& asset_id, const std::string& node_type) {
  execution::checkpoint();
  return task_output_by_asset_call(slot.get(), endpoint, asset_id, node_type);
}

}  // namespace zelkor::mcp::backend
