#include "vez/core/json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace json = vez::core::json;

namespace {

std::string ParseError(std::string_view text) {
  try {
    json::Parse(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonTest, ParseErrorsCarryTheirFixedMessages) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Unexpected end of JSON input"},
      {"  \t\n", "Unexpected end of JSON input"},
      {"01", "Unexpected trailing JSON content"},
      {"truex", "Unexpected trailing JSON content"},
      {"1.", "Expected JSON digits"},
      {"1e+", "Expected JSON digits"},
      {"1e", "Unexpected end of JSON input"},
      {"-", "Unexpected end of JSON input"},
      {"-a", "Expected JSON digits"},
      {"[1,]", "Unsupported JSON token"},
      {"{\"a\":1,}", "Unexpected JSON token"},
      {"{\"a\" 1}", "Unexpected JSON token"},
      {"[1", "Unexpected end of JSON input"},
      {"\"abc", "Unexpected end while parsing JSON string"},
      {"\"\\", "Unexpected end of JSON input"},
      {"\"\\x\"", "Unsupported JSON escape sequence"},
      {"\"\\u12g4\"", "Invalid JSON unicode escape"},
      {"\"\\u12", "Unexpected end of JSON input"},
      {"\"\\ud83d\"", "Invalid UTF-16 surrogate pair in JSON string"},
      {"\"\\ud83d\\u0041\"", "Invalid UTF-16 low surrogate in JSON string"},
      {"tru", "Unexpected end of JSON input"},
      {"nul!", "Invalid JSON literal"},
      {"@", "Unsupported JSON token"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.message) << c.text;
  EXPECT_THROW(json::Parse("9223372036854775808"), std::out_of_range);
}

TEST(JsonTest, NumbersKeepTheirKind) {
  EXPECT_EQ(json::Parse(" 1 ").AsInt64(), 1);
  EXPECT_TRUE(json::Parse("-0").IsInt64());
  EXPECT_TRUE(json::Parse("10").IsInt64());
  for (const char* text : {"1.0", "1e2", "-0.0"}) EXPECT_TRUE(json::Parse(text).IsDouble()) << text;
  EXPECT_EQ(json::Parse("-9223372036854775808").AsInt64(), INT64_MIN);
  EXPECT_DOUBLE_EQ(json::Parse("7").AsDouble(), 7.0);
  EXPECT_THROW(json::Parse("7.0").AsInt64(), std::bad_variant_access);
}

TEST(JsonTest, StringsDecodeEscapesAndKeepRawBytes) {
  EXPECT_EQ(json::Parse("\"\\u00e9\"").AsString(), "\xC3\xA9");
  EXPECT_EQ(json::Parse("\"\\ud83d\\ude00\"").AsString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(json::Parse("\"\\udc00\"").AsString().size(), 3u);
  EXPECT_EQ(json::Parse("\"a\tb\nc\"").AsString(), "a\tb\nc");
  EXPECT_EQ(json::Parse("\"\\u0000\"").AsString(), std::string(1, '\0'));
  EXPECT_EQ(json::Parse("\"\\/\\b\"").AsString(), "/\b");
}

TEST(JsonTest, ObjectsKeepTheFirstOfRepeatedKeysAndDumpInKeyOrder) {
  json::Value v = json::Parse("{\"a\":1,\"a\":2}");
  EXPECT_EQ(v.Find("a")->AsInt64(), 1);
  json::Object o;
  o.emplace("b", json::Value(1));
  o.emplace("a", json::Value("x"));
  o.emplace("B", json::Value(nullptr));
  EXPECT_EQ(json::Dump(json::Value(std::move(o))), "{\"B\":null,\"a\":\"x\",\"b\":1}");
  EXPECT_EQ(json::Parse("[1]").Find("a"), nullptr);
  EXPECT_EQ(json::Parse("{}").Find("a"), nullptr);
}

TEST(JsonTest, DumpFormsNumbersAndEscapes) {
  struct Case {
    json::Value value;
    std::string text;
  } cases[] = {
      {json::Value(0.5), "0.5"},
      {json::Value(0.1), "0.10000000000000001"},
      {json::Value(2.0), "2"},
      {json::Value(0.00001), "1.0000000000000001e-05"},
      {json::Value(1e300 * 1e300), "null"},
      {json::Value(int64_t{-42}), "-42"},
      {json::Value(true), "true"},
      {json::Value(std::string("\x01/\"\\\x7f")), "\"\\u0001/\\\"\\\\\x7f\""},
      {json::Value(std::string("\x1f\t")), "\"\\u001f\\t\""},
      {json::Value(json::Array{json::Value(1), json::Value()}), "[1,null]"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Dump(c.value), c.text);
  EXPECT_TRUE(json::Parse(json::Dump(json::Value(3.0))).IsInt64());
  EXPECT_TRUE(json::Value("text").IsString());
}

TEST(JsonTest, RoundTripsAndVerticalWhitespace) {
  std::string text = "{\"k\":[true,false,null,{\"x\":-1.5}],\"s\":\"\\n\"}";
  EXPECT_EQ(json::Dump(json::Parse(text)), text);
  EXPECT_EQ(json::Parse("\v\f[ 1 ,\r 2 ]\v").AsArray().size(), 2u);
}

TEST(JsonTest, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  std::string deep(100000, '[');
  EXPECT_THROW(json::Parse(deep), std::runtime_error);
  std::string fine = std::string(200, '[') + std::string(200, ']');
  EXPECT_NO_THROW(json::Parse(fine));
}

}  // namespace
