// The dashboard model and the lexical statement check: tables of statements and definitions with
// the message each one gets.
#include "zrpc/tools/report_metric/local_dashboard/dashboard.h"

#include <gtest/gtest.h>

namespace zrpc::report_metric::local_dashboard {
namespace {

TEST(InspectReadSQL, StatementsAndTheirParameters) {
  struct Case {
    std::string sql;
    bool explain;
    std::string error;  // empty: passes
    std::set<std::string> params;
  } cases[] = {
      {"SELECT 1;", false, "", {}},
      {"SELECT 1;  -- done\n /* really */ ", false, "", {}},
      {"SELECT 1; SELECT 2", false, "SQL contains multiple statements", {}},
      {"SELECT ';' AS a, \";\", `;`, [;] FROM t", false, "", {}},
      {"SELECT 'it''s ; here'", false, "", {}},
      {"SELECT 'open", false, "unterminated SQL quote or comment", {}},
      {"SELECT [open", false, "unterminated SQL quote or comment", {}},
      {"SELECT 1 /* open", false, "unterminated SQL quote or comment", {}},
      {"SELECT 1 -- open", false, "", {}},
      {"(SELECT 1)", false, "SQL must start with a query keyword", {}},
      {"DELETE FROM t", false, "SQL must start with SELECT or WITH", {}},
      {"explain SELECT 1", true, "", {}},
      {"explain SELECT 1", false, "SQL must start with SELECT or WITH", {}},
      {"with x as (select :start) select :end, ':other', \":q\"", false, "", {"start", "end"}},
      {"SELECT :_a1, :9, ::b", false, "", {"_a1", "b"}},
      {"SELECT " + std::string(8200, '1'), false, "SQL exceeds 8192 bytes", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> params;
    go::Error err = InspectReadSQL(c.sql, c.explain, &params);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.sql.substr(0, 60);
    if (!err) EXPECT_EQ(params, c.params) << c.sql;
  }
}

TEST(ParseDashboard, RulesAndMessages) {
  const std::string sql = "SELECT 1 WHERE :start < :end";
  auto panel = [&](std::string id, std::string kind = "stat", std::string s = "") {
    return nlohmann::json{{"id", id}, {"title", "T"}, {"kind", kind}, {"sql", s.empty() ? sql : s}};
  };
  auto dash = [&](nlohmann::json panels, int refresh = 15) {
    return nlohmann::json{{"schemaVersion", 1}, {"title", "D"}, {"refreshSeconds", refresh}, {"panels", panels}}.dump();
  };
  nlohmann::json thirteen = nlohmann::json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(panel("p" + std::to_string(i)));
  struct Case {
    std::string text, error;
  } cases[] = {
      {dash({panel("a")}), ""},
      {dash({panel("a")}, 5), ""},
      {dash({panel("a")}, 3600), ""},
      {dash({panel("a")}) + " \n", ""},
      {R"({"SCHEMAVERSION":1,"title":"D","refreshseconds":5,"panels":[{"ID":"a","title":"T","kind":"table","sql":"SELECT :start, :end"}]})",
       ""},
      {dash({panel("a")}, 4), "dashboard refreshSeconds must be between 5 and 3600"},
      {dash({panel("a")}, 3601), "dashboard refreshSeconds must be between 5 and 3600"},
      {dash(thirteen), "dashboard must contain 1 to 12 panels"},
      {dash(nlohmann::json::array()), "dashboard must contain 1 to 12 panels"},
      {R"({"schemaVersion":1,"title":"D","refreshSeconds":5,"panels":[],"extra":1})", "decode dashboard JSON: "},
      {R"({"schemaVersion":1.0,"title":"D","refreshSeconds":5,"panels":[]})", "decode dashboard JSON: "},
      {R"({"schemaVersion":1,"title":"D","refreshSeconds":5e0,"panels":[]})", "decode dashboard JSON: "},
      {"{\"schemaVersion\":2}", "dashboard schemaVersion must be 1"},
      {"{\"schemaVersion\":1,\"title\":\"  \"}", "dashboard title is required"},
      {dash({panel("a")}) + " {}", "dashboard JSON contains a second value"},
      {dash({panel("a")}) + " x", "decode trailing dashboard JSON: "},
      {"{", "decode dashboard JSON: "},
      {dash({panel(" ")}), "panel ID and title are required"},
      {dash({panel("a"), panel("a")}), "duplicate panel ID \"a\""},
      {dash({panel("a", "pie")}), "panel \"a\" has unsupported kind \"pie\""},
      {dash({panel("a", "stat", "SELECT :start, :end, '" + std::string(8192, 'x') + "'")}),
       "panel \"a\" SQL exceeds 8192 bytes"},
      {dash({panel("a", "stat", "EXPLAIN SELECT :start, :end")}), "panel \"a\" SQL: SQL must start with SELECT or WITH"},
      {dash({panel("a", "stat", "SELECT :start")}), "panel \"a\" SQL must bind :start and :end"},
      {dash({panel("a", "stat", "SELECT :start, ':end'")}), "panel \"a\" SQL must bind :start and :end"},
      {std::string(262145, ' '), "dashboard JSON exceeds 262144 bytes"},
  };
  for (const Case& c : cases) {
    Dashboard d;
    go::Error err = ParseDashboard(c.text, &d);
    std::string got = err ? err.Text() : "";
    if (c.error.empty() || c.error.back() != ' ')
      EXPECT_EQ(got, c.error) << c.text.substr(0, 120);
    else
      EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text.substr(0, 120);
  }
}

TEST(ParseRFC3339, FormsAndZones) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_nanos;
  } cases[] = {
      {"2026-01-01T00:00:00Z", true, 1767225600000000000},
      {"2026-01-01T00:00:00.5Z", true, 1767225600500000000},
      {"2026-01-01T01:00:00.000000001+01:00", true, 1767225600000000001},
      {"2025-12-31T23:00:00-01:00", true, 1767225600000000000},
      {"2026-01-01 00:00:00Z", false, 0},
      {"2026-01-01T00:00:00", false, 0},
      {"2026-02-30T00:00:00Z", false, 0},
      {"2026-01-01T00:00:00.Z", false, 0},
      {"2026-01-01T00:00:00Zjunk", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    Clock::time_point t;
    ASSERT_EQ(ParseRFC3339(c.text, &t), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), c.unix_nanos) << c.text;
  }
}

}  // namespace
}  // namespace zrpc::report_metric::local_dashboard
