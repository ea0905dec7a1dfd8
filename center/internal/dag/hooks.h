// Pre- and post-task hooks of the engine. No hook is ever run: detection finds none, and
// executing a hook hands back the task's own payload (its input before the task, its output
// after it). The folder the center passes at start is accepted and not read.
#pragma once

#include <string>
#include <utility>

#include "center/service.pb.h"
#include "go/context.h"
#include "go/error.h"

namespace norvik::dag {

class HookExecutor {
 public:
  void SetHooksDir(const std::string& dir);
  // (has pre hook, has post hook) of a template node.
  std::pair<bool, bool> DetectHooks(const std::string& dir, const std::string& template_node_id,
                                    center::NodeType node_type) const;
  // The payload a hook of `hook_type` ("pre" or any other: post) leaves for the task.
  go::Error ExecuteHook(const go::Context& ctx, const center::Task& task, const std::string& hook_type,
                        center::JsonPayload* out) const;
};

}  // namespace norvik::dag
