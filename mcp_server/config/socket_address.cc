#include "mcp_server/config/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace zelkor::mcp::config {
namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::Parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.ipv6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto parsed_port = ParsePort(port);
  if (!parsed_port) return std::nullopt;
  out.port = *parsed_port;
  // inet_pton stops at a NUL and would accept "127.0.0.1\0anything".
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  out.ip = std::string(host);
  unsigned char buffer[16];
  // inet_pton takes dotted quads only (no leading zeros, no shortened forms) for IPv4.
  if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.ip.c_str(), buffer) != 1) return std::nullopt;
  return out;
}

std::string SocketAddress::ToString() const {
  return (ipv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

bool SocketAddress::IsLoopback() const {
  if (!ipv6) return ip.starts_with("127.");
  unsigned char parsed[16];
  unsigned char loopback[16] = {};
  loopback[15] = 1;
  return inet_pton(AF_INET6, ip.c_str(), parsed) == 1 && std::memcmp(parsed, loopback, 16) == 0;
}

}  // namespace zelkor::mcp::config
