// The readers of saved captions, word timings and appearance rows, the strict JSON reader, the
// canonical JSON text and the tool-error objects.
#include <gtest/gtest.h>

#include <string>

#include "mcp_server/catalog/appearance.h"
#include "mcp_server/common/canonical_json.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/content/saved_readers.h"

namespace zelkor::mcp {
namespace {

using nlohmann::json;

std::string VisualOutcome(const std::string& document, std::vector<content::Sentence>* out = nullptr) {
  std::vector<content::Sentence> sentences;
  try {
    content::normalize_visual(json::parse(document), sentences, 0);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kUnsupported);
    return e.text();
  }
  if (out) *out = sentences;
  return "ok";
}

TEST(NormalizeVisual, ContainersCaptionsAndFailures) {
  std::vector<content::Sentence> s;
  EXPECT_EQ(VisualOutcome(R"({"data":{"captions":[{"text":"A","start_ms":0,"end_ms":1000}]}})", &s), "ok");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].text, "A");
  EXPECT_EQ(s[0].start_ms, 0);
  EXPECT_EQ(s[0].end_ms, 1000);
  EXPECT_TRUE(s[0].words.empty());
  EXPECT_EQ(s[0].speaker, -1);

  EXPECT_EQ(VisualOutcome(R"({"data":[],"captions":[{"text":"A","start_ms":0,"end_ms":1}]})", &s), "ok");
  EXPECT_TRUE(s.empty());

  EXPECT_EQ(VisualOutcome(R"([{"content":"A","start_ms":"x","start":10.5,"end":20}])", &s), "ok");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start_ms, 11);
  EXPECT_EQ(s[0].end_ms, 20);
  EXPECT_EQ(VisualOutcome(R"({"text":"","start":-0.4,"end":0})"), "ok");
  EXPECT_EQ(VisualOutcome(R"({"text":"z","start":5,"end":5})"), "ok");
  EXPECT_EQ(VisualOutcome(R"({"text":"z","start":5,"end":4})"), "Invalid visual caption positions");
  EXPECT_EQ(VisualOutcome(R"({"text":"z","start":5})"), "Saved visual captions lack reliable positions");
  EXPECT_EQ(VisualOutcome(R"({"isFinal":true,"progress":100})"), "ok");
  EXPECT_EQ(VisualOutcome(R"({})"), "ok");
  EXPECT_EQ(VisualOutcome(R"({"status":"done"})"), "Unknown saved visual caption format");
  EXPECT_EQ(VisualOutcome(R"({"content":null,"text":"A","start":0,"end":1})"), "Unknown saved visual caption format");
  EXPECT_EQ(VisualOutcome(R"(["loose string"])"), "Unknown saved visual caption format");

  std::string caption = R"({"text":"deep","start":0,"end":1})";
  auto nest = [&](int n) { return std::string(n, '[') + caption + std::string(n, ']'); };
  EXPECT_EQ(VisualOutcome(nest(12)), "ok");
  EXPECT_EQ(VisualOutcome(nest(13)), "Visual nesting exceeds supported format");
}

TEST(NormalizeWords, KeepsOnlyTimingAndText) {
  auto word = content::normalize_words(json::parse(R"({"text":"hi","start":100,"end":200,"confidence":0.9})"));
  EXPECT_EQ(word.dump(), R"({"end_ms":200,"start_ms":100,"text":"hi"})");
  for (const char* bad : {R"({"text":5,"start":1,"end":2})", R"({"text":"a","end":2})",
                          R"({"text":"a","start":-1,"end":2})", R"({"text":"a","start":3,"end":2})", "[]"}) {
    try {
      content::normalize_words(json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "temporarily_unavailable: Saved word timing is invalid; repair analysis in Zelkor.");
    }
  }
}

TEST(AppearanceReader, SkipsInvisibleAssetsAndZeroesBadValues) {
  std::vector<json> rows = {json::parse(R"({"asset":"hidden","person":1,"via":"appears","start":0,"end":5})"),
                            json::parse(R"({"asset":"a1","person":"7","via":"speaks","start":1.5})"), json(42)};
  std::set<std::string> visible = {"a1"};
  catalog::AppearanceReader reader(rows, visible);
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->asset, "a1");
  EXPECT_EQ(first->person, 0);
  EXPECT_EQ(first->via, "speaks");
  EXPECT_EQ(first->start, 0);
  EXPECT_EQ(first->end, 0);
  EXPECT_FALSE(reader.Next());
}

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  EXPECT_NO_THROW(ParseStrictJson(R"( {"a":{"b":1},"c":[{"b":2},{"b":3}]} )"));
  EXPECT_NO_THROW(ParseStrictJson(std::string(256, '[') + std::string(256, ']')));
  EXPECT_THROW(ParseStrictJson(std::string(257, '[') + std::string(257, ']')), Error);
  EXPECT_THROW(ParseStrictJson(std::string(1000000, '[')), Error);
  for (const char* bad : {R"({"a":1,"a":1})", R"({"x":{"b":1,"b":2}})", R"([{"k":1,"k":2}])", "{} {}", "{", ""}) {
    try {
      ParseStrictJson(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kJson) << bad;
    }
  }
}

TEST(CanonicalJson, SortedCompactMinimalEscapes) {
  json v = json::parse(R"({"b":[1,2.5,-0.1,1e21],"a":"\u0001\b\n\"\\/é","":null,"Z":true})");
  EXPECT_EQ(CanonicalJson(v), "{\"\":null,\"Z\":true,\"a\":\"\\u0001\\b\\n\\\"\\\\/é\",\"b\":[1,2.5,-0.1,1e+21]}");
  json nan = std::nan("");
  EXPECT_EQ(CanonicalJson(nan), "null");
  // Keys compare as unsigned bytes: "é" (0xC3...) sorts after "z".
  EXPECT_EQ(CanonicalJson(json{{"é", 1}, {"z", 2}}), "{\"z\":2,\"é\":1}");
}

TEST(StrictJsonEqual, IntegersNeverEqualFractions) {
  EXPECT_TRUE(StrictJsonEqual(json::parse("10"), json::parse("10")));
  EXPECT_TRUE(StrictJsonEqual(json(std::int64_t{10}), json(std::uint64_t{10})));
  EXPECT_FALSE(StrictJsonEqual(json::parse("10"), json::parse("10.0")));
  EXPECT_FALSE(StrictJsonEqual(json::parse("10"), json::parse("1e1")));
  EXPECT_TRUE(StrictJsonEqual(json::parse(R"({"a":[1,{"b":null}]})"), json::parse(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(StrictJsonEqual(json::parse(R"([1,2])"), json::parse(R"([2,1])")));
}

TEST(ToolError, CodesRetryFlagsAndDetails) {
  const char* kCheck = "Check the configured local services and database access, then retry.";
  struct Row {
    Error error;
    const char* code;
    bool retryable;
    std::string detail;
    std::string display;
  };
  const Row rows[] = {
      {Error::Temporary("Zelkor is busy. Wait for pending calls to finish, then retry sequentially."),
       "temporarily_unavailable", true, "Zelkor is busy. Wait for pending calls to finish, then retry sequentially.",
       "temporarily_unavailable: Zelkor is busy. Wait for pending calls to finish, then retry sequentially."},
      {Error::UnsupportedSchema("v9"), "unsupported_capability", false, "v9", "unsupported_schema: v9"},
      {Error::ScopeChanged(), "scope_changed", true, "Start the query again; its scope or source has changed.",
       "scope_changed: query is no longer available"},
      {Error::FreshScopeChanged("moved"), "scope_changed", true, "moved", "scope_changed: moved"},
      {Error::LibraryChanged(), "scope_changed", false,
       "The MCP state is bound to a different Zelkor library. Retrying this query cannot rebind the state.",
       "library identity changed; use a new state database or an explicit migration"},
      {Error::Json("expected value at line 1 column 2"), "invalid_argument", false,
       "Use the documented parameter types and fields.", "json error: expected value at line 1 column 2"},
      {Error::Sqlite("database is locked"), "temporarily_unavailable", true, kCheck, "sqlite error: database is locked"},
      {Error::Io(ENOENT), "temporarily_unavailable", true, kCheck, "io error: No such file or directory"},
      {Error::ForeignStateDatabase(), "temporarily_unavailable", true, kCheck,
       "state database does not belong to this application"},
      {Error::NotInLibrary(), "not_in_library", false, "Add the requested path or collection to Zelkor first.",
       "not_in_library: Add the requested path or collection to Zelkor first."},
      {Error::Permission("no"), "permission_denied", false, "no", "permission_denied: no"},
      {Error::InvalidArgument(""), "invalid_argument", false, "", "invalid_argument: "},
  };
  for (const auto& row : rows) {
    json object = row.error.tool_error();
    EXPECT_EQ(object, (json{{"code", row.code}, {"detail", row.detail}, {"retryable", row.retryable}}))
        << row.display;
    EXPECT_EQ(row.error.display(), row.display);
  }
  EXPECT_EQ(Error::Io(ENOENT).source(), "No such file or directory");
  EXPECT_FALSE(Error::ScopeChanged().source());
}

}  // namespace
}  // namespace zelkor::mcp
