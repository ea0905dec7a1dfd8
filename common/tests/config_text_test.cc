// Plain and encrypted configuration text, and the tool that writes encrypted files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/config_text.h"
#include "support/test_support.h"

namespace {

using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

std::string LoadError(const std::string& path) {
  try {
    load_config_text_with_xxtea_fallback(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) { write_binary_file(path, bytes); }

TEST(Xxtea, RoundTripsEveryShortLength) {
  const std::string text = "a: 1\nbb: 22\nccc: 333\n";
  for (size_t n = 1; n <= text.size(); ++n) {
    const std::vector<uint8_t> plain = bytes_from_string(text.substr(0, n));
    const std::vector<uint8_t> cipher = xxtea_encrypt_bytes(plain);
    EXPECT_EQ(cipher.size(), 4 * ((n + 3) / 4 + 1)) << n;
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(xxtea_decrypt_bytes(cipher), plain) << n;
  }
  EXPECT_TRUE(xxtea_encrypt_bytes({}).empty());
  EXPECT_TRUE(xxtea_decrypt_bytes({}).empty());
}

TEST(Xxtea, MalformedCiphertext) {
  EXPECT_THROW(
      {
        try {
          xxtea_decrypt_bytes({1, 2, 3});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "XXTEA ciphertext size must be a multiple of 4 bytes");
          throw;
        }
      },
      std::runtime_error);
  try {
    xxtea_decrypt_bytes({5, 0, 0, 0});  // a single word is the length word, claiming 5 bytes of nothing
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid XXTEA payload length");
  }
  EXPECT_TRUE(xxtea_decrypt_bytes({0, 0, 0, 0}).empty());
}

TEST(ConfigText, PlainAndEncryptedFiles) {
  TempDir dir;
  WriteFile(dir.file("plain.yaml"), "a: 1234\n");  // 8 bytes: a multiple of 4 still reads as plain
  ConfigText t = load_config_text_with_xxtea_fallback(dir.file("plain.yaml"));
  EXPECT_EQ(t.text, "a: 1234\n");
  EXPECT_FALSE(t.was_encrypted);

  const std::string secret = "zmq_endpoint: ipc:///x\npassword: hunter2\n";
  WriteBytes(dir.file("enc/c.yaml"), xxtea_encrypt_bytes(bytes_from_string(secret)));
  t = load_config_text_with_xxtea_fallback(dir.file("enc/c.yaml"));
  EXPECT_EQ(t.text, secret);
  EXPECT_TRUE(t.was_encrypted);
}

TEST(ConfigText, ErrorTexts) {
  TempDir dir;
  const std::string missing = dir.file("none.yaml");
  EXPECT_EQ(LoadError(missing), "Failed to open file: " + missing);

  const std::string fixed = "' is not valid YAML and could not be decoded as XXTEA YAML.";
  WriteFile(dir.file("empty.yaml"), "");
  EXPECT_EQ(LoadError(dir.file("empty.yaml")), "Config file '" + dir.file("empty.yaml") + fixed +
                                                   " plain_yaml_error=YAML root is not a mapping"
                                                   " decrypted_yaml_error=YAML root is not a mapping");
  WriteBytes(dir.file("zero.bin"), {0, 0, 0, 0});
  const std::string zero = LoadError(dir.file("zero.bin"));  // one zero word: decrypts to nothing
  EXPECT_EQ(zero.find("decrypt_error="), std::string::npos) << zero;
  EXPECT_TRUE(zero.ends_with(" decrypted_yaml_error=YAML root is not a mapping")) << zero;
  WriteFile(dir.file("four.bin"), "abcd");
  EXPECT_EQ(LoadError(dir.file("four.bin")), "Config file '" + dir.file("four.bin") + fixed +
                                                 " plain_yaml_error=YAML root is not a mapping"
                                                 " decrypt_error=Invalid XXTEA payload length");
  WriteFile(dir.file("bad.yaml"), "a: [1\n");
  EXPECT_EQ(LoadError(dir.file("bad.yaml")),
            "Config file '" + dir.file("bad.yaml") + fixed +
                " plain_yaml_error=yaml-cpp: error at line 2, column 1: end of sequence flow not found"
                " decrypt_error=XXTEA ciphertext size must be a multiple of 4 bytes");
  WriteBytes(dir.file("list.bin"), xxtea_encrypt_bytes(bytes_from_string("- 1\n- 2\n")));
  const std::string e = LoadError(dir.file("list.bin"));
  EXPECT_NE(e.find("decrypted_yaml_error=YAML root is not a mapping"), std::string::npos) << e;
}

TEST(ConfigText, KeySetting) {
  TempDir dir;
  WriteBytes(dir.file("c.bin"), xxtea_encrypt_bytes(bytes_from_string("a: 1\n")));
  ::setenv(kConfigKeyEnv, "00112233445566778899aabbccddeeff", 1);
  // Under another key the file cannot be read.
  EXPECT_NE(LoadError(dir.file("c.bin")).find("is not valid YAML and could not be decoded"), std::string::npos);
  WriteBytes(dir.file("d.bin"), xxtea_encrypt_bytes(bytes_from_string("b: 2\n")));
  EXPECT_EQ(load_config_text_with_xxtea_fallback(dir.file("d.bin")).text, "b: 2\n");
  ::setenv(kConfigKeyEnv, "not-hex", 1);
  EXPECT_THROW(derive_config_xxtea_key_bytes(), std::runtime_error);
  ::unsetenv(kConfigKeyEnv);
  EXPECT_EQ(load_config_text_with_xxtea_fallback(dir.file("c.bin")).text, "a: 1\n");
}

TEST(ConfigEncryptTool, WritesReadableFilesAndRefusesNonMappings) {
  TempDir dir;
  WriteFile(dir.file("in.yaml"), "frontend: x\n");
  auto r = zelkor::testing::Run(zelkor::testing::BinaryPath("vorn_config_encrypt"), {dir.file("in.yaml"), dir.file("o/out.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load_config_text_with_xxtea_fallback(dir.file("o/out.bin")).text, "frontend: x\n");
  WriteFile(dir.file("list.yaml"), "- 1\n");
  r = zelkor::testing::Run(zelkor::testing::BinaryPath("vorn_config_encrypt"), {dir.file("list.yaml"), dir.file("x.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zelkor::testing::Run(zelkor::testing::BinaryPath("vorn_config_encrypt"), {}).status, 2);
}

}  // namespace
