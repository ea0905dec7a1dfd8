// MD5 texts against the published test vectors, their 31-digit short form, and the file stamp:
// it follows the path, modification second and size, never the content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/toolkit/md5.h"

namespace tamsel {
namespace {

TEST(TamselMd5Test, DigestsMatchTheStandardVectors) {
  struct Case {
    std::string text;
    const char* hex;
  };
  for (const Case& c : {Case{"", "d41d8cd98f00b204e9800998ecf8427e"}, Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                        Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                        Case{"1234567890123456789012345678901234567890"
                             "1234567890123456789012345678901234567890",
                             "57edf4a22be3c955ac49da2e2107b67a"}}) {
    EXPECT_EQ(md5::caculate(c.text), c.hex);
    EXPECT_EQ(hash::md5(c.text), std::string(c.hex, 31));
  }
  // Fed in pieces across block boundaries, the digest is the same.
  const std::string text(200, 'q');
  md5::MD5_CTX context;
  md5::MD5Init(&context);
  for (size_t at = 0; at < text.size(); at += 37) {
    md5::MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()) + at,
                   static_cast<uint32_t>(std::min<size_t>(37, text.size() - at)));
  }
  unsigned char digest[16];
  md5::MD5Final(digest, &context);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex), md5::caculate(text));

  const uint32_t words[2] = {0x04030201u, 0xddccbbaau};
  unsigned char bytes[8];
  md5::MD5Encode(bytes, words, 8);
  const unsigned char want[8] = {1, 2, 3, 4, 0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(std::memcmp(bytes, want, 8), 0);
  uint32_t back[2];
  md5::MD5Decode(back, bytes, 8);
  EXPECT_EQ(back[0], words[0]);
  EXPECT_EQ(back[1], words[1]);
}

TEST(TamselMd5Test, FileStampFollowsPathTimeAndSizeOnly) {
  zelkor::testing::TempDir dir;
  const std::string path = dir.file("model.bin");
  EXPECT_EQ(hash::fast_file_md5(path.c_str()), hash::md5(path + "_-1_0"));
  EXPECT_EQ(fileUtils::get_file_modifiedtime(nullptr), -1);
  EXPECT_EQ(fileUtils::get_file_size(nullptr), 0);

  zelkor::testing::WriteFile(path, "aaaa");
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string stamp = hash::fast_file_md5(path.c_str());
  EXPECT_EQ(stamp, hash::md5(path + "_1700000000_4"));
  EXPECT_EQ(stamp.size(), 31u);

  // Same size, same second, other bytes: the stamp does not change.
  zelkor::testing::WriteFile(path, "bbbb");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(hash::fast_file_md5(path.c_str()), stamp);
  // Another size does.
  zelkor::testing::WriteFile(path, "bbbbb");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_NE(hash::fast_file_md5(path.c_str()), stamp);

  // A 3 GiB (sparse) file reports its low 32 bits as a signed size, and a link is followed.
  const std::string big = dir.file("big.bin");
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
  ::close(fd);
  EXPECT_EQ(fileUtils::get_file_size(big.c_str()), -1073741824);
  ASSERT_EQ(::symlink(big.c_str(), dir.file("link.bin").c_str()), 0);
  EXPECT_EQ(fileUtils::get_file_size(dir.file("link.bin").c_str()), -1073741824);
  EXPECT_EQ(hash::fast_file_md5(big.c_str()), hash::fast_file_md5(big.c_str()));
}

}  // namespace
}  // namespace tamsel
