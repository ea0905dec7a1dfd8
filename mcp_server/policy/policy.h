// The local access policy: whether assistants may use the server at all, whether person names
// may be returned, which collections are visible and which assets are hidden. It is read again
// on every use (no cache), so an edit takes effect at the next tool call, and a policy that
// cannot be used fails closed: no default stands in for a configured file that is missing,
// oversized, malformed or disabled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::mcp::policy {

struct Policy {
  bool enabled = true;
  bool return_names = true;
  std::optional<std::vector<std::string>> allowed_collections;  // none: no such limit
  std::vector<std::string> hidden_asset_ids;

  // The default policy without a path. Otherwise reads the file (at most 64 KiB, strict JSON
  // with the four optional keys). Throws Error::Io for a file that cannot be examined or read,
  // Error::Permission "Reduce the policy file to at most 64 KiB." for a larger one,
  // Error::Json for a malformed one and Error::Permission "Enable MCP in the local access
  // policy before retrying." when it sets enabled to false. A loaded policy is always enabled.
  static Policy Load(const std::optional<std::string>& path);

  // Compact JSON of the four members in fixed order, lists in stored order.
  std::string CanonicalText() const;
  // The first eight bytes of SHA-256 over CanonicalText(), read as a little-endian signed
  // integer. Equal policies have equal revisions whatever their files' layout; reordering a
  // list changes it.
  std::int64_t Revision() const;
};

}  // namespace zelkor::mcp::policy
