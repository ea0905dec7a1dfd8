// The location part of speech-service log lines.
#include "asr/src/core/asr/asr_log_source_path.h"

#include <gtest/gtest.h>

namespace {

TEST(AsrLogSourcePathTest, FromTheLastWholeAsrDirectory) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/work/asr/src/core/asr/whisper/logits_filter.cc", "asr/whisper/logits_filter.cc"},
      {"asr/x.cc", "asr/x.cc"},
      {"C:\\src\\asr\\engine.cc", "asr\\engine.cc"},
      // The last "asr" is not a whole directory: the file name.
      {"/work/asr/src/fasr/y.cc", "y.cc"},
      {"/work/src/asr.cc", "asr.cc"},
      {"/work/asr/lib/parse_asr", "parse_asr"},
      {"plain.cc", "plain.cc"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(asr_log_source_path(c.path), c.want) << c.path;
  static_assert(asr_log_source_path("/a/asr/b.cc") == "asr/b.cc");
}

}  // namespace
