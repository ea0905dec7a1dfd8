#include "mcp_server/contract/quoted_parts.h"

#include "mcp_server/common/error.h"
#include "mcp_server/common/text.h"

namespace zelkor::mcp::contract {
namespace {

constexpr std::string_view kStraight = "\"";
constexpr std::string_view kCurlyOpen = "\xE2\x80\x9C";   // U+201C
constexpr std::string_view kCurlyClose = "\xE2\x80\x9D";  // U+201D

}  // namespace

QuotedParts SplitQuotedParts(std::string_view query) {
  QuotedParts out;
  std::string phrase;
  std::string_view closer;  // empty while outside a phrase
  std::size_t i = 0;
  while (i < query.size()) {
    std::string_view rest = query.substr(i);
    if (closer.empty()) {
      if (rest.starts_with(kStraight)) {
        closer = kStraight;
        i += kStraight.size();
      } else if (rest.starts_with(kCurlyOpen)) {
        closer = kCurlyClose;
        i += kCurlyOpen.size();
      } else {
        out.free_text.push_back(query[i++]);
      }
      continue;
    }
    if (rest.starts_with(closer)) {
      if (TrimUnicodeWhitespace(phrase).empty()) throw Error::InvalidArgument("Quoted phrases must not be empty");
      out.phrases.push_back(std::move(phrase));
      phrase.clear();
      i += closer.size();
      closer = {};
      continue;
    }
    phrase.push_back(query[i++]);
  }
  if (!closer.empty()) throw Error::InvalidArgument("Close every quoted phrase");
  out.quoted_only = !out.phrases.empty() && TrimUnicodeWhitespace(out.free_text).empty();
  return out;
}

}  // namespace zelkor::mcp::contract
