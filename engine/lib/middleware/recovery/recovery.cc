#include "engine/lib/middleware/recovery/recovery.h"

#include <exception>

#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::recovery {

namespace {

template <typename F>
go::Error Guard(const go::Context& ctx, F&& f) {
  std::string what;
  try {
    return f();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::ErrorWithContextf(ctx, "panic triggered: %+v", what);
  return zrpc::errors::Newf(1005, "panic triggered: %+v", what);
}

}  // namespace

zrpc::server::UnaryLink UnaryLink() {
  return [](const go::Context& ctx, google::protobuf::Message* req, const zrpc::server::MethodInfo&,
            std::unique_ptr<google::protobuf::Message>* resp, const zrpc::server::UnaryHandler& next) {
    return Guard(ctx, [&] { return next(ctx, req, resp); });
  };
}

zrpc::server::StreamLink StreamLink() {
  return [](zrpc::server::ServerStream* stream, const zrpc::server::MethodInfo&,
            const zrpc::server::StreamHandler& next) {
    return Guard(stream->Context(), [&] { return next(stream); });
  };
}

}  // namespace engine::recovery
