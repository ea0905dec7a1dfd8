#include "common/engine_control.h"

#include <chrono>
#include <limits>
#include <stdexcept>

namespace vr = vez::runtime;

nlohmann::json vez_engine_status_json(const vr::EngineStatus& s) {
  return {{"state", std::string(vr::EngineStateName(s.state))},
          {"generation", s.generation},
          {"cancel_id", s.cancel_id},
          {"completed_cancel_id", s.completed_cancel_id},
          {"accepting_requests", s.accepting_requests},
          {"can_resume", s.can_resume},
          {"admitted_tasks", s.admitted_tasks},
          {"pending_wakeups", s.pending_wakeups},
          {"fault", s.fault}};
}

uint64_t vez_control_uint(const nlohmann::json& object, const std::string& name) {
  const auto it = object.is_object() ? object.find(name) : object.end();
  if (it == object.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
    throw std::invalid_argument(name + " must be an unsigned integer");
  }
  return it->get<uint64_t>();
}

namespace {

nlohmann::json control_result_json(const vr::ControlResult& r) {
  const bool failed = static_cast<int>(r.code) >= 2;
  nlohmann::json out = {{"status", failed ? 3 : 2},
                        {"code", std::string(vr::ControlCodeName(r.code))},
                        {"cancel_id", r.cancel_id},
                        {"completed", r.cancel_id >= 1 && r.cancel_id <= r.status.completed_cancel_id},
                        {"engine", vez_engine_status_json(r.status)}};
  if (failed) out["error"] = std::string(vr::ControlCodeName(r.code));
  return out;
}

}  // namespace

nlohmann::json handle_vez_engine_control(const RuntimeControlRequest& request) {
  const nlohmann::json& p = request.payload;
  switch (request.action) {
    case RuntimeControlAction::enginestatus:
      return {{"status", 2}, {"engine", vez_engine_status_json(vr::GetEngineStatus())}};
    case RuntimeControlAction::enginecancel: {
      const uint64_t expected = vez_control_uint(p, "expected_generation");
      std::string mode = "sync";
      if (const auto m = p.find("mode"); m != p.end()) {
        if (!m->is_string() || (m->get<std::string>() != "sync" && m->get<std::string>() != "async")) {
          throw std::invalid_argument("mode must be sync or async");
        }
        mode = m->get<std::string>();
      }
      int64_t limit = vr::kNoTimeout;
      if (p.contains("timeout_ms")) {
        const uint64_t t = vez_control_uint(p, "timeout_ms");
        if (t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw std::invalid_argument("timeout_ms exceeds the supported range");
        }
        limit = static_cast<int64_t>(t);
      }
      if (mode == "sync" && vr::CurrentTask()) {
        vr::ControlResult r;
        r.code = vr::ControlCode::WouldDeadlock;
        r.cancel_id = 0;
        r.status = vr::GetEngineStatus();
        return control_result_json(r);
      }
      const auto started = std::chrono::steady_clock::now();
      vr::ControlResult r = vr::EngineCancel(expected, vr::CancelMode::Async, vr::kNoTimeout);
      if (r.code == vr::ControlCode::Ok || r.code == vr::ControlCode::InProgress) {
        if (mode == "sync") {
          int64_t remaining = vr::kNoTimeout;
          if (limit != vr::kNoTimeout) {
            const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started).count();
            remaining = limit - spent > 0 ? limit - spent : 0;
          }
          r = vr::WaitForCancel(r.cancel_id, remaining);
        } else {
          r.status = vr::GetEngineStatus();
          if (r.status.completed_cancel_id >= r.cancel_id) r.code = vr::ControlCode::Ok;
        }
      }
      return control_result_json(r);
    }
    case RuntimeControlAction::engineresume:
      return control_result_json(vr::EngineResume(vez_control_uint(p, "expected_cancel_id")));
    default:
      throw std::invalid_argument("not an VEZ engine control action");
  }
}
