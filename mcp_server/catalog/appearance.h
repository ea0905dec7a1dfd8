// Person-appearance rows of the library database (read as JSON objects built by SQLite's
// json_object), turned into `Appearance` records for the assets the caller may see. Rows are
// never rejected: a missing or mistyped value becomes the empty text or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::catalog {

struct Appearance {
  std::string asset;
  std::int64_t person = 0;
  std::string via;  // "speaks" for voice clips, "appears" for face clips
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// A pull iterator over the rows: Next() returns the next row of a visible asset, skipping the
// others, and nothing at the end.
class AppearanceReader {
 public:
  AppearanceReader(const std::vector<nlohmann::json>& rows, const std::set<std::string>& visible)
      : rows_(rows), visible_(visible) {}

  std::optional<Appearance> Next();

 private:
  const std::vector<nlohmann::json>& rows_;
  const std::set<std::string>& visible_;
  std::size_t next_ = 0;
};

}  // namespace zelkor::mcp::catalog
