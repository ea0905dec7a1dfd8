#include "zrpc/errors/errors.h"

namespace zrpc::errors {

std::string errs::Text() const { return go::Sprintf("code: %d, message: %s", code_, message_); }

grpc::Status errs::GRPCStatus() const { return grpc::Status(static_cast<grpc::StatusCode>(code_), message_); }

go::Error New(int64_t code, std::string message) { return go::Error(std::make_shared<errs>(code, std::move(message))); }

const errs* AsErrs(const go::Error& err) { return err ? dynamic_cast<const errs*>(err.get()) : nullptr; }

int64_t ErrCode(const go::Error& err) {
  if (!err) return 0;
  const errs* e = AsErrs(err);
  return e ? e->code() : kInternalNetwork;
}

std::string ErrMsg(const go::Error& err) {
  if (!err) return "";
  const errs* e = AsErrs(err);
  return e ? e->message() : err.Text();
}

std::string CodeName(int64_t code) {
  static const char* const kNames[] = {"OK",           "Canceled",         "Unknown",           "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",     "AlreadyExists",     "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
                                       "Unimplemented", "Internal",        "Unavailable",       "DataLoss",
                                       "Unauthenticated"};
  if (code >= 0 && code <= 16) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string StatusError::Text() const {
  return go::Sprintf("rpc error: code = %s desc = %s", CodeName(code_), message_);
}

go::Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return go::Error();
  return go::Error(std::make_shared<StatusError>(static_cast<int>(status.error_code()), status.error_message()));
}

grpc::Status ToGRPCStatus(const go::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const errs* e = AsErrs(err)) return e->GRPCStatus();
  if (auto* s = dynamic_cast<const StatusError*>(err.get())) {
    return grpc::Status(static_cast<grpc::StatusCode>(s->code()), s->message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

#define ZRPC_PREDEFINED(name, code, text)   \
  const go::Error& name() {                 \
    static const go::Error err = New(code, text); \
    return err;                             \
  }

ZRPC_PREDEFINED(ErrInternalNetwork, kInternalNetwork, "internal network error")
ZRPC_PREDEFINED(ErrInvalidArgument, kInvalidArgument, "invalid argument")
ZRPC_PREDEFINED(ErrOutOfListBoundary, kOutOfListBoundary, "out of the list boundary")
ZRPC_PREDEFINED(ErrUnexpectedDataType, kUnexpectedDataType, "unexpected data type")
ZRPC_PREDEFINED(ErrEmptyData, kEmptyData, "empty data")
ZRPC_PREDEFINED(ErrObjectExists, kObjectExists, "object exists")
ZRPC_PREDEFINED(ErrNotFoundObject, kNotFoundObject, "not found object")
ZRPC_PREDEFINED(ErrMismatch, kMismatch, "mismatch")
ZRPC_PREDEFINED(ErrEndOfFile, kEndOfFile, "end of file")
ZRPC_PREDEFINED(ErrEndOfStream, kEndOfFile, "end of stream")
ZRPC_PREDEFINED(ErrExpiredTime, kExpiredTime, "expired time")
ZRPC_PREDEFINED(ErrTimeout, kTimeout, "timeout")
ZRPC_PREDEFINED(ErrCancelled, kCancelled, "cancelled")
ZRPC_PREDEFINED(ErrInvalidData, kInvalidData, "invalid data")

#undef ZRPC_PREDEFINED

}  // namespace zrpc::errors
