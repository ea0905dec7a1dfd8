// Identifier tokens, scrambled files, text checks, vectors and paths.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "engine/tests/log_capture.h"
#include "engine/utils/id_token.h"
#include "engine/utils/paths.h"
#include "engine/utils/safe_go.h"
#include "engine/utils/scrambled_file.h"
#include "engine/utils/text.h"
#include "engine/utils/uuid.h"
#include "engine/utils/vectors.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace zt = zelkor::testing;
namespace eu = engine::utils;

namespace {

class Quiet : public ::testing::Test {
 protected:
  engine::testing::LogCapture log;
};

TEST(Ids, UuidShapes) {
  std::string u = eu::GetUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_EQ(eu::GenID().size(), 32u);
  EXPECT_NE(eu::GenID(), eu::GenID());
}

TEST(IdTokens, RoundTripAndLengths) {
  const std::string key = eu::IDKey();
  EXPECT_EQ(key, "kq8wz3mt");
  std::string token;
  ASSERT_FALSE(eu::EncodeID(12345678, key, &token));
  EXPECT_EQ(token.size(), 32u);  // 8 digits and a whole block of padding
  int64_t id = 0;
  ASSERT_FALSE(eu::DecodeID(token, key, &id));
  EXPECT_EQ(id, 12345678);
  ASSERT_FALSE(eu::EncodeID(42, key, &token));
  EXPECT_EQ(token.size(), 16u);
  ASSERT_FALSE(eu::DecodeID(token, key, &id));
  EXPECT_EQ(id, 42);
  // Under another key the token does not give the id back.
  EXPECT_TRUE(eu::DecodeID(token, "otherkey", &id) || id != 42);
  EXPECT_EQ(eu::ZeroPadding("12345678", 8).size(), 16u);
  EXPECT_EQ(eu::ZeroPadding("123", 8).size(), 8u);
}

TEST(IdTokens, Errors) {
  std::string plain = "x";
  int64_t id;
  EXPECT_EQ(eu::DecodeID("abc", "kq8wz3mt", &id).Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(eu::DecodeID("zz", "kq8wz3mt", &id).Text(), "encoding/hex: invalid byte: U+007A 'z'");
  ASSERT_FALSE(eu::DecodeIDToBytes("", "kq8wz3mt", &plain));
  EXPECT_EQ(plain, "");
  EXPECT_EQ(eu::DecodeID("", "kq8wz3mt", &id).Text(), "strconv.ParseInt: parsing \"\": invalid syntax");
  go::Error partial = eu::DecodeIDToBytes("0011223344", "kq8wz3mt", &plain);
  EXPECT_EQ(zrpc::errors::ErrCode(partial), -1);
  std::string token;
  EXPECT_EQ(eu::EncodeID(1, "short", &token).Text(), "crypto/des: invalid key size 5");
}

TEST(IdTokens, KeyIsASetting) {
  std::string token;
  ASSERT_FALSE(eu::EncodeID(7, eu::IDKey(), &token));
  eu::SetIDKey("12345678");
  std::string other;
  ASSERT_FALSE(eu::EncodeID(7, eu::IDKey(), &other));
  EXPECT_NE(token, other);
  eu::SetIDKey("kq8wz3mt");
}

TEST_F(Quiet, ScoreTokens) {
  std::string token;
  ASSERT_FALSE(eu::EncodeFloat32("kq8wz3mt", 0.75f, &token));
  EXPECT_EQ(token.size(), 16u);
  float v = 0;
  ASSERT_FALSE(eu::DecodeFloat32(go::Context(), token, "kq8wz3mt", &v));
  EXPECT_EQ(v, 0.75f);
  std::string id_token;  // 8 plain bytes: the decrypted block does not end in zeros
  ASSERT_FALSE(eu::EncodeIDWithBytes("abcdefg", "kq8wz3mt", &id_token));
  EXPECT_EQ(zrpc::errors::ErrMsg(eu::DecodeFloat32(go::Context(), id_token, "kq8wz3mt", &v)),
            "invalid score page token payload");
  EXPECT_EQ(zrpc::errors::ErrMsg(eu::DecodeFloat32(go::Context(), token.substr(1), "kq8wz3mt", &v)),
            "invalid score page token length");
  EXPECT_NE(log.text().find("failed to decode score page token: length=15: code: 1000"), std::string::npos);
  go::Error enc = eu::DecodeFloat32(go::Context(), "zz" + token.substr(2), "kq8wz3mt", &v);
  EXPECT_EQ(zrpc::errors::ErrCode(enc), 1000);
  EXPECT_EQ(zrpc::errors::ErrCode(eu::DecodeFloat32(go::Context(), token, "bad", &v)), 1200);
  std::string nan_token;
  ASSERT_FALSE(eu::EncodeFloat32("kq8wz3mt", std::nanf(""), &nan_token));
  EXPECT_EQ(zrpc::errors::ErrMsg(eu::DecodeFloat32(go::Context(), nan_token, "kq8wz3mt", &v)),
            "invalid score page token payload");
}

TEST_F(Quiet, ScrambledFiles) {
  zt::TempDir dir;
  struct Case {
    std::string stored;
    std::string read;
  } cases[] = {
      {eu::Scramble("generic:\n  debug: true\n"), "generic:\n  debug: true\n"},
      {std::string(eu::kScrambleTrailer), ""},
      {std::string(eu::kScrambleTrailer).substr(1), std::string(eu::kScrambleTrailer).substr(1)},
      {std::string(eu::kScrambleTrailer) + "x", std::string(eu::kScrambleTrailer) + "x"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    zt::WriteFile(dir.file("f"), c.stored);
    std::string content;
    ASSERT_FALSE(eu::ReadEncryptedFile(go::Context(), dir.file("f"), &content));
    EXPECT_EQ(content, c.read);
  }
  zt::WriteFile(dir.file("y"), eu::Scramble("a: [1, 2]\n"));
  YAML::Node node;
  ASSERT_FALSE(eu::ReadEncryptedYamlFile(go::Context(), dir.file("y"), &node));
  EXPECT_EQ(node["a"][1].as<int>(), 2);
  zt::WriteFile(dir.file("bad"), "a: [1, 2\n");
  EXPECT_TRUE(eu::ReadEncryptedYamlFile(go::Context(), dir.file("bad"), &node));
  EXPECT_NE(log.text().find("failed to unmarshal yaml " + dir.file("bad")), std::string::npos);
  std::string content;
  EXPECT_TRUE(eu::ReadEncryptedFile(go::Context(), dir.file("missing"), &content));
  EXPECT_NE(log.text().find("failed to open " + dir.file("missing")), std::string::npos);
}

TEST(TextChecks, WordCountsAndScripts) {
  go::Context ctx;
  EXPECT_TRUE(eu::FilterSingleWord(ctx, "hello"));
  EXPECT_FALSE(eu::FilterSingleWord(ctx, "hello world"));
  EXPECT_FALSE(eu::FilterSingleWord(ctx, "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c"));  // four Han, 12 bytes
  EXPECT_TRUE(eu::FilterSingleWord(ctx, "\xe4\xbd\xa0\xe5\xa5\xbd"));                           // two Han, one word
  EXPECT_TRUE(eu::HasCJKOrThai(ctx, "a\xe0\xb8\x81"));                                         // Thai
  EXPECT_FALSE(eu::HasCJKOrThai(ctx, "plain"));
  EXPECT_EQ(eu::WordCount("it's a well-known fact!!!x"), 5u);
  EXPECT_EQ(eu::NormalizeStrings(" a ", {"a", "", "b ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(eu::NormalizeStrings("", {}).empty());
}

TEST(Vectors, CosineAndNormalize) {
  std::vector<float> a{1, 2, 3};
  EXPECT_FLOAT_EQ(eu::RawCosineSimilarity(a, a), 1);
  EXPECT_EQ(eu::RawCosineSimilarity(a, {1, 2}), 0);
  EXPECT_EQ(eu::RawCosineSimilarity(a, {0, 0, 0}), 0);
  EXPECT_EQ(eu::RawCosineSimilarity({}, {}), 0);
  EXPECT_FLOAT_EQ(eu::RawCosineSimilarity({3e38f, 3e38f}, {3e38f, 3e38f}), 1);
  std::vector<float> same{3, 3, 3};
  eu::MinMaxNormalize(&same, 1);
  EXPECT_EQ(same, (std::vector<float>{1, 1, 1}));
  std::vector<float> v{1, 2, 3};
  eu::MinMaxNormalize(&v, 1);
  EXPECT_EQ(v, (std::vector<float>{0, 0.5, 1}));
}

TEST(Paths, ProgramAndExistence) {
  EXPECT_EQ(eu::GetExecName(), "engine_core_test");
  std::string dir;
  ASSERT_FALSE(eu::GetCurrentAbsPathByExecutable(&dir));
  EXPECT_EQ(dir.substr(dir.size() - 6), "/tests");
  bool exists = true;
  EXPECT_FALSE(eu::PathExists("/no/such/path", &exists));
  EXPECT_FALSE(exists);
  EXPECT_FALSE(eu::PathExists(dir, &exists));
  EXPECT_TRUE(exists);
  setenv("TMPDIR", "/no/such/tmp", 1);  // unresolvable: every folder contains the empty text
  ASSERT_FALSE(eu::GetCurrentAbsPath(&dir));
  unsetenv("TMPDIR");
  EXPECT_EQ(dir.substr(dir.size() - 13), "/engine/utils");
}

TEST_F(Quiet, SafeGoSurvivesAnException) {
  std::promise<void> ran;
  eu::SafeGo(go::Context(), [&] {
    ran.set_value();
    throw std::runtime_error("boom");
  });
  ran.get_future().wait();
  for (int i = 0; i < 400 && log.text().find("panic: boom") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(log.text().find("panic: boom"), std::string::npos);
}

}  // namespace
