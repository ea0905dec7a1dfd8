// Workflow templates on disk: the YAML format, the directory scan, the conversion into the
// WorkflowTemplate message (defaults, enum spellings, input-mapping rewriting for built-in
// transforms and host handlers) and the resolution of a template for one analysis mode.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "center/service.pb.h"
#include "go/error.h"

namespace norvik::templates {

// Template id → (version → template).
using TemplateSet = std::map<std::string, std::map<std::string, norvik::center::WorkflowTemplate>>;

// One decoded template file, one field per key of the format. Keys whose absence means
// something of its own are optional.
struct YAMLNodeModeOverride {
  std::optional<std::vector<std::string>> depends_on;
  std::optional<std::string> input_mapping;
  std::optional<std::string> when;
};

struct YAMLRetryBackoff {
  std::string initial, max;
  double multiplier = 0;
};

struct YAMLNodePolicy {
  std::optional<int32_t> max_retries, max_retry_sessions;
  std::string timeout;
  std::optional<YAMLRetryBackoff> backoff;
  bool persist_output = false;
  int32_t priority = 0;
  bool preemptible = false;
};

struct YAMLWorkloadMatchRule {
  std::optional<bool> has_audio, has_video;
  int64_t min_size_bytes = 0, min_duration_ms = 0;
};

struct YAMLHeavyLanePolicy {
  int32_t concurrency_when_contended = 0;
  bool borrow_idle_capacity = false, unknown_is_heavy = false;
  std::vector<YAMLWorkloadMatchRule> match_any;
};

struct YAMLTransform {
  std::string engine, handler, source_ref, output_schema_ref, storage;
};

struct YAMLNodeReusePolicy {
  std::string contract, fingerprint_mapping;
  std::vector<std::string> artifact_fields;
  bool allow_legacy_contract = false, require_artifact = false;
};

struct YAMLNodeTemplate {
  std::string node_id, description, node_type, kind, executor, input_mapping, when, route_expression;
  std::vector<std::string> depends_on, candidates, scheduling_labels;
  bool optional = false, disabled = false, allow_skipped_dependencies = false, bypass_workflow_concurrency_limit = false;
  bool hybrid = false, cloud = false, skip_in_hybrid = false;
  std::map<std::string, double> requested_resources;
  std::optional<YAMLNodePolicy> policy;
  int32_t max_concurrency = 0;
  std::optional<bool> realtime;
  std::optional<YAMLHeavyLanePolicy> heavy_lane;
  std::optional<YAMLTransform> transform;
  YAML::Node index_policy, projection;  // free-form
  std::string input_gc_on, output_gc_on, chunks_gc_on;
  std::optional<YAMLNodeReusePolicy> reuse;
  std::map<std::string, YAMLNodeModeOverride> mode_overrides;
};

struct YAMLWorkflowPolicy {
  int32_t default_priority = 0, max_total_retries = 0, max_concurrent_files = 0;
  std::optional<int32_t> max_retries, max_retry_sessions;
  std::string default_node_timeout, input_gc_on, output_gc_on, chunks_gc_on;
};

struct YAMLTemplateGroup {
  std::string group_id, display_name, description;
  std::vector<std::string> nodes;
  std::vector<YAMLTemplateGroup> groups;
};

struct YAMLWorkflowTemplate {
  std::string template_id, template_version, display_name, description, output_aggregation, metadata_mapping;
  std::map<std::string, std::string> labels, context_mapping;
  std::vector<YAMLNodeTemplate> nodes;
  YAMLWorkflowPolicy policy;
  bool realtime = false, replace_active_on_upgrade = false;
  std::vector<YAMLTemplateGroup> groups;
};

// Decodes the first document of a template file, refusing keys the format does not list.
go::Error DecodeTemplateYAML(const std::string& text, YAMLWorkflowTemplate* out);

// The message for a decoded template; the first conversion error otherwise. Does not validate
// the graph (see validator.h).
go::Error ConvertToProto(const YAMLWorkflowTemplate& in, norvik::center::WorkflowTemplate* out);

// A garbage-collection text ("never", "archived", ...) as its value.
go::Error ParseIOGCOn(const std::string& text, bool allow_archived, norvik::center::IOGCOn* out);

// The first group or node-id error of a decoded template, or nil.
go::Error ValidateTemplateGroups(const std::vector<YAMLTemplateGroup>& groups, const std::vector<YAMLNodeTemplate>& nodes);

// A new template resolved for the analysis mode "local", "hybrid" or "cloud": the mode's
// overrides applied and every node's overrides cleared. `in` is left unchanged.
go::Error ResolveMode(const norvik::center::WorkflowTemplate& in, const std::string& mode,
                      norvik::center::WorkflowTemplate* out);

class Loader {
 public:
  explicit Loader(std::string template_dir) : template_dir_(std::move(template_dir)) {}
  const std::string& TemplateDir() const { return template_dir_; }

  // Reads, decodes and converts one file.
  static go::Error LoadTemplate(const std::string& path, norvik::center::WorkflowTemplate* out);
  // Every "*.yaml" file directly in the directory, in name order; a file that fails to load is
  // reported on standard output and skipped. Nothing is validated here.
  go::Error LoadAllTemplates(TemplateSet* out) const;

 private:
  std::string template_dir_;
};

}  // namespace norvik::templates
