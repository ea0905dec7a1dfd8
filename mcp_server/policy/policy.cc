#include "mcp_server/policy/policy.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "mcp_server/common/error.h"
#include "mcp_server/common/files.h"
#include "mcp_server/common/sha256.h"
#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp::policy {
namespace {

constexpr std::size_t kMaxPolicyBytes = 65536;
constexpr const char* kTooLarge = "Reduce the policy file to at most 64 KiB.";

}  // namespace

Policy Policy::Load(const std::optional<std::string>& path) {
  if (!path) return Policy{};
  auto st = StatPath(*path);
  if (!st) throw Error::Io(errno);
  if (static_cast<std::uint64_t>(st->st_size) > kMaxPolicyBytes) throw Error::Permission(kTooLarge);
  // The cap also covers a file that grew between the size test and the read.
  auto text = ReadFileCapped(*path, kMaxPolicyBytes);
  if (!text) throw Error::Permission(kTooLarge);

  nlohmann::json value = ParseStrictJson(*text);
  ObjectReader r(value, "Policy", {"enabled", "return_names", "allowed_collections", "hidden_asset_ids"});
  Policy p;
  p.enabled = r.boolean("enabled", true);
  p.return_names = r.boolean("return_names", true);
  p.allowed_collections = r.optional_text_list("allowed_collections");
  p.hidden_asset_ids = r.text_list("hidden_asset_ids");
  if (!p.enabled) throw Error::Permission("Enable MCP in the local access policy before retrying.");
  return p;
}

std::string Policy::CanonicalText() const {
  nlohmann::ordered_json out;
  out["enabled"] = enabled;
  out["return_names"] = return_names;
  out["allowed_collections"] = allowed_collections ? nlohmann::ordered_json(*allowed_collections) : nullptr;
  out["hidden_asset_ids"] = hidden_asset_ids;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::int64_t Policy::Revision() const {
  auto digest = Sha256(CanonicalText());
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

}  // namespace zelkor::mcp::policy
