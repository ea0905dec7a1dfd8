#include "engine/functions/zudivi/engine_control_client.h"

#include <zmq.hpp>

#include "engine/functions/runtimegate/gate.h"
#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace codes = zrpc::errors;
using enginehandoff::ProducerReply;
using enginehandoff::Reply;

constexpr int kHandoffServiceIds[] = {2, 5, 11};

go::Error Coded(int64_t code, const std::string& message) { return zrpc::errors::New(code, message); }

// The engine code an error carries; `fallback` when it carries none.
int64_t CarriedCode(const go::Error& err, int64_t fallback) { return enginehandoff::ErrorCode(err, fallback); }

// One REQ socket to an engine's control endpoint. ZeroMQ sockets must not be used from two
// threads, so the receive waits in short polls and gives up itself when the request's context
// ends (the pool then drops the connection), instead of being closed from another thread.
class EngineControlConnection : public ControlConnection {
 public:
  explicit EngineControlConnection(zmq::socket_t socket) : socket_(std::move(socket)) {}

  go::Error Request(const go::Context& ctx, const std::string& payload, std::string* reply) override {
    healthy_ = false;
    try {
      if (!socket_.send(zmq::buffer(payload), zmq::send_flags::none)) {
        return Coded(codes::kDeliveryUncertain, "send engine control request: resource temporarily unavailable");
      }
    } catch (const zmq::error_t& e) {
      return Coded(codes::kDeliveryUncertain, go::Sprintf("send engine control request: %v", e.what()));
    }
    std::vector<std::string> frames;
    try {
      zmq::pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
      for (;;) {
        if (ctx.IsDone()) return ctx.Err();
        if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) > 0) break;
      }
      zmq::message_t m;
      do {
        if (!socket_.recv(m, zmq::recv_flags::none)) {
          return Coded(codes::kDeliveryUncertain, "receive engine control response: interrupted");
        }
        frames.push_back(m.to_string());
      } while (m.more());
    } catch (const zmq::error_t& e) {
      return Coded(codes::kDeliveryUncertain, go::Sprintf("receive engine control response: %v", e.what()));
    }
    healthy_ = true;
    if (frames.size() != 1) return Coded(codes::kDeliveryUncertain, "invalid engine control frame count");
    *reply = std::move(frames[0]);
    return nullptr;
  }

  bool Reusable() override { return healthy_; }

 private:
  zmq::socket_t socket_;
  bool healthy_ = false;
};

zmq::context_t& ZmqContext() {
  static zmq::context_t* context = new zmq::context_t();  // lives as long as the process
  return *context;
}

std::mutex g_mu;
std::shared_ptr<EngineControl> g_control;

std::shared_ptr<EngineControl> GlobalControl() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_control;
}

go::Error NotInitialized() { return Coded(codes::kRouterUnavailable, "VORN router is not initialized"); }

}  // namespace

go::Error DialEngineControl(const go::Context&, const std::string& endpoint,
                            std::unique_ptr<ControlConnection>* connection) {
  try {
    zmq::socket_t socket(ZmqContext(), zmq::socket_type::req);
    socket.set(zmq::sockopt::sndtimeo, 2000);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint);
    *connection = std::make_unique<EngineControlConnection>(std::move(socket));
    return nullptr;
  } catch (const zmq::error_t& e) {
    return Coded(codes::kRouterUnavailable, go::Sprintf("dial engine control endpoint %s: %v", endpoint, e.what()));
  }
}

go::Error DecodeEngineControlReply(const std::string& bytes, Reply* reply) {
  *reply = Reply{};
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) {
    return Coded(codes::kDeliveryUncertain, "decode engine control response: reply is not a JSON object");
  }
  const std::string outer_error = j.value("error", std::string());
  auto service = j.find("service");
  if (service == j.end() || !service->is_object()) {
    return Coded(codes::kRouterUnavailable, go::Sprintf("service does not expose VEZ engine control: %s", outer_error));
  }
  *reply = enginehandoff::ReplyFromJSON(*service);
  const int64_t outer = j["status"].is_number_integer() ? j["status"].get<int64_t>() : 0;
  if (outer == 2 && reply->status == 2) {
    if (!reply->engine.state.empty()) return nullptr;
    return Coded(codes::kDeliveryUncertain, "engine control response is missing engine state");
  }
  int64_t code = codes::kDeliveryUncertain;
  if (reply->code == "Faulted") code = codes::kRuntimeRestartRequired;
  if (reply->code == "InProgress") code = codes::kEngineHandoffInProgress;
  if (reply->code == "InvalidState" || reply->code == "StaleCancelId" || reply->code == "StaleGeneration") {
    code = codes::kStaleState;
  }
  if (reply->code == "WouldDeadlock") code = codes::kInvalidArgument;
  return Coded(code, go::Sprintf("engine control rejected: %s %s %s", reply->code, reply->error, outer_error));
}

go::Error DecodeProducerControlReply(const std::string& bytes, ProducerReply* reply) {
  *reply = ProducerReply{};
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Coded(codes::kDeliveryUncertain, "decode B4 producer control response: invalid JSON");
  const go::Error incomplete =
      Coded(codes::kDeliveryUncertain, "B4 did not return a complete version-1 producer lifecycle receipt");
  if (!j.is_object()) return incomplete;
  const auto is_int = [](const nlohmann::json& o, const char* k, int64_t want) {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() && it->get<int64_t>() == want;
  };
  const auto is_bool = [](const nlohmann::json& o, const char* k, bool want) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() && it->get<bool>() == want;
  };
  if (!is_int(j, "status", 2) || !is_bool(j, "partial", false)) return incomplete;
  auto targets = j.find("targetResults");
  if (targets == j.end() || !targets->is_object() || targets->size() != 1 || !targets->contains("vorn_b4")) {
    return incomplete;
  }
  const nlohmann::json& r = (*targets)["vorn_b4"];
  if (!r.is_object() || !is_int(r, "status", 2)) return incomplete;
  auto gen = r.find("cancelGeneration");
  auto loaded = r.find("runtimeLoaded");
  auto active = r.find("activeTasks");
  if (gen == r.end() || !gen->is_number_unsigned() || loaded == r.end() || !loaded->is_boolean() ||
      active == r.end() || !active->is_number_integer() || active->get<int64_t>() < 0) {
    return incomplete;
  }
  auto service = r.find("service");
  if (service == r.end() || !service->is_object() || !is_int(*service, "producerDrainVersion", 1) ||
      !is_bool(*service, "producerDrainConfirmed", true)) {
    return incomplete;
  }
  *reply = {2, gen->get<uint64_t>(), loaded->get<bool>(), active->get<int64_t>(), 1, true};
  return nullptr;
}

go::Error EngineControl::Endpoints(enginehandoff::Table* endpoints) {
  if (router_->Hybrid()) {
    return Coded(codes::kRouterUnavailable, "local three-engine handoff is unavailable in hybrid mode");
  }
  endpoints->clear();
  for (size_t i = 0; i < enginehandoff::Engines().size(); ++i) {
    const std::string& name = enginehandoff::Engines()[i];
    const std::string endpoint = router_->ControlEndpoint(kHandoffServiceIds[i]);
    if (endpoint.empty()) {
      return Coded(codes::kRouterUnavailable, go::Sprintf("required engine %s has no runtime control endpoint", name));
    }
    (*endpoints)[name] = endpoint;
  }
  return nullptr;
}

go::Error EngineControl::Instances(enginehandoff::Table* instances) {
  instances->clear();
  for (const char* program : {"vorn_l2", "vorn_r5", "vorn_zi11", "vorn_b4"}) {
    const std::string instance = router_->ProcessInstance(program);
    if (instance.empty()) {
      return Coded(codes::kRouterUnavailable,
                   go::Sprintf("required engine %s has no live BREL-supervised process", program));
    }
    (*instances)[program] = instance;
  }
  return nullptr;
}

go::Error EngineControl::Pool(const std::string& endpoint, bool status, std::shared_ptr<ControlPool>* pool) {
  int id = 0;
  if (!endpoint.empty()) {
    for (int candidate : kHandoffServiceIds) {
      if (router_->ControlEndpoint(candidate) == endpoint) {
        id = candidate;
        break;
      }
    }
  }
  if (id == 0) return Coded(codes::kRouterUnavailable, go::Sprintf("unknown engine control endpoint %s", endpoint));
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = pools_[status ? 1 : 0][id];
  if (!slot) {
    slot = std::make_shared<ControlPool>(1, DialEngineControl);
    if (closed_) slot->Close();
  }
  *pool = slot;
  return nullptr;
}

go::Error EngineControl::Call(const go::Context& ctx, const std::string& endpoint, const nlohmann::json& request,
                              Reply* reply) {
  *reply = Reply{};
  if (ctx.IsDone()) {
    const int64_t code = go::Is(ctx.Err(), go::DeadlineExceeded()) ? codes::kTimeout : codes::kCancelled;
    return Coded(code, go::Sprintf("engine control context is closed: %+v", ctx.Err()));
  }
  if (!ctx.Deadline()) return Coded(codes::kInvalidArgument, "engine control requires a deadline");
  const bool status = request.value("action", std::string()) == "engineStatus";
  std::shared_ptr<ControlPool> pool;
  if (go::Error err = Pool(endpoint, status, &pool)) return err;
  std::string bytes;
  if (go::Error err = pool->Request(ctx, endpoint, request.dump(), &bytes)) {
    return Coded(CarriedCode(err, codes::kDeliveryUncertain),
                 go::Sprintf("engine control request to %s failed: %+v", endpoint, err));
  }
  return DecodeEngineControlReply(bytes, reply);
}

go::Error EngineControl::CallProducer(const go::Context& ctx, const nlohmann::json& request, ProducerReply* reply) {
  *reply = ProducerReply{};
  nlohmann::json payload = request;
  payload["targets"] = {"vorn_b4"};
  payload["includeTargetResults"] = true;
  if (auto deadline = ctx.Deadline()) {
    payload["timeoutMs"] = enginehandoff::RemainingMS(ctx);
  }
  std::string raw;
  if (go::Error err = router_->SyncControlSend(ctx, payload, &raw)) {
    return Coded(CarriedCode(err, codes::kDeliveryUncertain), go::Sprintf("B4 producer control failed: %+v", err));
  }
  return DecodeProducerControlReply(raw, reply);
}

void EngineControl::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (auto& kind : pools_) {
    for (auto& [id, pool] : kind) pool->Close();
  }
}

void SetEngineControl(std::shared_ptr<EngineControl> control) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_control = std::move(control);
}

enginehandoff::Coordinator& HandoffCoordinator() {
  static enginehandoff::Coordinator* coordinator = [] {
    auto* c = new enginehandoff::Coordinator(
        &runtimegate::Global(),
        [](enginehandoff::Table* t) {
          auto control = GlobalControl();
          return control ? control->Endpoints(t) : NotInitialized();
        },
        [](const go::Context& ctx, const std::string& endpoint, const nlohmann::json& request, Reply* reply) {
          auto control = GlobalControl();
          return control ? control->Call(ctx, endpoint, request, reply) : NotInitialized();
        },
        [](enginehandoff::Table* t) {
          auto control = GlobalControl();
          return control ? control->Instances(t) : NotInitialized();
        },
        [](const go::Context& ctx, const nlohmann::json& request, ProducerReply* reply) {
          auto control = GlobalControl();
          return control ? control->CallProducer(ctx, request, reply) : NotInitialized();
        });
    c->SetObserver([](const enginehandoff::Result& result) {
      engine::log::InfoWithContextf(go::Context::Background(), "[EngineHandoff] %s", enginehandoff::ToJSON(result).dump());
    });
    return c;
  }();
  return *coordinator;
}

go::Error PrepareSearch(const go::Context& ctx, const std::string& id, go::Duration timeout,
                        enginehandoff::Result* result) {
  return HandoffCoordinator().Start(ctx, id, timeout, false, result);
}

go::Error ResumeEngines(const go::Context& ctx, const std::string& id, go::Duration timeout,
                        enginehandoff::Result* result) {
  return HandoffCoordinator().Start(ctx, id, timeout, true, result);
}

go::Error EngineStatus(const go::Context& ctx, enginehandoff::Result* result) {
  auto [limited, cancel] = go::WithTimeout(ctx, std::chrono::seconds(5));
  go::Error err = HandoffCoordinator().Status(limited, result);
  cancel();
  return err;
}

}  // namespace engine::zudivi
