// The listen address of the development HTTP listener: an IPv4 address and port joined by a
// colon, or an IPv6 address in square brackets, a colon and a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::mcp::config {

struct SocketAddress {
  std::string ip;  // the address as written, without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;

  // Nothing when `text` is not such an address.
  static std::optional<SocketAddress> Parse(std::string_view text);
  std::string ToString() const;
  // An IPv4 address whose first octet is 127, or exactly the IPv6 address ::1.
  bool IsLoopback() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace zelkor::mcp::config
