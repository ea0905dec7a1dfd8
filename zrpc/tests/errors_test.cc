// The engine's error value: text form, codes of other errors, gRPC status.
#include "zrpc/errors/errors.h"

#include <gtest/gtest.h>

#include "go/context.h"

namespace ze = zrpc::errors;

namespace {

TEST(ZrpcErrors, NewfFormatsMessageAndTextForm) {
  go::Error err = ze::Newf(1000, "bad field %s", "x");
  EXPECT_EQ(ze::ErrMsg(err), "bad field x");
  EXPECT_EQ(ze::ErrCode(err), 1000);
  EXPECT_EQ(err.Text(), "code: 1000, message: bad field x");
  EXPECT_EQ(ze::ErrNotFoundObject().Text(), "code: 1007, message: not found object");
  EXPECT_EQ(ze::Newf(1005, "panic triggered: %+v", "boom").Text(), "code: 1005, message: panic triggered: boom");
}

TEST(ZrpcErrors, PredefinedValuesAreSharedAndEndOfFileAndStreamShareACode) {
  EXPECT_EQ(ze::ErrEndOfFile(), ze::ErrEndOfFile());
  EXPECT_EQ(ze::ErrCode(ze::ErrEndOfFile()), ze::ErrCode(ze::ErrEndOfStream()));
  EXPECT_NE(ze::ErrMsg(ze::ErrEndOfFile()), ze::ErrMsg(ze::ErrEndOfStream()));
  EXPECT_TRUE(go::Is(go::Wrap(ze::ErrTimeout(), "call"), ze::ErrTimeout()));
}

TEST(ZrpcErrors, OtherErrorsAre999WithTheirOwnText) {
  EXPECT_EQ(ze::ErrCode(go::Canceled()), 999);
  EXPECT_EQ(ze::ErrMsg(go::Canceled()), "context canceled");
  EXPECT_EQ(ze::ErrCode(go::DeadlineExceeded()), 999);
  go::Error fs = go::New("open /x: no such file or directory");
  EXPECT_EQ(ze::ErrCode(fs), 999);
  EXPECT_EQ(ze::ErrMsg(fs), "open /x: no such file or directory");
}

TEST(ZrpcErrors, StatusCarriesTheCodeAsItIs) {
  grpc::Status s = ze::ToGRPCStatus(ze::New(1200, "invalid data"));
  EXPECT_EQ(static_cast<int>(s.error_code()), 1200);
  EXPECT_EQ(s.error_message(), "invalid data");
  EXPECT_TRUE(ze::ToGRPCStatus(go::Error()).ok());
  EXPECT_EQ(ze::ToGRPCStatus(go::New("x")).error_code(), grpc::StatusCode::UNKNOWN);
}

}  // namespace
