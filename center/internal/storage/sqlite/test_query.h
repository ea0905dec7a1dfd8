// A one-value query for store tests that check a column the record operations do not return.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage::testing {

// The integer in the first column of the one row `sql` answers; -1 (and a test failure) when
// the query fails or finds no row.
inline int64_t QueryInt(Storage& store, const std::string& sql) {
  int64_t n = -1;
  go::Error err = store.Read(go::Context::Background(), [&](Conn& db) {
    go::Error e;
    Stmt s = db.Prepare(sql, &e);
    if (e) return e;
    if (go::Error row = s.StepRow()) return row;
    n = s.Int(0);
    return go::Error();
  });
  EXPECT_FALSE(err) << sql << ": " << err.Text();
  return n;
}

}  // namespace norvik::storage::testing
