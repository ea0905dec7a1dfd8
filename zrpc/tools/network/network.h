// Addresses: the machine's own IPv4 address and the completion of partial service addresses.
#pragma once

#include <string>
#include <string_view>

#include "go/error.h"

namespace zrpc::network {

// The first non-loopback IPv4 address of the machine's interfaces, as dotted decimal; the
// listing's error, or ErrEmptyData() when no address qualifies.
go::Error LocalIP(std::string* ip);

// A complete address from a partial one: empty gives host:port; a name ending ".sock" becomes
// "unix://" + name; "unix://…" is kept; a bare integer is a port on `default_host`; a bare name is
// a host on `default_port`; "host:port" fills whichever side is empty.
std::string EnsureAddress(std::string_view address, std::string_view default_host, int default_port);

}  // namespace zrpc::network
