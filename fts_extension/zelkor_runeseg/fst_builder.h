// Writer of FST map files in the published format (version 3), for building entity
// dictionaries. Keys must come in strictly increasing byte order. Each key's value is stored
// as the final output of its last state, and identical finished states are written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelkor::runeseg {

class FstBuilder {
 public:
  FstBuilder();
  // False (and nothing added) when `key` is empty or not greater than the previous key.
  bool Add(std::string_view key, uint64_t value);
  // The whole file. The builder is spent afterwards.
  std::string Finish();

 private:
  struct Trans {
    uint8_t input;
    uint64_t target;
  };
  struct Pending {
    bool is_final = false;
    uint64_t final_output = 0;
    std::vector<Trans> trans;
    int pending_input = -1;  // transition to the next node on the stack, not yet compiled
  };
  void FreezeTo(size_t depth);
  uint64_t Compile(const Pending& node);
  void Put(uint64_t v, size_t n);

  std::string out_;
  std::vector<Pending> stack_;
  std::string last_key_;
  uint64_t count_ = 0;
  uint64_t last_addr_ = 1;  // no node yet
  std::unordered_map<std::string, uint64_t> registry_;
};

}  // namespace zelkor::runeseg
