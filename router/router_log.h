// Text helpers for the router's log lines: every line begins with "[Router] ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::string router_msg(std::string_view text) { return "[Router] " + std::string(text); }

// Ids in decimal, in list order, joined by "," without spaces.
inline std::string join_service_ids(const std::vector<uint32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}
