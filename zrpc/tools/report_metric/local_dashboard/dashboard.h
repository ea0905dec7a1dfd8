// The dashboard definition and the checks around user SQL: parsing a dashboard (schema version,
// title, refresh interval, 1 to 12 panels with their kinds and SQL), the lexical statement check,
// the time bounds bound to :start and :end, and strict one-value JSON decoding shared with the
// HTTP server. The lexical check only catches mistakes early; the guarded reader connection of
// the Store is what keeps user SQL read-only.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "go/error.h"

namespace zrpc::report_metric::local_dashboard {

constexpr size_t kMaxDashboardBytes = 262144;
constexpr size_t kMaxSQLBytes = 8192;
constexpr size_t kMaxRows = 10000;
constexpr int64_t kMaxResultBytes = 4194304;

struct Panel {
  std::string id, title, kind, sql;
};

struct Dashboard {
  int64_t schemaVersion = 0;
  std::string title;
  int64_t refreshSeconds = 0;
  std::vector<Panel> panels;
};

// Parses exactly one JSON value; `second` tells a second complete value from malformed trailing
// text. Errors read as nlohmann's messages.
go::Error DecodeOneValue(std::string_view text, nlohmann::json* out, bool* second_value, bool* trailing);

// Reads `fields` out of `obj`: exact key first, then ignoring letter case; a key that names no
// field is an error. Integers must be written as integers.
struct FieldSpec {
  const char* name;
  enum Type { kText, kInt, kList } type;
  void* target;  // std::string*, int64_t*, or nlohmann::json* for a list
};
go::Error DecodeFields(const nlohmann::json& obj, const std::vector<FieldSpec>& fields);

go::Error ParseDashboard(std::string_view text, Dashboard* out);
std::string EncodeDashboard(const Dashboard& d);

// The named parameters the statement uses, or why it is not a single query.
go::Error InspectReadSQL(std::string_view sql, bool allow_explain, std::set<std::string>* params);

// Up to the next whole millisecond, in the storage time format.
std::string StorageBound(std::chrono::system_clock::time_point t);

// RFC 3339 date-time with an optional fraction (up to nanoseconds) and "Z" or a numeric zone.
bool ParseRFC3339(std::string_view text, std::chrono::system_clock::time_point* out);

}  // namespace zrpc::report_metric::local_dashboard
