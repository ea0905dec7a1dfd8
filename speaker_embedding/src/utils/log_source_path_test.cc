#include "speaker_embedding/src/utils/log_source_path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(LogSourcePathTest, ShownFromTheSourceRootOrAsBaseName) {
  struct Case {
    std::string_view path, shown;
  };
  const Case cases[] = {
      {"/home/dev/repo/speaker_embedding/src/core/vbx.cc", "speaker_embedding/src/core/vbx.cc"},
      {"C:\\work\\speaker_embedding\\src\\a.cc", "speaker_embedding\\src\\a.cc"},
      {"speaker_embedding/src/a.cc", "speaker_embedding/src/a.cc"},
      // The last occurrence is part of a longer folder name: base name only, even though an
      // earlier occurrence would have passed.
      {"/r/speaker_embedding/x/my_speaker_embedding/a.cc", "a.cc"},
      {"/r/speaker_embedding_old/src/a.cc", "a.cc"},
      // The root's name as the file name itself is not the folder.
      {"/r/src/speaker_embedding", "speaker_embedding"},
      {"/r/src/a.cc", "a.cc"},
      {"a.cc", "a.cc"},
      {"", ""},
      {"dir/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sonmira_log_source_path(c.path), c.shown) << c.path;
}

}  // namespace
