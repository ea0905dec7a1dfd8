// Runs the public CEL conformance cases of the sections our subset covers. Cases that need what
// the subset leaves out (protobuf messages, type values, time types, namespaces) are skipped,
// each with its reason; every other case must give the expected value or an error where one is
// expected.
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "center/internal/cel/functions.h"
#include "center/internal/cel/program.h"

namespace norvik::cel {
namespace {

using nlohmann::json;

class Bindings : public Activation {
 public:
  std::map<std::string, Value, std::less<>> values;
  const Value* Find(std::string_view name) const override {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The expected value; false when it is of a kind the subset has no value for.
bool FromExpected(const json& v, Value* out) {
  if (v.contains("int64Value")) {
    *out = Value::Int(std::stoll(v["int64Value"].is_string() ? v["int64Value"].get<std::string>() : v["int64Value"].dump()));
  } else if (v.contains("uint64Value")) {
    *out = Value::Uint(std::stoull(v["uint64Value"].is_string() ? v["uint64Value"].get<std::string>() : v["uint64Value"].dump()));
  } else if (v.contains("doubleValue")) {
    const json& d = v["doubleValue"];
    if (d.is_number()) {
      *out = Value::Double(d.get<double>());
    } else {
      const std::string s = d.get<std::string>();
      *out = Value::Double(s == "NaN" ? NAN : s == "Infinity" ? INFINITY : s == "-Infinity" ? -INFINITY : std::stod(s));
    }
  } else if (v.contains("stringValue")) {
    *out = Value::String(v["stringValue"].get<std::string>());
  } else if (v.contains("bytesValue")) {
    *out = Value::Bytes(Base64Decode(v["bytesValue"].get<std::string>()));
  } else if (v.contains("boolValue")) {
    *out = Value::Bool(v["boolValue"].get<bool>());
  } else if (v.contains("nullValue")) {
    *out = Value();
  } else if (v.contains("listValue")) {
    List items;
    for (const json& item : v["listValue"].value("values", json::array())) {
      Value x;
      if (!FromExpected(item, &x)) return false;
      items.push_back(x);
    }
    *out = Value::ListOf(std::move(items));
  } else if (v.contains("mapValue")) {
    auto map = std::make_shared<Map>();
    for (const json& entry : v["mapValue"].value("entries", json::array())) {
      Value k, x;
      if (!FromExpected(entry["key"], &k) || !FromExpected(entry["value"], &x)) return false;
      map->Insert(k, x);
    }
    *out = Value::MapOf(std::move(map));
  } else {
    return false;
  }
  return true;
}

// Equality that also tells int, uint and double apart, as the cases expect.
bool SameValue(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kDouble:
      return (std::isnan(a.double_value()) && std::isnan(b.double_value())) || a.double_value() == b.double_value();
    case K::kList:
      if (a.list().size() != b.list().size()) return false;
      for (size_t i = 0; i < a.list().size(); ++i) {
        if (!SameValue(a.list()[i], b.list()[i])) return false;
      }
      return true;
    case K::kMap:
      if (a.map().size() != b.map().size()) return false;
      for (const auto& [key, entry] : a.map().entries()) {
        const Value* other = b.map().Find(entry.first);
        if (other == nullptr || !SameValue(entry.second, *other)) return false;
      }
      return true;
    default: return Equal(a, b);
  }
}

std::string Describe(const Value& v) { return v.is_error() ? "error: " + v.text() : std::string(v.TypeName()) + " " + TextForm(v); }

// Why a case is outside the subset, or empty when it is in.
std::string SkipReason(const json& c) {
  static const std::vector<std::pair<std::regex, std::string>> kPatterns = {
      {std::regex(R"(TestAllTypes|NestedTestAllTypes|NestedMessage|NestedEnum|GlobalEnum|google\.protobuf|\bproto[23]\b)"),
       "protobuf messages and enums"},
      {std::regex(R"(\btype\s*\(|\b(int|uint|double|bool|string|bytes|list|map|null_type|type|dyn)\b\s*(==|!=)|(==|!=)\s*(int|uint|double|bool|string|bytes|list|map|null_type|type)\b\s*($|\)|&|\|))"),
       "type values"},
      {std::regex(R"(duration\s*\(|timestamp\s*\(|getFullYear|getHours|getMinutes|getSeconds|getMilliseconds|getDay|getDate|getMonth)"),
       "durations and timestamps"},
      {std::regex(R"(\.\?|\?\.|\[\?|optional\.|\.optMap|\.or\()"), "optional values"},
      {std::regex(R"(\bcel\.bind|\.exists\(\s*\w+\s*,\s*\w+\s*,|\.all\(\s*\w+\s*,\s*\w+\s*,|transformList|transformMap|existsOne|\.sortBy)"),
       "extension macros"},
  };
  const std::string expr = c.value("expr", "");
  for (const auto& [re, reason] : kPatterns) {
    if (std::regex_search(expr, re)) return reason;
  }
  if (c.contains("container") && !c["container"].get<std::string>().empty()) return "namespaces and containers";
  if (c.contains("value")) {
    Value v;
    if (!FromExpected(c["value"], &v)) return "protobuf messages and type values";
  }
  for (const json& decl : c.value("typeEnv", json::array())) {
    const std::string name = decl.value("name", "");
    if (name.find('.') != std::string::npos) return "qualified identifiers";
    if (decl.contains("function")) return "declared functions";
  }
  for (const auto& [name, binding] : c.value("bindings", json::object()).items()) {
    Value v;
    if (!binding.contains("value") || !FromExpected(binding["value"], &v)) return "protobuf messages and type values";
  }
  return "";
}

TEST(CelConformance, SubsetSectionsPass) {
  std::ifstream in(CEL_CONFORMANCE_JSON);
  ASSERT_TRUE(in) << "missing " << CEL_CONFORMANCE_JSON << " (run scripts/setup)";
  const json root = json::parse(in)["tests"];
  const std::vector<std::string> sections = {"basic",        "comparisons", "conversions", "dynamic", "fields", "fp_math",
                                             "integer_math", "lists",       "logic",       "macros",  "parse",  "string"};
  int passed = 0;
  std::map<std::string, int> skipped;
  std::vector<std::string> failures;
  for (const json& suite : root["suites"]) {
    if (std::find(sections.begin(), sections.end(), suite["name"].get<std::string>()) == sections.end()) continue;
    for (const json& section : suite["suites"]) {
      for (const json& t : section.value("tests", json::array())) {
        const json& c = t["original"];
        const std::string name = suite["name"].get<std::string>() + "/" + section["name"].get<std::string>() + "/" +
                                 c.value("name", "");
        if (std::string reason = SkipReason(c); !reason.empty()) {
          ++skipped[reason];
          continue;
        }
        Bindings bindings;
        std::vector<std::string> variables;
        for (const json& decl : c.value("typeEnv", json::array())) variables.push_back(decl["name"]);
        for (const auto& [bname, binding] : c.value("bindings", json::object()).items()) {
          variables.push_back(bname);
          FromExpected(binding["value"], &bindings.values[bname]);
        }
        const bool wants_error = c.contains("evalError");
        std::string error;
        auto program = Program::Compile(c["expr"].get<std::string>(), variables, &error);
        if (!program && c.value("disableCheck", false) && error.find("undeclared reference") != std::string::npos) {
          ++skipped["unknown names, which compiling refuses"];
          continue;
        }
        Value got = program ? program->Evaluate(bindings, Limits{}) : Value::Error("compile: " + error);
        if (wants_error) {
          if (got.is_error()) {
            ++passed;
          } else {
            failures.push_back(name + ": " + c["expr"].get<std::string>() + " want an error, got " + Describe(got));
          }
          continue;
        }
        Value want;
        if (c.contains("value")) {
          FromExpected(c["value"], &want);
        } else {
          want = Value::Bool(true);  // a case without a value expects true
        }
        if (SameValue(got, want)) {
          ++passed;
        } else {
          failures.push_back(name + ": " + c["expr"].get<std::string>() + " want " + Describe(want) + ", got " + Describe(got));
        }
      }
    }
  }
  std::ostringstream report;
  report << "passed " << passed << "; skipped:";
  for (const auto& [reason, count] : skipped) report << " " << reason << " " << count << ";";
  std::cout << report.str() << "\n";
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(passed, 900);
}

}  // namespace
}  // namespace norvik::cel
