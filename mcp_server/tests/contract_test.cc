// Reading and checking tool arguments: a table of valid and invalid calls with the outcome each
// must have (accepted, refused by the JSON reader, or the argument check's message), plus the
// time parser and the quoted-phrase splitter.
#include <gtest/gtest.h>

#include <string>

#include "mcp_server/catalog/parse_time.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/contract/arguments.h"
#include "mcp_server/contract/checks.h"
#include "mcp_server/contract/locator.h"

namespace zelkor::mcp::contract {
namespace {

using nlohmann::json;

const date::time_zone* Utc() { return date::locate_zone("UTC"); }

// Reads and checks `arguments` for `tool` as the dispatcher does; returns "ok", "json" for a
// reading failure, or the check's message.
std::string Outcome(const std::string& tool, const std::string& arguments) {
  try {
    json value = ParseStrictJson(arguments);
    if (tool == "list_collections") {
      CheckArguments(ListCollections::Deserialize(value));
    } else if (tool == "find_files") {
      CheckArguments(FindFiles::Deserialize(value), Utc());
    } else if (tool == "find_entities") {
      CheckArguments(FindEntities::Deserialize(value));
    } else if (tool == "read_content") {
      CheckArguments(ReadContent::Deserialize(value));
    } else if (tool == "search_moments") {
      CheckArguments(SearchMoments::Deserialize(value), Utc());
    }
    return "ok";
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kJson) return "json";
    EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument) << e.display();
    return e.text();
  }
}

struct Case {
  const char* tool;
  const char* arguments;
  const char* outcome;
};

const Case kCases[] = {
    // Empty arguments.
    {"list_collections", "{}", "ok"},
    {"find_files", "{}", "ok"},
    {"read_content", "{}", "Provide exactly one of file_ids or refs"},
    {"find_entities", "{}", "Provide exactly one of query or refs"},
    {"search_moments", "{}", "Without query, provide entities and use group_by=none"},
    // Limits.
    {"find_files", R"({"limit":0})", "ok"},
    {"find_files", R"({"limit":200})", "ok"},
    {"find_files", R"({"limit":201})", "limit must be 0..200"},
    {"list_collections", R"({"limit":0})", "limit must be 1..50"},
    {"list_collections", R"({"limit":51})", "limit must be 1..50"},
    {"find_entities", R"({"limit":0,"query":"a"})", "limit must be 1..50"},
    {"search_moments", R"({"limit":0,"query":"a"})", "limit must be 1..100"},
    {"search_moments", R"({"limit":101,"query":"a"})", "limit must be 1..100"},
    {"list_collections", R"({"limit":10.0})", "json"},
    {"list_collections", R"({"limit":-1})", "json"},
    {"list_collections", R"({"limit":"10"})", "json"},
    // Strict reading: unknown keys at every level, repeated keys, null where not allowed.
    {"list_collections", R"({"nmae":"x"})", "json"},
    {"list_collections", R"({"limit":5,"limit":5})", "json"},
    {"find_files", R"({"scope":{"colections":[]}})", "json"},
    {"find_files", R"({"time":{"field":"added","extra":1}})", "json"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":0,"end_ms":1,"x":2}})", "json"},
    {"find_files", R"({"scope":null})", "json"},
    {"find_files", R"({"sort":null})", "json"},
    {"find_files", R"({"include":null})", "json"},
    {"read_content", R"({"refs":["r"],"format":null})", "json"},
    {"find_files", R"({"time":null,"name":null,"cursor":null})", "ok"},
    {"read_content", R"({"file_ids":["a"],"time_range":null})", "ok"},
    {"search_moments", R"({"query":"a","sort":null})", "ok"},
    {"find_files", R"({"name":7})", "json"},
    {"find_files", R"({"media_types":["audio",3]})", "json"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":0}})", "json"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":0,"end_ms":9223372036854775808}})", "json"},
    {"list_collections", "[]", "json"},
    {"list_collections", "{} x", "json"},
    // one_of and list_values.
    {"find_files", R"({"sort":"Path"})",
     "sort must be one of: path, path_desc, name, name_desc, recorded, recorded_desc, added, added_desc"},
    {"find_files", R"({"sort":"added_desc","include":["people","media"]})", "ok"},
    {"find_files", R"({"include":["summary","faces"]})", "include must be one of: summary, people, media"},
    {"find_files", R"({"media_types":["video","movie"]})",
     "media_types must be one of: audio, video, image, document, text"},
    {"search_moments", R"({"query":"a","group_by":"files"})", "group_by must be one of: none, file"},
    {"read_content", R"({"refs":["r"],"format":"html"})", "format must be one of: text, sentences, words"},
    // find_files: the order of checks.
    {"find_files", R"({"limit":201,"sort":"bad"})", "limit must be 0..200"},
    {"find_files", R"({"sort":"bad","include":["bad"]})",
     "sort must be one of: path, path_desc, name, name_desc, recorded, recorded_desc, added, added_desc"},
    {"find_files", R"({"include":["bad"],"media_types":["bad"]})", "include must be one of: summary, people, media"},
    // Scope.
    {"find_files", R"({"scope":{"collections":["source:meetings","col_1","sources"]}})", "ok"},
    {"find_files", R"({"scope":{"collections":["source:"]}})",
     "scope.collections must be one of: source:meetings, source:downloads"},
    {"find_files", R"({"scope":{"collections":["source:photos"]}})",
     "scope.collections must be one of: source:meetings, source:downloads"},
    // Time filters.
    {"find_files", R"({"time":{"field":"modified"}})", "time.field must be one of: recorded, added"},
    {"find_files", R"({"time":{"after":"2024-05-01T10:00:00Z","before":"2024-05-01T10:00:00Z"}})",
     "time.after must precede time.before"},
    {"find_files", R"({"time":{"after":"2024-05-01T10:00:00Z","before":"2024-05-01T10:00:01Z"}})", "ok"},
    {"find_files", R"({"time":{"after":"2024-05-01"}})", "Use ISO 8601 timestamps with a time and optional UTC offset."},
    {"find_files", R"({"time":{"field":"added","before":"2024-05-01 10:00:00.250"}})", "ok"},
    // Bounds far from 1970 still compare by their instants.
    {"find_files", R"({"time":{"after":"2024-05-01T10:00:00Z","before":"9999-12-31T23:59:59Z"}})", "ok"},
    {"find_files", R"({"time":{"after":"0001-01-01T00:00:00Z","before":"1970-01-01T00:00:00Z"}})", "ok"},
    {"find_files", R"({"time":{"after":"3000-01-01T00:00:00Z","before":"2024-05-01T10:00:00Z"}})",
     "time.after must precede time.before"},
    // find_entities.
    {"find_entities", R"({"query":"a","refs":["p_1"]})", "Provide exactly one of query or refs"},
    {"find_entities", R"({"refs":[]})", "refs requires 1..20 nonempty identifiers"},
    {"find_entities", R"({"refs":["p_1",""]})", "refs requires 1..20 nonempty identifiers"},
    {"find_entities", R"({"query":" \t "})", "query must not be blank"},
    {"find_entities", R"({"query":" \t ","limit":0})", "limit must be 1..50"},
    {"find_entities", R"({"query":" Ana "})", "ok"},
    // read_content.
    {"read_content", R"({"file_ids":["a"],"refs":["r"]})", "Provide exactly one of file_ids or refs"},
    {"read_content", R"({"file_ids":[]})", "file_ids requires 1..20 nonempty identifiers"},
    {"read_content", R"({"refs":[""]})", "refs requires 1..100 nonempty identifiers"},
    {"read_content", R"({"refs":["r"],"layers":[]})", "layers requires 1..3 nonempty identifiers"},
    {"read_content", R"({"refs":["r"],"layers":["transcript","transcript"]})", "ok"},
    {"read_content", R"({"refs":["r"],"layers":["audio"]})", "layers must be one of: transcript, visual, text"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":0,"end_ms":1}})", "ok"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":5,"end_ms":5}})",
     "time_range must be a nonempty, nonnegative half-open millisecond interval"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":6,"end_ms":5}})",
     "time_range must be a nonempty, nonnegative half-open millisecond interval"},
    {"read_content", R"({"file_ids":["a"],"time_range":{"start_ms":-1,"end_ms":5}})",
     "time_range must be a nonempty, nonnegative half-open millisecond interval"},
    {"read_content", R"({"file_ids":["a","b"],"time_range":{"start_ms":0,"end_ms":5}})",
     "time_range requires exactly one file_id and no refs"},
    {"read_content", R"({"refs":["r"],"time_range":{"start_ms":0,"end_ms":5}})",
     "time_range requires exactly one file_id and no refs"},
    // search_moments.
    {"search_moments", R"({"query":"  "})", "query must not be blank"},
    {"search_moments", R"({"entities":["p_1"]})", "ok"},
    {"search_moments", R"({"entities":["p_1"],"group_by":"file"})",
     "Without query, provide entities and use group_by=none"},
    {"search_moments", R"({"entities":["p_1"],"sort":"relevance"})", "relevance requires query"},
    {"search_moments", R"({"query":"a","sort":"oldest"})", "sort must be one of: relevance, recorded, recorded_desc"},
    {"search_moments", R"({"query":"a","layers":[]})", "layers requires 1..3 nonempty identifiers"},
    {"search_moments", R"({"query":"a","layers":["a","b","c","d"]})", "layers requires 1..3 nonempty identifiers"},
    {"search_moments", R"({"query":"say \"\""})", "Quoted phrases must not be empty"},
    {"search_moments", R"({"query":"say \"hello"})", "Close every quoted phrase"},
    {"search_moments", R"({"query":"\"hello\"","layers":["visual"]})", "Quoted speech requires the transcript layer"},
    {"search_moments", R"({"query":"\"hello\"","layers":["visual"],"scope":{"collections":["source:x"]}})",
     "scope.collections must be one of: source:meetings, source:downloads"},
    {"search_moments", R"({"query":"\"hello\"","layers":["transcript"],"group_by":"file","sort":"recorded"})", "ok"},
};

class ArgumentTable : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentTable, GivesItsOutcome) {
  const Case& c = GetParam();
  EXPECT_EQ(Outcome(c.tool, c.arguments), c.outcome) << c.tool << " " << c.arguments;
}

INSTANTIATE_TEST_SUITE_P(Calls, ArgumentTable, ::testing::ValuesIn(kCases));

TEST(Arguments, DefaultsOfOmittedFields) {
  auto files = FindFiles::Deserialize(json::object());
  EXPECT_EQ(files.limit, 50u);
  EXPECT_EQ(files.sort, "path");
  EXPECT_TRUE(files.include.empty());
  EXPECT_FALSE(files.scope.collections || files.scope.folders || files.scope.files);
  EXPECT_EQ(ListCollections::Deserialize(json::object()).limit, 10u);
  auto moments = SearchMoments::Deserialize(json::object());
  EXPECT_EQ(moments.group_by, "none");
  EXPECT_FALSE(moments.layers.has_value());
  EXPECT_EQ(Scope{}.ToJson().dump(), R"({"collections":null,"files":null,"folders":null})");
}

TEST(Arguments, JsonFormRoundTrips) {
  EXPECT_EQ(ReadContent{}.ToJson().dump(),
            R"({"cursor":null,"file_ids":null,"format":"text","layers":null,"refs":null,"time_range":null})");
  for (const char* text : {
           R"({"scope":{"files":["1"]},"time":{"field":"added","after":"2024-01-01T00:00:00Z"},"include":["people"]})",
           R"({"query":"x","entities":["p_1"],"layers":["visual"],"sort":"recorded","limit":3})"}) {
    json value = json::parse(text);
    if (value.contains("include")) {
      auto files = FindFiles::Deserialize(value);
      EXPECT_EQ(FindFiles::Deserialize(files.ToJson()).ToJson(), files.ToJson());
      EXPECT_EQ(files.ToJson()["time"]["after"], "2024-01-01T00:00:00Z");
    } else {
      auto moments = SearchMoments::Deserialize(value);
      EXPECT_EQ(SearchMoments::Deserialize(moments.ToJson()).ToJson(), moments.ToJson());
      EXPECT_EQ(moments.ToJson()["scope"], Scope{}.ToJson());
    }
  }
  auto read = ReadContent::Deserialize(json::parse(R"({"file_ids":["a"],"time_range":{"start_ms":1,"end_ms":2}})"));
  EXPECT_EQ(read.ToJson()["time_range"], (json{{"end_ms", 2}, {"start_ms", 1}}));
  EXPECT_EQ(ListCollections::Deserialize(ListCollections{}.ToJson()).limit, 10u);
  EXPECT_EQ(FindEntities{}.ToJson()["query"], nullptr);
}

TEST(Arguments, ChecksNormaliseNamesAndLayers) {
  auto listed = CheckArguments(ListCollections::Deserialize(json{{"name", "\u3000 Ünïcode Folder \n"}}));
  EXPECT_EQ(listed.name, "ünïcode folder");
  auto entities = CheckArguments(FindEntities::Deserialize(json{{"query", "  ÅSA  "}}));
  EXPECT_EQ(entities.query, "åsa");
  auto moments = CheckArguments(SearchMoments::Deserialize(json{{"query", "free \"exact words\""}}), Utc());
  EXPECT_EQ(moments.layers, (std::vector<std::string>{"transcript", "visual", "text"}));
  EXPECT_EQ(moments.quoted.phrases, (std::vector<std::string>{"exact words"}));
  EXPECT_FALSE(moments.quoted.quoted_only);
}

TEST(QuotedParts, CurlyQuotesAndQuotedOnly) {
  auto parts = SplitQuotedParts("\xE2\x80\x9C" "a \"b\" c" "\xE2\x80\x9D");
  EXPECT_EQ(parts.phrases, (std::vector<std::string>{"a \"b\" c"}));
  EXPECT_TRUE(parts.quoted_only);
  EXPECT_FALSE(SplitQuotedParts("").quoted_only);
  EXPECT_TRUE(SplitQuotedParts("").phrases.empty());
}

std::string TimeError(const std::string& text, const char* zone) {
  try {
    catalog::ParseTime(text, date::locate_zone(zone));
    return "ok";
  } catch (const Error& e) {
    return e.text();
  }
}

TEST(ParseTime, OffsetsLocalTimesAndZoneTransitions) {
  using namespace std::chrono;
  const char* kAmbiguous = "Use an explicit UTC offset for ambiguous or nonexistent local times.";
  const char* kForm = "Use ISO 8601 timestamps with a time and optional UTC offset.";
  EXPECT_EQ(TimeError("2024-03-10T02:30:00", "America/New_York"), kAmbiguous);
  EXPECT_EQ(TimeError("2024-11-03T01:30:00", "America/New_York"), kAmbiguous);
  EXPECT_EQ(TimeError("2024-11-03T01:30:00-04:00", "America/New_York"), "ok");
  EXPECT_EQ(TimeError("2024-05-01", "UTC"), kForm);
  EXPECT_EQ(TimeError("2024-02-30T00:00:00", "UTC"), kForm);
  EXPECT_EQ(TimeError("2024-05-01T10:00", "UTC"), kForm);
  EXPECT_EQ(TimeError("2024-05-01T10:00:00+0200", "UTC"), kForm);
  EXPECT_EQ(TimeError("2024-05-01T10:00:00.", "UTC"), kForm);

  auto berlin = date::locate_zone("Europe/Berlin");
  auto local = catalog::ParseTime("2024-05-01 10:00:00.250", berlin);
  auto utc = catalog::ParseTime("2024-05-01T08:00:00.25Z", berlin);
  EXPECT_EQ(local, utc);
  auto offset = catalog::ParseTime("2024-05-01T10:00:00+02:00", date::locate_zone("UTC"));
  EXPECT_EQ(offset, catalog::ParseTime("2024-05-01T08:00:00Z", berlin));
  auto tick = catalog::ParseTime("1970-01-01T00:00:00.000000001Z", berlin);
  EXPECT_EQ(tick.seconds.time_since_epoch(), seconds{0});
  EXPECT_EQ(tick.subsecond, nanoseconds{1});

  // Every four-digit year is in range, to the nanosecond.
  auto last = catalog::ParseTime("9999-12-31T23:59:59.999999999Z", berlin);
  auto first = catalog::ParseTime("0000-01-01T00:00:00Z", berlin);
  EXPECT_LT(first, catalog::ParseTime("1970-01-01T00:00:00Z", berlin));
  EXPECT_LT(catalog::ParseTime("2262-01-01T00:00:00Z", berlin), last);
  EXPECT_LT(catalog::ParseTime("9999-12-31T23:59:59.999999998Z", berlin), last);
  EXPECT_EQ(catalog::ParseTime("9999-12-31 23:59:59.999999999", date::locate_zone("UTC")), last);
}

TEST(ContentLocator, WritesAndReadsBack) {
  auto read = ContentLocator::FromJson(json::parse(R"({"file_id":12,"start_ms":1000,"end_ms":2000})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->file_id, 12);
  EXPECT_EQ(read->start_ms, 1000);
  EXPECT_EQ(read->end_ms, 2000);
  EXPECT_FALSE(read->person_id || read->match_basis);
  EXPECT_EQ(read->ToJson().dump(), R"({"end_ms":2000,"file_id":12,"start_ms":1000})");

  auto whole = ContentLocator::FromJson(json::parse(R"({"file_id":3,"note":"ignored","person_id":null})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->start_ms, 0);
  EXPECT_EQ(whole->end_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(whole->person_id);

  EXPECT_FALSE(ContentLocator::FromJson(json::parse(R"({"file_id":3,"start_ms":null})")));
  EXPECT_FALSE(ContentLocator::FromJson(json::parse(R"({"file_id":1.5})")));
  EXPECT_FALSE(ContentLocator::FromJson(json::parse(R"({"end_ms":9223372036854775808})")));
  EXPECT_FALSE(ContentLocator::FromJson(json::parse("[1]")));

  ContentLocator a{12, 0, 10, std::nullopt, std::nullopt};
  ContentLocator b = a;
  b.match_basis = "image_embedding";
  EXPECT_NE(a.ToJson(), b.ToJson());
}

}  // namespace
}  // namespace zelkor::mcp::contract
