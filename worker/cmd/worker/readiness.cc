// Engine readiness (a 5 s lease renewed by SayHello probes), the runtime-fault observation on
// every engine reply, and the request log.
#include <chrono>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "greeting.pb.h"
#include "norvik/logfilter/level.h"
#include "worker/cmd/worker/brel_readiness.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/worker.h"
#include "zrpc/common/common.pb.h"

namespace worker {

namespace pb = google::protobuf;

bool Worker::BrelReadyLocked() {
  if (is_shutting_down || runtime_reload_held || brel_stopping || runtime_fault_pending) return false;
  return std::chrono::steady_clock::now() < brel_ready_until;
}

norvik::center::WorkerStatus Worker::BrelWorkerStatus() {
  std::lock_guard<std::mutex> lock(brel_mu);
  return BrelReadyLocked() ? norvik::center::WORKER_STATUS_ONLINE : norvik::center::WORKER_STATUS_UNSPECIFIED;
}

void Worker::SetBrelReady(bool ready, const go::Error& err) {
  bool before, after;
  {
    std::lock_guard<std::mutex> lock(brel_mu);
    before = BrelReadyLocked();
    brel_ready_until = {};
    if (ready && !(is_shutting_down || runtime_reload_held || brel_stopping || runtime_fault_pending))
      brel_ready_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    after = BrelReadyLocked();
  }
  if (before != after) {
    Logf("Warning: [BRELReadiness] worker=%s ready=%t error=%v", worker_name(), after, err);
    trigger().Signal();
  }
}

uint64_t Worker::CurrentGeneration() {
  std::lock_guard<std::mutex> lock(brel_mu);
  return brel_generation;
}

std::pair<int64_t, std::string> BrelResponseError(const pb::Message& message) {
  const pb::Descriptor* d = message.GetDescriptor();
  const pb::FieldDescriptor* head = d->FindFieldByName("head");
  if (head == nullptr || head->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || head->is_repeated()) return {0, ""};
  const pb::Reflection* r = message.GetReflection();
  if (!r->HasField(message, head)) return {0, ""};
  const pb::Message& h = r->GetMessage(message, head);
  const pb::FieldDescriptor* code = h.GetDescriptor()->FindFieldByName("code");
  if (code == nullptr || code->is_repeated()) return {0, ""};
  int64_t value = 0;
  const pb::Reflection* hr = h.GetReflection();
  switch (code->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: value = hr->GetInt32(h, code); break;
    case pb::FieldDescriptor::CPPTYPE_INT64: value = hr->GetInt64(h, code); break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: value = hr->GetUInt32(h, code); break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: value = static_cast<int64_t>(hr->GetUInt64(h, code)); break;
    default: return {0, ""};
  }
  if (value == 0) return {0, ""};
  const pb::FieldDescriptor* msg = h.GetDescriptor()->FindFieldByName("msg");
  if (msg == nullptr || msg->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || msg->is_repeated())
    return {value, "unknown error"};
  return {value, hr->GetString(h, msg)};
}

go::Error Worker::ObserveBrelResponse(uint64_t generation, const std::string& method, const pb::Message& reply) {
  int64_t code = BrelResponseError(reply).first;
  if (code != 12001 && code != 12002) return nullptr;
  go::Error err = go::Errorf("BREL runtime restart required: code=%d method=%s", code, method);
  {
    std::lock_guard<std::mutex> lock(brel_mu);
    if (is_shutting_down || generation != brel_generation || runtime_fault_pending) return err;
    runtime_fault_pending = true;
    brel_ready_until = {};
    {
      std::lock_guard<std::mutex> tasks(mu);
      for (auto& [id, t] : active_tasks) {
        if (t->cloud_execution || t->awaiting_report) continue;
        t->brel_runtime_fault = true;
        if (t->cancel) t->cancel();
      }
    }
    if (brel_.cancel) brel_.cancel();
  }
  Logf("[BRELRuntimeFault] restarting BREL only code=%d generation=%d method=%s", code, generation, method);
  trigger().Signal();
  return err;
}

ReplyObserver Worker::FaultObserver() {
  return [this](uint64_t generation, const std::string& method, const pb::Message& reply) {
    return ObserveBrelResponse(generation, method, reply);
  };
}

std::unique_ptr<EngineConn> Worker::DialEngine(const std::string& target) {
  return std::make_unique<EngineConn>(MakeChannel(target), FaultObserver(), CurrentGeneration());
}

std::string TruncateBrelRequestData(const std::string& text) {
  // Count code points; cut after the 1000th.
  size_t count = 0, cut = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == 1000) cut = i;
      ++count;
    }
  }
  if (count <= 1000) return text;
  return text.substr(0, cut) + go::Sprintf("…(truncated; original_chars=%d)", static_cast<int64_t>(count));
}

void Worker::LogBrelRequest(const std::string& method, const norvik::center::Task* task, const pb::Message& request) {
  std::string json;
  pb::util::JsonPrintOptions opts;
  auto status = pb::util::MessageToJsonString(request, &json, opts);
  if (!status.ok()) {
    Logf("[TaskTrace] brel_request method=%s request_log_error=%v", method, std::string(status.message()));
    return;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    Logf("[TaskTrace] brel_request method=%s request_log_error=%v", method, "request is not a JSON object");
    return;
  }
  std::string head = doc.contains("head") ? doc["head"].dump() : "{}";
  std::string data = doc.contains("data") ? TruncateBrelRequestData(doc["data"].dump()) : "{}";
  std::string line = go::Sprintf("[TaskTrace] brel_request task_id=%s workflow_id=%s node_id=%s method=%s head=%s data=%s",
                                 task ? task->task_id() : "", task ? task->workflow_id() : "",
                                 task ? task->node_id() : "", method, head, data);
  LogLine(line);
  std::lock_guard<std::mutex> lock(brel_log_mu_);
  if (brel_log_writer_ &&
      norvik::logfilter::ParseLevel(config().log_level) <= norvik::logfilter::Level::kInfo) {
    auto r = brel_log_writer_->Write(LogTimestamp() + " " + line + "\n");
    if (r.err) Logf("[WorkerWrapper] Warning: failed to append BREL request log: %v", r.err);
  }
}

go::Error ProbeBrelSayHello(Worker* log_to, const go::Context& ctx, EngineConn* conn, const char* id_prefix,
                            bool* head_nil) {
  zrpc::common::EmptyRequest req;
  auto* ch = req.mutable_head()->mutable_commhead();
  ch->set_version(1);
  ch->set_requestid(go::Sprintf("%s%d", id_prefix,
                                static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())));
  if (log_to != nullptr) log_to->LogBrelRequest("/greeting.Greeting/SayHello", nullptr, req);
  GreetingResponse resp;
  go::Error err = conn->Unary(ctx, "/Greeting/SayHello", req, &resp, std::chrono::seconds(1));
  if (err) return err;
  if (!resp.has_head()) {
    if (head_nil) *head_nil = true;
    return go::New("SayHello response or head is nil");
  }
  if (resp.head().code() != 0) return go::WithCode(resp.head().code(), resp.head().msg());
  return nullptr;
}

std::function<void()> StartBrelReadinessMonitor(Worker* w, const go::Context& gen_ctx, const std::string& socket_path,
                                                bool test_engine) {
  auto [ctx, cancel] = go::WithCancel(gen_ctx);
  std::shared_ptr<EngineConn> conn = w->DialEngine(UnixTarget(socket_path));
  auto done = std::make_shared<DoneSignal>();
  std::thread([w, ctx = ctx, conn, test_engine, done] {
    while (true) {
      go::Error err;
      if (!test_engine) {
        err = ProbeBrelSayHello(nullptr, ctx, conn.get(), "readiness-", nullptr);
        if (err && err.Code() != 0)
          err = go::Errorf("SayHello code=%d message=%s", err.Code(), err.Text());
      }
      if (ctx.IsDone()) {
        w->SetBrelReady(false, ctx.Err());
        break;
      }
      w->SetBrelReady(!err, err);
      if (ctx.WaitFor(std::chrono::seconds(2))) {
        w->SetBrelReady(false, ctx.Err());
        break;
      }
    }
    done->Complete();
  }).detach();
  return [cancel = cancel, done] {
    cancel();
    done->Wait();
  };
}

}  // namespace worker
