// Submission: a request to run one template for one asset becomes a stored workflow with its
// initial nodes, in one write transaction, and then its first advancement.
#include <google/protobuf/util/json_util.h>

#include "center/internal/dag/internal.h"
#include "center/internal/storage/sqlite/analysis_mode.h"
#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/rebuild.h"
#include "center/internal/storage/sqlite/workflows.h"
#include "center/internal/template/validator.h"
#include "engine/utils/uuid.h"
#include "go/format.h"

namespace norvik::dag {

std::vector<const pb::NodeTemplate*> Engine::ComputeS0(const pb::WorkflowTemplate& t) {
  std::map<std::string, const pb::NodeTemplate*> in;
  std::vector<const pb::NodeTemplate*> order;
  bool added = true;
  while (added) {
    added = false;
    for (const auto& n : t.nodes()) {
      if (in.count(n.node_id())) continue;
      bool ok = true;
      for (const auto& d : n.depends_on()) {
        auto it = in.find(d);
        ok = ok && it != in.end() && it->second->kind() != pb::NODE_KIND_AGENTIC && it->second->when_expression().empty();
      }
      if (!ok) continue;
      in[n.node_id()] = &n;
      added = true;
    }
  }
  for (const auto& n : t.nodes()) {
    if (in.count(n.node_id())) order.push_back(&n);
  }
  return order;
}

pb::Node Engine::NewRuntimeNode(const pb::Workflow& wf, const pb::WorkflowTemplate& t, const std::string& session_id,
                                const pb::NodeTemplate& n,
                                const google::protobuf::Timestamp& now) const {
  pb::Node node;
  node.set_workflow_id(wf.workflow_id());
  node.set_node_id("n-" + engine::utils::GetUUID());
  node.set_template_node_id(n.node_id());
  node.set_node_type(n.node_type());
  node.set_kind(n.kind());
  node.set_executor(n.executor());
  node.set_max_concurrency(n.max_concurrency());
  node.set_input_gc_on(n.input_gc_on());
  node.set_output_gc_on(n.output_gc_on());
  node.set_chunks_gc_on(n.chunks_gc_on());
  *node.mutable_depends_on() = n.depends_on();
  *node.mutable_scheduling_labels() = n.scheduling_labels();
  if (n.has_requested_resources()) *node.mutable_requested_resources() = n.requested_resources();
  if (n.has_heavy_lane()) *node.mutable_heavy_lane() = n.heavy_lane();
  node.set_status(n.disabled() ? pb::NODE_STATUS_SKIPPED : pb::NODE_STATUS_PENDING);
  *node.mutable_materialized_at() = now;
  if (n.disabled()) *node.mutable_finished_at() = now;
  node.set_realtime(n.has_realtime() ? n.realtime() : t.realtime());
  node.set_priority(n.has_policy() ? n.policy().priority() : 0);
  node.set_max_retries(n.has_policy() ? n.policy().max_retries() : 0);
  node.set_max_retry_sessions(n.has_policy() && n.policy().max_retry_sessions() > 0 ? n.policy().max_retry_sessions() : 1);
  node.set_retry_session_index(1);
  node.set_retry_session_id(session_id);
  return node;
}

go::Error Engine::SubmitWorkflowWithOptions(const std::string& template_id, const std::string& requested_version,
                                            const std::string& asset_id,
                                            const std::map<std::string, std::string>& asset_metadata,
                                            const std::string& input_json, int32_t priority,
                                            const SubmitWorkflowOptions& options, std::string* workflow_id,
                                            bool* created) {
  *created = false;
  const go::Context& ctx = options.context;
  std::unique_lock lock(mu_);
  if (go::Error err = ctx.Err()) return err;
  if (shutting_down_) return go::New("engine is quiescing");

  std::string version;
  if (go::Error err = SelectTemplateVersionLocked(template_id, requested_version, &version)) return err;
  const std::string key = [&] {
    const auto b = options.idempotency_key.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const auto e = options.idempotency_key.find_last_not_of(" \t\r\n");
    return options.idempotency_key.substr(b, e - b + 1);
  }();
  if (!key.empty()) {
    std::string existing;
    go::Error err = storage::GetWorkflowIDByIdempotencyKey(*storage_, go::Context::Background(), key, &existing);
    if (!err) {
      *workflow_id = existing;
      return nullptr;
    }
    if (!go::Is(err, storage::ErrNoRows())) return go::Errorf("failed to query idempotency key: %w", err);
  }
  int64_t pending_rebuild = 0;
  if (go::Error err =
          storage::PendingWorkflowRebuild(*storage_, go::Context::Background(), template_id, asset_id, &pending_rebuild)) {
    return err;
  }
  if (pending_rebuild != 0) return go::Errorf("asset has pending workflow rebuild %d", pending_rebuild);

  const pb::WorkflowTemplate* selected = nullptr;
  std::string invalid;
  if (!version.empty()) {
    auto it = templates_.find(TemplateKey(template_id, version));
    if (it != templates_.end()) selected = &it->second;
    else invalid = internal::InvalidTemplateError(invalid_templates_, template_id, version);
  } else {
    selected = internal::NewestTemplate(templates_, template_id);
    if (selected == nullptr) invalid = internal::InvalidTemplateError(invalid_templates_, template_id, "");
  }
  if (selected == nullptr) {
    if (!invalid.empty()) return go::Errorf("template %s:%s is invalid: %s", template_id, version, invalid);
    return go::Errorf("template %s:%s not found", template_id, version);
  }

  const auto now_tp = Clock::now();
  const auto now = internal::ToTimestamp(now_tp);
  auto wf = std::make_shared<pb::Workflow>();
  wf->set_workflow_id(go::Sprintf("wf-%d", std::chrono::duration_cast<std::chrono::nanoseconds>(now_tp.time_since_epoch()).count()));
  wf->set_template_id(selected->template_id());
  wf->set_template_version(selected->template_version());
  wf->set_asset_id(asset_id);
  for (const auto& [k, v] : asset_metadata) (*wf->mutable_asset_metadata())[k] = v;
  wf->set_status(pb::WORKFLOW_STATUS_PENDING);
  wf->set_priority(priority);
  wf->set_green_channel(options.green_channel);
  if (options.scheduling_context) *wf->mutable_scheduling_context() = *options.scheduling_context;
  wf->mutable_input()->set_json(input_json);
  *wf->mutable_created_at() = now;
  *wf->mutable_updated_at() = now;
  wf->set_analysis_mode(AnalysisModeLocked());

  bool overrides = false;
  for (const auto& n : selected->nodes()) overrides = overrides || !n.mode_overrides().empty();
  if (overrides) {
    if (go::Error err = templates::Validator(evaluator_).Validate(*selected)) return err;
  }
  if (go::Error err = templates::ResolveMode(*selected, AnalysisModeLocked(), wf->mutable_resolved_template())) return err;
  for (const pb::NodeTemplate* n : ComputeS0(wf->resolved_template())) {
    *wf->add_nodes() = NewRuntimeNode(*wf, wf->resolved_template(), app_session_id_, *n, now);
  }
  std::string definition;
  google::protobuf::util::JsonPrintOptions json_options;
  if (auto status = google::protobuf::util::MessageToJsonString(*selected, &definition, json_options); !status.ok()) {
    return go::New(status.ToString());
  }

  std::string existing;
  go::Error err = Write(ctx, [&](storage::Tx& tx) -> go::Error {
    if (!key.empty()) {
      go::Error e = storage::GetWorkflowIDByIdempotencyKeyTx(tx, key, &existing);
      if (!e) return nullptr;
      if (!go::Is(e, storage::ErrNoRows())) return go::Errorf("failed to query idempotency key: %w", e);
      existing.clear();
    }
    if (go::Error e = storage::InsertAnalysisModeTemplateTx(tx, wf->workflow_id(), definition)) return e;
    if (go::Error e = storage::SaveWorkflowWithIdempotencyKeyTx(*storage_, tx, *wf, key)) return e;
    for (const auto& n : wf->nodes()) {
      if (go::Error e = storage::SaveNodeTx(tx, n)) return e;
    }
    return nullptr;
  });
  if (err) {
    if (!key.empty() &&
        !storage::GetWorkflowIDByIdempotencyKey(*storage_, go::Context::Background(), key, &existing)) {
      *workflow_id = existing;
      return nullptr;
    }
    return go::Errorf("failed to persist workflow: %w", err);
  }
  if (!existing.empty()) {
    *workflow_id = existing;
    return nullptr;
  }
  *workflow_id = wf->workflow_id();
  *created = true;
  RegisterWorkflowLocked(wf->workflow_id(), wf);
  TryAdvanceWorkflowLocked(wf, nullptr);
  return nullptr;
}

}  // namespace norvik::dag
