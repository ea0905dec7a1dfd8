// The stored JSON forms of the shared records: exact texts, round trips, and damaged texts.
#include "center/genpb/stored_forms.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace norvik::center {
namespace {

TEST(StoredForms, ErrorInfoLeavesOutEmptyMembers) {
  ErrorInfo e;
  e.set_code("NODE_FAILED");
  e.set_message("a <b> & c");
  (*e.mutable_context())["z"] = "1";
  (*e.mutable_context())["a"] = "2";
  const std::string text = ErrorInfoJson(e);
  EXPECT_EQ(text, R"({"code":"NODE_FAILED","message":"a \u003cb\u003e \u0026 c","context":{"a":"2","z":"1"}})");
  ErrorInfo back;
  ASSERT_FALSE(ParseErrorInfoJson(text, &back));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, e));
  EXPECT_EQ(ErrorInfoJson(ErrorInfo()), "{}");
}

TEST(StoredForms, ResourceVectorAndExhaustions) {
  ResourceVector r;
  (*r.mutable_items())["memory_mb"] = 8192;
  (*r.mutable_items())["cpu_cores"] = 0.5;
  EXPECT_EQ(ResourceVectorJson(r), R"({"items":{"cpu_cores":0.5,"memory_mb":8192}})");
  ResourceVector back;
  ASSERT_FALSE(ParseResourceVectorJson(ResourceVectorJson(r), &back));
  EXPECT_EQ(back.items().at("memory_mb"), 8192);
  EXPECT_EQ(ResourceVectorJson(ResourceVector()), "{}");

  Node node;
  EXPECT_EQ(RetrySessionExhaustionsJson(node.retry_session_exhaustions()), "null");
  auto* x = node.add_retry_session_exhaustions();
  x->set_session_index(1);
  x->set_session_id("center-1");
  x->set_retries_used(5);
  x->mutable_exhausted_at()->set_seconds(1800000000);
  x->mutable_exhausted_at()->set_nanos(5);
  x->mutable_last_error()->set_code("STREAM_TIMEOUT");
  const std::string text = RetrySessionExhaustionsJson(node.retry_session_exhaustions());
  EXPECT_EQ(text, R"([{"session_index":1,"session_id":"center-1","retries_used":5,)"
                  R"("exhausted_at":{"seconds":1800000000,"nanos":5},"last_error":{"code":"STREAM_TIMEOUT"}}])");
  Node back_node;
  ASSERT_FALSE(ParseRetrySessionExhaustionsJson(text, back_node.mutable_retry_session_exhaustions()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back_node, node));
}

TEST(StoredForms, StringListsAndDamagedTexts) {
  Node node;
  EXPECT_EQ(StringListJson(node.depends_on()), "null");
  EXPECT_EQ(StringListJson(node.scheduling_labels(), /*empty_as_array=*/true), "[]");
  node.add_depends_on("probe");
  node.add_depends_on("asr");
  EXPECT_EQ(StringListJson(node.depends_on()), R"(["probe","asr"])");

  google::protobuf::RepeatedPtrField<std::string> list;
  for (const char* empty : {"", "null", "[]"}) {
    EXPECT_FALSE(ParseStringListJson(empty, &list)) << empty;
    EXPECT_TRUE(list.empty());
  }
  EXPECT_TRUE(ParseStringListJson("[\"a\", 1]", &list));
  EXPECT_TRUE(ParseStringListJson("{not json", &list));

  ErrorInfo e;
  EXPECT_FALSE(ParseErrorInfoJson(R"({"code":"X","unknown":[1,2]})", &e));  // unknown members ignored
  EXPECT_EQ(e.code(), "X");
  ErrorInfo partial;
  EXPECT_TRUE(ParseErrorInfoJson(R"({"code":"Y","message":7})", &partial));
  EXPECT_EQ(partial.code(), "Y");  // what was decoded before the failure stays
}

}  // namespace
}  // namespace norvik::center
