// Opaque tokens under which the engine hands out row identifiers and score cursors: the value
// is DES-encrypted block by block under one engine-wide 8-byte key and written as hexadecimal.
//
// These tokens only hide values, they do not prove anything: DES with a fixed key and no
// authentication can be forged by anyone who knows the key or collects tokens. A decoded
// identifier must never be taken as authorisation; callers check access to the row it names
// as they would for an identifier given in clear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "go/context.h"
#include "go/error.h"

namespace engine::utils {

// The engine-wide key. Its default is "kq8wz3mt"; the environment variable ZELKOR_ID_KEY (read
// once, at first use) or SetIDKey replaces it. Tokens decode only under the key that made them.
std::string IDKey();
void SetIDKey(std::string key);

// `data` followed by (block - len % block) zero bytes: 1 to `block` bytes, never none.
std::string ZeroPadding(std::string_view data, size_t block);
// `data` without zero bytes at either end.
std::string ZeroUnPadding(std::string_view data);

// DES-ECB of ZeroPadding(plain, 8) as lower-case hexadecimal. A key that is not 8 bytes fails
// with "crypto/des: invalid key size %d".
go::Error EncodeIDWithBytes(std::string_view plain, std::string_view key, std::string* token);
// The inverse. An empty token gives empty bytes. Bad hexadecimal fails with the decoder's
// error; a length that is not whole blocks with code -1.
go::Error DecodeIDToBytes(std::string_view token, std::string_view key, std::string* plain);

// A 64-bit id as its decimal text, encoded / decoded as above.
go::Error EncodeID(int64_t id, std::string_view key, std::string* token);
go::Error DecodeID(std::string_view token, std::string_view key, int64_t* id);

// A score cursor: the float's 4 little-endian bytes, always 16 hexadecimal characters.
go::Error EncodeFloat32(std::string_view key, float value, std::string* token);
// Checks length (1000 "invalid score page token length"), encoding (1000), cipher (1200) and
// payload (1000 "invalid score page token payload": the last 4 bytes zero, a finite float).
go::Error DecodeFloat32(const go::Context& ctx, std::string_view token, std::string_view key, float* value);

}  // namespace engine::utils
