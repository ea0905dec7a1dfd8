#include "mcp_server/common/canonical_json.h"

#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp {

using nlohmann::json;

// nlohmann's compact dump already is the canonical form: its objects are std::maps ordered by
// std::string comparison, which compares bytes as unsigned characters; it escapes exactly the
// characters JSON requires with lowercase hex digits, writes doubles in the shortest
// round-tripping form and non-finite numbers as null. Invalid UTF-8 (which strict parsing never
// lets in) is replaced rather than allowed to throw.
std::string CanonicalJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool StrictJsonEqual(const json& a, const json& b) {
  if (IsJsonInteger(a) || IsJsonInteger(b)) {
    if (!IsJsonInteger(a) || !IsJsonInteger(b)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is non-negative.
    const json& s = a.is_number_integer() ? a : b;
    const json& u = a.is_number_integer() ? b : a;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !StrictJsonEqual(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!StrictJsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace zelkor::mcp
