// A deterministic embedding provider for the splitter tests: each text maps to a vector whose
// first components count the words of a few topics, so texts on one topic are close and a topic
// change is a semantic jump. It records every call and can be told to misbehave.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace semantic_asr_splitter::testing {

class FakeEmbedding {
 public:
  enum class Fault { kNone, kWrongCount, kMixedLengths, kNaN, kZeroVector, kThrow };

  std::vector<std::vector<float>> operator()(const std::vector<std::string>& texts);

  static std::vector<float> vector_for(const std::string& text);

  Fault fault = Fault::kNone;
  // Raises `cancel_flag` once this many calls were answered (0: never).
  int cancel_after_calls = 0;
  std::atomic<bool> cancel_flag{false};

  int calls = 0;
  std::vector<std::string> texts;                  // every text sent, in order
  std::map<std::string, std::vector<float>> seen;  // text -> the vector answered

  // {"text": [floats], ...} of every answered text, for the reference implementation.
  nlohmann::json vectors_json() const;
};

}  // namespace semantic_asr_splitter::testing
