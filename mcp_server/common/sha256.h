// SHA-256 digests (OpenSSL), for the library identity and the access-policy revision.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zelkor::mcp {

std::array<std::uint8_t, 32> Sha256(std::string_view data);

}  // namespace zelkor::mcp
