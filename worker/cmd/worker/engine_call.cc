// Engine calls from task input: the task's JSON becomes an engine request, the call is made as a
// stream with the analysis-mode header, and every reply becomes one numbered result chunk.
#include <chrono>
#include <condition_variable>
#include <thread>
#include <shared_mutex>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "worker/cmd/worker/brel_readiness.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/method_table.h"
#include "worker/cmd/worker/reflection.h"
#include "worker/cmd/worker/worker.h"

namespace worker {

namespace pb = google::protobuf;

namespace {

std::string NodeTypeName(norvik::center::NodeType t) {
  const std::string& name = norvik::center::NodeType_Name(t);
  return name.empty() ? std::to_string(static_cast<int>(t)) : name;
}

std::string Squash(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// A field by exact name, else the first whose name matches once "_" is removed and both are
// lower-cased.
const pb::FieldDescriptor* FindFieldLoose(const pb::Descriptor* d, const std::string& name) {
  if (const pb::FieldDescriptor* f = d->FindFieldByName(name)) return f;
  std::string want = Squash(name);
  for (int i = 0; i < d->field_count(); ++i)
    if (Squash(d->field(i)->name()) == want) return d->field(i);
  return nullptr;
}

const pb::FieldDescriptor* MessageField(const pb::Descriptor* d, const std::string& name) {
  const pb::FieldDescriptor* f = FindFieldLoose(d, name);
  if (f == nullptr || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) return nullptr;
  return f;
}

// Sets head.commHead {version 1, requestId} on a request, each part only where it exists.
void SetRequestHead(pb::Message* request, const std::string& request_id) {
  const pb::FieldDescriptor* head = MessageField(request->GetDescriptor(), "head");
  if (head == nullptr) return;
  pb::Message* h = request->GetReflection()->MutableMessage(request, head);
  const pb::FieldDescriptor* comm = MessageField(h->GetDescriptor(), "commHead");
  if (comm == nullptr) return;
  pb::Message* c = h->GetReflection()->MutableMessage(h, comm);
  const pb::Reflection* r = c->GetReflection();
  if (auto* v = FindFieldLoose(c->GetDescriptor(), "version"); v && v->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32 && !v->is_repeated())
    r->SetInt32(c, v, 1);
  if (auto* id = FindFieldLoose(c->GetDescriptor(), "requestId"); id && id->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING && !id->is_repeated())
    r->SetString(c, id, request_id);
}

// Progress, final flag and the data message of a reply.
struct ReplyParts {
  double progress = 0;
  bool is_final = false;
  const pb::Message* data = nullptr;
};

ReplyParts ReadReply(const pb::Message& reply) {
  ReplyParts parts;
  const pb::FieldDescriptor* df = reply.GetDescriptor()->FindFieldByName("data");
  if (df == nullptr || df->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || df->is_repeated() ||
      !reply.GetReflection()->HasField(reply, df))
    return parts;
  const pb::Message& data = reply.GetReflection()->GetMessage(reply, df);
  parts.data = &data;
  const pb::Reflection* r = data.GetReflection();
  const pb::Descriptor* d = data.GetDescriptor();
  if (const pb::FieldDescriptor* p = d->FindFieldByName("progress"); p && !p->is_repeated()) {
    bool set = p->has_presence() ? r->HasField(data, p) : true;
    if (set) {
      switch (p->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
          double v = p->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT ? r->GetFloat(data, p) : r->GetDouble(data, p);
          parts.progress = v > 1 ? v / 100 : v;
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT32: parts.progress = r->GetInt32(data, p) / 100.0; break;
        case pb::FieldDescriptor::CPPTYPE_INT64: parts.progress = static_cast<double>(r->GetInt64(data, p)) / 100.0; break;
        case pb::FieldDescriptor::CPPTYPE_UINT32: parts.progress = r->GetUInt32(data, p) / 100.0; break;
        case pb::FieldDescriptor::CPPTYPE_UINT64: parts.progress = static_cast<double>(r->GetUInt64(data, p)) / 100.0; break;
        default: break;
      }
    }
  }
  const pb::FieldDescriptor* f = d->FindFieldByName("is_final");
  if (f == nullptr) f = d->FindFieldByName("isFinal");
  if (f && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL && !f->is_repeated()) parts.is_final = r->GetBool(data, f);
  return parts;
}

// Watches one engine stream until the call ends: every 30 s without a reply it logs that the
// stream is still waiting, and it notes when the task's or the stream's context ends first.
// It only logs.
class StreamWatch {
 public:
  StreamWatch(Worker* w, const norvik::center::Task& task, std::string node, std::string method,
              go::Context task_ctx, go::Context stream_ctx)
      : w_(w), task_(task), node_(std::move(node)), method_(std::move(method)), task_ctx_(std::move(task_ctx)),
        stream_ctx_(std::move(stream_ctx)), started_(std::chrono::steady_clock::now()), last_(started_) {
    // The wake-up may run on its own thread after this object is gone, so it holds the
    // signal by a shared pointer.
    stop_hook_ = stream_ctx_.AfterFunc([wake = wake_] {
      std::lock_guard<std::mutex> lock(wake->mu);
      wake->cv.notify_all();
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~StreamWatch() {
    stop_hook_();
    {
      std::lock_guard<std::mutex> lock(wake_->mu);
      finished_ = true;
    }
    wake_->cv.notify_all();
    thread_.join();
  }
  void Reply(int64_t seq) {
    std::lock_guard<std::mutex> lock(wake_->mu);
    last_ = std::chrono::steady_clock::now();
    last_seq_ = seq;
  }

 private:
  static std::chrono::milliseconds Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  }
  void Run() {
    const std::string& id = task_.task_id();
    bool ctx_logged = false;
    std::unique_lock<std::mutex> lock(wake_->mu);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished_) {
      wake_->cv.wait_until(lock, next, [&] { return finished_ || (!ctx_logged && stream_ctx_.IsDone()); });
      if (finished_) return;
      auto now = std::chrono::steady_clock::now();
      if (!ctx_logged && stream_ctx_.IsDone()) {
        ctx_logged = true;
        Logf(task_ctx_.IsDone()
                 ? "[TaskTrace] brel_task_context_done task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s elapsed=%s task_ctx_err=%v stream_ctx_err=%v"
                 : "[TaskTrace] brel_stream_context_done task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s elapsed=%s task_ctx_err=%v stream_ctx_err=%v",
             id, task_.workflow_id(), task_.node_id(), node_, method_, Ms(now - started_), task_ctx_.Err(),
             stream_ctx_.Err());
        continue;
      }
      if (now < next) continue;
      next = now + std::chrono::seconds(30);
      if (now - last_ < std::chrono::seconds(30)) continue;
      float progress = 0;
      std::string message;
      bool canceled = false, active = false;
      {
        std::lock_guard<std::mutex> tasks(w_->mu);
        auto it = w_->active_tasks.find(id);
        if (it != w_->active_tasks.end()) {
          active = true;
          progress = it->second->progress;
          message = it->second->message;
          canceled = it->second->is_canceled;
        }
      }
      if (!active) continue;
      Logf("[TaskTrace] brel_stream_waiting task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s elapsed=%s last_response_age=%s last_sequence=%d progress=%.3f message=%q task_canceled=%t task_ctx_err=%v stream_ctx_err=%v",
           id, task_.workflow_id(), task_.node_id(), node_, method_, Ms(now - started_), Ms(now - last_), last_seq_,
           static_cast<double>(progress), message, canceled, task_ctx_.Err(), stream_ctx_.Err());
    }
  }

  Worker* w_;
  const norvik::center::Task& task_;
  std::string node_, method_;
  go::Context task_ctx_, stream_ctx_;
  std::chrono::steady_clock::time_point started_, last_;
  int64_t last_seq_ = -1;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  bool finished_ = false;  // under wake_->mu
  std::function<bool()> stop_hook_;
  std::thread thread_;
};

void ExecuteDynamicBrelTask(Worker* w, const go::Context& task_ctx, const norvik::center::Task& task, EngineConn* conn) {
  const std::string& id = task.task_id();
  Logf("[WorkerWrapper] Executing dynamic BREL runner for task %s (type=%v)...", id, NodeTypeName(task.node_type()));
  bool cloud = false;
  if (auto it = task.metadata().find("__cloud_execution__"); it != task.metadata().end()) cloud = it->second == "true";
  std::string input = task.input().json();

  std::string method;
  std::string payload;
  bool streaming = true;
  MessagePtr request, reply_proto;
  CustomFormatter formatter;
  if (task.node_type() == norvik::center::NODE_TYPE_DYNAMIC_BREL) {
    nlohmann::json in = nlohmann::json::parse(input, nullptr, false);
    if (!in.is_discarded() && in.is_object()) {
      if (auto it = in.find("method_name"); it != in.end() && it->is_string()) method = it->get<std::string>();
      if (method == "/asset_manager.AssetManager/MatchFilePersons") {
        ExecuteMatchFilePersonsTask(w, task_ctx, task, conn, input);
        return;
      }
      auto st = in.find("stream");
      streaming = st != in.end() && st->is_boolean() && st->get<bool>();
      if (auto it = in.find("payload"); it != in.end() && !it->is_null()) {
        payload = it->is_string() ? it->get<std::string>() : norvik::center::EncodeJson(*it);
      }
    } else {
      streaming = false;
    }
    if (method.empty()) {
      Logf("[WorkerWrapper] Error: invalid input for realtime BREL task %s: method_name is empty", id);
      w->ReportFailure(id, "INVALID_REALTIME_INPUT", "method_name is empty");
      return;
    }
    if (const BrelTaskDef* def = LookupMethod(method)) {
      request = def->NewRequest();
      reply_proto = def->NewResponse();
      formatter = def->formatter;
    } else {
      go::Error err = ResolveDynamicBrelMethod(task_ctx, conn, method, &request, &reply_proto);
      if (err) {
        Logf("[WorkerWrapper] Error resolving method %q dynamically: %v", method, err);
        w->ReportFailure(id, "BREL_METHOD_NOT_REGISTERED", go::Sprintf("Method %s not registered or resolved: %v", method, err));
        return;
      }
    }
  } else {
    const BrelTaskDef* def = LookupNodeType(task.node_type(), cloud);
    if (def == nullptr) {
      Logf("[WorkerWrapper] Error: node type %v is not registered in brelTaskRegistry", NodeTypeName(task.node_type()));
      w->ReportFailure(id, "BREL_TASK_NOT_REGISTERED", go::Sprintf("Node type %v not registered", NodeTypeName(task.node_type())));
      return;
    }
    method = def->method_name;
    request = def->NewRequest();
    reply_proto = def->NewResponse();
    formatter = def->formatter;
    payload = input;
    streaming = true;
  }

  // The request: head, then data from the payload.
  std::string request_id = go::Sprintf("req-%s-%d", id,
                                       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count()));
  SetRequestHead(request.get(), request_id);
  bool has_payload = !payload.empty() && payload != "{}";
  go::Error parse_err;
  const pb::FieldDescriptor* data_field = MessageField(request->GetDescriptor(), "data");
  std::string target_type;
  if (data_field != nullptr) {
    pb::Message* data = request->GetReflection()->MutableMessage(request.get(), data_field);
    target_type = data->GetDescriptor()->full_name();
    if (has_payload) parse_err = UnmarshalStrict(payload, data);
  } else if (has_payload) {
    target_type = request->GetDescriptor()->full_name();
    request->Clear();
    parse_err = UnmarshalStrict(payload, request.get());
  }
  if (parse_err) {
    std::string msg = go::Sprintf("failed to parse JSON input for %s into *%s: %v", method, target_type, parse_err);
    Logf("[WorkerWrapper] Error: task %s: %s", id, msg);
    w->ReportFailure(id, "BREL_INPUT_PARSE_FAILED", msg);
    return;
  }
  w->LogBrelRequest(method, &task, *request);

  // The call.
  auto [stream_ctx, stream_cancel] = go::WithCancel(task_ctx);
  std::string mode;
  if (auto it = task.metadata().find("__analysis_mode__"); it != task.metadata().end()) mode = it->second;
  std::unique_ptr<EngineStream> stream;
  go::Error err = conn->Open(stream_ctx, method, {{"x-zelkor-analysis-mode", mode}}, &stream);
  if (err) {
    Logf("[WorkerWrapper] Failed to start stream %s: %v", method, err);
    w->ReportFailure(id, "STREAM_START_FAILED", err.Text());
    stream_cancel();
    return;
  }
  if (go::Error serr = stream->Write(*request); serr && serr != EndOfStream()) {
    Logf("[WorkerWrapper] Failed to send request message: %v", serr);
    w->ReportFailure(id, "SEND_REQUEST_FAILED", serr.Text());
    stream_cancel();
    return;
  }
  if (go::Error cerr = stream->WritesDone()) Logf("[WorkerWrapper] Warning: close send failed: %v", cerr);
  auto started = std::chrono::steady_clock::now();
  std::string node = NodeTypeName(task.node_type());
  auto watch = std::make_unique<StreamWatch>(w, task, node, method, task_ctx, stream_ctx);
  Logf("[TaskTrace] brel_stream_started task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s stream=%t", id,
       task.workflow_id(), task.node_id(), node, method, streaming);

  int32_t seq = 0;
  int64_t last_seq = -1;
  auto last_time = started;
  while (true) {
    if (!w->WaitForTaskExecution(task_ctx, id)) break;
    MessagePtr reply(reply_proto->New());
    err = stream->Read(reply.get());
    if (err) {
      auto now = std::chrono::steady_clock::now();
      Logf("[TaskTrace] brel_stream_recv_end task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s elapsed=%s last_response_age=%s last_sequence=%d task_ctx_err=%v stream_ctx_err=%v err=%v",
           id, task.workflow_id(), task.node_id(), node, method,
           std::chrono::duration_cast<std::chrono::milliseconds>(now - started),
           std::chrono::duration_cast<std::chrono::milliseconds>(now - last_time), last_seq, task_ctx.Err(),
           stream_ctx.Err(), err);
      if (err == EndOfStream()) {
        Logf("[WorkerWrapper] Stream closed (EOF) for task %s", id);
        if (w->IsTaskActive(id)) {
          if (go::Error rerr = w->SendChunkWithRetry(id, seq, "{}", true)) {
            Logf("[WorkerWrapper] Failed to report final chunk to Center: %v", rerr);
            w->ReportFailure(id, "REPORT_CHUNK_FAILED", rerr.Text());
          } else {
            Logf("[WorkerWrapper] Task %s completed successfully", id);
            w->trigger().Signal();
          }
        }
      } else {
        Logf("[WorkerWrapper] Stream failed: %v", err);
        bool canceled = false;
        {
          std::lock_guard<std::mutex> lock(w->mu);
          auto it = w->active_tasks.find(id);
          canceled = it != w->active_tasks.end() && it->second->is_canceled;
        }
        w->ReportFailure(id, canceled ? "CANCELED" : "STREAM_CLOSED_UNEXPECTEDLY", err.Text());
      }
      break;
    }
    auto [code, msg] = BrelResponseError(*reply);
    if (code != 0) {
      Logf("[WorkerWrapper] BREL reported error in head for task %s: %d - %s", id, code, msg);
      w->ReportBrelFailure(id, msg);
      break;
    }
    ReplyParts parts = ReadReply(*reply);
    std::string out;
    if (parts.data != nullptr) {
      if (go::Error merr = MarshalPayload(*parts.data, &out)) {
        Logf("[WorkerWrapper] Warning: failed to marshal response data to JSON for task %s: %v", id, merr);
        out = "{}";
      } else if (formatter) {
        auto [formatted, ferr] = formatter(*parts.data, out);
        if (ferr)
          Logf("[WorkerWrapper] Warning: custom formatter failed for task %s: %v", id, ferr);
        else
          out = formatted;
      }
    } else if (go::Error merr = MarshalPayload(*reply, &out)) {
      Logf("[WorkerWrapper] Warning: failed to marshal full response to JSON for task %s: %v", id, merr);
      out = "{}";
    }
    last_time = std::chrono::steady_clock::now();
    last_seq = seq;
    watch->Reply(seq);
    if (streaming) {
      if (seq <= 2 || seq % 10 == 0 || parts.progress >= 0.95 || parts.is_final)
        Logf("[TaskTrace] brel_stream_chunk task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s sequence=%d progress=%.3f is_final=%t payload_bytes=%d",
             id, task.workflow_id(), task.node_id(), node, method, seq, parts.progress, parts.is_final,
             static_cast<int64_t>(out.size()));
      w->SetTaskProgress(id, static_cast<float>(parts.progress), true);
      bool report_final = parts.is_final && !cloud;
      if (go::Error rerr = w->SendChunkWithRetry(id, seq, out, report_final)) {
        Logf("[WorkerWrapper] Failed to report chunk (seq=%d) to Center: %v", seq, rerr);
        w->ReportFailure(id, "REPORT_CHUNK_FAILED", rerr.Text());
        break;
      }
      if (!report_final) {
        ++seq;
        continue;
      }
      Logf("[WorkerWrapper] Task %s completed successfully (reported isFinal)", id);
      w->trigger().Signal();
      break;
    }
    Logf("[TaskTrace] brel_stream_chunk task_id=%s workflow_id=%s node_id=%s node_type=%s method=%s sequence=%d progress=%.3f is_final=true payload_bytes=%d",
         id, task.workflow_id(), task.node_id(), node, method, seq, parts.progress, static_cast<int64_t>(out.size()));
    if (go::Error rerr = w->SendChunkWithRetry(id, seq, out, true)) {
      Logf("[WorkerWrapper] Failed to report final chunk to Center: %v", rerr);
      w->ReportFailure(id, "REPORT_CHUNK_FAILED", rerr.Text());
    } else {
      Logf("[WorkerWrapper] Task %s completed successfully (non-streaming, reported single final chunk)", id);
      w->trigger().Signal();
    }
    break;
  }
  watch.reset();
  stream_cancel();
}

}  // namespace worker
