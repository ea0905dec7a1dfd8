// Token budgets: the rank file, cl100k_base's splitting, byte-pair merging and truncation.
#include "engine/utils/tokens.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/tests/log_capture.h"
#include "support/test_support.h"

namespace zt = zelkor::testing;
namespace eu = engine::utils;

namespace {

std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Every single byte, then a few merges in rank order.
std::string RankFile() {
  std::string file;
  for (int b = 0; b < 256; ++b) file += B64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  int rank = 256;
  for (const char* merge : {"ll", "he", "hell", "hello", " w", " wor", "or", "ld", " world"}) {
    file += B64(merge) + " " + std::to_string(rank++) + "\n";
  }
  return file;
}

TEST(Tokens, SplitsLikeCl100k) {
  EXPECT_EQ(eu::SplitCl100k("Hello world's 12345\n\n  x"),
            (std::vector<std::string>{"Hello", " world", "'s", " ", "123", "45", "\n\n", " ", " x"}));
  EXPECT_EQ(eu::SplitCl100k("I'LL go!!\n"), (std::vector<std::string>{"I", "'LL", " go", "!!\n"}));
  EXPECT_EQ(eu::SplitCl100k("a  "), (std::vector<std::string>{"a", "  "}));
  EXPECT_EQ(eu::SplitCl100k("<|endoftext|>"), (std::vector<std::string>{"<|", "endoftext", "|>"}));
}

TEST(Tokens, RankFileAndMerging) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("r.tiktoken"), RankFile() + "\nno-space-line\n" + B64("xyz") + " 999\n" + B64("xyz") + " 1000\n");
  eu::BpeRanks ranks;
  ASSERT_FALSE(eu::LoadTiktokenBpe(dir.file("r.tiktoken"), &ranks));
  EXPECT_EQ(ranks["xyz"], 1000);  // a later line wins
  eu::BpeEncoder encoder(ranks);
  EXPECT_EQ(encoder.Encode("hello world"), (std::vector<std::string>{"hello", " world"}));
  EXPECT_EQ(encoder.Encode("help"), (std::vector<std::string>{"he", "l", "p"}));

  zt::WriteFile(dir.file("bad64"), "!!!! 1\n");
  EXPECT_EQ(eu::LoadTiktokenBpe(dir.file("bad64"), &ranks).Text(), "failed to decode BPE token: illegal base64 data");
  zt::WriteFile(dir.file("badrank"), B64("a") + " one\n");
  EXPECT_EQ(eu::LoadTiktokenBpe(dir.file("badrank"), &ranks).Text(),
            "failed to parse BPE rank: strconv.Atoi: parsing \"one\": invalid syntax");
  go::Error missing = eu::LoadTiktokenBpe(dir.file("none"), &ranks);
  EXPECT_EQ(missing.Text().rfind("failed to read BPE file " + dir.file("none") + ": ", 0), 0u);
  EXPECT_TRUE(missing.Unwrap());  // the cause stays reachable
}

TEST(Tokens, TruncateWithoutAndWithTheEncoder) {
  engine::testing::LogCapture log;
  const std::string han3 = "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97";
  EXPECT_EQ(eu::TruncateToMaxTokens(han3, 0), han3);
  EXPECT_EQ(eu::TruncateToMaxTokens(han3, 2), "\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(eu::TruncateToMaxTokens("ab", 5), "ab");

  zt::TempDir dir;
  zt::WriteFile(dir.file("r.tiktoken"), RankFile());
  eu::InitTiktoken(go::Context(), dir.file("r.tiktoken"));
  EXPECT_NE(log.text().find("loaded tiktoken cl100k_base from"), std::string::npos);
  EXPECT_EQ(eu::TruncateToMaxTokens("hello world hello", 2), "hello world");
  EXPECT_EQ(eu::TruncateToMaxTokens("hello world", 2), "hello world");
  EXPECT_EQ(eu::TruncateToMaxTokens("hello world", -1), "hello world");
}

}  // namespace
