// The common heads schema: names, numbers and the presence of pageNumber are what callers see.
#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "zrpc/common/common.pb.h"

namespace {

TEST(CommonHeads, FileAndPackage) {
  const auto* file = zrpc::common::RequestHead::descriptor()->file();
  EXPECT_EQ(file->name(), "zrpc/common/common.proto");
  EXPECT_EQ(file->package(), "zrpc.common");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->message_type_count(), 8);
  EXPECT_EQ(file->enum_type_count(), 1);
}

TEST(CommonHeads, JsonNamesAreTheFieldNames) {
  zrpc::common::ResponseHead head;
  head.mutable_commhead()->set_requestid("r1");
  head.mutable_commhead()->set_sessionid("s1");
  head.mutable_commhead()->set_version(2);
  head.set_code(1000);
  head.set_msg("bad");
  head.set_cost(7);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(head, &json).ok());
  EXPECT_EQ(json,
            R"({"commHead":{"version":2,"requestId":"r1","sessionId":"s1"},)"
            R"("code":1000,"msg":"bad","cost":7})");
}

TEST(CommonHeads, PageNumberKeepsPresence) {
  zrpc::common::PaginationRequest absent, zero;
  zero.set_pagenumber(0);
  EXPECT_FALSE(absent.has_pagenumber());
  EXPECT_TRUE(zero.has_pagenumber());
  EXPECT_EQ(absent.SerializeAsString(), "");
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x18\x00", 2));

  zrpc::common::PaginationRequest back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_pagenumber());
  EXPECT_EQ(back.GetDescriptor()->FindFieldByName("pageNumber")->containing_oneof()->name(),
            "_pageNumber");
}

TEST(CommonHeads, AbsentHeadReadsAsZeroValues) {
  zrpc::common::EmptyRequest req;
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_FALSE(req.has_head());
  EXPECT_EQ(req.head().commhead().requestid(), "");
  EXPECT_EQ(req.head().user().id(), "");
}

}  // namespace
