// Execution of one control-plane request: check it, plan it, run vorn_b4's own share in process,
// send every other target its runtime-control request at once (one short-lived thread, context
// and REQ socket per target), wait for all answers, check cancel acknowledgements, fold the
// outcomes into one status, roll up resources for "status", and answer with one reply. The wait
// is bounded by the longest per-target timeout, not by their sum.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/task_types.h"

namespace b_service {

// `in_task` >= 1: the request runs inside one of this process's own tasks. `budget_ms` > 0: the
// whole request's time budget from now.
CommonResult handle_control_request(const ParsedRequest& request, int32_t in_task, int32_t budget_ms);
// The TaskReply object of a result; its "error" is the result's error text.
nlohmann::json result_to_json_with_payload(const CommonResult& result, const std::string& transaction_id,
                                           int32_t service_id);

}  // namespace b_service
