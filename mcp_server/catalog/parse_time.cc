#include "mcp_server/catalog/parse_time.h"

#include <optional>

#include "mcp_server/common/error.h"

namespace zelkor::mcp::catalog {
namespace {

constexpr const char* kBadForm = "Use ISO 8601 timestamps with a time and optional UTC offset.";
constexpr const char* kBadLocal = "Use an explicit UTC offset for ambiguous or nonexistent local times.";

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= s.size(); }
  bool Take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly `n` decimal digits.
  std::optional<int> Digits(int n) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[pos + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    return v;
  }
};

[[noreturn]] void BadForm() { throw Error::InvalidArgument(kBadForm); }

}  // namespace

Instant ParseTime(std::string_view text, const date::time_zone* zone) {
  using namespace std::chrono;
  Cursor c{text};
  auto year = c.Digits(4);
  if (!year || !c.Take('-')) BadForm();
  auto month = c.Digits(2);
  if (!month || !c.Take('-')) BadForm();
  auto day = c.Digits(2);
  if (!day) BadForm();
  if (!(c.Take('T') || c.Take('t') || c.Take(' '))) BadForm();
  auto hour = c.Digits(2);
  if (!hour || !c.Take(':')) BadForm();
  auto minute = c.Digits(2);
  if (!minute || !c.Take(':')) BadForm();
  auto second = c.Digits(2);
  if (!second) BadForm();
  std::int64_t nanos = 0;
  if (c.Take('.')) {
    int digits = 0;
    while (!c.AtEnd() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (c.s[c.pos] - '0');
      ++digits;
      ++c.pos;
    }
    if (digits == 0) BadForm();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                           date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) BadForm();
  auto time_of_day = hours{*hour} + minutes{*minute} + seconds{*second};

  // An offset makes the text an absolute instant.
  std::optional<minutes> offset;
  if (c.Take('Z') || c.Take('z')) {
    offset = minutes{0};
  } else if (!c.AtEnd() && (c.s[c.pos] == '+' || c.s[c.pos] == '-')) {
    int sign = c.s[c.pos] == '-' ? -1 : 1;
    ++c.pos;
    auto oh = c.Digits(2);
    if (!oh || !c.Take(':')) BadForm();
    auto om = c.Digits(2);
    if (!om || *oh > 23 || *om > 59) BadForm();
    offset = minutes{sign * (*oh * 60 + *om)};
  }
  if (!c.AtEnd()) BadForm();

  if (offset) return Instant{date::sys_days{ymd} + time_of_day - *offset, nanoseconds{nanos}};
  auto local = date::local_days{ymd} + time_of_day;
  auto info = zone->get_info(local);
  if (info.result != date::local_info::unique) throw Error::InvalidArgument(kBadLocal);
  return Instant{sys_seconds{local.time_since_epoch() - info.first.offset}, nanoseconds{nanos}};
}

}  // namespace zelkor::mcp::catalog
