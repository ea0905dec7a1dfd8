#include "center/internal/cel/evaluator.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "center/internal/cel/functions.h"
#include "go/format.h"

namespace norvik::cel {

namespace {

const std::vector<std::string>& Variables() {
  static const std::vector<std::string> kVariables = {"workflow", "nodes", "output"};
  return kVariables;
}

// Builds values straight from the parser's events, without an intermediate document.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr size_t kMaxDepth = 512;

  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value::Bool(v)); }
  bool number_integer(number_integer_t v) override { return Put(Value::Double(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Value::Double(static_cast<double>(v))); }
  bool number_float(number_float_t v, const string_t&) override { return Put(Value::Double(v)); }
  bool string(string_t& v) override { return Put(Value::String(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return Fail("JSON nesting is too deep");
    stack_.push_back(Frame{std::make_shared<Map>(), nullptr, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(Value::MapOf(std::move(f.map)));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return Fail("JSON nesting is too deep");
    stack_.push_back(Frame{nullptr, std::make_shared<List>(), {}});
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(Value::ListOf(std::move(f.list)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return Fail(ex.what());
  }

  Value result;
  std::string error;

 private:
  struct Frame {
    std::shared_ptr<Map> map;
    std::shared_ptr<List> list;
    std::string key;
  };

  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool Put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().map) {
      stack_.back().map->Set(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().list->push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

bool IsEmptyObjectText(const std::string& text) { return text.empty() || text == "{}" || text == "null"; }

Value EmptyObject() { return Value::MapOf(std::make_shared<Map>()); }

// The empty text, "{}" and "null" are an empty object; anything else must be a JSON object.
go::Error ParseJsonMap(const std::string& text, Value* out) {
  if (IsEmptyObjectText(text)) {
    *out = EmptyObject();
    return nullptr;
  }
  if (go::Error err = ParseJsonValue(text, out)) return err;
  if (out->kind() != Value::Kind::kMap) {
    return go::New(std::string("json: cannot unmarshal ") +
                   (out->kind() == Value::Kind::kList     ? "array"
                    : out->kind() == Value::Kind::kString ? "string"
                    : out->kind() == Value::Kind::kBool   ? "bool"
                                                          : "number") +
                   " into Go value of type map[string]interface {}");
  }
  return nullptr;
}

// A node's decoded output in the shape expressions see: {"output": ..., "status": "SUCCEEDED"}.
go::Error DecodeNode(const std::string& name, const std::string& text, Value* out) {
  Value output;
  if (IsEmptyObjectText(text)) {
    output = EmptyObject();
  } else if (go::Error err = ParseJsonValue(text, &output)) {
    return go::Errorf("failed to parse output of node %s: %w", name, err);
  }
  auto node = std::make_shared<Map>();
  node->Set("output", std::move(output));
  node->Set("status", Value::String("SUCCEEDED"));
  *out = Value::MapOf(std::move(node));
  return nullptr;
}

class MapActivation : public Activation {
 public:
  MapActivation(const PreparedEvaluation& base, const Value* nodes) : base_(base), nodes_(nodes) {}
  const Value* Find(std::string_view name) const override {
    if (name == "workflow") return &base_.workflow;
    if (name == "nodes") return nodes_;
    if (name == "output") return &base_.output;
    return nullptr;
  }

 private:
  const PreparedEvaluation& base_;
  const Value* nodes_;
};

void WalkScope(const Expr& e, ScopedProgram* scope, std::set<std::string>* names) {
  auto is_nodes = [](const Expr* x) { return x && x->kind == Expr::Kind::kIdent && x->name == "nodes"; };
  switch (e.kind) {
    case Expr::Kind::kConst: return;
    case Expr::Kind::kIdent:
      if (e.name == "nodes") scope->all_nodes = true;
      return;
    case Expr::Kind::kSelect:
    case Expr::Kind::kHas:
      if (is_nodes(e.target.get())) {
        names->insert(e.name);
        return;
      }
      WalkScope(*e.target, scope, names);
      return;
    case Expr::Kind::kCall:
      if (e.function == Function::kSize &&
          ((is_nodes(e.target.get()) && e.args.empty()) || (!e.target && e.args.size() == 1 && is_nodes(e.args[0].get())))) {
        scope->map_keys = true;
        return;
      }
      if (e.function == Function::kIndex && e.args.size() == 2 && is_nodes(e.args[0].get()) &&
          e.args[1]->kind == Expr::Kind::kConst && e.args[1]->constant.kind() == Value::Kind::kString) {
        names->insert(e.args[1]->constant.text());
        return;
      }
      break;
    default: break;
  }
  if (e.target) WalkScope(*e.target, scope, names);
  for (const auto& a : e.args) WalkScope(*a, scope, names);
  for (const auto& [k, v] : e.entries) {
    WalkScope(*k, scope, names);
    WalkScope(*v, scope, names);
  }
}

void AppendValue(const Value& v, std::string* out, go::Error* err) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNull: out->append("null"); return;
    case K::kBool: out->append(v.bool_value() ? "true" : "false"); return;
    case K::kInt: out->append(std::to_string(v.int_value())); return;
    case K::kUint: out->append(std::to_string(v.uint_value())); return;
    case K::kDouble: {
      const double d = v.double_value();
      if (!std::isfinite(d)) {
        if (!*err) *err = go::New("json: unsupported value: " + go::FormatFloat(d));
        return;
      }
      norvik::center::AppendJsonNumber(out, d);
      return;
    }
    case K::kString:
    case K::kError: norvik::center::AppendJsonString(out, v.text()); return;
    case K::kBytes: {
      out->push_back('[');
      for (size_t i = 0; i < v.text().size(); ++i) {
        if (i) out->push_back(',');
        out->append(std::to_string(static_cast<unsigned char>(v.text()[i])));
      }
      out->push_back(']');
      return;
    }
    case K::kList: {
      out->push_back('[');
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i) out->push_back(',');
        AppendValue(v.list()[i], out, err);
      }
      out->push_back(']');
      return;
    }
    case K::kMap: {
      std::vector<std::pair<std::string, const Value*>> entries;
      entries.reserve(v.map().size());
      for (const auto& [key, entry] : v.map().entries()) {
        entries.emplace_back(entry.first.kind() == K::kString ? entry.first.text() : TextForm(entry.first), &entry.second);
      }
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out->push_back('{');
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out->push_back(',');
        norvik::center::AppendJsonString(out, entries[i].first);
        out->push_back(':');
        AppendValue(*entries[i].second, out, err);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

go::Error ParseJsonValue(std::string_view text, Value* out) {
  ValueBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return go::New(builder.error.empty() ? "invalid JSON" : builder.error);
  *out = std::move(builder.result);
  return nullptr;
}

go::Error WriteJson(const Value& v, std::string* out) {
  go::Error err;
  out->clear();
  AppendValue(v, out, &err);
  if (err) out->clear();
  return err;
}

go::Error Evaluator::New(std::shared_ptr<Evaluator>* out, Limits limits) {
  auto ev = std::make_shared<Evaluator>();
  ev->limits_ = limits;
  *out = std::move(ev);
  return nullptr;
}

go::Error Evaluator::CompileUncached(std::string_view expression, ProgramRef* out) const {
  std::string error;
  auto program = Program::Compile(expression, Variables(), &error);
  if (!program) return go::Errorf("compile error: %w", go::New(error));
  auto scoped = std::make_shared<ScopedProgram>();
  scoped->program = program;
  std::set<std::string> names;
  WalkScope(program->root(), scoped.get(), &names);
  scoped->node_ids.assign(names.begin(), names.end());
  *out = std::move(scoped);
  return nullptr;
}

go::Error Evaluator::Compile(std::string_view expression, ProgramRef* out) {
  std::lock_guard<std::mutex> lock(compile_mu_);
  auto it = compiled_.find(expression);
  if (it != compiled_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    *out = it->second->program;
    return it->second->err;
  }
  ++compilations_;
  ProgramRef program;
  go::Error err = CompileUncached(expression, &program);
  if (expression.size() <= kMaxCachedExpressionBytes) {
    lru_.push_front(Entry{std::string(expression), program, err});
    compiled_.emplace(lru_.front().expression, lru_.begin());
    compile_bytes_ += expression.size();
    while (lru_.size() > kMaxCachedExpressions || compile_bytes_ > kMaxCachedBytes) {
      const Entry& last = lru_.back();
      compile_bytes_ -= last.expression.size();
      compiled_.erase(last.expression);
      lru_.pop_back();
    }
  }
  *out = std::move(program);
  return err;
}

int64_t Evaluator::Compilations() const {
  std::lock_guard<std::mutex> lock(compile_mu_);
  return compilations_;
}

size_t Evaluator::CachedExpressions() const {
  std::lock_guard<std::mutex> lock(compile_mu_);
  return lru_.size();
}

go::Error Evaluator::PrepareEvaluation(const std::string& input_json, const std::string& asset_id,
                                       const StringMap& asset_metadata, const StringMap& nodes,
                                       const std::string& output_json, PreparedEvaluation* out) const {
  Value input;
  if (go::Error err = ParseJsonMap(input_json, &input)) return go::Errorf("failed to parse workflow input: %w", err);
  if (!ValidUtf8(asset_id)) {
    return go::Errorf("failed to create workflow struct: %w", go::New("invalid UTF-8 in string: " + go::Quote(asset_id)));
  }
  auto metadata = std::make_shared<Map>();
  for (const auto& [k, v] : asset_metadata) {
    if (!ValidUtf8(k) || !ValidUtf8(v)) {
      return go::Errorf("failed to create workflow struct: %w",
                        go::New("invalid UTF-8 in string: " + go::Quote(ValidUtf8(k) ? v : k)));
    }
    metadata->Set(k, Value::String(v));
  }
  auto workflow = std::make_shared<Map>();
  workflow->Set("input", std::move(input));
  workflow->Set("asset_id", Value::String(asset_id));
  workflow->Set("asset_metadata", Value::MapOf(std::move(metadata)));

  auto node_map = std::make_shared<Map>();
  std::unordered_map<std::string, Value> decoded;
  for (const auto& [name, text] : nodes) {
    auto it = decoded.find(text);
    if (it == decoded.end()) {
      Value node;
      if (go::Error err = DecodeNode(name, text, &node)) return err;
      it = decoded.emplace(text, std::move(node)).first;
    }
    node_map->Set(name, it->second);
  }
  Value output;
  if (go::Error err = ParseJsonMap(output_json, &output)) return go::Errorf("failed to parse output json: %w", err);

  out->workflow = Value::MapOf(std::move(workflow));
  out->nodes = Value::MapOf(std::move(node_map));
  out->output = std::move(output);
  out->decoded_node_outputs = static_cast<int64_t>(decoded.size());
  return nullptr;
}

go::Error Evaluator::EvaluatePrepared(const ProgramRef& program, const PreparedEvaluation* prepared,
                                      std::string* json) const {
  if (prepared == nullptr) return go::New("nil prepared CEL input");
  MapActivation activation(*prepared, &prepared->nodes);
  const Value result = program->program->Evaluate(activation, limits_);
  if (result.is_error()) return go::Errorf("evaluation error: %w", go::New(result.text()));
  if (go::Error err = WriteJson(result, json)) return go::Errorf("failed to marshal evaluation result: %w", err);
  return nullptr;
}

go::Error Evaluator::NewEvaluationBatch(const std::string& input_json, const std::string& asset_id,
                                        const StringMap& asset_metadata, const StringMap& outputs,
                                        const std::string& output_json, EvaluationBatch* out) const {
  EvaluationBatch batch;
  if (go::Error err = PrepareEvaluation(input_json, asset_id, asset_metadata, {}, output_json, &batch.base_)) return err;
  batch.evaluator_ = this;
  batch.outputs_ = outputs;
  *out = std::move(batch);
  return nullptr;
}

go::Error EvaluationBatch::Evaluate(const ProgramRef& program, std::string* json) {
  if (auto it = results_.find(program.get()); it != results_.end()) {
    *json = it->second.value;
    return it->second.err;
  }
  auto remember = [&](go::Error err) {
    results_[program.get()] = Result{program, err ? std::string() : *json, err};
    return err;
  };
  auto nodes = std::make_shared<Map>();
  auto bind = [&](const std::string& name) -> go::Error {
    auto out = outputs_.find(name);
    if (out == outputs_.end()) return nullptr;
    auto it = decoded_.find(out->second);
    if (it == decoded_.end()) {
      Value node;
      if (go::Error err = DecodeNode(name, out->second, &node)) return err;
      it = decoded_.emplace(out->second, std::move(node)).first;
    }
    nodes->Set(name, it->second);
    return nullptr;
  };
  if (program->all_nodes) {
    for (const auto& [name, text] : outputs_) {
      if (go::Error err = bind(name)) return remember(err);
    }
  } else {
    if (program->map_keys) {
      for (const auto& [name, text] : outputs_) nodes->Set(name, Value());
    }
    for (const auto& name : program->node_ids) {
      if (go::Error err = bind(name)) return remember(err);
    }
  }
  PreparedEvaluation prepared;
  prepared.workflow = base_.workflow;
  prepared.output = base_.output;
  prepared.nodes = Value::MapOf(std::move(nodes));
  return remember(evaluator_->EvaluatePrepared(program, &prepared, json));
}

go::Error Evaluator::EvaluateAll(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                                 const StringMap& asset_metadata, const StringMap& outputs,
                                 const std::string& output_json, std::string* json) const {
  EvaluationBatch batch;
  if (go::Error err = NewEvaluationBatch(input_json, asset_id, asset_metadata, outputs, output_json, &batch)) return err;
  return batch.Evaluate(program, json);
}

go::Error Evaluator::Evaluate(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                              const StringMap& asset_metadata, const StringMap& outputs, std::string* json) const {
  return EvaluateAll(program, input_json, asset_id, asset_metadata, outputs, "{}", json);
}

go::Error Evaluator::EvaluateBool(const ProgramRef& program, const std::string& input_json, const std::string& asset_id,
                                  const StringMap& asset_metadata, const StringMap& outputs, bool* out) const {
  std::string json;
  if (go::Error err = EvaluateAll(program, input_json, asset_id, asset_metadata, outputs, "{}", &json)) return err;
  if (json == "true" || json == "false" || json == "null") {
    *out = json == "true";
    return nullptr;
  }
  return go::Errorf("result is not a boolean: %s (%w)", json, go::New("json: cannot unmarshal value into Go value of type bool"));
}

go::Error Evaluator::EvaluateStringList(const ProgramRef& program, const std::string& input_json,
                                        const std::string& asset_id, const StringMap& asset_metadata,
                                        const StringMap& outputs, const std::string& output_json,
                                        std::vector<std::string>* out) const {
  std::string json;
  if (go::Error err = EvaluateAll(program, input_json, asset_id, asset_metadata, outputs, output_json, &json)) return err;
  out->clear();
  if (json == "null") return nullptr;
  Value v;
  go::Error parse_err = ParseJsonValue(json, &v);
  if (!parse_err && v.kind() == Value::Kind::kList) {
    bool strings = true;
    for (const Value& item : v.list()) strings = strings && item.kind() == Value::Kind::kString;
    if (strings) {
      for (const Value& item : v.list()) out->push_back(item.text());
      return nullptr;
    }
    parse_err = go::New("json: cannot unmarshal value into Go value of type string");
  } else if (!parse_err && v.kind() == Value::Kind::kString) {
    out->push_back(v.text());
    return nullptr;
  } else if (!parse_err) {
    parse_err = go::New("json: cannot unmarshal value into Go value of type []string");
  }
  return go::Errorf("result is not a string list: %s (%w)", json, parse_err);
}

}  // namespace norvik::cel
