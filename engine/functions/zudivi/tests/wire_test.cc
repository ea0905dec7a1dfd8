// The transport's pure pieces: packet and envelope bytes, transaction ids, reply decoding,
// failure classification and the reset registry, the retry policy's tests and delays, result
// decoding and the cancel-task table.
#include <gtest/gtest.h>

#include <regex>

#include "engine/functions/zudivi/decode.h"
#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/request_transport.h"
#include "engine/functions/zudivi/stream.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/functions/zudivi/wire.h"
#include "engine/tools/log/log.h"
#include "zrpc/common/common.pb.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {
namespace {

using namespace std::chrono_literals;
namespace zerr = zrpc::errors;

go::Context WithRequestID(const std::string& id) {
  go::Context ctx = engine::log::WithContext(go::Context());
  zrpc::common::RequestHead head;
  head.mutable_commhead()->set_requestid(id);
  engine::log::AddHead(ctx, &head);
  return ctx;
}

Response TaskReply(const std::string& code, const std::string& error) {
  Response r;
  r.status = 3;
  r.service_id = 2;
  r.error_code = code;
  r.error = error;
  return r;
}

TEST(Wire, PacketAndEnvelopeBytes) {
  const json payload = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}};
  const std::string envelope = EncodeEnvelope("tx", 10, "bundle-receiver-x", payload);
  EXPECT_EQ(envelope,
            R"({"payload":{"alpha":{"a":1,"b":2},"zeta":1},"response_id":"bundle-receiver-x","service_id":10,"transaction_id":"tx"})");
  const std::string packet = EncodePacket(10, envelope);
  EXPECT_EQ(packet.substr(0, 5), std::string("\x00\x00\x00\x0a{", 5));
}

TEST(Wire, TransactionIDs) {
  const std::string plain = GenTransactionID(go::Context());
  EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9a-f]{32}"))) << plain;
  const std::string priority = GenTransactionID(WithPriorityRequest(WithPriorityRequest(go::Context())));
  EXPECT_EQ(priority.size(), 50u);
  EXPECT_EQ(priority.rfind("[PRIORITY_REQUEST]", 0), 0u);
  EXPECT_TRUE(std::regex_match(GenTransactionID(WithRequestID("r1")), std::regex(R"(r1-T\d{6})")));
  EXPECT_TRUE(std::regex_match(GenTransactionID(WithPriorityRequest(WithRequestID("r1"))),
                               std::regex(R"(\[PRIORITY_REQUEST\]r1-T\d{6})")));
}

TEST(Wire, ReplyDecoding) {
  Response r;
  ASSERT_FALSE(DecodeResponse(
      R"({"transaction_id":"t","service_id":5,"status":3,"payload":"","error":"e","error_code":"BUSY","retryable":false,"worker_generation":7,"retry_after_ms":250,"time_milliseconds":"x"})",
      &r));
  EXPECT_EQ(r.transaction_id, "t");
  EXPECT_EQ(r.retryable, std::optional<bool>(false));
  EXPECT_FALSE(r.restart_scheduled.has_value());
  EXPECT_EQ(r.worker_generation, 7u);
  EXPECT_EQ(r.retry_after_ms, 250);
  EXPECT_TRUE(DecodeResponse(R"({"transaction_id":"t","status":2,"payload":{"a":1}})", &r));
  EXPECT_TRUE(DecodeResponse("{not json", &r));
  EXPECT_TRUE(DecodeResponse("[1]", &r));
  for (int status : {0, 1, 7}) EXPECT_FALSE(IsTerminalStatus(status));
  EXPECT_TRUE(IsTerminalStatus(2) && IsTerminalStatus(3));
}

TEST(Failure, CodeWords) {
  const struct {
    const char* code;
    const char* text;
    const char* want;
  } cases[] = {
      {"", "SERVICE_NOT_READY: warming up", "SERVICE_NOT_READY"},
      {"", "SERVICE_NOT_READYX", ""},
      {"", "  BUSY  ", "BUSY"},
      {" NO_LIVE_WORKERS ", "whatever", "NO_LIVE_WORKERS"},
      {"", "WORKER_PANIC: boom", "WORKER_PANIC"},
      {"", "WORKER_PANICKED", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizedVornCode(c.code, c.text), c.want) << c.text;
}

TEST(Failure, ResetClassification) {
  const struct {
    const char* code;
    const char* error;
    int64_t want;  // 0: task error
  } cases[] = {
      {" NO_LIVE_WORKERS ", "x", 12002},
      {"", "WORKER_PANIC: boom", 12001},
      {"", "WORKER_PANICKED", 0},
      {"INFERENCE_FAILED", "failed: COREML_HEALTH_RECOVERY_EXHAUSTED", 12002},
      {"INFERENCE_FAILED", "COREML_HEALTH_RECOVERY_EXHAUSTED_X", 0},
      {"BUSY", "BUSY", 0},
      {"RUNTIME_FATAL", "gpu gone", 12001},
  };
  for (const auto& c : cases) {
    go::Error err = ClassifyVornReset(2, TaskReply(c.code, c.error));
    EXPECT_EQ(err ? err.Code() : 0, c.want) << c.error;
  }
  EXPECT_EQ(ClassifyVornReset(2, TaskReply("INFERENCE_FAILED", "x COREML_HEALTH_RECOVERY_EXHAUSTED")).Text(),
            "code: 12002, message: VORN runtime restart required: service_id=2 error_code=COREML_HEALTH_RECOVERY_EXHAUSTED "
            "error=x COREML_HEALTH_RECOVERY_EXHAUSTED");
  go::Error empty = NewVornTaskError(TaskReply("", ""));
  EXPECT_EQ(empty.Text(), "");
  EXPECT_EQ(FormatVornMetadata(empty), "error_code= retryable=unset restart_scheduled=unset worker_generation=0 retry_after=0s");
}

TEST(Failure, PublicErrorsAndRouterFailures) {
  go::Error busy = NewVornTaskError(TaskReply("BUSY", "BUSY"));
  EXPECT_EQ(PublicVornRequestError(busy).Text(), "code: 1200, message: BUSY");
  go::Error reset = zerr::New(12002, "r");
  EXPECT_EQ(PublicVornRequestError(reset), reset);
  EXPECT_EQ(ReportRouterFailure(10, zerr::New(1200, "receive ERROR: UNKNOWN_SERVICE")).Text(),
            "code: 12002, message: Router does not expose configured service_id=10: code: 1200, message: receive ERROR: "
            "UNKNOWN_SERVICE");
  go::Error handoff = zerr::New(1200, "receive ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=2");
  EXPECT_EQ(ReportRouterFailure(2, handoff), handoff);
  EXPECT_TRUE(IsCreditBackpressureError(handoff));
  EXPECT_EQ(ReportRouterFailure(2, go::Canceled()), go::Canceled());
  EXPECT_EQ(ReportResponseRuntimeFailure(2, nullptr).Text(),
            "code: 12002, message: BREL response transport failed for service_id=2: zudivi receiver stopped before "
            "reporting a final result");
}

TEST(RetryPolicy, RetryableAndDelays) {
  auto task = [](const char* code, const char* error, std::optional<bool> retryable, int64_t after) {
    Response r = TaskReply(code, error);
    r.retryable = retryable;
    r.retry_after_ms = after;
    return NewVornTaskError(r);
  };
  const struct {
    go::Error err;
    bool retryable;
    std::chrono::milliseconds delay;
  } cases[] = {
      {task("BUSY", "BUSY", false, 0), true, 1500ms},  // the exact text decides first
      {task("BUSY", "busy now", true, 250), true, 250ms},
      {task("SERVICE_NOT_READY", "warming", false, 0), false, 5000ms},
      {task("SERVICE_NOT_READY", "warming", std::nullopt, 0), true, 5000ms},
      {task("COREML_MODEL_LOAD_TIMEOUT", "slow", std::nullopt, 0), true, 5000ms},
      {task("INFERENCE_FAILED", "bad", std::nullopt, 0), false, 1500ms},
      {zerr::New(1200, "receive ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=2"), true, 1500ms},
      {go::New("SERVICE_NOT_READY: later"), true, 5000ms},
      {go::New("SERVICE_NOT_READY"), true, 5000ms},
      {go::New("SERVICE_NOT_READ"), false, 1500ms},
      {go::Canceled(), false, 1500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetryableError(c.err), c.retryable) << c.err.Text();
    EXPECT_EQ(RetryDelayForError(c.err, 1500ms), c.delay) << c.err.Text();
  }
}

TEST(RetryPolicy, CancelDuringBackoffEndsAtOnce) {
  auto [ctx, cancel] = go::WithCancel(go::Context());
  go::StartTimer(100ms, [c = cancel] { c(); });
  const auto start = std::chrono::steady_clock::now();
  int attempts = 0;
  go::Error err = RetryLaneBusyWithPolicy(ctx, "request", 10s, [&](bool* allowed) {
    *allowed = true;
    ++attempts;
    return go::New("BUSY");
  });
  EXPECT_EQ(err, go::Canceled());
  EXPECT_EQ(attempts, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

struct Rec {
  std::string name;
  int32_t n = 0;
};
void DecodeJSON(const json& j, Rec* out) {
  RequireObject(j);
  Field(j, "name", &out->name);
  Field(j, "n", &out->n);
}

TEST(Decode, SyncResultMembers) {
  Rec rec;
  ASSERT_FALSE(UnmarshalSyncResult(R"({"result":{"name":"x","n":3},"inputToken":12})", &rec));
  EXPECT_EQ(rec.name, "x");
  std::vector<Rec> list;
  ASSERT_FALSE(UnmarshalSyncResult(R"({"results":[{"name":"a"},{"name":"b"}]})", &list));
  EXPECT_EQ(list.size(), 2u);
  ASSERT_FALSE(UnmarshalSyncResult(R"({"name":"whole","n":1})", &rec));
  EXPECT_EQ(rec.name, "whole");
  ASSERT_FALSE(UnmarshalSyncResult(R"([{"name":"arr"}])", &list));
  EXPECT_EQ(list[0].name, "arr");
  std::string text;
  EXPECT_EQ(UnmarshalSyncResult(R"({"results":["only in results"]})", &text).Text(),
            "code: 1200, message: failed to unmarshal sync result");
  EXPECT_FALSE(UnmarshalSyncResult<Rec>(R"({"anything":1})", nullptr));
}

TEST(Stream, ChunkDecodingAndDelivery) {
  StreamData<std::string> c;
  ASSERT_FALSE(DecodeStreamData(R"({"progress":40,"result":"x","results":["a","b"],"inputToken":7,"stage":"s"})", true, &c));
  EXPECT_EQ(c.Result, "a");
  EXPECT_EQ(c.Progress, 100);
  EXPECT_TRUE(c.IsFinal);
  EXPECT_EQ(c.InputToken, 7);
  EXPECT_EQ(c.Extra, json({{"inputToken", 7}}));
  ASSERT_FALSE(DecodeStreamData(R"({"progress":0,"result":""})", false, &c));
  EXPECT_FALSE(StreamDataDelivered(c));
  StreamData<std::optional<std::vector<std::string>>> list;
  ASSERT_FALSE(DecodeStreamData(R"({"progress":0,"result":[]})", false, &list));
  EXPECT_TRUE(StreamDataDelivered(list));
  ASSERT_FALSE(DecodeStreamData(R"({"progress":0,"result":null})", false, &list));
  EXPECT_FALSE(StreamDataDelivered(list));
  EXPECT_TRUE(DecodeStreamData(R"({"result":5})", false, &c));
  EXPECT_TRUE(DecodeStreamData("not json", false, &c));
}

TEST(Cancel, TaskNamesOfTheTable) {
  const struct {
    uint32_t service;
    json payload;
    const char* want;
  } cases[] = {
      {2, {{"lora_id", "summary_title"}}, "summary_title"},
      {4, {{"b_service_id", 4}}, "intention"},
      {4, {{"b_service_id", 5}, {"task_type", "classification_topic"}}, "classification"},
      {4, {{"b_service_id", 5}, {"task_type", "correct"}}, "correct"},
      {4, {{"b_service_id", 6}}, "script_segmenter"},
      {4, {{"b_service_id", 7}}, "graph_splitter"},
      {8, {{"chat_action", "chat_turn"}}, "chat_turn"},
      {8, {{"chat_action", "session_open"}}, ""},
      {10, {{"task_type", "embedding"}}, "audio_embedding"},
      {14, {{"task_type", "speaker"}}, "speaker"},
      {10, {{"task_type", "asr_streaming_push"}}, ""},
      {11, {{"lora_id", "ner"}}, "ner"},
      {12, {{"task_types", {"face_detect"}}}, "face"},
      {12, {{"task_types", {"face", "video_clips"}}}, ""},
      {12, {{"task_types", {"shot_label"}}}, "video_shot_label"},
      {12, {{"task_types", {"extract_subtitle"}}}, "extract_subtitle"},
      {5, {{"task", "embedding"}}, ""},
      {2, json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AdditionalCancelTask(c.service, c.payload), c.want) << c.payload.dump();
}

}  // namespace
}  // namespace engine::zudivi
