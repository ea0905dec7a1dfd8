// The workload class of a workflow: whether a node template's heavy-lane policy counts the
// workflow as heavy (it then competes for the few guaranteed heavy slots of a capacity pool) or
// normal, judged from the workflow's context JSON ("has_audio", "has_video", "file_size_bytes"
// or "size", "duration").
//
// Every function here is free of side effects and safe to call from any thread.
#pragma once

#include "center/service.pb.h"

namespace norvik::center {

// The class that `policy` gives a workflow whose context is `context`. UNSPECIFIED without a
// policy. A context that is absent, empty, unparsable or not a JSON object cannot decide, and
// neither can a rule that finds one of its keys missing or of another type: such a workflow is
// HEAVY when the policy's unknown_is_heavy says so, else NORMAL. Otherwise the first rule of
// match_any whose conditions all hold makes it HEAVY; no matching rule, NORMAL.
WorkloadClass ClassifyWorkload(const HeavyLanePolicy* policy, const JsonPayload* context);

struct TemplateWorkloadClass {
  WorkloadClass workload_class = WORKLOAD_CLASS_UNSPECIFIED;
  // The policy that decided, pointing into the template; nullptr with UNSPECIFIED.
  const HeavyLanePolicy* policy = nullptr;
};

// The class of a workflow of `workflow_template`: the node templates' heavy-lane policies are
// tried in node order and the first that gives HEAVY decides; when none does, the first policy
// met gives NORMAL; a template without any policy (or no template) gives UNSPECIFIED.
TemplateWorkloadClass WorkflowWorkloadClass(const WorkflowTemplate* workflow_template,
                                            const JsonPayload* context);

}  // namespace norvik::center
