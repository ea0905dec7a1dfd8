// The face-matching task: the face node's output is replayed from the center into the engine's
// matching stream in batches (one held back so the last can be flagged final), while the
// engine's replies are reported as chunks.
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "asset_manager.pb.h"
#include "worker/cmd/worker/brel_readiness.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/method_table.h"
#include "worker/cmd/worker/worker.h"
#include "zrpc/errors/errors.h"

namespace worker {

namespace {

constexpr const char* kMatchMethod = "/asset_manager.AssetManager/MatchFilePersons";

const go::Error& NoLongerActive() {
  static const go::Error err = go::New("MatchFilePersons task is no longer active");
  return err;
}

// The engine answered with a non-zero head code.
class MatchBrelResponseError : public go::ErrorValue {
 public:
  explicit MatchBrelResponseError(std::string msg) : msg_(std::move(msg)) {}
  std::string Text() const override { return "BREL error: " + msg_; }
  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

// Reporting an output chunk failed.
class MatchOutputReportError : public go::ErrorValue {
 public:
  explicit MatchOutputReportError(go::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  go::Error Unwrap() const override { return cause_; }

 private:
  go::Error cause_;
};

struct MatchInput {
  std::string source_node_id;
  std::string video_url;
  float face_threshold = 0;
  int32_t min_clip_gaps = 0;
};

go::Error DecodeInput(const std::string& text, MatchInput* out) {
  nlohmann::json in = nlohmann::json::parse(text, nullptr, false);
  if (in.is_discarded()) return go::New("invalid character in JSON input");
  if (!in.is_object()) return go::New("json: cannot unmarshal non-object into MatchFilePersons input");
  auto str = [&](const char* key, std::string* dst) -> go::Error {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return go::Errorf("json: cannot unmarshal %s into field %s of type string", it->type_name(), key);
    *dst = it->get<std::string>();
    return nullptr;
  };
  if (go::Error e = str("source_node_id", &out->source_node_id)) return e;
  if (go::Error e = str("videoURL", &out->video_url)) return e;
  if (auto it = in.find("faceThreshold"); it != in.end() && !it->is_null()) {
    if (!it->is_number()) return go::New("json: cannot unmarshal faceThreshold into type float32");
    out->face_threshold = it->get<float>();
  }
  if (auto it = in.find("minClipGaps"); it != in.end() && !it->is_null()) {
    if (!it->is_number_integer()) return go::New("json: cannot unmarshal minClipGaps into type int32");
    out->min_clip_gaps = it->get<int32_t>();
  }
  return nullptr;
}

go::Error WaitForMatchTask(Worker* w, const go::Context& ctx, const std::string& id) {
  while (true) {
    bool paused;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      auto it = w->active_tasks.find(id);
      if (it == w->active_tasks.end()) return NoLongerActive();
      if (it->second->is_canceled) return go::Canceled();
      paused = it->second->is_paused;
    }
    if (go::Error err = ctx.Err()) return err;
    if (!paused) return nullptr;
    ctx.WaitFor(std::chrono::milliseconds(100));
  }
}

}  // namespace

void ExecuteMatchFilePersonsTask(Worker* w, const go::Context& task_ctx, const norvik::center::Task& task,
                                 EngineConn* conn, const std::string& input) {
  const std::string& id = task.task_id();
  MatchInput in;
  if (go::Error err = DecodeInput(input, &in)) {
    w->ReportFailure(id, "BREL_INPUT_PARSE_FAILED", go::Sprintf("failed to parse MatchFilePersons task input: %v", err));
    return;
  }
  if (in.source_node_id.empty() || in.video_url.empty()) {
    w->ReportFailure(id, "BREL_INPUT_PARSE_FAILED", "source_node_id and videoURL are required for MatchFilePersons");
    return;
  }
  if (w->center() == nullptr) {
    w->ReportFailure(id, "CENTER_UNAVAILABLE", "Center client is required for MatchFilePersons input replay");
    return;
  }
  auto [ctx, cancel] = go::WithCancel(task_ctx);

  norvik::center::SubscribeNodeOutputRequest sub;
  sub.set_workflow_id(task.workflow_id());
  sub.set_node_id(in.source_node_id);
  sub.set_start_from(norvik::center::STREAM_START_FROM_BEGINNING);
  auto sub_call = std::make_shared<CallContext>(ctx);
  std::unique_ptr<grpc::ClientReader<norvik::center::NodeOutputChunk>> upstream =
      w->center()->SubscribeNodeOutput(sub_call->get(), sub);
  // A subscription that fails at once shows it on its first read; read ahead one chunk to tell.
  norvik::center::NodeOutputChunk first;
  bool have_first = upstream->Read(&first);
  grpc::Status up_status;
  if (!have_first) {
    up_status = upstream->Finish();
    if (!up_status.ok()) {
      w->ReportFailure(id, "STREAM_START_FAILED",
                       go::Sprintf("subscribe to %s output: %v", in.source_node_id, zrpc::errors::StatusToError(up_status)));
      cancel();
      return;
    }
  }

  std::unique_ptr<EngineStream> engine;
  if (go::Error err = conn->Open(ctx, kMatchMethod, {}, &engine)) {
    w->ReportFailure(id, "STREAM_START_FAILED", go::Sprintf("start MatchFilePersons: %v", err));
    cancel();
    return;
  }

  // Sender.
  std::promise<go::Error> sender_result;
  auto sender_future = sender_result.get_future();
  bool sender_cancelled = false;
  std::thread sender([&] {
    go::Error result;
    auto send_batch = [&](const asset_manager::AnalyseResponse::Data& batch, int32_t seq, bool final,
                          bool with_config) -> go::Error {
      asset_manager::MatchFilePersonsRequest req;
      auto* ch = req.mutable_head()->mutable_commhead();
      ch->set_version(1);
      ch->set_requestid("face-match-" + id);
      auto* d = req.mutable_data();
      if (batch.has_result()) *d->mutable_result() = batch.result();
      else d->mutable_result();
      d->set_progress(batch.progress());
      d->set_isfinal(final);
      if (with_config) {
        d->set_videourl(in.video_url);
        d->set_facethreshold(in.face_threshold);
        d->set_minclipgaps(in.min_clip_gaps);
      }
      w->LogBrelRequest(kMatchMethod, &task, req);
      if (go::Error err = engine->Write(req)) return go::Errorf("send face batch sequence %d: %v", seq, err);
      return nullptr;
    };
    std::optional<asset_manager::AnalyseResponse::Data> pending;
    int32_t pending_seq = 0;
    bool first_batch = true;
    bool use_first = have_first;
    bool upstream_finished = !have_first;  // then up_status holds how it ended
    while (true) {
      norvik::center::NodeOutputChunk chunk;
      bool got;
      if (use_first) {
        chunk = first;
        got = true;
        use_first = false;
      } else {
        got = !upstream_finished && upstream->Read(&chunk);
      }
      if (!got) {
        grpc::Status st = upstream_finished ? up_status : upstream->Finish();
        upstream_finished = true;
        if (st.ok()) {
          if (!pending) {
            result = go::Errorf("upstream node %s produced no final face result", in.source_node_id);
          } else if (go::Error err = send_batch(*pending, pending_seq, true, first_batch)) {
            result = err;
          } else if (go::Error cerr = engine->WritesDone()) {
            result = go::Errorf("close MatchFilePersons input: %v", cerr);
          }
        } else {
          result = go::Errorf("receive upstream face output: %v", zrpc::errors::StatusToError(st));
        }
        break;
      }
      if (go::Error gerr = WaitForMatchTask(w, ctx, id)) {
        result = gerr;
        break;
      }
      if (chunk.payload().empty() || chunk.payload() == "{}") continue;
      asset_manager::AnalyseResponse::Data data;
      if (go::Error derr = UnmarshalStrict(chunk.payload(), &data)) {
        result = go::Errorf("decode upstream face output sequence %d: %v", chunk.seq(), derr);
        break;
      }
      bool empty = !data.has_result() || (data.result().persons_size() == 0 && data.result().video_clips_size() == 0 &&
                                          data.result().key_frames_size() == 0);
      if (empty && !data.isfinal()) continue;
      if (pending) {
        if (go::Error err = send_batch(*pending, pending_seq, false, first_batch)) {
          result = err;
          break;
        }
        first_batch = false;
      }
      pending = data;
      pending_seq = chunk.seq();
    }
    if (result && !go::Is(result, go::Canceled())) cancel();
    sender_result.set_value(result);
  });

  // Receiver.
  int32_t reported = 0;
  go::Error recv_err;
  while (true) {
    if (go::Error gerr = WaitForMatchTask(w, ctx, id)) {
      recv_err = gerr;
      break;
    }
    asset_manager::AMAnalyseVideoResponse reply;
    go::Error err = engine->Read(&reply);
    if (err) {
      recv_err = err;
      break;
    }
    if (reply.has_head() && reply.head().code() != 0) {
      recv_err = go::Error(std::make_shared<MatchBrelResponseError>(reply.head().msg()));
      break;
    }
    if (!reply.has_data()) continue;
    std::string json;
    if (go::Error merr = MarshalPayload(reply.data(), &json)) {
      recv_err = go::Errorf("marshal MatchFilePersons output: %v", merr);
      break;
    }
    w->SetTaskProgress(id, static_cast<float>(reply.data().progress()) / 100.0f, true);
    if (go::Error rerr = w->SendChunkWithRetry(id, reported, json, false)) {
      recv_err = go::Error(std::make_shared<MatchOutputReportError>(
          go::Errorf("report matching output sequence %d: %v", reported, rerr)));
      break;
    }
    ++reported;
  }
  cancel();
  engine->Cancel();
  sub_call->get()->TryCancel();
  go::Error send_err = sender_future.get();
  sender.join();
  sender_cancelled = send_err && (go::Is(send_err, go::Canceled()) ||
                                  send_err.Text().find("Cancel") != std::string::npos ||
                                  send_err.Text().find("context canceled") != std::string::npos);

  if (send_err == NoLongerActive() || recv_err == NoLongerActive()) return;
  if (go::Error terr = task_ctx.Err()) {
    w->ReportFailure(id, "CANCELED", terr.Text());
    return;
  }
  if (auto* be = go::As<MatchBrelResponseError>(recv_err)) {
    w->ReportBrelFailure(id, be->msg());
    return;
  }
  if (go::As<MatchOutputReportError>(recv_err)) {
    w->ReportFailure(id, "REPORT_CHUNK_FAILED", recv_err.Text());
    return;
  }
  if (send_err && !sender_cancelled) {
    w->ReportFailure(id, "SEND_REQUEST_FAILED", send_err.Text());
    return;
  }
  if (recv_err && recv_err != EndOfStream()) {
    w->ReportFailure(id, "STREAM_CLOSED_UNEXPECTEDLY", recv_err.Text());
    return;
  }
  if (recv_err == EndOfStream()) {
    if (sender_cancelled) {
      w->ReportFailure(id, "STREAM_CLOSED_UNEXPECTEDLY",
                       "MatchFilePersons response stream closed before all face input was sent");
      return;
    }
    if (go::Error ferr = w->SendChunkWithRetry(id, reported, "{}", true))
      w->ReportFailure(id, "REPORT_CHUNK_FAILED", ferr.Text());
    else
      w->trigger().Signal();
    return;
  }
  w->ReportFailure(id, "STREAM_CLOSED_UNEXPECTEDLY", "MatchFilePersons stream ended without EOF");
}

}  // namespace worker
