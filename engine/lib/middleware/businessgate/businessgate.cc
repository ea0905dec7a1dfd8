#include "engine/lib/middleware/businessgate/businessgate.h"

namespace engine::businessgate {

zrpc::server::UnaryLink UnaryLink(runtimegate::Gate* gate) {
  return [gate](const go::Context& ctx, google::protobuf::Message* req, const zrpc::server::MethodInfo& info,
                std::unique_ptr<google::protobuf::Message>* resp, const zrpc::server::UnaryHandler& next) {
    if (!runtimegate::BusinessMethod(info.full_method)) return next(ctx, req, resp);
    go::Context gated;
    std::function<void()> release;
    if (go::Error err = gate->Enter(ctx, &gated, &release)) return err;
    go::Error err = next(gated, req, resp);
    release();
    return err;
  };
}

zrpc::server::StreamLink StreamLink(runtimegate::Gate* gate) {
  return [gate](zrpc::server::ServerStream* stream, const zrpc::server::MethodInfo& info,
                const zrpc::server::StreamHandler& next) {
    if (!runtimegate::BusinessMethod(info.full_method)) return next(stream);
    go::Context gated;
    std::function<void()> release;
    if (go::Error err = gate->Enter(stream->Context(), &gated, &release)) return err;
    zrpc::server::ContextStream wrapped(stream, gated);
    go::Error err = next(&wrapped);
    release();
    return err;
  };
}

}  // namespace engine::businessgate
