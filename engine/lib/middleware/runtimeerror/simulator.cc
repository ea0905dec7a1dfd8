#include "engine/lib/middleware/runtimeerror/simulator.h"

#include <algorithm>
#include <cctype>

#include "engine/tools/log/log.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"

namespace engine::runtimeerror {

go::Error Simulator::New(std::string_view value, double delay_seconds, std::shared_ptr<Simulator>* out) {
  std::string v = utils::TrimSpace(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  std::shared_ptr<Simulator> sim(new Simulator());
  sim->active_after_seconds_ = delay_seconds;
  if (v.empty()) {
    *out = sim;
    return go::Error();
  }
  if (delay_seconds < 0) {
    return zrpc::errors::Newf(1000, "invalid runtime error simulation delay %g seconds", delay_seconds);
  }
  if (v == "12001" || v == "fatal" || v == "runtime-fatal") {
    sim->mode_ = "fatal";
    sim->err_ = zrpc::errors::New(12001, "simulated BREL runtime fatal");
  } else if (v == "12002" || v == "restart-required" || v == "runtime-restart-required") {
    sim->mode_ = "restart-required";
    sim->err_ = zrpc::errors::New(12002, "simulated BREL runtime restart required");
  } else {
    return zrpc::errors::Newf(
        1000, "invalid --simulate-runtime-error %q: use fatal, restart-required, 12001, or 12002", value);
  }
  *out = sim;
  return go::Error();
}

void Simulator::Activate(Clock::time_point now) {
  if (off()) return;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    started_at_ = now;
  }
  log::WarnWithContextf(go::Context(), "BREL runtime error simulation enabled: mode=%s code=%d active_after=%g seconds",
                        mode_, zrpc::errors::ErrCode(err_), active_after_seconds_);
}

go::Error Simulator::ErrorAt(Clock::time_point now) const {
  if (off()) return go::Error();
  Clock::time_point started;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    started = started_at_;
  }
  if (started == Clock::time_point{}) return go::Error();
  auto elapsed = now - started;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  double seconds = static_cast<double>(whole.count()) +
                   static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) / 1e9;
  return seconds >= active_after_seconds_ ? err_ : go::Error();
}

namespace {

// Fails every receive from the first one after the delay on; sends are never touched.
class SimulatedStream : public zrpc::server::ForwardingStream {
 public:
  SimulatedStream(zrpc::server::ServerStream* inner, const Simulator* sim) : ForwardingStream(inner), sim_(sim) {}

  go::Error RecvMsg(google::protobuf::Message* msg) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (injected_) return injected_;
    }
    if (go::Error err = inner()->RecvMsg(msg)) return err;
    go::Error err = sim_->ErrorAt(Simulator::Clock::now());
    if (!err) return go::Error();
    go::Error stored;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!injected_) injected_ = err;
      stored = injected_;
    }
    log::WarnWithContextf(Context(), "simulating BREL runtime error for %s: %v", Info().full_method, stored);
    return stored;
  }

 private:
  const Simulator* sim_;
  std::mutex mu_;
  go::Error injected_;
};

}  // namespace

zrpc::server::UnaryLink Simulator::UnaryLink() {
  return [this](const go::Context& ctx, google::protobuf::Message* req, const zrpc::server::MethodInfo& info,
                std::unique_ptr<google::protobuf::Message>* resp, const zrpc::server::UnaryHandler& next) {
    if (off()) return next(ctx, req, resp);
    if (go::Error err = ErrorAt(Clock::now())) {
      log::WarnWithContextf(ctx, "simulating BREL runtime error for %s: %v", info.full_method, err);
      return err;
    }
    return next(ctx, req, resp);
  };
}

zrpc::server::StreamLink Simulator::StreamLink() {
  return [this](zrpc::server::ServerStream* stream, const zrpc::server::MethodInfo& info,
                const zrpc::server::StreamHandler& next) {
    if (off()) return next(stream);
    if (go::Error err = ErrorAt(Clock::now())) {
      log::WarnWithContextf(stream->Context(), "simulating BREL runtime error for %s: %v", info.full_method, err);
      return err;
    }
    SimulatedStream wrapped(stream, this);
    return next(&wrapped);
  };
}

}  // namespace engine::runtimeerror
