#include "mcp_server/common/sha256.h"

#include <openssl/sha.h>

namespace zelkor::mcp {

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

}  // namespace zelkor::mcp
