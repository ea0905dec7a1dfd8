#include "mcp_server/links/link_query.h"

#include <charconv>
#include <vector>

#include "mcp_server/common/text.h"

namespace zelkor::mcp::links {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits stays as it is. Bytes that are
// not UTF-8 become U+FFFD.
std::string FormDecode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return Utf8Lossy(bytes);
}

// A decimal integer with at most one sign ("+" or "-") in front.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;  // from_chars would take "-" as the sign
  }
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

LinkQuery LinkQuery::FromRequestUri(std::string_view uri) {
  std::string_view query;
  if (auto mark = uri.find('?'); mark != std::string_view::npos) query = uri.substr(mark + 1);

  LinkQuery out;
  bool have_ticket = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    if (name == "ticket") {
      if (have_ticket) throw QueryRejection("duplicate field `ticket`");
      out.ticket = value;
      have_ticket = true;
    } else if (name == "start" || name == "end") {
      auto& slot = name == "start" ? out.start : out.end;
      if (slot) throw QueryRejection("duplicate field `" + name + "`");
      slot = ParseInteger(value);
      if (!slot) throw QueryRejection(name + ": invalid value, expected a 64-bit signed integer");
    }
  }
  if (!have_ticket) throw QueryRejection("missing field `ticket`");
  return out;
}

}  // namespace zelkor::mcp::links
