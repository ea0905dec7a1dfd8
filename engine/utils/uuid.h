// Random identifiers: version 4 UUIDs from the system's random source.
#pragma once

#include <string>

namespace engine::utils {

// 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
std::string GetUUID();
// The same without the hyphens (32 characters): session ids, client identities and the
// transaction ids of requests that carry no request id.
std::string GenID();

}  // namespace engine::utils
