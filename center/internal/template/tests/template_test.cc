// Templates from YAML text to a validated, mode-resolved message.
#include <gtest/gtest.h>

#include "center/internal/template/loader.h"
#include "center/internal/template/validator.h"
#include "tests/support/test_support.h"

namespace norvik::templates {
namespace {

namespace pb = norvik::center;

go::Error Load(const std::string& yaml, pb::WorkflowTemplate* out) {
  YAMLWorkflowTemplate decoded;
  if (go::Error err = DecodeTemplateYAML(yaml, &decoded)) return err;
  return ConvertToProto(decoded, out);
}

std::string LoadError(const std::string& yaml) {
  pb::WorkflowTemplate t;
  go::Error err = Load(yaml, &t);
  return err ? err.Text() : "";
}

constexpr const char* kHeader = "template_id: t\ntemplate_version: '1'\n";

TEST(TemplateLoader, DefaultsSpellingsAndRewriting) {
  pb::WorkflowTemplate t;
  ASSERT_FALSE(Load(std::string(kHeader) + R"(
policy:
  max_retries: 0
  max_retry_sessions: 0
  max_concurrent_files: 0
  default_node_timeout: soon
  chunks_gc_on: archived
artifact_policy: {anything: [1, 2]}
nodes:
  - node_id: p
    node_type: media.probe
    policy: {max_retry_sessions: 0, timeout: bad, backoff: {multiplier: 0}}
  - node_id: b
    node_type: probe
    executor: brel
    depends_on: [p]
    input_adapter: {x: 1}
  - node_id: proj
    node_type: business_projection
    executor: host
    input_mapping: "{'a': 1}"
    projection: {handler: classification, source: {k: v}}
  - node_id: proj2
    node_type: business_projection
    input_mapping: "{'a': 1}"
    projection: {handler: classification}
  - node_id: bi
    node_type: echo
    executor: builtin
    transform: {engine: cel-v1, source_ref: s.cel}
  - node_id: x
    node_type: asr_correction
    realtime: false
    output_gc_on: workflow_succeeded
)",
                    &t));
  EXPECT_EQ(t.policy().max_retries(), 0);
  EXPECT_EQ(t.policy().max_retry_sessions(), 1);
  EXPECT_EQ(t.policy().max_concurrent_files(), 10);
  EXPECT_EQ(t.policy().default_node_timeout().seconds(), 300);
  EXPECT_EQ(t.policy().chunks_gc_on(), pb::IO_GC_ON_ARCHIVED);
  ASSERT_EQ(t.nodes_size(), 6);
  const auto& p = t.nodes(0);
  EXPECT_EQ(p.node_type(), pb::NODE_TYPE_PROBE);
  EXPECT_EQ(p.executor(), pb::EXECUTOR_TYPE_HOST);
  EXPECT_EQ(p.kind(), pb::NODE_KIND_DETERMINISTIC);
  EXPECT_EQ(p.input_mapping().json(), "{}");
  EXPECT_EQ(p.policy().max_retries(), 0);
  EXPECT_EQ(p.policy().max_retry_sessions(), 1);
  EXPECT_EQ(p.policy().timeout().seconds(), 300);
  EXPECT_EQ(p.policy().backoff().initial().seconds(), 5);
  EXPECT_EQ(p.policy().backoff().max().seconds(), 300);
  EXPECT_EQ(p.policy().backoff().multiplier(), 2);
  EXPECT_FALSE(p.has_realtime());
  EXPECT_EQ(t.nodes(1).executor(), pb::EXECUTOR_TYPE_BREL);
  EXPECT_EQ(t.nodes(2).node_type(), pb::NODE_TYPE_NODE_INGEST);
  EXPECT_EQ(t.nodes(2).input_mapping().json(),
            R"(merge_maps(({'a': 1}), {"source":{"k":"v"},"target_node_id":"project_classification"}))");
  EXPECT_EQ(t.nodes(3).executor(), pb::EXECUTOR_TYPE_BREL);
  EXPECT_EQ(t.nodes(3).input_mapping().json(), "{'a': 1}");
  EXPECT_EQ(t.nodes(4).executor(), pb::EXECUTOR_TYPE_SCRIPT);
  EXPECT_EQ(t.nodes(4).input_mapping().json(),
            R"({"__builtin_transform_ref":"s.cel","__builtin_output_schema_ref":"","__builtin_input":({})})");
  EXPECT_EQ(t.nodes(5).node_type(), pb::NODE_TYPE_ASR_CORRECTION);
  EXPECT_TRUE(t.nodes(5).has_realtime());
  EXPECT_EQ(t.nodes(5).output_gc_on(), pb::IO_GC_ON_WORKFLOW_SUCCEEDED);
  EXPECT_EQ(t.nodes(5).chunks_gc_on(), pb::IO_GC_ON_ARCHIVED);  // inherited

  // The built-in envelope and the validator agree: every rewritten mapping compiles.
  std::shared_ptr<cel::Evaluator> ev;
  ASSERT_FALSE(cel::Evaluator::New(&ev));
  EXPECT_FALSE(Validator(ev).Validate(t));
}

TEST(TemplateLoader, BadFilesFailWithTheirMessage) {
  const std::string h = kHeader;
  const struct {
    std::string yaml;
    std::string starts;
  } cases[] = {
      {"", "failed to unmarshal template YAML: "},
      {"- a\n- b\n", "failed to unmarshal template YAML: "},
      {"just text\n", "failed to unmarshal template YAML: "},
      {h + "nodez: []\n", "failed to unmarshal template YAML: line 3: field nodez not found"},
      {h + "policy: {max_retriez: 1}\n", "failed to unmarshal template YAML: "},
      {h + "nodes: [{node_id: a, node_type: asr, heavy_lane: {bogus: 1}}]\n", "failed to unmarshal template YAML: "},
      {h + "nodes: [{node_id: a, node_type: asr, reuse: {bogus: 1}}]\n", "failed to unmarshal template YAML: "},
      {h + "nodes: [{node_id: a, node_type: asr, max_concurrency: lots}]\n", "failed to unmarshal template YAML: "},
      {h + "nodes: [{node_id: a, node_type: asr, mode_overrides: {hybrid: }}]\n",
       "failed to unmarshal template YAML: line 3: mode hybrid override cannot be null"},
      {h + "nodes: [{node_id: a, node_type: asr, mode_overrides: {hybrid: {depends_on: ~}}}]\n",
       "failed to unmarshal template YAML: line 3: mode override depends_on cannot be null; omit it to inherit"},
      {h + "nodes: [{node_id: a, node_type: asr, mode_overrides: {hybrid: {priority: 1}}}]\n",
       "failed to unmarshal template YAML: line 3: unsupported mode override field \"priority\""},
      {h + "nodes: [{node_type: asr}]\n", "template node_id must not be empty"},
      {h + "nodes: [{node_id: a, node_type: asr}]\ngroups: [{group_id: g, nodes: [a, a]}]\n",
       "node \"a\" belongs to both groups \"g\" and \"g\""},
      {h + "nodes: [{node_id: a, node_type: asr}]\ngroups: [{group_id: g, nodes: [zz]}]\n", "group \"g\" references unknown node \"zz\""},
      {h + "nodes: [{node_id: a, node_type: asr}]\ngroups: [{group_id: g, groups: [{group_id: g}]}]\n",
       "duplicate template group_id \"g\""},
      {h + "nodes: [{node_id: a, node_type: index-prepare}]\n", "node \"a\" has unsupported node_type \"index-prepare\""},
      {h + "nodes: [{node_id: a, node_type: script_transform}]\n",
       "node \"a\" uses removed script_transform/script executor; use an explicit host node"},
      {h + "nodes: [{node_id: a, node_type: asr, executor: script}]\n", "node \"a\" uses removed script_transform"},
      {h + "policy: {input_gc_on: archived}\n", "policy.input_gc_on: archived is only valid for chunks_gc_on"},
      {h + "nodes: [{node_id: a, node_type: asr, output_gc_on: archived}]\n",
       "node \"a\" output_gc_on: archived is only valid for chunks_gc_on"},
      {h + "policy: {chunks_gc_on: Never}\n",
       "policy.chunks_gc_on: unsupported value \"Never\" (want never, archived, workflow_succeeded, or asset_deleted)"},
      {h + "nodes: [{node_id: a, node_type: echo, executor: builtin, transform: {engine: cel-v2, source_ref: s}}]\n",
       "builtin node \"a\" requires transform.engine=cel-v1 and source_ref"},
      {h + "nodes: [{node_id: a, node_type: asr, mode_overrides: {remote: {when: 'true'}}}]\n", "node a: unknown mode \"remote\""},
  };
  for (const auto& c : cases) {
    const std::string err = LoadError(c.yaml);
    EXPECT_EQ(err.rfind(c.starts, 0), 0u) << c.yaml << "\n gave: " << err;
  }
}

TEST(TemplateLoader, DirectoryScanSkipsBadFilesAndLaterNamesWin) {
  zelkor::testing::TempDir dir;
  const std::string node = "nodes: [{node_id: a, node_type: asr}]\n";
  zelkor::testing::WriteFile(dir.file("a.yaml"), std::string(kHeader) + "display_name: first\n" + node);
  zelkor::testing::WriteFile(dir.file("b.yaml"), std::string(kHeader) + "display_name: second\n" + node);
  zelkor::testing::WriteFile(dir.file("c.yaml"), "bogus_key: 1\n");
  zelkor::testing::WriteFile(dir.file("d.yml"), "not: read\n");
  TemplateSet set;
  testing::internal::CaptureStdout();
  ASSERT_FALSE(Loader(dir.path()).LoadAllTemplates(&set));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: failed to load template from " + dir.file("c.yaml") + ": failed to unmarshal template YAML: "),
            std::string::npos);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set["t"]["1"].display_name(), "second");
  EXPECT_EQ(set["t"]["1"].policy().max_retry_sessions(), 1);  // absent: one session
  EXPECT_EQ(set["t"]["1"].policy().max_retries(), 5);
}

TEST(TemplateModes, ResolveAppliesOverridesPerMode) {
  pb::WorkflowTemplate t;
  ASSERT_FALSE(Load(std::string(kHeader) + R"(
nodes:
  - {node_id: a, node_type: asr}
  - node_id: b
    node_type: business_projection
    executor: host
    depends_on: [a]
    mode_overrides:
      hybrid: {depends_on: [], input_mapping: "{'h': 1}"}
      local: {when: "true"}
)",
                    &t));
  pb::WorkflowTemplate hybrid, local, again;
  ASSERT_FALSE(ResolveMode(t, "hybrid", &hybrid));
  EXPECT_EQ(hybrid.nodes(1).depends_on_size(), 0);
  EXPECT_EQ(hybrid.nodes(1).input_mapping().json(), "{'h': 1}");
  EXPECT_TRUE(hybrid.nodes(1).mode_overrides().empty());
  ASSERT_FALSE(ResolveMode(t, "local", &local));
  EXPECT_EQ(local.nodes(1).depends_on(0), "a");
  EXPECT_EQ(local.nodes(1).when_expression(), "true");
  EXPECT_NE(local.nodes(1).input_mapping().json().find("merge_maps"), std::string::npos);
  ASSERT_FALSE(ResolveMode(local, "local", &again));
  EXPECT_EQ(again.SerializeAsString(), local.SerializeAsString());
  EXPECT_EQ(t.nodes(1).mode_overrides_size(), 2);  // the input is untouched

  pb::WorkflowTemplate out;
  EXPECT_EQ(ResolveMode(t, "cloud", &out).Text(), "cloud mode requires an independent template without mode_overrides");
  EXPECT_EQ(ResolveMode(t, "LOCAL", &out).Text(), "unknown analysis mode \"LOCAL\"");
  pb::WorkflowTemplate skip;
  ASSERT_FALSE(Load(std::string(kHeader) + "nodes: [{node_id: a, node_type: asr, skip_in_hybrid: true}]\n", &skip));
  EXPECT_EQ(ResolveMode(skip, "cloud", &out).Text(), "cloud node a must not use skip_in_hybrid; declare the independent graph");
}

TEST(TemplateValidator, RulesInOrder) {
  std::shared_ptr<cel::Evaluator> ev;
  ASSERT_FALSE(cel::Evaluator::New(&ev));
  const std::string h = kHeader;
  const struct {
    std::string nodes;  // YAML after the header
    std::string want;   // empty: valid
  } cases[] = {
      {"nodes: [{node_id: a, node_type: asr}, {node_id: b, node_type: asr, depends_on: [c]}, {node_id: c, node_type: asr}]", ""},
      {"nodes: []", "nodes list cannot be empty"},
      {"nodes: [{node_id: h, node_type: asr, hybrid: true, executor: host}]", "cloud/hybrid node h requires brel executor"},
      {"nodes: [{node_id: a, node_type: asr}, {node_id: a, node_type: asr}]", "duplicate node_id: a"},
      {"nodes: [{node_id: a, node_type: asr, scheduling_labels: [x, ' ']}]", "node a contains an empty scheduling_label"},
      {"nodes: [{node_id: a, node_type: asr, scheduling_labels: [x, ' x ']}]", "node a contains duplicate scheduling_label \"x\""},
      {"nodes: [{node_id: a, node_type: asr, reuse: {contract: ' '}}]", "node a reuse.contract is required"},
      {"nodes: [{node_id: a, node_type: asr, reuse: {contract: c}}]", "node a reuse.fingerprint_mapping is required"},
      {"nodes: [{node_id: a, node_type: asr, reuse: {contract: c, fingerprint_mapping: '1', require_artifact: true}}]",
       "node a reuse.require_artifact requires at least one artifact_fields entry"},
      {"nodes: [{node_id: a, node_type: asr, reuse: {contract: c, fingerprint_mapping: '1', artifact_fields: [f, ' f']}}]",
       "node a reuse.artifact_fields contains duplicate \"f\""},
      {"nodes: [{node_id: a, node_type: asr, max_concurrency: 1, heavy_lane: {}}]", "node a heavy_lane requires max_concurrency > 1"},
      {"nodes: [{node_id: a, node_type: asr, max_concurrency: 4, heavy_lane: {concurrency_when_contended: 4}}]",
       "node a heavy_lane.concurrency_when_contended must be between 1 and max_concurrency-1"},
      {"nodes: [{node_id: a, node_type: asr, max_concurrency: 4, heavy_lane: {concurrency_when_contended: 3, match_any: [{has_video: false}]}}]",
       ""},
      {"nodes: [{node_id: a, node_type: asr, max_concurrency: 4, heavy_lane: {concurrency_when_contended: 3}}]",
       "node a heavy_lane.match_any cannot be empty"},
      {"nodes: [{node_id: a, node_type: asr, max_concurrency: 4, heavy_lane: {concurrency_when_contended: 3, match_any: [{has_audio: true}, {min_size_bytes: 0}]}}]",
       "node a heavy_lane.match_any[1] must declare at least one condition"},
      {"nodes: [{node_id: a, node_type: asr, max_concurrency: 4, heavy_lane: {concurrency_when_contended: 3, match_any: [{min_size_bytes: -1}]}}]",
       "node a heavy_lane.match_any[0] thresholds cannot be negative"},
      {"nodes: [{node_id: a, node_type: asr, depends_on: [zz]}]", "node a depends on non-existent node zz"},
      {"nodes: [{node_id: a, node_type: asr, depends_on: [a]}]", "cycle detected in template dependencies"},
      {"nodes: [{node_id: a, node_type: asr, depends_on: [b]}, {node_id: b, node_type: asr, depends_on: [a]}]",
       "cycle detected in template dependencies"},
      {"nodes: [{node_id: a, node_type: asr, kind: agentic}]", "agentic node a must declare candidates list"},
      {"nodes: [{node_id: a, node_type: asr, kind: agentic, candidates: [b]}]", "agentic node a must declare route_expression"},
      {"nodes: [{node_id: a, node_type: asr, kind: agentic, candidates: [b], route_expression: x}]",
       "agentic node a candidate b does not exist in template"},
      {"nodes: [{node_id: a, node_type: asr, kind: agentic, candidates: [b], route_expression: '[]'}, {node_id: b, node_type: asr}]",
       "agentic node a candidate downstream node b must declare dependency on it in depends_on"},
      {"nodes: [{node_id: a, node_type: asr, candidates: [b]}]", ""},
      {"nodes: [{node_id: a, node_type: asr, input_mapping: 'nodes.'}]", "failed to compile input_mapping for node a: compile error: "},
      {"nodes: [{node_id: a, node_type: asr, when: 'unknown_var'}]", "failed to compile when_expression for node a: compile error: "},
      {"nodes: [{node_id: a, node_type: asr}]\noutput_aggregation: '1 +'", "failed to compile output_aggregation: "},
      {"nodes: [{node_id: a, node_type: asr}]\nmetadata_mapping: '('", "failed to compile metadata_mapping: "},
      {"nodes: [{node_id: a, node_type: asr}]\ncontext_mapping: {f: ' '}", "context_mapping field f has an empty expression"},
      {"nodes: [{node_id: a, node_type: asr}]\ncontext_mapping: {f: 'nope('}", "failed to compile context_mapping field f: "},
      {"nodes: [{node_id: a, node_type: asr}, {node_id: b, node_type: asr, mode_overrides: {hybrid: {depends_on: [zz]}}}]",
       "mode hybrid: node b depends on non-existent node zz"},
      {"nodes: [{node_id: a, node_type: asr, mode_overrides: {cloud: {when: 'true'}}}]",
       "node a: cloud mode requires an independent template without mode_overrides"},
  };
  for (const auto& c : cases) {
    pb::WorkflowTemplate t;
    ASSERT_FALSE(Load(h + c.nodes + "\n", &t)) << c.nodes;
    const go::Error err = Validator(ev).Validate(t);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.nodes << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.nodes << "\n gave: " << err.Text();
    }
  }
  // Without an evaluator the expression rules are skipped.
  pb::WorkflowTemplate t;
  ASSERT_FALSE(Load(h + "nodes: [{node_id: a, node_type: asr, when: '(('}]\ncontext_mapping: {f: ''}\n", &t));
  EXPECT_FALSE(Validator(nullptr).Validate(t));
  // The executor rule comes before the empty node id of the same node.
  pb::WorkflowTemplate hybrid;
  ASSERT_FALSE(Load(h + "nodes: [{node_id: x, node_type: asr, hybrid: true, executor: host}]\n", &hybrid));
  hybrid.mutable_nodes(0)->clear_node_id();
  EXPECT_EQ(Validator(ev).Validate(hybrid).Text(), "cloud/hybrid node  requires brel executor");
  hybrid.mutable_nodes(0)->set_executor(pb::EXECUTOR_TYPE_BREL);
  EXPECT_EQ(Validator(ev).Validate(hybrid).Text(), "node_id cannot be empty");
  pb::WorkflowTemplate missing;
  ASSERT_FALSE(Load("nodes: [{node_id: a, node_type: asr}]\n", &missing));
  EXPECT_EQ(Validator(ev).Validate(missing).Text(), "template_id is required");
}

}  // namespace
}  // namespace norvik::templates
