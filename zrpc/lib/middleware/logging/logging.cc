#include "zrpc/lib/middleware/logging/logging.h"

#include <grpc/support/log.h>

#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace zrpc::middleware::logging {

int64_t ErrorToCode(const go::Error& err) {
  if (!err) return 0;
  int64_t code = 2;
  if (const auto* e = errors::AsErrs(err)) {
    code = e->code();
  } else if (const auto* s = dynamic_cast<const errors::StatusError*>(err.get())) {
    code = s->code();
  }
  if (code != 2) return code;
  if (const auto* e = errors::AsErrs(err)) return e->code();
  return 999;
}

log::Level CodeToLevel(int64_t code) {
  switch (code) {
    case 0: case 1: case 3: case 5: case 6: case 16:
      return log::Level::kInfo;
    case 4: case 7: case 8: case 9: case 10: case 11: case 14:
      return log::Level::kWarning;
    default:
      return log::Level::kError;
  }
}

void RouteGrpcLogs() {
  gpr_set_log_function([](gpr_log_func_args* args) {
    log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::kError
                       : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::kInfo
                                                                 : log::Level::kDebug;
    log::RpcLogger().Log(level, log::Fields{{"system", "grpc"}}, args->message ? args->message : "");
  });
}

namespace {

void Finish(const char* kind, const go::Error& err, std::chrono::steady_clock::time_point start) {
  int64_t code = ErrorToCode(err);
  log::Level level = CodeToLevel(code);
  if (!log::RpcLogger().Enabled(level)) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log::Fields fields{{"system", "grpc"}, {"span.kind", "server"}, {"grpc.code", errors::CodeName(code)},
                     {"grpc.time_ms", go::Sprintf("%.3f", ms)}};
  if (err) fields["error"] = err.Text();
  log::RpcLogger().Log(level, fields, go::Sprintf("finished %s call with code %s", kind, errors::CodeName(code)));
}

}  // namespace

server::UnaryLink UnaryLink() {
  return [](const go::Context& ctx, server::Message* req, const server::MethodInfo&,
            std::unique_ptr<server::Message>* resp, const server::UnaryHandler& next) {
    auto start = std::chrono::steady_clock::now();
    go::Error err = next(ctx, req, resp);
    Finish("unary", err, start);
    return err;
  };
}

server::StreamLink StreamLink() {
  return [](server::ServerStream* stream, const server::MethodInfo&, const server::StreamHandler& next) {
    auto start = std::chrono::steady_clock::now();
    go::Error err = next(stream);
    Finish("streaming", err, start);
    return err;
  };
}

}  // namespace zrpc::middleware::logging
