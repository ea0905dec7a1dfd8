// The published input schemas equal the golden documents in data/schemas, written out by hand
// from the tool contract.
#include <gtest/gtest.h>

#include <string>

#include "mcp_server/common/strict_json.h"
#include "mcp_server/contract/schema.h"
#include "tests/support/test_support.h"

namespace zelkor::mcp::contract {
namespace {

class SchemaGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(SchemaGolden, MatchesGoldenDocument) {
  std::string tool = GetParam();
  std::string golden = zelkor::testing::ReadFile(std::string(MCP_TEST_DATA_DIR) + "/schemas/" + tool + ".json");
  ASSERT_FALSE(golden.empty());
  nlohmann::json expected = ParseStrictJson(golden);
  nlohmann::json actual = ToolInputSchema(tool);
  EXPECT_EQ(actual, expected) << actual.dump(2);
  // Published with keys in ascending byte order: "$defs" before "$schema" before the rest.
  std::string text = actual.dump();
  EXPECT_TRUE(text.starts_with(actual.contains("$defs") ? "{\"$defs\":" : "{\"$schema\":")) << text;
}

INSTANTIATE_TEST_SUITE_P(Tools, SchemaGolden,
                         ::testing::Values("list_collections", "find_files", "find_entities", "read_content",
                                           "search_moments"));

TEST(Schema, UnknownToolHasNone) { EXPECT_TRUE(ToolInputSchema("select_sources").is_null()); }

}  // namespace
}  // namespace zelkor::mcp::contract
