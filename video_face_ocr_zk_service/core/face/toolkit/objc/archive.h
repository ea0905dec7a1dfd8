// Encrypted model archives: AES-128-CBC with PKCS#7 padding (what `openssl enc -aes-128-cbc -K
// <hex> -iv <hex>` writes), key and IV given as hexadecimal text; error texts for messages; and
// the reversible scramble under which key material is kept out of plain sight.
#pragma once

#include <optional>
#include <string>

#include "platform/coreml/error.h"

namespace tamsel::objc {

class NSDataAES {
 public:
  // Bytes of a hexadecimal text; blanks and angle brackets are skipped, pairs are read from the
  // start (an odd last character is ignored), a pair that is no number gives 0.
  static std::string dataForHex(const std::string& hex);
  // The plain bytes, or nullopt with an error of domain "tamsel", code -5, "crypt status: <n>"
  // (-4300 key or IV shorter than 16 bytes, -4303 input not whole blocks, -4304 bad padding).
  static std::optional<std::string> AESDecrypt(const std::string& data, const std::string& key128,
                                               const std::string& iv128, zelkor::coreml::ErrorRef* error);
  // The same over a file's bytes. A file that cannot be read (or is not a regular file) logs
  // "failed to load data from <path> with error: <message>." and leaves the read error.
  static std::optional<std::string> AESDecryptFile(const std::string& path, const std::string& key128,
                                                   const std::string& iv128, zelkor::coreml::ErrorRef* error);
  // A "file://" URL or a plain path.
  static std::optional<std::string> AESDecryptURL(const std::string& url, const std::string& key128,
                                                  const std::string& iv128, zelkor::coreml::ErrorRef* error);
};

class NSStringUtils {
 public:
  // The failure reason, else the description, else the error's full printed form.
  static std::string messageFromError(const zelkor::coreml::ErrorRef& error);
  // Base64 of the text's bytes, each XOR-ed with one fixed byte; deconfuse reverses it (text
  // that is not Base64 gives the empty string).
  static std::string confuse(const std::string& text);
  static std::string deconfuse(const std::string& scrambled);
};

}  // namespace tamsel::objc
