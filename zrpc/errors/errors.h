// The engine's one error value: a numeric code with a message. The same value fills the code and
// message of a response head, becomes the status of a failed gRPC stream, and is compared by code
// where a caller must react to a class of failure (12001 and 12002 from the model services, for
// example). Values are immutable and shared; the predefined ones below are made once.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "go/error.h"
#include "go/format.h"

namespace zrpc::errors {

// The error kind itself. Text() reads "code: %d, message: %s".
class errs : public go::ErrorValue {
 public:
  errs(int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  int64_t Code() const override { return code_; }
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

  // A gRPC status carrying the code as it is (1000 travels as status code 1000) and the message.
  grpc::Status GRPCStatus() const;

 private:
  int64_t code_;
  std::string message_;
};

// An error that is a gRPC status, as a gRPC library returns it to callers ("method X not
// implemented", a transport failure). Text(): "rpc error: code = Unimplemented desc = ...".
class StatusError : public go::ErrorValue {
 public:
  StatusError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// The name gRPC writes for a status code: "OK", "Canceled", … "Unauthenticated" for 0 to 16,
// otherwise "Code(<n>)".
std::string CodeName(int64_t code);

// A gRPC status as an error: nil for OK, else a StatusError.
go::Error StatusToError(const grpc::Status& status);

// A new error value with `code` and `message`.
go::Error New(int64_t code, std::string message);

// A new error value whose message is `format` filled in printf style (Go verbs).
template <typename... Args>
go::Error Newf(int64_t code, std::string_view format, const Args&... args) {
  return New(code, go::Sprintf(format, args...));
}

// The code of an error value; 999 for any other present error (a file-system failure, a
// context's end). 0 for nil.
int64_t ErrCode(const go::Error& err);
// The message of an error value; any other error's own text. Empty for nil.
std::string ErrMsg(const go::Error& err);
// The error as a gRPC status: an error value's GRPCStatus(); a StatusError's own status; any
// other error ends the call the gRPC library's usual way (UNKNOWN with the error's text). OK
// for nil.
grpc::Status ToGRPCStatus(const go::Error& err);
// The error value an error is, or nullptr when it is another kind.
const errs* AsErrs(const go::Error& err);

// Code space shared by every engine package.
enum Code : int64_t {
  kInternalNetwork = 999,
  kInvalidArgument = 1000,
  kOutOfListBoundary = 1002,
  kUnexpectedDataType = 1003,
  kEmptyData = 1004,
  kPanic = 1005,
  kObjectExists = 1006,
  kNotFoundObject = 1007,
  kMismatch = 1008,
  kEndOfFile = 1009,
  kExpiredTime = 1011,
  kTimeout = 1012,
  kCancelled = 1013,
  kInvalidData = 1200,
  kRuntimeFatal = 12001,
  kRuntimeRestartRequired = 12002,
  kEngineHandoffInProgress = 12003,
  kRouterUnavailable = 12004,
  kStaleState = 12005,
  kDeliveryUncertain = 12006,
};

// Predefined values; every call returns the same shared value.
const go::Error& ErrInternalNetwork();     // 999 "internal network error"
const go::Error& ErrInvalidArgument();     // 1000 "invalid argument"
const go::Error& ErrOutOfListBoundary();   // 1002 "out of the list boundary"
const go::Error& ErrUnexpectedDataType();  // 1003 "unexpected data type"
const go::Error& ErrEmptyData();           // 1004 "empty data"
const go::Error& ErrObjectExists();        // 1006 "object exists"
const go::Error& ErrNotFoundObject();      // 1007 "not found object"
const go::Error& ErrMismatch();            // 1008 "mismatch"
const go::Error& ErrEndOfFile();           // 1009 "end of file"
const go::Error& ErrEndOfStream();         // 1009 "end of stream"
const go::Error& ErrExpiredTime();         // 1011 "expired time"
const go::Error& ErrTimeout();             // 1012 "timeout"
const go::Error& ErrCancelled();           // 1013 "cancelled"
const go::Error& ErrInvalidData();         // 1200 "invalid data"

}  // namespace zrpc::errors
