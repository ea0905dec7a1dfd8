#include "center/internal/dag/hooks.h"

namespace norvik::dag {

void HookExecutor::SetHooksDir(const std::string&) {}

std::pair<bool, bool> HookExecutor::DetectHooks(const std::string&, const std::string&, center::NodeType) const {
  return {false, false};
}

go::Error HookExecutor::ExecuteHook(const go::Context&, const center::Task& task, const std::string& hook_type,
                                    center::JsonPayload* out) const {
  *out = hook_type == "pre" ? task.input() : task.output();
  return nullptr;
}

}  // namespace norvik::dag
