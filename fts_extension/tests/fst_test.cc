// FST map files: what the builder writes the reader reads back, longest-prefix lookups with
// the offset rule, and refusal of damaged or hostile files without reading outside them.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelkor_runeseg/crc32c.h"
#include "zelkor_runeseg/fst_builder.h"
#include "zelkor_runeseg/fst_format.h"
#include "zelkor_runeseg/fst_map.h"

namespace zelkor::runeseg {
namespace {

std::string Build(const std::map<std::string, uint64_t>& entries) {
  FstBuilder builder;
  for (const auto& [k, v] : entries) EXPECT_TRUE(builder.Add(k, v));
  return builder.Finish();
}

void Reseal(std::string* file) {
  const uint32_t sum = MaskCrc32c(Crc32c(reinterpret_cast<const uint8_t*>(file->data()), file->size() - 4));
  for (int i = 0; i < 4; ++i) (*file)[file->size() - 4 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
}

TEST(Crc32c, KnownValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32c(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xE3069283u);
}

TEST(Fst, RoundTripsManyKeys) {
  std::mt19937_64 rng(7);
  std::map<std::string, uint64_t> entries;
  // Wide nodes (more than 32 transitions, and all 256 at the root), long shared prefixes,
  // shared suffixes, and values of every width.
  for (int b = 0; b < 256; ++b) entries[std::string(1, static_cast<char>(b)) + "x"] = b;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "key/";
    for (int n = rng() % 12; n >= 0; --n) key.push_back(static_cast<char>('a' + rng() % 40));
    entries[key] = rng() >> (rng() % 64);
  }
  entries["common-suffix-one"] = 0;
  entries["common-suffix-two"] = 0;
  const std::string file = Build(entries);
  auto map = FstMap::Open(file);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), entries.size());
  std::vector<std::pair<std::string, uint64_t>> walked;
  ASSERT_TRUE(map->ForEach([&](std::string_view k, uint64_t v) {
    walked.emplace_back(std::string(k), v);
    return true;
  }));
  const std::vector<std::pair<std::string, uint64_t>> expected(entries.begin(), entries.end());
  EXPECT_EQ(walked, expected);
  for (const auto& [k, v] : entries) EXPECT_EQ(map->Get(k), v) << k;
  EXPECT_FALSE(map->Get("key"));
  EXPECT_FALSE(map->Get("absent"));
}

TEST(Fst, BuilderRefusesUnorderedOrEmptyKeys) {
  FstBuilder builder;
  EXPECT_FALSE(builder.Add("", 1));
  EXPECT_TRUE(builder.Add("b", 1));
  EXPECT_FALSE(builder.Add("a", 1));
  EXPECT_FALSE(builder.Add("b", 2));
}

TEST(Fst, LongestHonoursTheOffsetMap) {
  const std::string file = Build({{"new", 1}, {"new york", 2}, {"new york city", 3}});
  auto map = FstMap::Open(file);
  ASSERT_TRUE(map);
  const std::string text = "new york cityscape";
  std::vector<int32_t> offsets(text.size() + 1);
  for (size_t i = 0; i <= text.size(); ++i) offsets[i] = static_cast<int32_t>(i);
  uint64_t value = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(map->Longest(bytes, text.size(), offsets.data(), &value), 13);
  EXPECT_EQ(value, 3u);
  offsets[13] = -1;  // the longest key would end inside a changed span
  EXPECT_EQ(map->Longest(bytes, text.size(), offsets.data(), &value), 8);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(map->Longest(bytes, 2, offsets.data(), &value), 0);
}

TEST(Fst, RefusesDamagedFiles) {
  const std::string good = Build({{"alpha", 1}, {"beta", 2}});
  ASSERT_TRUE(FstMap::Open(good));
  std::string v2 = good;
  v2[0] = 2;
  Reseal(&v2);
  EXPECT_FALSE(FstMap::Open(v2));
  std::string flipped = good;
  flipped[20] ^= 1;
  EXPECT_FALSE(FstMap::Open(flipped));
  std::string longer = good + "x";
  EXPECT_FALSE(FstMap::Open(longer));
  Reseal(&longer);
  EXPECT_FALSE(FstMap::Open(longer));  // the root no longer sits before the footer
  EXPECT_FALSE(FstMap::Open(good.substr(0, 35)));
  EXPECT_FALSE(FstMap::Open(""));
}

TEST(Fst, HostileNodesNeverReadOutsideTheFile) {
  std::map<std::string, uint64_t> entries;
  for (int i = 0; i < 200; ++i) entries["k" + std::to_string(i * 7919)] = i * 1000003ull;
  const std::string good = Build(entries);
  std::mt19937 rng(11);
  const std::string text = "k123k4567k99";
  std::vector<int32_t> offsets(text.size() + 1);
  for (size_t i = 0; i <= text.size(); ++i) offsets[i] = static_cast<int32_t>(i);
  for (int round = 0; round < 3000; ++round) {
    // Copy into an exact-size buffer each round, so any overrun leaves the allocation.
    std::string bad = good;
    for (int n = 1 + rng() % 4; n > 0; --n) bad[16 + rng() % (bad.size() - 36)] = static_cast<char>(rng());
    Reseal(&bad);
    auto map = FstMap::Open(bad);
    if (!map) continue;
    map->ForEach([](std::string_view, uint64_t) { return true; });
    uint64_t value;
    map->Longest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), offsets.data(), &value);
  }
}

// A chain of `depth` states, each with transitions 'a' and 'b' to the next, holds 2^depth keys
// in a few bytes per state.
std::string ExplodingMap(int depth, uint64_t claimed_keys) {
  std::string file(16, '\0');
  file[0] = 3;
  auto put = [&](uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  uint64_t target = fst::kEmptyAddress;
  for (int i = 0; i < depth; ++i) {
    const uint64_t start = file.size();
    const uint64_t delta = target == fst::kEmptyAddress ? 0 : start - target;
    const uint8_t tsize = fst::PackSize(delta);
    put(delta, tsize);  // 'b'
    put(delta, tsize);  // 'a'
    file += "ba";
    file.push_back(static_cast<char>(tsize << 4));
    file.push_back(0x02);  // two transitions, not final
    target = file.size() - 1;
  }
  put(claimed_keys, 8);
  put(target, 8);
  put(0, 4);
  Reseal(&file);
  return file;
}

TEST(Fst, MapsWithMoreKeysThanCanBeWalkedAreRefused) {
  EXPECT_FALSE(FstMap::Open(ExplodingMap(40, uint64_t{1} << 40)));
  // A footer that understates the keys stops the walk as soon as it is exceeded.
  auto map = FstMap::Open(ExplodingMap(40, 1000));
  ASSERT_TRUE(map);
  uint64_t visited = 0;
  EXPECT_FALSE(map->ForEach([&](std::string_view, uint64_t) {
    ++visited;
    return true;
  }));
  EXPECT_EQ(visited, 1000u);
  // The same shape, small enough, is an ordinary map.
  auto small = FstMap::Open(ExplodingMap(3, 8));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->ForEach([](std::string_view, uint64_t) { return true; }));
  EXPECT_EQ(small->Get("bab"), 0u);
}

}  // namespace
}  // namespace zelkor::runeseg
