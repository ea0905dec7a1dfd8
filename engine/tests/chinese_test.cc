// Chinese conversion with OpenCC configurations and text dictionaries (plain and scrambled), and
// the script measure of a text.
#include "engine/utils/chinese.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/tests/log_capture.h"
#include "engine/utils/scrambled_file.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace zt = zelkor::testing;
namespace eu = engine::utils;

namespace {

// 汉 语 书 are simplified forms of 漢 語 書; 中 is the same in both scripts.
const std::string kHan = "\xe6\xb1\x89", kHanT = "\xe6\xbc\xa2";
const std::string kYu = "\xe8\xaf\xad", kYuT = "\xe8\xaa\x9e";
const std::string kShu = "\xe4\xb9\xa6", kShuT = "\xe6\x9b\xb8";
const std::string kZhong = "\xe4\xb8\xad";

class Chinese : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/opencc/config");
    std::filesystem::create_directories(dir.path() + "/opencc/dictionary");
    Write("config/s2t.json", R"({"name":"Simplified to Traditional","conversion_chain":[{"dict":{"type":"group",
        "dicts":[{"type":"ocd2","file":"STPhrases.ocd2"},{"type":"ocd2","file":"STCharacters.ocd2"}]}}]})");
    Write("config/t2s.json", R"({"name":"Traditional to Simplified","conversion_chain":[{"dict":{"type":"txt","file":"TSCharacters.txt"}}]})");
    // A phrase with two candidates (the first wins) and a one-field line that is skipped.
    Write("dictionary/STPhrases.txt", kHan + kYu + "\t" + kHanT + kYuT + " " + kHan + kYu + "\nlonely\n");
    // Packages may ship dictionaries scrambled.
    Write("dictionary/STCharacters.txt",
          eu::Scramble(kHan + "\t" + kHanT + "\n" + kYu + "\t" + kYuT + "\n" + kShu + "\t" + kShuT + "\n"));
    Write("dictionary/TSCharacters.txt", kHanT + "\t" + kHan + "\n" + kYuT + "\t" + kYu + "\n" + kShuT + "\t" + kShu + "\n");
  }
  void Write(const std::string& rel, const std::string& content) { zt::WriteFile(dir.path() + "/opencc/" + rel, content); }

  zt::TempDir dir;
  engine::testing::LogCapture log;
};

TEST_F(Chinese, ConvertsWithLongestMatchAndFirstCandidate) {
  std::unique_ptr<eu::OpenCC> cc;
  ASSERT_FALSE(eu::NewOpenCC(go::Context(), dir.path() + "/opencc/config/s2t.json", &cc));
  EXPECT_EQ(cc->name(), "s2t");
  EXPECT_EQ(cc->description(), "Simplified to Traditional");
  EXPECT_EQ(cc->Convert(kHan + kYu + kShu + kZhong + "a"), kHanT + kYuT + kShuT + kZhong + "a");
}

TEST_F(Chinese, BadConfigurations) {
  std::unique_ptr<eu::OpenCC> cc;
  Write("config/bad.json", R"({"conversion_chain":[{"dict":{"type":"marisa","file":"x"}}]})");
  go::Error err = eu::NewOpenCC(go::Context(), dir.path() + "/opencc/config/bad.json", &cc);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "type should be txt or group");
  EXPECT_NE(log.text().find("invalid node type marisa"), std::string::npos);
  Write("config/broken.json", "{");
  EXPECT_TRUE(eu::NewOpenCC(go::Context(), dir.path() + "/opencc/config/broken.json", &cc));
  EXPECT_NE(log.text().find("failed to unmarshal " + dir.path() + "/opencc/config/broken.json"), std::string::npos);
  Write("config/missing.json", R"({"conversion_chain":[{"dict":{"type":"txt","file":"none.txt"}}]})");
  EXPECT_TRUE(eu::NewOpenCC(go::Context(), dir.path() + "/opencc/config/missing.json", &cc));
}

TEST_F(Chinese, RatioOfSimplifiedTraditionalAndCommon) {
  EXPECT_EQ(eu::ChineseS2T(go::Context(), kHan), kHan);  // before loading: unchanged, with a warning
  eu::AnalyzeChineseInit(go::Context(), dir.path() + "/opencc/config");
  EXPECT_EQ(eu::ChineseS2T(go::Context(), kHan + kYu), kHanT + kYuT);
  EXPECT_EQ(eu::ChineseT2S(go::Context(), kShuT), kShu);
  eu::ChineseRatio r = eu::AnalyzeChineseRatio(go::Context(), kHan + kYu + "x" + kShu + kZhong);
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.simplified, 3);
  EXPECT_EQ(r.traditional, 0);
  EXPECT_EQ(r.common, 1);
  EXPECT_EQ(r.simplified_percent, 75);
  EXPECT_EQ(r.common_percent, 25);
  eu::ChineseRatio t = eu::AnalyzeChineseRatio(go::Context(), kHanT + kZhong + kZhong);
  EXPECT_EQ(t.traditional, 1);
  EXPECT_DOUBLE_EQ(t.traditional_percent, 33.33);
  EXPECT_DOUBLE_EQ(t.common_percent, 66.67);
  eu::ChineseRatio none = eu::AnalyzeChineseRatio(go::Context(), "plain text");
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.simplified_percent, 0);
}

}  // namespace
