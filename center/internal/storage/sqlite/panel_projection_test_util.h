// Helpers for the task-panel projection tests: opening a store with the projection switch set,
// and reading the dirty marks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "center/internal/storage/sqlite/panel_projection.h"
#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage::testing {

// Opens the store in `data_dir` with NVK_TASK_PANEL_PROJECTION set to `switch_value`; nullptr
// (and a test failure) when it does not open. Without `options` the projection task does not
// run, so the test alone decides when dirty marks are published.
inline std::unique_ptr<Storage> OpenPanelStore(const std::string& data_dir, const std::string& switch_value,
                                               const PanelProjectionOptions* options = nullptr) {
  auto projection = std::make_shared<PanelProjectionOptions>();
  if (options != nullptr) {
    *projection = *options;
  } else {
    projection->run_task = false;
  }
  setenv("NVK_TASK_PANEL_PROJECTION", switch_value.c_str(), 1);
  std::unique_ptr<Storage> store;
  go::Error err = Storage::Open(data_dir, &store, StorageOptions{.panel_projection = projection});
  unsetenv("NVK_TASK_PANEL_PROJECTION");
  EXPECT_FALSE(err) << err.Text();
  return err ? nullptr : std::move(store);
}

struct DirtyRow {
  int64_t first_seq = 0;
  int64_t last_seq = 0;
  int64_t dirty_at = 0;
};

inline std::map<std::string, DirtyRow> DirtyRows(Storage& store) {
  std::map<std::string, DirtyRow> rows;
  go::Error err = store.Read(go::Context::Background(), [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare("SELECT asset_id, first_seq, last_seq, dirty_at FROM task_panel_dirty", &e);
    if (e) return e;
    while (s.Step(&e)) rows[s.Text(0)] = {s.Int(1), s.Int(2), s.Int(3)};
    return e;
  });
  EXPECT_FALSE(err) << err.Text();
  return rows;
}

}  // namespace norvik::storage::testing
