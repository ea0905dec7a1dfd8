// Reading what the targets answered and building the control-plane reply.
//
// - Readers of a target's runtime-control reply: its error, its accepted tasks and its
//   transaction id, looked for at the top level, then in its "service" object.
// - validate_cancel_target_ack: a cancelTasks acknowledgement counts only when it reports
//   status 2, names every task asked for and no other, and repeats the transaction id sent.
// - confirm_control_outcomes: the models and reset tasks of a model unload narrowed to what
//   every target that was asked confirmed in its reply, never what was merely requested.
// - build_simple_control_reply: the top-level reply from the request, the execution summary and
//   the overall status.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace b_service {

const nlohmann::json* control_error_value(const nlohmann::json& reply);
const nlohmann::json* cancel_accepted_tasks_value(const nlohmann::json& reply);
const nlohmann::json* cancel_transaction_id_value(const nlohmann::json& reply);
// The trimmed, sorted, unique names of the request's "cancelAcceptedTasks".
std::vector<std::string> cancel_accepted_task_tokens_from_payload(const nlohmann::json& request);
void validate_cancel_target_ack(const std::string& target, const std::vector<std::string>& expected,
                                const std::string& expected_transaction_id, nlohmann::json& result);
nlohmann::json build_simple_control_reply(const nlohmann::json& request, const nlohmann::json& summary, int status);

void append_string_array_values(const nlohmann::json& value, std::vector<std::string>& list);
void append_by_target_string_array_values(const nlohmann::json& value, std::vector<std::string>& list);
void confirm_control_outcomes(const nlohmann::json& resolved, const nlohmann::json& results,
                              std::vector<std::string>& models, std::vector<std::string>& reset_tasks);

namespace control_reply_evidence {
// The innermost "service" object of a reply, else the reply.
const nlohmann::json& service_body(const nlohmann::json& reply);
bool true_flag(const nlohmann::json& value, const char* key);
std::string canonical_model(const std::string& target, const std::string& model);
bool has_retained_model(const nlohmann::json& value, const std::string& target, const std::string& canonical);
bool contains_string(const nlohmann::json& value, const std::string& text);
}  // namespace control_reply_evidence

}  // namespace b_service
