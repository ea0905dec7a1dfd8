// The state file: its name, what loads and what fails to load, and a save that replaces the
// file whole.
#include "worker/internal/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace zt = zelkor::testing;
using worker::state::StateManager;
using worker::state::WorkerState;

namespace {

TEST(WorkerStateFile, LoadsWhatItCanAndRefusesTheRest) {
  zt::TempDir dir;
  StateManager m(dir.path(), "brel-worker");
  EXPECT_EQ(m.file_path(), dir.path() + "/worker-state-brel-worker.json");
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    const char* id;
  } cases[] = {
      {nullptr, false, ""},
      {R"({"worker_id": "w-3"})", true, "w-3"},
      {"{}", true, ""},
      {R"({"worker_id": "w-4", "last_seen_at": "2026-12-16T12:30:05.5+01:00", "extra": 1})", true, "w-4"},
      {R"({"worker_id": "w-5", "last_seen_at": "yesterday"})", false, ""},
      {R"({"worker_id": "w-6", "last_se)", false, ""},  // cut short by a crash
      {R"(["w-7"])", false, ""},
      {R"({"worker_id": 7})", false, ""},
  };
  for (const Case& c : cases) {
    std::remove(m.file_path().c_str());
    if (c.content) zt::WriteFile(m.file_path(), c.content);
    WorkerState st;
    go::Error err = m.LoadState(&st);
    EXPECT_EQ(err.is_nil(), c.ok) << (c.content ? c.content : "(none)") << " " << err.Text();
    if (c.ok) EXPECT_EQ(st.worker_id, c.id);
  }
}

TEST(WorkerStateFile, SaveCreatesTheFolderAndRoundTrips) {
  zt::TempDir dir;
  StateManager m(dir.file("a/b"), "w1");
  ASSERT_TRUE(m.SaveState("id-1").is_nil());
  std::string text = zt::ReadFile(m.file_path());
  EXPECT_EQ(text.rfind("{\n  \"worker_id\": \"id-1\",\n  \"last_seen_at\": \"", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  struct stat st;
  ASSERT_EQ(::stat(m.file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(m.file_path() + ".tmp"));
  WorkerState loaded;
  ASSERT_TRUE(m.LoadState(&loaded).is_nil());
  EXPECT_EQ(loaded.worker_id, "id-1");
  EXPECT_TRUE(worker::state::IsRfc3339(loaded.last_seen_at)) << loaded.last_seen_at;
  // A second save replaces the first.
  ASSERT_TRUE(m.SaveState("id-2").is_nil());
  ASSERT_TRUE(m.LoadState(&loaded).is_nil());
  EXPECT_EQ(loaded.worker_id, "id-2");
}

}  // namespace
