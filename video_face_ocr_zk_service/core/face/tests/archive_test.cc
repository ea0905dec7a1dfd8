// Model archives written by `openssl enc -aes-128-cbc` decrypt to their plain bytes; wrong keys,
// damaged and unreadable archives fail with their codes and lines; hexadecimal key text, error
// messages, the key scramble and the named prediction input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/common_log.h"
#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/model_input.h"

namespace tamsel::objc {
namespace {

using zelkor::coreml::ErrorRef;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kIv[] = "0f0e0d0c0b0a09080706050403020100";

std::string Encrypt(const TempDir& dir, const std::string& name, const std::string& plain) {
  WriteFile(dir.file(name + ".plain"), plain);
  auto r = zelkor::testing::Run("/usr/bin/openssl",
                                {"enc", "-aes-128-cbc", "-K", kKey, "-iv", kIv, "-in", dir.file(name + ".plain"),
                                 "-out", dir.file(name + ".mlmodel.archive")},
                                std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file(name + ".mlmodel.archive");
}

TEST(TamselArchiveTest, OpensslArchivesDecryptToTheirBytes) {
  TempDir dir;
  for (size_t size : {1u, 15u, 32u, 37u, 4096u}) {  // 32: the last block is all padding
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    const std::string archive = Encrypt(dir, "m" + std::to_string(size), plain);
    ErrorRef error;
    auto got = NSDataAES::AESDecryptFile(archive, kKey, kIv, &error);
    ASSERT_TRUE(got) << size << " " << NSStringUtils::messageFromError(error);
    EXPECT_EQ(*got, plain);
    EXPECT_EQ(error, nullptr);
    // Keys in the printed form of a byte buffer work too, and a URL names the same file.
    auto via_url = NSDataAES::AESDecryptURL("file://" + archive, "<00112233 44556677 8899aabb ccddeeff>", kIv, nullptr);
    ASSERT_TRUE(via_url);
    EXPECT_EQ(*via_url, plain);
  }
}

TEST(TamselArchiveTest, WrongKeysAndDamagedArchivesFailWithTheirStatus) {
  TempDir dir;
  const std::string archive = Encrypt(dir, "model", std::string(100, 'x'));
  const std::string bytes = ReadFile(archive);
  struct Case {
    std::string data, key, iv;
    const char* text;
  };
  const Case cases[] = {
      {bytes, "ffeeddccbbaa99887766554433221100", kIv, "crypt status: -4304"},
      {bytes.substr(0, bytes.size() - 5), kKey, kIv, "crypt status: -4303"},
      {bytes.substr(0, bytes.size() - 16), kKey, kIv, "crypt status: -4304"},  // whole blocks, padding gone
      {"", kKey, kIv, "crypt status: -4303"},
      {bytes, "0011", kIv, "crypt status: -4300"},
      {bytes, kKey, "", "crypt status: -4300"},
  };
  for (const Case& c : cases) {
    ErrorRef error;
    EXPECT_FALSE(NSDataAES::AESDecrypt(c.data, c.key, c.iv, &error)) << c.text;
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->domain, "tamsel");
    EXPECT_EQ(error->code, -5);
    EXPECT_EQ(NSStringUtils::messageFromError(error), c.text);
    EXPECT_EQ(error->Description(), c.text);
  }
}

TEST(TamselArchiveTest, UnreadableArchivesAreLoggedAndNeverBlock) {
  TempDir dir;
  AppConfig log;
  log.log_file = dir.file("archive.log");
  CommonLog::init(log);
  ASSERT_EQ(::mkfifo(dir.file("pipe.archive").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("missing.archive"), dir.file("pipe.archive"), dir.path()}) {
    ErrorRef error;
    EXPECT_FALSE(NSDataAES::AESDecryptFile(path, kKey, kIv, &error)) << path;
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->domain, "tamsel");
  }
  log.log_file.clear();
  CommonLog::init(log);
  const std::string text = ReadFile(dir.file("archive.log"));
  EXPECT_NE(text.find("[error] [VideoFaceOcrZk] phase=face event=tamsel src=archive.cc msg=failed to load data from " +
                      dir.file("missing.archive") + " with error: No such file or directory.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("failed to load data from " + dir.file("pipe.archive") + " with error: Invalid argument."),
            std::string::npos);
  EXPECT_NE(text.find("with error: Is a directory."), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);  // key material is never logged
}

TEST(TamselArchiveTest, HexTextMessagesAndTheScramble) {
  EXPECT_EQ(NSDataAES::dataForHex("<00ff 10>"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(NSDataAES::dataForHex("abc"), "\xab");
  EXPECT_EQ(NSDataAES::dataForHex("a"), "");
  EXPECT_EQ(NSDataAES::dataForHex("zz1g"), std::string("\x00\x01", 2));  // up to the first non-digit

  auto error = std::make_shared<zelkor::coreml::Error>("D", 7);
  EXPECT_EQ(NSStringUtils::messageFromError(error), error->Text());
  error->localized_description = "described";
  EXPECT_EQ(NSStringUtils::messageFromError(error), "described");
  error->localized_failure_reason = "because";
  EXPECT_EQ(NSStringUtils::messageFromError(error), "because");

  for (const std::string& text : {std::string(""), std::string("k"), std::string(kKey), std::string("\xc3\xa9t\xc3\xa9!")}) {
    const std::string scrambled = NSStringUtils::confuse(text);
    EXPECT_EQ(scrambled.size(), 4 * ((text.size() + 2) / 3));
    EXPECT_EQ(text.empty() || scrambled.find(text) == std::string::npos, true);
    EXPECT_EQ(NSStringUtils::deconfuse(scrambled), text);
  }
  EXPECT_EQ(NSStringUtils::deconfuse("not base64!"), "");

  auto one = zelkor::coreml::FeatureValue::WithInt64(1);
  const ModelInput input({{"input", one}});
  EXPECT_EQ(input.feature_names(), std::vector<std::string>{"input"});
  EXPECT_EQ(input.FeatureValueForName("input"), one);
  EXPECT_EQ(input.FeatureValueForName("other"), nullptr);
}

}  // namespace
}  // namespace tamsel::objc
