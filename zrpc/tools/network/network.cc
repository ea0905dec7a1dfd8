#include "zrpc/tools/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "go/strings.h"
#include "zrpc/errors/errors.h"

namespace zrpc::network {

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool ParseDecimal(const std::string& s, long long* out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (s.size() <= i) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  errno = 0;
  *out = std::strtoll(s.c_str(), nullptr, 10);
  return errno != ERANGE;
}

}  // namespace

go::Error LocalIP(std::string* ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return go::Errorf("route ip+net: %s", std::strerror(errno));
  go::Error result = errors::ErrEmptyData();
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      const uint8_t* b = in6->sin6_addr.s6_addr + 12;
      if (b[0] == 127) continue;
      ::inet_ntop(AF_INET, b, buf, sizeof(buf));
    } else {
      continue;
    }
    *ip = buf;
    result = go::Error();
    break;
  }
  ::freeifaddrs(list);
  return result;
}

std::string EnsureAddress(std::string_view address, std::string_view default_host, int default_port) {
  std::string a = Trim(address);
  const std::string host(default_host);
  const std::string port = std::to_string(default_port);
  if (a.empty()) return host + ":" + port;
  if (a.size() >= 5 && a.compare(a.size() - 5, 5, ".sock") == 0 && a.rfind("unix://", 0) != 0) a = "unix://" + a;
  if (a.rfind("unix://", 0) == 0) return a;
  std::vector<std::string> parts = go::Split(a, ":");
  if (parts.size() == 1) {
    long long n;
    if (ParseDecimal(parts[0], &n)) return host + ":" + std::to_string(n);
    return parts[0] + ":" + port;
  }
  std::string h = Trim(parts[0]), p = Trim(parts[1]);
  if (!p.empty()) return (h.empty() ? host : h) + ":" + p;
  return h + ":" + port;
}

}  // namespace zrpc::network
