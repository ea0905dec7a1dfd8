#include "zrpc/tools/report_metric/local_dashboard/dashboard.h"

#include <cctype>
#include <sstream>

#include "go/format.h"
#include "zrpc/tools/report_metric/local_dashboard/store.h"

namespace zrpc::report_metric::local_dashboard {

using nlohmann::json;

namespace {

bool Blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

go::Error DecodeOneValue(std::string_view text, json* out, bool* second_value, bool* trailing) {
  *second_value = *trailing = false;
  std::istringstream in{std::string(text)};
  try {
    in >> *out;
  } catch (const json::exception& e) {
    return go::New(e.what());
  }
  std::streampos pos = in.tellg();
  size_t at = pos < 0 ? text.size() : static_cast<size_t>(pos);
  std::string_view rest = text.substr(std::min(at, text.size()));
  if (Blank(rest)) return nullptr;
  std::istringstream more{std::string(rest)};
  json next;
  try {
    more >> next;
    *second_value = true;
    return go::New("second value");
  } catch (const json::exception& e) {
    *trailing = true;
    return go::New(e.what());
  }
}

go::Error DecodeFields(const json& obj, const std::vector<FieldSpec>& fields) {
  if (!obj.is_object()) return go::New("expected a JSON object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const FieldSpec* match = nullptr;
    for (const FieldSpec& f : fields)
      if (it.key() == f.name) match = &f;
    if (!match)
      for (const FieldSpec& f : fields)
        if (EqualFold(it.key(), f.name)) match = &f;
    if (!match) return go::New(go::Sprintf("json: unknown field %q", it.key()));
    const json& v = it.value();
    switch (match->type) {
      case FieldSpec::kText:
        if (!v.is_string()) return go::New(go::Sprintf("json: field %q must be a string", match->name));
        *static_cast<std::string*>(match->target) = v.get<std::string>();
        break;
      case FieldSpec::kInt:
        if (!v.is_number_integer()) return go::New(go::Sprintf("json: field %q must be an integer", match->name));
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return go::New(go::Sprintf("json: field %q overflows", match->name));
        *static_cast<int64_t*>(match->target) = v.get<int64_t>();
        break;
      case FieldSpec::kList:
        if (!v.is_array() && !v.is_null()) return go::New(go::Sprintf("json: field %q must be a list", match->name));
        *static_cast<json*>(match->target) = v;
        break;
    }
  }
  return nullptr;
}

go::Error InspectReadSQL(std::string_view sql, bool allow_explain, std::set<std::string>* params) {
  if (sql.size() > kMaxSQLBytes) return go::New(go::Sprintf("SQL exceeds %d bytes", kMaxSQLBytes));
  enum { kNormal, kSingle, kDouble, kBacktick, kBracket, kLine, kBlock } state = kNormal;
  bool seen_semicolon = false;
  std::string keyword;
  bool have_word = false;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    switch (state) {
      case kSingle:
      case kDouble:
      case kBacktick: {
        char close = state == kSingle ? '\'' : state == kDouble ? '"' : '`';
        if (c == close) {
          if (i + 1 < n && sql[i + 1] == close) {
            i += 2;
            continue;
          }
          state = kNormal;
        }
        ++i;
        continue;
      }
      case kBracket:
        if (c == ']') state = kNormal;
        ++i;
        continue;
      case kLine:
        if (c == '\n') state = kNormal;
        ++i;
        continue;
      case kBlock:
        if (c == '*' && i + 1 < n && sql[i + 1] == '/') {
          state = kNormal;
          i += 2;
        } else {
          ++i;
        }
        continue;
      case kNormal:
        break;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      state = kLine;
      i += 2;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      state = kBlock;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) <= 0x20) {
      ++i;
      continue;
    }
    if (seen_semicolon) return go::New("SQL contains multiple statements");
    if (c == ';') {
      seen_semicolon = true;
      ++i;
      continue;
    }
    if (!have_word && !IsWordStart(c)) return go::New("SQL must start with a query keyword");
    if (c == ':' && i + 1 < n && IsWordStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsWordChar(sql[j])) ++j;
      params->insert(std::string(sql.substr(i + 1, j - i - 1)));
      i = j;
      continue;
    }
    if (IsWordStart(c)) {
      size_t j = i;
      while (j < n && IsWordChar(sql[j])) ++j;
      if (!have_word) {
        have_word = true;
        for (size_t k = i; k < j; ++k) keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[k])));
      }
      i = j;
      continue;
    }
    if (c == '\'') state = kSingle;
    if (c == '"') state = kDouble;
    if (c == '`') state = kBacktick;
    if (c == '[') state = kBracket;
    ++i;
  }
  if (state == kSingle || state == kDouble || state == kBacktick || state == kBracket || state == kBlock)
    return go::New("unterminated SQL quote or comment");
  if (keyword != "SELECT" && keyword != "WITH" && !(allow_explain && keyword == "EXPLAIN"))
    return go::New("SQL must start with SELECT or WITH");
  return nullptr;
}

go::Error ParseDashboard(std::string_view text, Dashboard* out) {
  if (text.size() > kMaxDashboardBytes)
    return go::New(go::Sprintf("dashboard JSON exceeds %d bytes", kMaxDashboardBytes));
  json doc;
  bool second = false, trailing = false;
  go::Error err = DecodeOneValue(text, &doc, &second, &trailing);
  if (second) return go::New("dashboard JSON contains a second value");
  if (trailing) return go::Wrap(err, "decode trailing dashboard JSON");
  if (err) return go::Wrap(err, "decode dashboard JSON");
  Dashboard d;
  json panels;
  err = DecodeFields(doc, {{"schemaVersion", FieldSpec::kInt, &d.schemaVersion},
                           {"title", FieldSpec::kText, &d.title},
                           {"refreshSeconds", FieldSpec::kInt, &d.refreshSeconds},
                           {"panels", FieldSpec::kList, &panels}});
  if (!err && panels.is_array()) {
    for (const json& p : panels) {
      Panel panel;
      if ((err = DecodeFields(p, {{"id", FieldSpec::kText, &panel.id},
                                  {"title", FieldSpec::kText, &panel.title},
                                  {"kind", FieldSpec::kText, &panel.kind},
                                  {"sql", FieldSpec::kText, &panel.sql}})))
        break;
      d.panels.push_back(std::move(panel));
    }
  }
  if (err) return go::Wrap(err, "decode dashboard JSON");
  if (d.schemaVersion != 1) return go::New("dashboard schemaVersion must be 1");
  if (Blank(d.title)) return go::New("dashboard title is required");
  if (d.refreshSeconds < 5 || d.refreshSeconds > 3600)
    return go::New("dashboard refreshSeconds must be between 5 and 3600");
  if (d.panels.empty() || d.panels.size() > 12) return go::New("dashboard must contain 1 to 12 panels");
  std::set<std::string> ids;
  for (const Panel& p : d.panels) {
    if (Blank(p.id) || Blank(p.title)) return go::New("panel ID and title are required");
    if (!ids.insert(p.id).second) return go::New(go::Sprintf("duplicate panel ID %q", p.id));
    if (p.kind != "stat" && p.kind != "timeseries" && p.kind != "table")
      return go::New(go::Sprintf("panel %q has unsupported kind %q", p.id, p.kind));
    if (p.sql.size() > kMaxSQLBytes) return go::New(go::Sprintf("panel %q SQL exceeds %d bytes", p.id, kMaxSQLBytes));
    std::set<std::string> params;
    if (go::Error e = InspectReadSQL(p.sql, false, &params)) return go::Wrap(e, go::Sprintf("panel %q SQL", p.id));
    if (!params.count("start") || !params.count("end"))
      return go::New(go::Sprintf("panel %q SQL must bind :start and :end", p.id));
  }
  *out = std::move(d);
  return nullptr;
}

std::string EncodeDashboard(const Dashboard& d) {
  // Keys in field order: the encoder is written out rather than left to the object's sorting.
  std::string s = "{\"schemaVersion\":" + std::to_string(d.schemaVersion) + ",\"title\":" + json(d.title).dump() +
                  ",\"refreshSeconds\":" + std::to_string(d.refreshSeconds) + ",\"panels\":[";
  for (size_t i = 0; i < d.panels.size(); ++i) {
    const Panel& p = d.panels[i];
    if (i) s += ",";
    s += "{\"id\":" + json(p.id).dump() + ",\"title\":" + json(p.title).dump() + ",\"kind\":" + json(p.kind).dump() +
         ",\"sql\":" + json(p.sql).dump() + "}";
  }
  return s + "]}";
}

std::string StorageBound(std::chrono::system_clock::time_point t) {
  return FormatStorageTime(std::chrono::ceil<std::chrono::milliseconds>(t));
}

bool ParseRFC3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  auto digits = [&](size_t at, size_t len, int* v) {
    if (at + len > s.size()) return false;
    *v = 0;
    for (size_t k = at; k < at + len; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
      *v = *v * 10 + (s[k] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, &Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &M) || s[7] != '-' || !digits(8, 2, &D) ||
      s[10] != 'T' || !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &m) || s[16] != ':' || !digits(17, 2, &sec))
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 || m > 59 || sec > 59)
    return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    size_t len = i - start;
    if (len == 0 || len > 9) return false;
    for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < len ? s[start + k] - '0' : 0);
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, &om) || oh > 23 ||
        om > 59)
      return false;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  int64_t secs = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 +
                 sec - offset;
  *out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs)) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
  return true;
}

}  // namespace zrpc::report_metric::local_dashboard
