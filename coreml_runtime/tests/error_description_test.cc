// Core ML errors described as bounded JSON: null errors, cycles, deep chains, long lists of
// underlying errors and long texts all come out bounded, and cuts never split a character.
#include "coreml_runtime/error_description.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace coreml_runtime {
namespace {

using zelkor::coreml::Error;
using zelkor::coreml::ErrorRef;

ErrorRef Make(const std::string& domain, int64_t code, const std::string& description) {
  auto e = std::make_shared<Error>(domain, code);
  e->localized_description = description;
  return e;
}

int Depth(const nlohmann::json& j) {
  return j.contains("underlyingError") ? 1 + Depth(j["underlyingError"]) : 0;
}

TEST(ErrorDescriptionTest, ShapesOfErrorChains) {
  const nlohmann::json truncated = {{"description", "underlying error chain truncated or cyclic"}};
  struct Case {
    const char* name;
    std::function<ErrorRef()> make;
    std::function<void(const nlohmann::json&)> check;
  };
  const Case cases[] = {
      {"null", [] { return ErrorRef(); },
       [](const nlohmann::json& j) { EXPECT_EQ(j, nlohmann::json({{"description", "unknown error"}})); }},
      {"plain, no domain", [] {
         auto e = std::make_shared<Error>("", 7);
         e->localized_failure_reason = "why";
         return e; },
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["domain"], "");
         EXPECT_EQ(j["code"], 7);
         EXPECT_EQ(j["failureReason"], "why");
         EXPECT_EQ(j["recoverySuggestion"], "");
         EXPECT_NE(j["userInfo"].get<std::string>().find("NSLocalizedFailureReason"), std::string::npos);
         EXPECT_FALSE(j.contains("underlyingError"));
         EXPECT_FALSE(j.contains("underlyingErrors")); }},
      {"self-cycle", [] {
         auto e = Make("d", 1, "me");
         e->underlying_error = e;  // leaks on purpose: a cycle of shared records
         return e; },
       [&](const nlohmann::json& j) {
         EXPECT_EQ(j["description"], "me");
         EXPECT_EQ(j["underlyingError"], truncated); }},
      {"chain ten deep", [] {
         ErrorRef top;
         for (int i = 9; i >= 0; --i) {
           auto e = Make("chain", i, "level " + std::to_string(i));
           e->underlying_error = top;
           top = e;
         }
         return top; },
       [&](const nlohmann::json& j) {
         EXPECT_EQ(Depth(j), 8);
         nlohmann::json at = j;
         for (int i = 0; i < 8; ++i) {
           EXPECT_EQ(at["description"], "level " + std::to_string(i));
           at = at["underlyingError"];
         }
         EXPECT_EQ(at, truncated); }},
      {"twelve underlying errors", [] {
         auto e = Make("many", 0, "top");
         std::vector<Error::ListItem> list{std::string("not an error")};
         for (int i = 0; i < 12; ++i) list.push_back(Make("many", i + 1, "item " + std::to_string(i)));
         e->underlying_errors = list;
         return e; },
       [](const nlohmann::json& j) {
         ASSERT_EQ(j["underlyingErrors"].size(), 8u);
         EXPECT_EQ(j["underlyingErrors"][0]["description"], "item 0");
         EXPECT_EQ(j["underlyingErrors"][7]["description"], "item 7"); }},
      {"same error twice", [] {
         auto shared = Make("s", 1, "shared");
         auto e = Make("s", 0, "top");
         e->underlying_error = shared;
         e->underlying_errors = std::vector<Error::ListItem>{shared};
         return e; },
       [&](const nlohmann::json& j) {
         EXPECT_EQ(j["underlyingError"]["description"], "shared");
         EXPECT_EQ(j["underlyingErrors"][0], truncated); }},
      {"long texts", [] {
         auto e = Make("t", 0, std::string(10000, 'a'));
         // 8191 ASCII characters, then a character outside the basic plane (two UTF-16 units).
         e->localized_failure_reason = std::string(8191, 'b') + "\xF0\x9F\x98\x80" + "tail";
         // Exactly 8192 units: unchanged.
         e->localized_recovery_suggestion = std::string(8190, 'c') + "\xF0\x9F\x98\x80";
         return e; },
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["description"], std::string(8192, 'a') + " [truncated]");
         EXPECT_EQ(j["failureReason"], std::string(8191, 'b') + " [truncated]");
         EXPECT_EQ(j["recoverySuggestion"], std::string(8190, 'c') + "\xF0\x9F\x98\x80"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = describe_error(c.make());
    const nlohmann::json j = nlohmann::json::parse(text);
    c.check(j);
  }
}

TEST(ErrorDescriptionTest, ThirtyTwoErrorsAtMostAndInvalidTextsStillSerialise) {
  // A wide tree: 8 children with 8 children each would be 73 errors; at most 32 are described.
  auto top = Make("w", 0, "top");
  std::vector<Error::ListItem> children;
  for (int i = 0; i < 8; ++i) {
    auto child = Make("w", i, "child");
    std::vector<Error::ListItem> grand;
    for (int k = 0; k < 8; ++k) grand.push_back(Make("w", k, "grandchild"));
    child->underlying_errors = grand;
    children.push_back(child);
  }
  top->underlying_errors = children;
  const std::string text = describe_error(top);
  const nlohmann::json j = nlohmann::json::parse(text);
  size_t described = 0;
  std::function<void(const nlohmann::json&)> count = [&](const nlohmann::json& n) {
    if (n.contains("domain")) ++described;
    if (n.contains("underlyingErrors")) for (const auto& c : n["underlyingErrors"]) count(c);
  };
  count(j);
  EXPECT_EQ(described, 32u);

  auto bad = Make("bad", 1, "invalid \xFF byte");
  EXPECT_NE(describe_error(bad).find("\"code\":1"), std::string::npos);
}

}  // namespace
}  // namespace coreml_runtime
