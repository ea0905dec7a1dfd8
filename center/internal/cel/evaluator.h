// The center's expression evaluator: compiles the expressions of workflow templates (with a
// bounded cache), binds the three variables `workflow`, `nodes` and `output`, and turns every
// result into JSON text.
//
// An EvaluationBatch serves one advancement pass over one snapshot of a workflow: each node
// output is decoded at most once, only for the nodes an expression names, and each program's
// result is computed once.
//
// Usage:
//   std::shared_ptr<Evaluator> ev; go::Error err = Evaluator::New(&ev);
//   ProgramRef p; err = ev->Compile("nodes.a.output.x", &p);
//   EvaluationBatch batch; err = ev->NewEvaluationBatch(input, asset, metadata, outputs, "{}", &batch);
//   std::string json; err = batch.Evaluate(p, &json);
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "center/internal/cel/program.h"
#include "center/internal/cel/value.h"
#include "go/error.h"

namespace norvik::cel {

// A compiled expression with what it reads of `nodes`.
struct ScopedProgram {
  std::shared_ptr<const Program> program;
  std::vector<std::string> node_ids;  // names read by constant name, ascending, unique
  bool all_nodes = false;             // may read any node
  bool map_keys = false;              // asks for the size of `nodes`
};
using ProgramRef = std::shared_ptr<const ScopedProgram>;

using StringMap = std::map<std::string, std::string>;

// The variables of one evaluation, ready to run against.
struct PreparedEvaluation {
  Value workflow;
  Value nodes;
  Value output;
  int64_t decoded_node_outputs = 0;
};

class Evaluator;

class EvaluationBatch {
 public:
  EvaluationBatch() = default;
  // The JSON text of the program's result; the result (or error) is remembered for the batch.
  go::Error Evaluate(const ProgramRef& program, std::string* json);
  // Distinct node-output texts decoded so far.
  int64_t DecodedNodeOutputs() const { return static_cast<int64_t>(decoded_.size()); }

 private:
  friend class Evaluator;
  struct Result {
    ProgramRef program;
    std::string value;
    go::Error err;
  };
  const Evaluator* evaluator_ = nullptr;
  PreparedEvaluation base_;
  StringMap outputs_;
  std::unordered_map<std::string, Value> decoded_;
  std::unordered_map<const ScopedProgram*, Result> results_;
};

class Evaluator {
 public:
  // Cache bounds: entries, total expression bytes, and the longest expression cached.
  static constexpr size_t kMaxCachedExpressions = 512;
  static constexpr size_t kMaxCachedBytes = 2 * 1024 * 1024;
  static constexpr size_t kMaxCachedExpressionBytes = 64 * 1024;

  static go::Error New(std::shared_ptr<Evaluator>* out, Limits limits = {});

  go::Error Compile(std::string_view expression, ProgramRef* out);

  go::Error NewEvaluationBatch(const std::string& input_json, const std::string& asset_id, const StringMap& asset_metadata,
                               const StringMap& outputs, const std::string& output_json, EvaluationBatch* out) const;
  go::Error EvaluateAll(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                        const StringMap& asset_metadata, const StringMap& outputs, const std::string& output_json,
                        std::string* json) const;
  go::Error Evaluate(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                     const StringMap& asset_metadata, const StringMap& outputs, std::string* json) const;
  go::Error EvaluateBool(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                         const StringMap& asset_metadata, const StringMap& outputs, bool* out) const;
  go::Error EvaluateStringList(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                               const StringMap& asset_metadata, const StringMap& outputs, const std::string& output_json,
                               std::vector<std::string>* out) const;

  go::Error PrepareEvaluation(const std::string& input_json, const std::string& asset_id, const StringMap& asset_metadata,
                              const StringMap& nodes, const std::string& output_json, PreparedEvaluation* out) const;
  go::Error EvaluatePrepared(const ProgramRef& program, const PreparedEvaluation* prepared, std::string* json) const;

  // Compilations done (cache misses and uncached expressions), and entries cached: for tests
  // and counters.
  int64_t Compilations() const;
  size_t CachedExpressions() const;
  void set_limits(const Limits& limits) { limits_ = limits; }

 private:
  struct Entry {
    std::string expression;
    ProgramRef program;
    go::Error err;
  };
  go::Error CompileUncached(std::string_view expression, ProgramRef* out) const;

  Limits limits_;
  mutable std::mutex compile_mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> compiled_;
  size_t compile_bytes_ = 0;
  int64_t compilations_ = 0;
};

// A JSON text as a value: objects become maps with string keys, every number a double.
go::Error ParseJsonValue(std::string_view text, Value* out);
// The value as compact JSON: keys in ascending byte order, <, >, &, U+2028 and U+2029 escaped,
// integers in decimal and doubles as ECMAScript writes them. Fails for NaN and infinities.
go::Error WriteJson(const Value& v, std::string* out);

}  // namespace norvik::cel
