// The two tasks in process, through the entry the service's dispatcher calls: start-up, whole
// texts with their progress replies, bad input, cancellation, and streaming sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "common/global_objects.h"
#include "reranker/graph_splitter_service/graph_splitter_service.h"
#include "reranker/request_context.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"

namespace {

using nlohmann::json;
using Extra = AppConfig::ExtraValue;

GraphSplitterEmbeddingResult embed(const std::vector<std::string>& texts) {
  GraphSplitterEmbeddingResult r;
  r.ok = true;
  for (const std::string& t : texts) {
    std::vector<float> v = semantic_asr_splitter::testing::FakeEmbedding::vector_for(t);
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    r.embeddings.push_back(v);
  }
  r.input_tokens = static_cast<int>(texts.size());
  return r;
}

// The test's callback: the default one, or a test's own for a while.
std::mutex callback_mu;
GraphEmbeddingCallback override_callback;

void start_service(int ttl_seconds = 0) {
  AppConfig config;
  config.extra["graph_script"] = Extra{Extra::Map{{"streaming_session_ttl_seconds", Extra{int32_t{ttl_seconds}}}}};
  ASSERT_TRUE(graph_splitter_init(config, [](const std::vector<std::string>& t) {
    GraphEmbeddingCallback cb;
    {
      std::lock_guard<std::mutex> lock(callback_mu);
      cb = override_callback;
    }
    return cb ? cb(t) : embed(t);
  }));
}

ParsedRequest request_of(const std::string& payload, const std::string& txid = "tx") {
  ParsedRequest r;
  r.receive_state = 0;
  r.transaction_id = txid;
  r.response_id = "client";
  r.service_id = 5;
  r.payload = payload;
  return r;
}

std::vector<json> drain_progress() {
  std::vector<json> out;
  ResponseItem item;
  while (global_objects().response_queue.pop(item)) out.push_back(json::parse(item.json_text));
  return out;
}

std::string topic(const char* sentence, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(sentence) + " ";
  return s;
}

const std::string kText = topic("We cook pasta with garlic in the oven until the kitchen smells of it.", 12) +
                          topic("The team scored a late goal in the match and the crowd went quiet now.", 12) +
                          topic("Rain and wind came with the storm tonight and shook the old windows.", 12);

TEST(GraphSplitterService, StartUpAndWholeTexts) {
  EXPECT_FALSE(graph_splitter_init(AppConfig{}, nullptr));
  start_service();
  drain_progress();
  const CommonResult r = graph_splitter_r5_worker(request_of(json{{"task", "graph_splitter"}, {"input", kText}, {"chunk_size", 150}}.dump()));
  ASSERT_EQ(r.status, 2) << r.error.value_or("");
  const json payload = json::parse(r.payload);
  EXPECT_EQ(payload["stage"], "completed");
  EXPECT_EQ(payload["progress"], 100);
  EXPECT_TRUE(payload["elapsed_ms"].is_number_float());
  EXPECT_GE(payload["chunk_count"].get<int>(), 3);
  EXPECT_EQ(payload["texts"].size(), payload["result"].size());
  EXPECT_EQ(payload["result"][0]["index"], 0);
  EXPECT_EQ(payload["result"][0]["start"], 0);
  EXPECT_EQ(payload["result"].back()["end"], static_cast<int>(kText.size()) - 1);  // the trailing space is trimmed
  EXPECT_GT(payload["inputToken"].get<int>(), 0);
  const std::vector<json> progress = drain_progress();
  ASSERT_FALSE(progress.empty());
  int last = 0;
  for (const json& p : progress) {
    EXPECT_EQ(p.size(), 4u);  // transaction_id, service_id, status, payload: nothing else
    EXPECT_EQ(p["status"], 1);
    const int pct = json::parse(p["payload"].get<std::string>())["progress"];
    EXPECT_GE(pct, last);
    last = pct;
  }
  EXPECT_EQ(json::parse(progress.front()["payload"].get<std::string>())["stage"], "prepare");
}

TEST(GraphSplitterService, BadInputGetsItsReply) {
  start_service();
  struct Case {
    std::string payload;
    std::string error;       // prefix of the error text
    std::string stage;
  };
  const Case cases[] = {
      {"{", "Invalid JSON", "prepare"},
      {R"({"task":"graph_splitter"})", "Missing 'input'", "prepare"},
      {R"({"task":"graph_splitter","input":5})", "Error: ", "internal"},
      {R"({"task":"graph_splitter","input":"x","stream":"yes"})", "Error: ", "internal"},
      {R"([1,2])", "Error: ", "internal"},
      {R"({"task":"graph_splitter","input":"x","chunk_overlap_sentences":-1})", "", ""},  // short text: no chunking
      {R"({"task":"graph_splitter_streaming","input":"x"})", "streaming graph splitter requires a non-empty session_id",
       "stream_invalid_request"},
      {R"({"task":"graph_splitter_streaming","session_id":""})", "streaming graph splitter requires a non-empty session_id",
       "stream_invalid_request"},
      {R"({"task":"graph_splitter_streaming","session_id":7})", "streaming graph splitter requires a non-empty session_id",
       "stream_invalid_request"},
  };
  for (const Case& c : cases) {
    const CommonResult r = graph_splitter_r5_worker(request_of(c.payload));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 2) << c.payload;
      continue;
    }
    EXPECT_EQ(r.status, 3) << c.payload;
    EXPECT_EQ(r.error->substr(0, c.error.size()), c.error) << c.payload;
    const json p = json::parse(r.payload);
    EXPECT_EQ(p["stage"], c.stage) << c.payload;
    EXPECT_EQ(p.contains("progress"), c.stage == "prepare") << c.payload;
  }
  // A negative overlap on a text long enough to chunk: an internal error, the service goes on.
  const CommonResult negative = graph_splitter_r5_worker(
      request_of(json{{"task", "graph_splitter"}, {"input", kText}, {"chunk_size", 100}, {"chunk_overlap_sentences", -1}}.dump()));
  EXPECT_EQ(negative.status, 3);
  // Invalid UTF-8 cannot be written into a reply.
  const CommonResult invalid = graph_splitter_r5_worker(request_of(json{{"input", "\xC3"}}.dump(-1, ' ', false, json::error_handler_t::ignore)));
  EXPECT_EQ(invalid.status, 2);  // the invalid byte was dropped while writing this test's payload
  ParsedRequest raw = request_of(std::string("{\"input\":\"a\xFF b\"}"));
  EXPECT_EQ(graph_splitter_r5_worker(raw).status, 3);
  drain_progress();
}

TEST(GraphSplitterService, EmbeddingFailureAndCancellation) {
  start_service();
  {
    std::lock_guard<std::mutex> lock(callback_mu);
    override_callback = [](const std::vector<std::string>&) {
      GraphSplitterEmbeddingResult r;
      r.error = "down";
      return r;
    };
  }
  CommonResult r = graph_splitter_r5_worker(request_of(json{{"input", kText}, {"chunk_size", 150}}.dump()));
  EXPECT_EQ(r.status, 2);
  json p = json::parse(r.payload);
  EXPECT_EQ(p["segmentation_status"], "embedding_failed");
  EXPECT_EQ(p["segmentation_diagnostic"]["action"], "kept_unsplit");
  EXPECT_EQ(p["chunk_count"], 1);

  {
    std::lock_guard<std::mutex> lock(callback_mu);
    override_callback = [](const std::vector<std::string>& t) {
      reranker_cancel_request("tx-cancel");
      return embed(t);
    };
  }
  r = graph_splitter_r5_worker(request_of(json{{"input", kText}, {"chunk_size", 150}}.dump(), "tx-cancel"));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.error, "CANCELLED");
  EXPECT_EQ(json::parse(r.payload), json::parse(R"({"chunk_count":0,"inputToken":0,"outputToken":0,"progress":100,"result":[],"stage":"graph_splitter","texts":[]})"));
  // A cancelled streaming request drops its session.
  graph_splitter_r5_worker(request_of(json{{"task", "graph_splitter_streaming"}, {"session_id", "c1"}, {"delta", "Hello there."}}.dump()));
  r = graph_splitter_r5_worker(request_of(
      json{{"task", "graph_splitter_streaming"}, {"session_id", "c1"}, {"delta", kText}, {"is_final", true}}.dump(), "tx-cancel"));
  EXPECT_EQ(r.error, "CANCELLED");
  EXPECT_EQ(json::parse(r.payload)["stage"], "graph_splitter_streaming");
  {
    std::lock_guard<std::mutex> lock(callback_mu);
    override_callback = nullptr;
  }
  r = graph_splitter_r5_worker(request_of(json{{"task", "graph_splitter_streaming"}, {"session_id", "c1"}, {"delta", ""}}.dump()));
  EXPECT_EQ(json::parse(r.payload)["active_preview"], "");
  drain_progress();
}

json stream(const std::string& session, const std::string& delta, bool is_final = false, json extra = json::object()) {
  json payload = {{"task", "graph_splitter_streaming"}, {"session_id", session}, {"delta", delta}};
  if (is_final) payload["is_final"] = true;
  payload.update(extra);
  const CommonResult r = graph_splitter_r5_worker(request_of(payload.dump()));
  EXPECT_EQ(r.status, 2) << r.error.value_or("");
  return r.status == 2 ? json::parse(r.payload) : json();
}

TEST(GraphSplitterStreaming, SentencesTriggersFreezingAndTheFinalRequest) {
  start_service();
  json ack = stream("s1", "");
  EXPECT_EQ(ack["stage"], "stream_waiting");
  EXPECT_EQ(ack["revision"], 0);
  EXPECT_EQ(ack["has_stable_boundary"], false);
  stream("s1", "We went ho");
  ack = stream("s1", "me. Then we");
  EXPECT_EQ(ack["has_stable_boundary"], true);
  EXPECT_EQ(ack["active_preview"], "We went home. Then we");
  EXPECT_EQ(ack["pending_chars"], 8);

  // An ideographic full stop split across two requests (held as bytes: JSON text cannot carry half
  // a character, so the worker is called with the payload object). The first request cannot
  // write its preview and fails; its text stays buffered and the second completes the sentence.
  // Blank sentences (the line feeds after it) are dropped.
  GraphSplitterState& state = global_objects().require<GraphSplitterState>();
  const auto raw_stream = [&](const std::string& delta) {
    return streaming_splitter_worker(request_of(""), state,
                                     json{{"task", "graph_splitter_streaming"}, {"session_id", "s2"}, {"delta", delta}}, nullptr);
  };
  EXPECT_THROW(raw_stream("\u4F60\u597D\xE3\x80"), json::type_error);
  const CommonResult second = raw_stream("\x82\n\n");
  ASSERT_EQ(second.status, 2);
  ack = json::parse(second.payload);
  EXPECT_EQ(ack["active_chars"], 3);
  EXPECT_EQ(ack["pending_chars"], 0);
  EXPECT_EQ(ack["has_stable_boundary"], true);

  // Enough stable text triggers a split; all but the tail chunk freeze.
  ack = stream("s3", kText, false, {{"trigger_chars", 300}, {"chunk_size", 150}});
  EXPECT_EQ(ack["stage"], "stream_segmented");
  ASSERT_GE(ack["frozen_appended"].size(), 2u);
  EXPECT_EQ(ack["frozen_appended"][0]["index"], 0);
  EXPECT_EQ(ack["frozen_appended"][0]["start"], 0);
  const int revision = ack["revision"];
  EXPECT_EQ(ack["active_start"], ack["frozen_appended"].back()["end"]);
  ack = stream("s3", "", true);
  EXPECT_EQ(ack["stage"], "completed");
  EXPECT_EQ(ack["is_final"], true);
  EXPECT_EQ(ack["active_preview"], "");
  EXPECT_GT(ack["revision"].get<int>(), revision);
  EXPECT_EQ(ack["frozen_appended"][0]["index"], revision);
  ack = stream("s3", "");
  EXPECT_EQ(ack["revision"], 0);  // a fresh session

  // A final request on an empty session; "trigger_chars" 0 never splits before the final request.
  ack = stream("s4", "", true);
  EXPECT_EQ(ack["stage"], "completed");
  EXPECT_EQ(ack["chunk_count"], 0);
  ack = stream("s5", kText, false, {{"trigger_chars", 0}});
  EXPECT_EQ(ack["stage"], "stream_waiting");
  EXPECT_EQ(ack["trigger_chars"], 0);
}

TEST(GraphSplitterStreaming, ExpiryAndConcurrency) {
  start_service(1);
  stream("old", "Some text. More");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  stream("other", "x");  // its sweep removes the idle session
  EXPECT_EQ(stream("old", "")["active_preview"], "");

  // Requests of one session wait for each other; another session goes on (expiry off).
  start_service(0);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocked = false;
  {
    std::lock_guard<std::mutex> lock(callback_mu);
    override_callback = [&](const std::vector<std::string>& t) {
      std::unique_lock<std::mutex> lock(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return embed(t);
    };
  }
  std::thread slow([&] { stream("busy", kText, true, {{"chunk_size", 150}}); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  std::atomic<bool> second_done{false};
  std::thread same([&] {
    stream("busy", "more.");
    second_done = true;
  });
  EXPECT_EQ(stream("free", "Independent text.")["stage"], "stream_waiting");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done);  // still waiting for the session's lock
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  slow.join();
  same.join();
  EXPECT_TRUE(second_done);
  {
    std::lock_guard<std::mutex> lock(callback_mu);
    override_callback = nullptr;
  }

  // Eight threads of mixed sessions with sweeps on: no deadlock, every request answered.
  start_service(1);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const json ack = stream("mix" + std::to_string((t + i) % 3), i % 7 == 6 ? "" : "A sentence here. ", i % 7 == 6,
                                {{"trigger_chars", 60}});
        answered += ack.is_object();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered, 160);
}

}  // namespace
