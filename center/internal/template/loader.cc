#include "center/internal/template/loader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "center/genpb/node_type.h"
#include "go/duration.h"
#include "go/format.h"

namespace norvik::templates {

namespace pb = norvik::center;

namespace {

// A decoding failure; caught once at the top and wrapped as the unmarshal error.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Fail(const YAML::Node& node, const std::string& message) {
  const auto mark = node.Mark();
  if (mark.line >= 0) throw DecodeError{"line " + std::to_string(mark.line + 1) + ": " + message};
  throw DecodeError{message};
}

// Checks that a mapping holds only the listed keys.
void CheckKeys(const YAML::Node& node, const char* type, std::initializer_list<const char*> keys) {
  if (!node.IsMap()) Fail(node, std::string("cannot unmarshal a ") + (node.IsSequence() ? "sequence" : "scalar") + " into " + type);
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) {
      Fail(entry.first, "field " + key + " not found in type " + type);
    }
  }
}

template <typename T>
T Scalar(const YAML::Node& node, const char* what) {
  if (node.IsNull()) return T{};
  if (!node.IsScalar()) Fail(node, std::string("cannot unmarshal a ") + (node.IsMap() ? "mapping" : "sequence") + " into " + what);
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    Fail(node, "cannot unmarshal " + go::Quote(node.Scalar()) + " into " + what);
  }
}

// The value of `key` when present and not null.
YAML::Node Get(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  return v;
}

void Text(const YAML::Node& map, const char* key, std::string* out) {
  if (YAML::Node v = Get(map, key); v.IsDefined()) *out = Scalar<std::string>(v, "string");
}
void Bool(const YAML::Node& map, const char* key, bool* out) {
  if (YAML::Node v = Get(map, key); v.IsDefined()) *out = Scalar<bool>(v, "bool");
}
template <typename Int>
void Integer(const YAML::Node& map, const char* key, Int* out) {
  if (YAML::Node v = Get(map, key); v.IsDefined()) *out = Scalar<Int>(v, sizeof(Int) == 4 ? "int32" : "int64");
}
template <typename Int>
void OptionalInteger(const YAML::Node& map, const char* key, std::optional<Int>* out) {
  if (YAML::Node v = Get(map, key); v.IsDefined() && !v.IsNull()) *out = Scalar<Int>(v, "int32");
}
void OptionalBool(const YAML::Node& map, const char* key, std::optional<bool>* out) {
  if (YAML::Node v = Get(map, key); v.IsDefined() && !v.IsNull()) *out = Scalar<bool>(v, "bool");
}
void TextList(const YAML::Node& map, const char* key, std::vector<std::string>* out) {
  YAML::Node v = Get(map, key);
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsSequence()) Fail(v, "cannot unmarshal into []string");
  for (const auto& item : v) out->push_back(Scalar<std::string>(item, "string"));
}
template <typename V>
void ScalarMap(const YAML::Node& map, const char* key, std::map<std::string, V>* out, const char* what) {
  YAML::Node v = Get(map, key);
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsMap()) Fail(v, std::string("cannot unmarshal into map[string]") + what);
  for (const auto& entry : v) (*out)[entry.first.as<std::string>()] = Scalar<V>(entry.second, what);
}
void FreeForm(const YAML::Node& map, const char* key, YAML::Node* out) {
  YAML::Node v = Get(map, key);
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsMap()) Fail(v, std::string("cannot unmarshal into map[string]interface {} (") + key + ")");
  *out = v;
}

YAMLNodeModeOverride DecodeOverride(const YAML::Node& node) {
  if (!node.IsMap()) Fail(node, "mode override must be a mapping");
  YAMLNodeModeOverride out;
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    if (key != "depends_on" && key != "input_mapping" && key != "when") {
      Fail(entry.first, "unsupported mode override field " + go::Quote(key));
    }
    if (entry.second.IsNull()) Fail(entry.second, "mode override " + key + " cannot be null; omit it to inherit");
  }
  if (node["depends_on"]) {
    std::vector<std::string> deps;
    TextList(node, "depends_on", &deps);
    out.depends_on = deps;
  }
  if (node["input_mapping"]) out.input_mapping = Scalar<std::string>(node["input_mapping"], "string");
  if (node["when"]) out.when = Scalar<std::string>(node["when"], "string");
  return out;
}

YAMLTemplateGroup DecodeGroup(const YAML::Node& node) {
  CheckKeys(node, "template.YAMLTemplateGroup", {"group_id", "display_name", "description", "nodes", "groups"});
  YAMLTemplateGroup g;
  Text(node, "group_id", &g.group_id);
  Text(node, "display_name", &g.display_name);
  Text(node, "description", &g.description);
  TextList(node, "nodes", &g.nodes);
  if (YAML::Node sub = node["groups"]; sub && !sub.IsNull()) {
    if (!sub.IsSequence()) Fail(sub, "cannot unmarshal into []template.YAMLTemplateGroup");
    for (const auto& item : sub) g.groups.push_back(DecodeGroup(item));
  }
  return g;
}

YAMLNodeTemplate DecodeNode(const YAML::Node& node) {
  CheckKeys(node, "template.YAMLNodeTemplate",
            {"node_id", "description", "node_type", "kind", "executor", "depends_on", "input_mapping", "when", "optional",
             "disabled", "allow_skipped_dependencies", "candidates", "route_expression", "requested_resources", "policy",
             "max_concurrency", "scheduling_labels", "realtime", "bypass_workflow_concurrency_limit", "heavy_lane",
             "transform", "index_policy", "projection", "input_adapter", "input_gc_on", "output_gc_on", "chunks_gc_on",
             "reuse", "hybrid", "cloud", "skip_in_hybrid", "mode_overrides"});
  YAMLNodeTemplate n;
  Text(node, "node_id", &n.node_id);
  Text(node, "description", &n.description);
  Text(node, "node_type", &n.node_type);
  Text(node, "kind", &n.kind);
  Text(node, "executor", &n.executor);
  TextList(node, "depends_on", &n.depends_on);
  Text(node, "input_mapping", &n.input_mapping);
  Text(node, "when", &n.when);
  Bool(node, "optional", &n.optional);
  Bool(node, "disabled", &n.disabled);
  Bool(node, "allow_skipped_dependencies", &n.allow_skipped_dependencies);
  TextList(node, "candidates", &n.candidates);
  Text(node, "route_expression", &n.route_expression);
  ScalarMap(node, "requested_resources", &n.requested_resources, "float64");
  if (YAML::Node p = node["policy"]; p && !p.IsNull()) {
    CheckKeys(p, "template.YAMLNodePolicy",
              {"max_retries", "max_retry_sessions", "timeout", "backoff", "persist_output", "priority", "preemptible"});
    YAMLNodePolicy policy;
    OptionalInteger(p, "max_retries", &policy.max_retries);
    OptionalInteger(p, "max_retry_sessions", &policy.max_retry_sessions);
    Text(p, "timeout", &policy.timeout);
    if (YAML::Node b = p["backoff"]; b && !b.IsNull()) {
      CheckKeys(b, "template.YAMLRetryBackoff", {"initial", "max", "multiplier"});
      YAMLRetryBackoff backoff;
      Text(b, "initial", &backoff.initial);
      Text(b, "max", &backoff.max);
      if (b["multiplier"]) backoff.multiplier = Scalar<double>(b["multiplier"], "float64");
      policy.backoff = backoff;
    }
    Bool(p, "persist_output", &policy.persist_output);
    Integer(p, "priority", &policy.priority);
    Bool(p, "preemptible", &policy.preemptible);
    n.policy = policy;
  }
  Integer(node, "max_concurrency", &n.max_concurrency);
  TextList(node, "scheduling_labels", &n.scheduling_labels);
  OptionalBool(node, "realtime", &n.realtime);
  Bool(node, "bypass_workflow_concurrency_limit", &n.bypass_workflow_concurrency_limit);
  if (YAML::Node h = node["heavy_lane"]; h && !h.IsNull()) {
    CheckKeys(h, "template.YAMLHeavyLanePolicy",
              {"concurrency_when_contended", "borrow_idle_capacity", "unknown_is_heavy", "match_any"});
    YAMLHeavyLanePolicy lane;
    Integer(h, "concurrency_when_contended", &lane.concurrency_when_contended);
    Bool(h, "borrow_idle_capacity", &lane.borrow_idle_capacity);
    Bool(h, "unknown_is_heavy", &lane.unknown_is_heavy);
    if (YAML::Node rules = h["match_any"]; rules && !rules.IsNull()) {
      if (!rules.IsSequence()) Fail(rules, "cannot unmarshal into []template.YAMLWorkloadMatchRule");
      for (const auto& r : rules) {
        CheckKeys(r, "template.YAMLWorkloadMatchRule", {"has_audio", "has_video", "min_size_bytes", "min_duration_ms"});
        YAMLWorkloadMatchRule rule;
        OptionalBool(r, "has_audio", &rule.has_audio);
        OptionalBool(r, "has_video", &rule.has_video);
        Integer(r, "min_size_bytes", &rule.min_size_bytes);
        Integer(r, "min_duration_ms", &rule.min_duration_ms);
        lane.match_any.push_back(rule);
      }
    }
    n.heavy_lane = lane;
  }
  if (YAML::Node t = node["transform"]; t && !t.IsNull()) {
    CheckKeys(t, "template.YAMLTransform", {"engine", "handler", "source_ref", "output_schema_ref", "storage"});
    YAMLTransform transform;
    Text(t, "engine", &transform.engine);
    Text(t, "handler", &transform.handler);
    Text(t, "source_ref", &transform.source_ref);
    Text(t, "output_schema_ref", &transform.output_schema_ref);
    Text(t, "storage", &transform.storage);
    n.transform = transform;
  }
  FreeForm(node, "index_policy", &n.index_policy);
  FreeForm(node, "projection", &n.projection);
  YAML::Node ignored;
  FreeForm(node, "input_adapter", &ignored);
  Text(node, "input_gc_on", &n.input_gc_on);
  Text(node, "output_gc_on", &n.output_gc_on);
  Text(node, "chunks_gc_on", &n.chunks_gc_on);
  if (YAML::Node r = node["reuse"]; r && !r.IsNull()) {
    CheckKeys(r, "template.YAMLNodeReusePolicy",
              {"contract", "fingerprint_mapping", "artifact_fields", "allow_legacy_contract", "require_artifact"});
    YAMLNodeReusePolicy reuse;
    Text(r, "contract", &reuse.contract);
    Text(r, "fingerprint_mapping", &reuse.fingerprint_mapping);
    TextList(r, "artifact_fields", &reuse.artifact_fields);
    Bool(r, "allow_legacy_contract", &reuse.allow_legacy_contract);
    Bool(r, "require_artifact", &reuse.require_artifact);
    n.reuse = reuse;
  }
  Bool(node, "hybrid", &n.hybrid);
  Bool(node, "cloud", &n.cloud);
  Bool(node, "skip_in_hybrid", &n.skip_in_hybrid);
  if (YAML::Node m = node["mode_overrides"]; m && !m.IsNull()) {
    if (!m.IsMap()) Fail(m, "mode_overrides must be a mapping");
    for (const auto& entry : m) {
      const std::string mode = entry.first.as<std::string>();
      if (entry.second.IsNull()) Fail(entry.second, "mode " + mode + " override cannot be null");
      n.mode_overrides[mode] = DecodeOverride(entry.second);
    }
  }
  return n;
}

YAMLWorkflowTemplate DecodeTemplate(const YAML::Node& root) {
  if (!root.IsDefined() || root.IsNull()) throw DecodeError{"EOF"};
  CheckKeys(root, "template.YAMLWorkflowTemplate",
            {"template_id", "template_version", "display_name", "description", "labels", "nodes", "output_aggregation",
             "policy", "metadata_mapping", "context_mapping", "realtime", "replace_active_on_upgrade", "groups",
             "artifact_policy", "group_defaults"});
  YAMLWorkflowTemplate t;
  Text(root, "template_id", &t.template_id);
  Text(root, "template_version", &t.template_version);
  Text(root, "display_name", &t.display_name);
  Text(root, "description", &t.description);
  ScalarMap(root, "labels", &t.labels, "string");
  if (YAML::Node nodes = root["nodes"]; nodes && !nodes.IsNull()) {
    if (!nodes.IsSequence()) Fail(nodes, "cannot unmarshal into []template.YAMLNodeTemplate");
    for (const auto& n : nodes) t.nodes.push_back(DecodeNode(n));
  }
  Text(root, "output_aggregation", &t.output_aggregation);
  if (YAML::Node p = root["policy"]; p && !p.IsNull()) {
    CheckKeys(p, "template.YAMLWorkflowPolicy",
              {"default_priority", "max_total_retries", "max_retries", "max_retry_sessions", "default_node_timeout",
               "max_concurrent_files", "input_gc_on", "output_gc_on", "chunks_gc_on"});
    Integer(p, "default_priority", &t.policy.default_priority);
    Integer(p, "max_total_retries", &t.policy.max_total_retries);
    OptionalInteger(p, "max_retries", &t.policy.max_retries);
    OptionalInteger(p, "max_retry_sessions", &t.policy.max_retry_sessions);
    Text(p, "default_node_timeout", &t.policy.default_node_timeout);
    Integer(p, "max_concurrent_files", &t.policy.max_concurrent_files);
    Text(p, "input_gc_on", &t.policy.input_gc_on);
    Text(p, "output_gc_on", &t.policy.output_gc_on);
    Text(p, "chunks_gc_on", &t.policy.chunks_gc_on);
  }
  Text(root, "metadata_mapping", &t.metadata_mapping);
  ScalarMap(root, "context_mapping", &t.context_mapping, "string");
  Bool(root, "realtime", &t.realtime);
  Bool(root, "replace_active_on_upgrade", &t.replace_active_on_upgrade);
  if (YAML::Node groups = root["groups"]; groups && !groups.IsNull()) {
    if (!groups.IsSequence()) Fail(groups, "cannot unmarshal into []template.YAMLTemplateGroup");
    for (const auto& g : groups) t.groups.push_back(DecodeGroup(g));
  }
  YAML::Node ignored;
  FreeForm(root, "artifact_policy", &ignored);
  FreeForm(root, "group_defaults", &ignored);
  return t;
}

// A duration text, or `fallback` when it is empty or does not parse.
void SetDuration(const std::string& text, go::Duration fallback, google::protobuf::Duration* out) {
  go::Duration d = fallback;
  if (!text.empty()) {
    go::Duration parsed;
    if (!go::ParseDuration(text, &parsed)) d = parsed;
  }
  const int64_t ns = d.count();
  out->set_seconds(ns / 1'000'000'000);
  out->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
}

go::Duration FromProto(const google::protobuf::Duration& d) {
  return go::Duration(d.seconds() * 1'000'000'000 + d.nanos());
}

// A YAML value as JSON, for the host-handler metadata.
nlohmann::json ToJson(const YAML::Node& node) {
  if (node.IsMap()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& entry : node) out[entry.first.as<std::string>()] = ToJson(entry.second);
    return out;
  }
  if (node.IsSequence()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : node) out.push_back(ToJson(item));
    return out;
  }
  if (!node.IsDefined() || node.IsNull()) return nullptr;
  const std::string s = node.Scalar();
  if (node.Tag() == "!") return s;  // quoted in the file: a string whatever it looks like
  bool b;
  if (YAML::convert<bool>::decode(node, b)) return b;
  int64_t i;
  if (YAML::convert<int64_t>::decode(node, i)) return i;
  double d;
  if (YAML::convert<double>::decode(node, d)) return d;
  return s;
}

bool IsHostHandlerType(const std::string& type) {
  return type == "index_prepare" || type == "index_insertion" || type == "business_projection";
}

go::Error RewriteInputMapping(const YAMLNodeTemplate& n, pb::ExecutorType executor, std::string* mapping) {
  const std::string m = n.input_mapping.empty() ? "{}" : n.input_mapping;
  if (n.executor == "builtin") {
    if (!n.transform || n.transform->engine != "cel-v1" || n.transform->source_ref.empty()) {
      return go::Errorf("builtin node %q requires transform.engine=cel-v1 and source_ref", n.node_id);
    }
    std::string source, schema;
    norvik::center::AppendJsonString(&source, n.transform->source_ref);
    norvik::center::AppendJsonString(&schema, n.transform->output_schema_ref);
    *mapping = "{\"__builtin_transform_ref\":" + source + ",\"__builtin_output_schema_ref\":" + schema +
               ",\"__builtin_input\":(" + m + ")}";
    return nullptr;
  }
  if (executor == pb::EXECUTOR_TYPE_HOST && IsHostHandlerType(n.node_type)) {
    std::string handler;
    if (n.node_type == "index_insertion") {
      handler = "index_insertion";
    } else if (n.transform && !n.transform->handler.empty()) {
      handler = n.transform->handler;
    } else if (n.node_type == "business_projection") {
      std::string h;
      if (n.projection && n.projection["handler"] && n.projection["handler"].IsScalar()) h = n.projection["handler"].Scalar();
      if (h.empty()) handler = n.node_id;
      else if (h == "auto_entities") handler = "refresh_auto_entities";
      else if (h == "classification") handler = "project_classification";
      else if (h == "record_processed_file") handler = "record_processing_completion";
      else handler = "project_" + h;
    } else {
      handler = n.node_id;
    }
    nlohmann::json meta = nlohmann::json::object();
    meta["target_node_id"] = handler;
    if (n.index_policy && n.index_policy.size() > 0) meta["index_policy"] = ToJson(n.index_policy);
    if (n.projection && n.projection["source"]) meta["source"] = ToJson(n.projection["source"]);
    *mapping = "merge_maps((" + m + "), " + meta.dump() + ")";
    return nullptr;
  }
  *mapping = m;
  return nullptr;
}

bool KnownMode(const std::string& mode) { return mode == "local" || mode == "hybrid" || mode == "cloud"; }

}  // namespace

go::Error DecodeTemplateYAML(const std::string& text, YAMLWorkflowTemplate* out) {
  try {
    *out = DecodeTemplate(YAML::Load(text));
    return nullptr;
  } catch (const DecodeError& e) {
    return go::Errorf("failed to unmarshal template YAML: %w", go::New(e.message));
  } catch (const YAML::Exception& e) {
    return go::Errorf("failed to unmarshal template YAML: %w", go::New(e.what()));
  }
}

go::Error ParseIOGCOn(const std::string& text, bool allow_archived, pb::IOGCOn* out) {
  if (text.empty() || text == "never") {
    *out = pb::IO_GC_ON_NEVER;
  } else if (text == "archived") {
    if (!allow_archived) return go::New("archived is only valid for chunks_gc_on");
    *out = pb::IO_GC_ON_ARCHIVED;
  } else if (text == "workflow_succeeded") {
    *out = pb::IO_GC_ON_WORKFLOW_SUCCEEDED;
  } else if (text == "asset_deleted") {
    *out = pb::IO_GC_ON_ASSET_DELETED;
  } else {
    return go::Errorf("unsupported value %q (want never, archived, workflow_succeeded, or asset_deleted)", text);
  }
  return nullptr;
}

go::Error ValidateTemplateGroups(const std::vector<YAMLTemplateGroup>& groups, const std::vector<YAMLNodeTemplate>& nodes) {
  std::set<std::string> node_ids;
  for (const auto& n : nodes) {
    if (n.node_id.empty()) return go::New("template node_id must not be empty");
    node_ids.insert(n.node_id);
  }
  std::set<std::string> group_ids;
  std::map<std::string, std::string> owner;
  std::function<go::Error(const std::vector<YAMLTemplateGroup>&)> walk = [&](const std::vector<YAMLTemplateGroup>& list) -> go::Error {
    for (const auto& g : list) {
      if (g.group_id.empty()) return go::New("template group_id must not be empty");
      if (!group_ids.insert(g.group_id).second) return go::Errorf("duplicate template group_id %q", g.group_id);
      for (const auto& id : g.nodes) {
        if (!node_ids.count(id)) return go::Errorf("group %q references unknown node %q", g.group_id, id);
        auto [it, fresh] = owner.emplace(id, g.group_id);
        if (!fresh) return go::Errorf("node %q belongs to both groups %q and %q", id, it->second, g.group_id);
      }
      if (go::Error err = walk(g.groups)) return err;
    }
    return nullptr;
  };
  return walk(groups);
}

go::Error ConvertToProto(const YAMLWorkflowTemplate& in, pb::WorkflowTemplate* out) {
  if (go::Error err = ValidateTemplateGroups(in.groups, in.nodes)) return err;
  pb::WorkflowTemplate t;
  t.set_template_id(in.template_id);
  t.set_template_version(in.template_version);
  t.set_display_name(in.display_name);
  t.set_description(in.description);
  for (const auto& [k, v] : in.labels) (*t.mutable_labels())[k] = v;
  for (const auto& [k, v] : in.context_mapping) (*t.mutable_context_mapping())[k] = v;
  t.set_realtime(in.realtime);
  t.set_replace_active_on_upgrade(in.replace_active_on_upgrade);
  if (!in.output_aggregation.empty()) t.mutable_output_aggregation()->set_json(in.output_aggregation);
  if (!in.metadata_mapping.empty()) t.mutable_metadata_mapping()->set_json(in.metadata_mapping);

  pb::WorkflowPolicy* policy = t.mutable_policy();
  policy->set_default_priority(in.policy.default_priority);
  policy->set_max_total_retries(in.policy.max_total_retries);
  policy->set_max_retries(in.policy.max_retries.value_or(5));
  policy->set_max_retry_sessions(std::max(1, in.policy.max_retry_sessions.value_or(1)));
  SetDuration(in.policy.default_node_timeout, std::chrono::seconds(300), policy->mutable_default_node_timeout());
  policy->set_max_concurrent_files(in.policy.max_concurrent_files < 1 ? 10 : in.policy.max_concurrent_files);
  pb::IOGCOn gc;
  if (go::Error err = ParseIOGCOn(in.policy.input_gc_on, false, &gc)) return go::Errorf("policy.input_gc_on: %w", err);
  policy->set_input_gc_on(gc);
  if (go::Error err = ParseIOGCOn(in.policy.output_gc_on, false, &gc)) return go::Errorf("policy.output_gc_on: %w", err);
  policy->set_output_gc_on(gc);
  if (go::Error err = ParseIOGCOn(in.policy.chunks_gc_on, true, &gc)) return go::Errorf("policy.chunks_gc_on: %w", err);
  policy->set_chunks_gc_on(gc);

  for (const YAMLNodeTemplate& n : in.nodes) {
    pb::NodeTemplate* node = t.add_nodes();
    node->set_kind(n.kind == "agentic" ? pb::NODE_KIND_AGENTIC : pb::NODE_KIND_DETERMINISTIC);
    const pb::NodeType type = IsHostHandlerType(n.node_type) || n.node_type == "data-transform"
                                  ? pb::NODE_TYPE_NODE_INGEST
                                  : pb::ParseNodeType(n.node_type);
    if (type == pb::NODE_TYPE_UNSPECIFIED) return go::Errorf("node %q has unsupported node_type %q", n.node_id, n.node_type);
    if (type == pb::NODE_TYPE_SCRIPT_TRANSFORM || n.executor == "script") {
      return go::Errorf("node %q uses removed script_transform/script executor; use an explicit host node", n.node_id);
    }
    pb::ExecutorType executor;
    if (n.executor == "brel") executor = pb::EXECUTOR_TYPE_BREL;
    else if (n.executor == "host") executor = pb::EXECUTOR_TYPE_HOST;
    else if (n.executor == "builtin") executor = pb::EXECUTOR_TYPE_SCRIPT;
    else executor = type == pb::NODE_TYPE_PROBE || type == pb::NODE_TYPE_TRANSCODE ? pb::EXECUTOR_TYPE_HOST : pb::EXECUTOR_TYPE_BREL;

    node->set_node_id(n.node_id);
    node->set_node_type(type);
    for (const auto& d : n.depends_on) node->add_depends_on(d);
    node->set_when_expression(n.when);
    node->set_optional(n.optional);
    node->set_allow_skipped_dependencies(n.allow_skipped_dependencies);
    for (const auto& c : n.candidates) node->add_candidates(c);
    node->set_route_expression(n.route_expression);
    node->set_disabled(n.disabled);
    node->set_executor(executor);
    node->set_max_concurrency(n.max_concurrency);
    for (const auto& l : n.scheduling_labels) node->add_scheduling_labels(l);
    if (n.realtime) node->set_realtime(*n.realtime);
    node->set_bypass_workflow_concurrency_limit(n.bypass_workflow_concurrency_limit);
    node->set_hybrid(n.hybrid);
    node->set_cloud(n.cloud);
    node->set_skip_in_hybrid(n.skip_in_hybrid);

    node->set_input_gc_on(policy->input_gc_on());
    node->set_output_gc_on(policy->output_gc_on());
    node->set_chunks_gc_on(policy->chunks_gc_on());
    if (!n.input_gc_on.empty()) {
      if (go::Error err = ParseIOGCOn(n.input_gc_on, false, &gc)) return go::Errorf("node %q input_gc_on: %w", n.node_id, err);
      node->set_input_gc_on(gc);
    }
    if (!n.output_gc_on.empty()) {
      if (go::Error err = ParseIOGCOn(n.output_gc_on, false, &gc)) return go::Errorf("node %q output_gc_on: %w", n.node_id, err);
      node->set_output_gc_on(gc);
    }
    if (!n.chunks_gc_on.empty()) {
      if (go::Error err = ParseIOGCOn(n.chunks_gc_on, true, &gc)) return go::Errorf("node %q chunks_gc_on: %w", n.node_id, err);
      node->set_chunks_gc_on(gc);
    }

    for (const auto& [mode, o] : n.mode_overrides) {
      if (!KnownMode(mode)) return go::Errorf("node %s: unknown mode %q", n.node_id, mode);
      pb::NodeModeOverride& override = (*node->mutable_mode_overrides())[mode];
      if (o.depends_on) {
        auto* deps = override.mutable_depends_on();
        for (const auto& d : *o.depends_on) deps->add_node_ids(d);
      }
      if (o.input_mapping) override.set_input_mapping(*o.input_mapping);
      if (o.when) override.set_when_expression(*o.when);
    }

    if (n.heavy_lane) {
      auto* lane = node->mutable_heavy_lane();
      lane->set_concurrency_when_contended(n.heavy_lane->concurrency_when_contended);
      lane->set_borrow_idle_capacity(n.heavy_lane->borrow_idle_capacity);
      lane->set_unknown_is_heavy(n.heavy_lane->unknown_is_heavy);
      for (const auto& r : n.heavy_lane->match_any) {
        auto* rule = lane->add_match_any();
        if (r.has_audio) rule->set_has_audio(*r.has_audio);
        if (r.has_video) rule->set_has_video(*r.has_video);
        rule->set_min_size_bytes(r.min_size_bytes);
        rule->set_min_duration_ms(r.min_duration_ms);
      }
    }
    if (n.reuse) {
      auto* reuse = node->mutable_reuse();
      reuse->set_contract(n.reuse->contract);
      reuse->mutable_fingerprint_mapping()->set_json(n.reuse->fingerprint_mapping);
      for (const auto& f : n.reuse->artifact_fields) reuse->add_artifact_fields(f);
      reuse->set_allow_legacy_contract(n.reuse->allow_legacy_contract);
      reuse->set_require_artifact(n.reuse->require_artifact);
    }

    std::string mapping;
    if (go::Error err = RewriteInputMapping(n, executor, &mapping)) return err;
    node->mutable_input_mapping()->set_json(mapping);

    if (!n.requested_resources.empty()) {
      for (const auto& [k, v] : n.requested_resources) (*node->mutable_requested_resources()->mutable_items())[k] = v;
    }

    const YAMLNodePolicy np = n.policy.value_or(YAMLNodePolicy{});
    pb::NodePolicy* p = node->mutable_policy();
    p->set_max_retries(np.max_retries.value_or(policy->max_retries()));
    p->set_max_retry_sessions(np.max_retry_sessions.value_or(0) < 1 ? policy->max_retry_sessions() : *np.max_retry_sessions);
    SetDuration(np.timeout, FromProto(policy->default_node_timeout()), p->mutable_timeout());
    const YAMLRetryBackoff b = np.backoff.value_or(YAMLRetryBackoff{});
    SetDuration(b.initial, std::chrono::seconds(5), p->mutable_backoff()->mutable_initial());
    SetDuration(b.max, std::chrono::seconds(300), p->mutable_backoff()->mutable_max());
    p->mutable_backoff()->set_multiplier(b.multiplier == 0 ? 2 : b.multiplier);
    p->set_persist_output(np.persist_output);
    p->set_priority(np.priority);
    p->set_preemptible(np.preemptible);
  }
  *out = std::move(t);
  return nullptr;
}

go::Error ResolveMode(const pb::WorkflowTemplate& in, const std::string& mode, pb::WorkflowTemplate* out) {
  if (!KnownMode(mode)) return go::Errorf("unknown analysis mode %q", mode);
  if (mode == "cloud") {
    for (const auto& n : in.nodes()) {
      if (!n.mode_overrides().empty()) return go::New("cloud mode requires an independent template without mode_overrides");
    }
  }
  pb::WorkflowTemplate copy = in;
  for (auto& n : *copy.mutable_nodes()) {
    if (mode == "cloud" && n.skip_in_hybrid()) {
      return go::Errorf("cloud node %s must not use skip_in_hybrid; declare the independent graph", n.node_id());
    }
    for (const auto& [name, o] : n.mode_overrides()) {
      if (!KnownMode(name)) return go::Errorf("node %s: unknown mode %q", n.node_id(), name);
    }
    if (auto it = n.mode_overrides().find(mode); it != n.mode_overrides().end()) {
      const pb::NodeModeOverride& o = it->second;
      if (o.has_depends_on()) {
        n.clear_depends_on();
        for (const auto& d : o.depends_on().node_ids()) n.add_depends_on(d);
      }
      if (o.has_input_mapping()) n.mutable_input_mapping()->set_json(o.input_mapping());
      if (o.has_when_expression()) n.set_when_expression(o.when_expression());
    }
    n.clear_mode_overrides();
  }
  *out = std::move(copy);
  return nullptr;
}

go::Error Loader::LoadTemplate(const std::string& path, pb::WorkflowTemplate* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return go::Errorf("failed to read template file: %w", go::New("open " + path + ": " + std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  YAMLWorkflowTemplate decoded;
  if (go::Error err = DecodeTemplateYAML(text.str(), &decoded)) return err;
  return ConvertToProto(decoded, out);
}

go::Error Loader::LoadAllTemplates(TemplateSet* out) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(template_dir_, ec);
  if (ec) return go::Errorf("failed to create template dir: %w", go::New(ec.message()));
  std::vector<std::string> names;
  for (fs::directory_iterator it(template_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) names.push_back(name);
  }
  if (ec) return go::Errorf("failed to scan templates directory: %w", go::New(ec.message()));
  std::sort(names.begin(), names.end());
  out->clear();
  for (const auto& name : names) {
    const std::string path = (fs::path(template_dir_) / name).string();
    pb::WorkflowTemplate t;
    if (go::Error err = LoadTemplate(path, &t)) {
      std::cout << go::Sprintf("Warning: failed to load template from %s: %v\n", path, err) << std::flush;
      continue;
    }
    (*out)[t.template_id()][t.template_version()] = std::move(t);
  }
  return nullptr;
}

}  // namespace norvik::templates
