// The engine and center calls against a scripted fake server on a real socket: how each reply
// stream ends up (clips, scores, snapshot, saved output or the call's fixed message), what the
// requests carry on the wire, and the limits on reply size.
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "center/service.pb.h"
#include "error_outcome.h"
#include "fake_backend.h"
#include "mcp_server/backend/backend.h"
#include "mcp_server/backend/endpoint.h"
#include "rerank.pb.h"
#include "search_orchestrator.pb.h"

namespace zelkor::mcp::backend {
namespace {

using nlohmann::json;
using test::FakeBackend;
using test::Outcome;
using Reply = search_orchestrator::SearchResponse;

constexpr int kUnavailable = 14;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

// A complete result with clips for the given asset ids.
Reply Complete(std::vector<std::int64_t> ids, bool fast, int head_code = -1) {
  Reply r;
  if (head_code >= 0) r.mutable_head()->set_code(head_code);
  auto* complete = r.mutable_data()->mutable_complete();
  complete->set_is_fast_result(fast);
  for (auto id : ids) {
    auto* clip = complete->add_clips();
    clip->set_asset_id(id);
    clip->set_content("moment " + std::to_string(id));
  }
  return r;
}

// A final result with one clip whose content pads the reply to exactly `bytes`.
Reply Sized(std::size_t bytes) {
  Reply r = Complete({42}, false);
  auto* clip = r.mutable_data()->mutable_complete()->mutable_clips(0);
  clip->set_content(std::string(bytes, 'x'));
  // Shrink the content by the framing the lengths add (their size settles after a pass or two).
  while (r.ByteSizeLong() != bytes) {
    clip->mutable_content()->resize(clip->content().size() - (r.ByteSizeLong() - bytes));
  }
  return r;
}

Reply Stage(int which) {
  Reply r;
  if (which == 2) r.mutable_data()->mutable_retrieval()->add_clips()->set_asset_id(99);
  if (which == 3) r.mutable_data()->mutable_fusion()->add_clips()->set_asset_id(98);
  r.mutable_data()->set_is_final(true);
  return r;
}

Reply HeadOnly(int code) {
  Reply r;
  r.mutable_head()->set_code(code);
  return r;
}

std::string Len(const std::string& bytes) { return std::string(1, static_cast<char>(bytes.size())) + bytes; }

// "ok:" and the clips' asset ids, or the error's display text.
std::string SearchOutcome(const std::string& endpoint) {
  Runtime runtime;
  std::string out;
  std::string error = Outcome([&] {
    auto clips = search_call(runtime, endpoint, "dogs", {1, 2}, {9});
    out = "ok:";
    for (const auto& c : clips) out += std::to_string(c.asset_id) + ",";
  });
  return error == "ok" ? out : error;
}

class BackendTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(BackendTest, SearchStreamsEndAsTheirFinalResultOrTheirMessage) {
  const std::string unavailable = "temporarily_unavailable: BREL search is unavailable. Keep Zelkor running and retry.";
  const std::string error = "temporarily_unavailable: BREL search returned an error. Retry when indexing and models are ready.";
  const std::string interrupted = "temporarily_unavailable: BREL search was interrupted. Retry the query.";
  const std::string unfinished = "temporarily_unavailable: BREL search ended before its final result. Retry the query.";
  // Malformed replies: a float field sent as a varint, text that is not UTF-8.
  std::string float_as_varint = "\x1a" + Len("\x2a" + Len("\x0a" + Len(std::string("\x20\x01", 2))));
  std::string bad_utf8 = "\x1a" + Len("\x2a" + Len("\x0a" + Len("\x32\x02\xff\xfe")));
  // A head whose common head carries a session id the client does not read.
  Reply with_session = Complete({7}, false);
  with_session.mutable_head()->mutable_commhead()->set_sessionid("s-1");
  struct Case {
    const char* name;
    json steps;
    std::string expected;
  } cases[] = {
      {"fast then final", {test::Send(Complete({1}, true)), test::Send(Complete({2, 3}, false))}, "ok:2,3,"},
      {"two finals keep the later", {test::Send(Complete({4}, false)), test::Send(Complete({5}, false))}, "ok:5,"},
      {"final then fast", {test::Send(Complete({4}, false)), test::Send(Complete({6}, true))}, "ok:4,"},
      {"only fast", {test::Send(Complete({1}, true)), test::Send(Complete({2}, true))}, unfinished},
      {"only stages", {test::Send(Stage(2)), test::Send(Stage(3))}, unfinished},
      {"nothing at all", json::array(), unfinished},
      {"head codes 0 and 200", {test::Send(HeadOnly(0)), test::Send(Complete({8}, false, 200))}, "ok:8,"},
      {"no head, session id", {test::Send(with_session)}, "ok:7,"},
      {"empty clips", {test::Send(Complete({}, false))}, "ok:"},
      {"code 500 after good replies", {test::Send(Complete({4}, false)), test::Send(HeadOnly(500)),
                                       test::Send(Complete({5}, false))}, error},
      {"error status first", {test::Status(kUnavailable, "busy")}, unavailable},
      {"error trailer after a complete result", {test::Send(Complete({4}, false)), test::Status(kInternal, "x")},
       interrupted},
      {"float as varint", {test::SendBytes(float_as_varint)}, interrupted},
      {"invalid UTF-8", {test::SendBytes(bad_utf8)}, interrupted},
      {"server gone mid-stream", {test::Send(Complete({4}, false)), test::Exit()}, interrupted},
      {"reply of exactly 16 MiB", {test::Send(Sized(kReplyLimit))}, "ok:42,"},
      {"reply of 16 MiB and one byte", {test::Send(Complete({4}, false)), test::Send(Sized(kReplyLimit + 1))},
       interrupted},
  };
  for (const auto& c : cases) {
    FakeBackend fake(dir_, {c.steps});
    EXPECT_EQ(SearchOutcome(fake.endpoint()), c.expected) << c.name;
  }
}

rerank::RerankResponse Scores(std::vector<std::pair<int, float>> results, int head_code = -1) {
  rerank::RerankResponse r;
  if (head_code >= 0) r.mutable_head()->set_code(head_code);
  for (auto [index, score] : results) {
    auto* result = r.mutable_data()->add_results();
    result->set_index(index);
    result->set_relevance_score(score);
    result->set_content("ignored");
  }
  return r;
}

TEST_F(BackendTest, RerankScoresEveryDocumentOnceInIndexOrder) {
  const std::string invalid = "temporarily_unavailable: BREL returned invalid ranking indices or scores.";
  const std::string incomplete =
      "temporarily_unavailable: BREL did not score every eligible candidate; retry with a smaller scope.";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::string score_as_varint = "\x12" + Len("\x0a" + Len(std::string("\x08\x00\x10\x01", 4)));
  struct Case {
    const char* name;
    int documents;
    json steps;
    std::string expected;
  } cases[] = {
      {"out of order", 3, {test::Send(Scores({{2, 0.2f}, {0, 0.5f}})), test::Send(Scores({{1, 0.25f}}))},
       "0=0.5 1=0.25 2=0.2 "},
      {"repeated keeps the later", 2, {test::Send(Scores({{0, 0.1f}, {0, 0.9f}, {1, 0.3f}}, 200))}, "0=0.9 1=0.3 "},
      {"no documents", 0, {test::Send(Scores({}))}, ""},
      {"missing one", 3, {test::Send(Scores({{0, 1}, {1, 1}}))}, incomplete},
      {"index past the end", 3, {test::Send(Scores({{0, 1}, {1, 1}, {2, 1}, {3, 1}}))}, invalid},
      {"negative index", 3, {test::Send(Scores({{0, 1}, {1, 1}, {2, 1}, {-1, 1}}))}, invalid},
      {"NaN", 3, {test::Send(Scores({{0, 1}, {1, nan}, {2, 1}}))}, invalid},
      {"infinite", 3, {test::Send(Scores({{0, 1}, {1, 1}, {2, -inf}}))}, invalid},
      {"head code", 1, {test::Send(Scores({{0, 1}})), test::Send(Scores({}, 3))},
       "temporarily_unavailable: BREL reported a reranking error; retry when its models are ready."},
      {"error status first", 1, {test::Status(kUnimplemented)},
       "temporarily_unavailable: BREL reranking is unavailable. Keep Zelkor running and retry."},
      {"score as varint", 1, {test::SendBytes(score_as_varint)},
       "temporarily_unavailable: BREL reranking stream was interrupted; retry."},
      {"error trailer", 1, {test::Send(Scores({{0, 1}})), test::Status(kInternal)},
       "temporarily_unavailable: BREL reranking stream was interrupted; retry."},
      {"reply of 16 MiB and one byte", 1, {test::Send(Scores({{0, 1}})), test::Fill("", 2, kReplyLimit + 1 - 5)},
       "temporarily_unavailable: BREL reranking stream was interrupted; retry."},
  };
  for (const auto& c : cases) {
    FakeBackend fake(dir_, {c.steps});
    Runtime runtime;
    std::string scores;
    std::string outcome = Outcome([&] {
      std::vector<std::string> documents;
      for (int i = 0; i < c.documents; ++i) documents.push_back("doc " + std::to_string(i));
      for (const auto& s : rerank_call(runtime, fake.endpoint(), "q", documents)) {
        std::ostringstream text;
        text << s.index << "=" << s.score << " ";
        scores += text.str();
      }
    });
    EXPECT_EQ(outcome == "ok" ? scores : outcome, c.expected) << c.name;
  }
}

TEST_F(BackendTest, EngineRequestsCarryTheirFixedFieldsAndAFreshHead) {
  rerank::RerankResponse scored;
  for (int i = 0; i < 2; ++i) scored.mutable_data()->add_results()->set_index(i);
  FakeBackend fake(dir_, {{test::Send(Complete({1}, false))}, {test::Send(Complete({1}, false))}, {test::Send(scored)}});
  RuntimeSlot slot;
  Backend::search(slot, fake.endpoint(), "", {}, {});
  Backend::search(slot, fake.endpoint(), "cats", {5, -2}, {9, 7});
  Backend::rerank(slot, fake.endpoint(), "q", {"a", "b"});
  auto records = fake.records();
  ASSERT_EQ(records.size(), 3u);

  std::string empty = test::Unhex(records[0]["request"]);
  search_orchestrator::SearchRequest first, second;
  ASSERT_TRUE(first.ParseFromString(empty));
  ASSERT_TRUE(second.ParseFromString(test::Unhex(records[1]["request"])));
  // The empty search still sends data with an empty filters message and nothing else.
  std::string data = first.data().SerializeAsString();
  EXPECT_EQ(test::Hex(data), "1200");
  EXPECT_EQ(records[0]["method"], "/search_orchestrator.SearchOrchestrator/Search");
  EXPECT_EQ(second.data().query(), "cats");
  EXPECT_EQ(std::vector<std::int64_t>(second.data().filters().asset_ids().begin(),
                                      second.data().filters().asset_ids().end()),
            (std::vector<std::int64_t>{5, -2}));
  EXPECT_EQ(second.data().filters().source_types_size(), 2);
  EXPECT_FALSE(second.data().has_config());

  rerank::RerankRequest rerank;
  ASSERT_TRUE(rerank.ParseFromString(test::Unhex(records[2]["request"])));
  EXPECT_EQ(records[2]["method"], "/rerank.Rerank/Rerank");
  // Documents (2), query (1) and high_priority (6) only: no search type, candidates or embedding.
  EXPECT_EQ(test::Hex(rerank.data().SerializeAsString()), "0a0171" "120161" "120162" "3001");

  std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto* head : {&first.head(), &second.head(), &rerank.head()}) {
    EXPECT_EQ(head->commhead().version(), 1);
    EXPECT_TRUE(std::regex_match(head->commhead().requestid(), uuid4)) << head->commhead().requestid();
    EXPECT_FALSE(head->has_user());
    ids.insert(head->commhead().requestid());
  }
  EXPECT_EQ(ids.size(), 3u);
  // A runtime is built once for the tool call and reused.
  EXPECT_FALSE(slot.empty());
}

norvik::center::GetTaskPanelSnapshotResponse Panel(std::uint32_t version, std::string id, int assets) {
  norvik::center::GetTaskPanelSnapshotResponse r;
  r.set_snapshot_id(std::move(id));
  r.set_sampled_at_ms(1700000000123);
  r.set_classification_version(version);
  r.set_analyzing(4);
  r.set_queueing(5);
  r.set_error(6);
  r.set_unclassified(8);
  for (int i = 0; i < assets; ++i) {
    auto* a = r.add_assets();
    a->set_asset_id("a" + std::to_string(i));
    a->set_workflow_id("w");
    a->set_workflow_status(3);
    a->set_classification(norvik::center::TASK_PANEL_CLASSIFICATION_DONE);
    a->add_stages()->set_progress(50);
  }
  return r;
}

TEST_F(BackendTest, TaskPanelSnapshotAcceptsOnlyVersionTwoWithAnId) {
  const std::string unsupported = "unsupported_capability: The running NVK does not expose compatible task-panel status";
  const std::string version = "unsupported_capability: Unsupported analysis-status projection version";
  struct Case {
    const char* name;
    json steps;
    std::string expected;
  } cases[] = {
      {"two assets with counts", {test::Send(Panel(2, "snap-1", 2))}, "ok:snap-1/2"},
      {"empty snapshot", {test::Send(Panel(2, "snap-2", 0))}, "ok:snap-2/0"},
      // A count the client does not read may come in any wire type; the version may not.
      {"count as text", {test::SendBytes(Panel(2, "s", 0).SerializeAsString() + "\x22\x01x")}, "ok:s/0"},
      {"version as text", {test::SendBytes(std::string("\x0a\x01s\x1a\x01\x02", 6))}, unsupported},
      {"version 1", {test::Send(Panel(1, "s", 1))}, version},
      {"version 3", {test::Send(Panel(3, "s", 1))}, version},
      {"version absent", {test::Send(Panel(0, "s", 1))}, version},
      {"empty id", {test::Send(Panel(2, "", 1))}, version},
      {"unimplemented", {test::Status(kUnimplemented, "method not implemented")}, unsupported},
      {"no reply message", json::array(), unsupported},
      {"reply of 16 MiB and one byte", {test::Fill("", 1, kReplyLimit + 1 - 5)}, unsupported},
  };
  for (const auto& c : cases) {
    FakeBackend fake(dir_, {c.steps});
    Runtime runtime;
    std::string got;
    std::string outcome = Outcome([&] {
      auto s = Backend::task_panel_snapshot(runtime, fake.endpoint());
      got = "ok:" + s.snapshot_id + "/" + std::to_string(s.assets.size());
      if (!s.assets.empty()) {
        EXPECT_EQ(s.assets[0].asset_id, "a0");
        EXPECT_EQ(s.assets[0].workflow_status, 3);
        EXPECT_EQ(s.assets[0].classification, static_cast<int>(PanelClass::kDone));
        EXPECT_EQ(s.sampled_at_ms, 1700000000123);
      }
    });
    EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected) << c.name;
    if (std::string(c.name) == "two assets with counts") {
      // Only template_id and the version travel, with the 4 s grpc-timeout.
      auto record = fake.records().at(0);
      EXPECT_EQ(record["method"], "/norvik.center.CenterService/GetTaskPanelSnapshot");
      EXPECT_EQ(record["request"], test::Hex(std::string("\x0a\x15zelkor_asset_analysis\x10\x02")));
      EXPECT_GT(record["timeout_ms"].get<long long>(), 2000);
      EXPECT_LE(record["timeout_ms"].get<long long>(), 4100);  // the header rounds up
    }
  }
}

TEST_F(BackendTest, TaskPanelSnapshotGivesUpAtItsTimeoutWithinALongerBudget) {
  Limits shortened = limits();
  shortened.task_panel_timeout = std::chrono::milliseconds(300);
  set_limits(shortened);
  FakeBackend fake(dir_, {{test::Sleep(3000), test::Send(Panel(2, "late", 0))}});
  Runtime runtime;
  std::string outcome = execution::scoped_until(
      go::Context::Background(), execution::Clock::now() + std::chrono::seconds(60),
      [&] { return Outcome([&] { Backend::task_panel_snapshot(runtime, fake.endpoint()); }); });
  set_limits(Limits{});
  EXPECT_EQ(outcome, "unsupported_capability: The running NVK does not expose compatible task-panel status");
  EXPECT_LE(fake.records().at(0)["timeout_ms"].get<long long>(), 300);
}

TEST_F(BackendTest, SavedOutputIsReturnedAsReceivedWithinItsLargerLimit) {
  const std::string unreadable =
      "temporarily_unavailable: NVK could not read the existing output. Keep Zelkor running and retry.";
  // result 1 and then output_json of the given size.
  const std::string ok_prefix("\x08\x01", 2);
  auto answer = [](int result, const std::string& json, const std::string& message) {
    norvik::center::GetTaskOutputByAssetResponse r;
    r.set_result(static_cast<norvik::center::GetTaskOutputResult>(result));
    r.set_output_json(json);
    r.set_error_message(message);
    return test::Send(r);
  };
  struct Case {
    const char* name;
    json steps;
    std::string expected;
  } cases[] = {
      {"ok", {answer(1, "{\"a\":1}", "")}, "1|{\"a\":1}|"},
      {"asset not found", {answer(2, "", "no asset")}, "2||no asset"},
      {"node not found", {answer(3, "", "")}, "3||"},
      {"node not complete", {answer(4, "", "")}, "4||"},
      {"collected", {answer(5, "", "gone")}, "5||gone"},
      {"output that is not JSON", {answer(1, "{not json", "")}, "1|{not json|"},
      {"20 MiB", {test::Fill(ok_prefix, 2, 20 << 20)}, "1|20971520|"},
      {"32 MiB plus one byte", {test::Fill(ok_prefix, 2, kSavedOutputReplyLimit + 1 - 7)}, unreadable},
      {"unimplemented", {test::Status(kUnimplemented)}, unreadable},
      {"server gone", {test::Exit()}, unreadable},
  };
  for (const auto& c : cases) {
    FakeBackend fake(dir_, {c.steps});
    RuntimeSlot slot;
    std::string got;
    std::string outcome = Outcome([&] {
      auto out = Backend::task_output_by_asset(slot, fake.endpoint(), "asset-1", "vlm");
      std::string json = out.output_json.size() > 1000 ? std::to_string(out.output_json.size()) : out.output_json;
      got = std::to_string(out.result) + "|" + json + "|" + out.error_message;
    });
    EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected) << c.name;
  }
  // The 32 MiB case is exactly one byte over: prefix (2) + tag (1) + length varint (4).
  EXPECT_EQ(2 + 1 + 4 + (kSavedOutputReplyLimit + 1 - 7), kSavedOutputReplyLimit + 1);

  FakeBackend fake(dir_, {{answer(1, "{}", "")}});
  RuntimeSlot slot;
  Backend::task_output_by_asset(slot, fake.endpoint(), "", "whole_summary");
  auto record = fake.records().at(0);
  EXPECT_EQ(record["method"], "/norvik.center.CenterService/GetTaskOutputByAsset");
  EXPECT_EQ(record["request"], test::Hex("\x12\x0dwhole_summary"));  // the empty asset id is not sent
  EXPECT_EQ(record["timeout_ms"], -1);
  EXPECT_EQ(saved_output_error().display(),
            "temporarily_unavailable: NVK returned invalid saved JSON. Retry after analysis completes.");
}

}  // namespace
}  // namespace zelkor::mcp::backend
