#include "center/internal/template/validator.h"

#include <map>
#include <set>

#include "center/internal/template/loader.h"
#include "go/format.h"

namespace norvik::templates {

namespace pb = norvik::center;

namespace {

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(begin, end - begin + 1);
}

go::Error CheckNode(const pb::NodeTemplate& n, std::set<std::string>* seen) {
  if ((n.hybrid() || n.cloud()) && n.executor() != pb::EXECUTOR_TYPE_BREL) {
    return go::Errorf("cloud/hybrid node %s requires brel executor", n.node_id());
  }
  if (n.node_id().empty()) return go::New("node_id cannot be empty");
  if (!seen->insert(n.node_id()).second) return go::Errorf("duplicate node_id: %s", n.node_id());
  std::set<std::string> labels;
  for (const auto& raw : n.scheduling_labels()) {
    const std::string label = Trim(raw);
    if (label.empty()) return go::Errorf("node %s contains an empty scheduling_label", n.node_id());
    if (!labels.insert(label).second) return go::Errorf("node %s contains duplicate scheduling_label %q", n.node_id(), label);
  }
  if (n.has_reuse()) {
    const auto& r = n.reuse();
    if (Trim(r.contract()).empty()) return go::Errorf("node %s reuse.contract is required", n.node_id());
    if (Trim(r.fingerprint_mapping().json()).empty()) return go::Errorf("node %s reuse.fingerprint_mapping is required", n.node_id());
    if (r.require_artifact() && r.artifact_fields().empty()) {
      return go::Errorf("node %s reuse.require_artifact requires at least one artifact_fields entry", n.node_id());
    }
    std::set<std::string> fields;
    for (const auto& raw : r.artifact_fields()) {
      const std::string f = Trim(raw);
      if (f.empty()) return go::Errorf("node %s reuse.artifact_fields contains an empty field", n.node_id());
      if (!fields.insert(f).second) return go::Errorf("node %s reuse.artifact_fields contains duplicate %q", n.node_id(), f);
    }
  }
  if (n.has_heavy_lane()) {
    const auto& h = n.heavy_lane();
    if (n.max_concurrency() < 2) return go::Errorf("node %s heavy_lane requires max_concurrency > 1", n.node_id());
    if (h.concurrency_when_contended() < 1 || h.concurrency_when_contended() >= n.max_concurrency()) {
      return go::Errorf("node %s heavy_lane.concurrency_when_contended must be between 1 and max_concurrency-1", n.node_id());
    }
    if (h.match_any().empty()) return go::Errorf("node %s heavy_lane.match_any cannot be empty", n.node_id());
    for (int i = 0; i < h.match_any_size(); ++i) {
      const auto& r = h.match_any(i);
      if (r.min_size_bytes() < 0 || r.min_duration_ms() < 0) {
        return go::Errorf("node %s heavy_lane.match_any[%d] thresholds cannot be negative", n.node_id(), i);
      }
      if (!r.has_has_audio() && !r.has_has_video() && r.min_size_bytes() == 0 && r.min_duration_ms() == 0) {
        return go::Errorf("node %s heavy_lane.match_any[%d] must declare at least one condition", n.node_id(), i);
      }
    }
  }
  return nullptr;
}

bool HasCycle(const pb::WorkflowTemplate& t) {
  std::map<std::string, std::vector<std::string>> edges;  // dependency → dependents
  for (const auto& n : t.nodes()) {
    for (const auto& d : n.depends_on()) edges[d].push_back(n.node_id());
  }
  enum State { kNew, kInProgress, kDone };
  std::map<std::string, State> state;
  // Iterative depth-first search, so a long chain cannot exhaust the stack.
  for (const auto& start : t.nodes()) {
    if (state[start.node_id()] != kNew) continue;
    std::vector<std::pair<std::string, size_t>> stack = {{start.node_id(), 0}};
    state[start.node_id()] = kInProgress;
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      const auto& out = edges[id];
      if (next < out.size()) {
        const std::string to = out[next++];
        if (state[to] == kInProgress) return true;
        if (state[to] == kNew) {
          state[to] = kInProgress;
          stack.emplace_back(to, 0);
        }
      } else {
        state[id] = kDone;
        stack.pop_back();
      }
    }
  }
  return false;
}

}  // namespace

go::Error Validator::Validate(const pb::WorkflowTemplate& t) const {
  bool overrides = false;
  for (const auto& n : t.nodes()) overrides = overrides || !n.mode_overrides().empty();
  if (!overrides) return ValidateResolved(t);
  for (const auto& n : t.nodes()) {
    if (n.mode_overrides().count("cloud")) {
      return go::Errorf("node %s: cloud mode requires an independent template without mode_overrides", n.node_id());
    }
  }
  for (const char* mode : {"local", "hybrid"}) {
    pb::WorkflowTemplate resolved;
    if (go::Error err = ResolveMode(t, mode, &resolved)) return err;
    if (go::Error err = ValidateResolved(resolved)) return go::Errorf("mode %s: %w", mode, err);
  }
  return nullptr;
}

go::Error Validator::ValidateResolved(const pb::WorkflowTemplate& t) const {
  if (t.template_id().empty()) return go::New("template_id is required");
  if (t.template_version().empty()) return go::New("template_version is required");
  if (t.nodes().empty()) return go::New("nodes list cannot be empty");
  std::set<std::string> ids;
  for (const auto& n : t.nodes()) {
    if (go::Error err = CheckNode(n, &ids)) return err;
  }
  std::map<std::string, const pb::NodeTemplate*> by_id;
  for (const auto& n : t.nodes()) by_id[n.node_id()] = &n;
  for (const auto& n : t.nodes()) {
    for (const auto& d : n.depends_on()) {
      if (!by_id.count(d)) return go::Errorf("node %s depends on non-existent node %s", n.node_id(), d);
    }
  }
  if (HasCycle(t)) return go::New("cycle detected in template dependencies");
  for (const auto& n : t.nodes()) {
    if (n.kind() != pb::NODE_KIND_AGENTIC) continue;
    if (n.candidates().empty()) return go::Errorf("agentic node %s must declare candidates list", n.node_id());
    if (n.route_expression().empty()) return go::Errorf("agentic node %s must declare route_expression", n.node_id());
    for (const auto& c : n.candidates()) {
      auto it = by_id.find(c);
      if (it == by_id.end()) return go::Errorf("agentic node %s candidate %s does not exist in template", n.node_id(), c);
      const auto& deps = it->second->depends_on();
      if (std::find(deps.begin(), deps.end(), n.node_id()) == deps.end()) {
        return go::Errorf("agentic node %s candidate downstream node %s must declare dependency on it in depends_on",
                          n.node_id(), c);
      }
    }
  }
  if (!evaluator_) return nullptr;
  cel::ProgramRef program;
  for (const auto& n : t.nodes()) {
    if (!n.input_mapping().json().empty()) {
      if (go::Error err = evaluator_->Compile(n.input_mapping().json(), &program)) {
        return go::Errorf("failed to compile input_mapping for node %s: %w", n.node_id(), err);
      }
    }
    if (!n.when_expression().empty()) {
      if (go::Error err = evaluator_->Compile(n.when_expression(), &program)) {
        return go::Errorf("failed to compile when_expression for node %s: %w", n.node_id(), err);
      }
    }
    if (n.has_reuse()) {
      if (go::Error err = evaluator_->Compile(n.reuse().fingerprint_mapping().json(), &program)) {
        return go::Errorf("failed to compile reuse.fingerprint_mapping for node %s: %w", n.node_id(), err);
      }
    }
    if (n.kind() == pb::NODE_KIND_AGENTIC && !n.route_expression().empty()) {
      if (go::Error err = evaluator_->Compile(n.route_expression(), &program)) {
        return go::Errorf("failed to compile route_expression for node %s: %w", n.node_id(), err);
      }
    }
  }
  if (!t.output_aggregation().json().empty()) {
    if (go::Error err = evaluator_->Compile(t.output_aggregation().json(), &program)) {
      return go::Errorf("failed to compile output_aggregation: %w", err);
    }
  }
  if (!t.metadata_mapping().json().empty()) {
    if (go::Error err = evaluator_->Compile(t.metadata_mapping().json(), &program)) {
      return go::Errorf("failed to compile metadata_mapping: %w", err);
    }
  }
  for (const auto& [field, expr] : t.context_mapping()) {
    if (Trim(field).empty()) return go::New("context_mapping contains an empty field name");
    if (Trim(expr).empty()) return go::Errorf("context_mapping field %s has an empty expression", field);
    if (go::Error err = evaluator_->Compile(expr, &program)) {
      return go::Errorf("failed to compile context_mapping field %s: %w", field, err);
    }
  }
  return nullptr;
}

}  // namespace norvik::templates
