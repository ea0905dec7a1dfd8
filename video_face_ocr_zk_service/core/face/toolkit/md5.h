// MD5 texts that name the Core ML back end's compiled-model folders and stamp its cached files,
// and the cheap file stamp made from a path, a modification time and a size. The digest itself
// is OpenSSL's.
#pragma once

#include <cstdint>
#include <string>

namespace tamsel {
namespace md5 {

// An MD5 computation in progress.
struct MD5_CTX {
  void* evp = nullptr;  // the OpenSSL digest context
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, uint32_t length);
// Writes the 16-byte digest and ends the computation (the context may be initialised again).
void MD5Final(unsigned char digest[16], MD5_CTX* context);
// Little-endian conversions between 32-bit words and bytes; len counts bytes (a multiple of 4).
void MD5Encode(unsigned char* output, const uint32_t* input, uint32_t len);
void MD5Decode(uint32_t* output, const unsigned char* input, uint32_t len);

// 32 lower-case hexadecimal digits of the MD5 of the text.
std::string caculate(const std::string& text);

}  // namespace md5

namespace hash {

// The first 31 digits of md5::caculate. Stored cache names depend on this length: keep it.
std::string md5(const std::string& text);
// md5 of "<path>_<modification time>_<size>" from the two queries of fileUtils; the content is
// never read, and a missing file gives "<path>_-1_0".
std::string fast_file_md5(const char* path);

}  // namespace hash

namespace fileUtils {

// Modification time in whole seconds narrowed to 32 bits; -1 for a null path or a failed query.
int get_file_modifiedtime(const char* path);
// The size's low 32 bits as a signed number; 0 for a null path or a failed query.
int get_file_size(const char* path);

}  // namespace fileUtils
}  // namespace tamsel

namespace tamsel::fileUtils {
// The whole content of a regular file into *out; false (nothing read) for anything else, so a
// FIFO or device is never opened.
bool read_regular_file(const std::string& path, std::string* out);
}  // namespace tamsel::fileUtils
