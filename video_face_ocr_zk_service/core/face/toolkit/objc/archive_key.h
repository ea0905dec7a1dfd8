// The AES-128 key and IV of encrypted face-model archives, as hexadecimal text. The values
// belong to whoever produces the archives: the built-in ones are kept scrambled in the program
// and a deployment may set its own. Neither is ever logged.
#pragma once

#include <string>

namespace tamsel::objc {

// Sets the key and IV (32 hexadecimal digits each); a null or empty text restores that value's
// built-in default.
void setModelArchiveKey(const char* keyHex, const char* ivHex);
// The current values, unscrambled.
std::string modelArchiveKeyHex();
std::string modelArchiveIvHex();

}  // namespace tamsel::objc
