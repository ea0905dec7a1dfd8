// The engine's side of the engine handoff: requests to the inference engines of vorn_l2,
// vorn_r5 and vorn_zi11 straight on their control endpoints (one JSON request on a ZeroMQ REQ
// socket, one JSON reply), producer control of vorn_b4 through the control plane (service 99),
// and the process-wide handoff coordinator the system handlers call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/functions/zudivi/control_pool.h"
#include "engine/internal/enginehandoff/coordinator.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace engine::zudivi {

// What the engine control client needs of the engine's record of the model services.
class ControlRouter {
 public:
  virtual ~ControlRouter() = default;
  virtual bool Hybrid() = 0;
  // The control endpoint of a service id; empty when it has none.
  virtual std::string ControlEndpoint(int service_id) = 0;
  // The live supervised process instance of a program; empty when none.
  virtual std::string ProcessInstance(const std::string& program) = 0;
  // One service-99 control action through the router; the reply payload as JSON text.
  virtual go::Error SyncControlSend(const go::Context& ctx, const nlohmann::json& payload, std::string* reply) = 0;
};

// The engine control client of one router record: its connection pools (one for cancel and
// resume, one for status, per engine) live until Close.
class EngineControl {
 public:
  explicit EngineControl(ControlRouter* router) : router_(router) {}
  ~EngineControl() { Close(); }

  // Engine name to control endpoint; 12004 in hybrid mode or when one is missing.
  go::Error Endpoints(enginehandoff::Table* endpoints);
  // Program name to process instance for the three engines and vorn_b4; 12004 when one is
  // missing.
  go::Error Instances(enginehandoff::Table* instances);
  // One engine control request; ctx must carry a deadline.
  go::Error Call(const go::Context& ctx, const std::string& endpoint, const nlohmann::json& request,
                 enginehandoff::Reply* reply);
  // One producer action for vorn_b4 through the control plane.
  go::Error CallProducer(const go::Context& ctx, const nlohmann::json& request, enginehandoff::ProducerReply* reply);
  // Closes every engine control pool; pools asked for later are closed at once.
  void Close();

 private:
  go::Error Pool(const std::string& endpoint, bool status, std::shared_ptr<ControlPool>* pool);

  ControlRouter* router_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<int, std::shared_ptr<ControlPool>> pools_[2];  // [0] cancel/resume, [1] status
};

// Dials a REQ socket to an engine's control endpoint (2 s send time-out).
go::Error DialEngineControl(const go::Context& ctx, const std::string& endpoint,
                            std::unique_ptr<ControlConnection>* connection);

// The engine's reply, classified: a refusal comes back with the decoded reply and an error
// whose code follows the engine's control code.
go::Error DecodeEngineControlReply(const std::string& bytes, enginehandoff::Reply* reply);
// The producer's receipt; anything but a complete version-1 receipt is 12006.
go::Error DecodeProducerControlReply(const std::string& bytes, enginehandoff::ProducerReply* reply);

// The process-wide engine control client (nil until start-up sets it, and after it clears it).
void SetEngineControl(std::shared_ptr<EngineControl> control);

// The process-wide coordinator over the global business gate and the process-wide client; its
// observer logs every result as "[EngineHandoff] <json>".
enginehandoff::Coordinator& HandoffCoordinator();

// The entry points of the engine's system handlers.
go::Error PrepareSearch(const go::Context& ctx, const std::string& id, go::Duration timeout,
                        enginehandoff::Result* result);
go::Error ResumeEngines(const go::Context& ctx, const std::string& id, go::Duration timeout,
                        enginehandoff::Result* result);
// Status under a child context limited to 5 s.
go::Error EngineStatus(const go::Context& ctx, enginehandoff::Result* result);

}  // namespace engine::zudivi
