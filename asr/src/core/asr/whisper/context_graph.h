// Hotword biasing: hotword phrases (as token ids) compiled into an Aho-Corasick automaton, the
// context graph. Each beam carries a small BeamContextState: the node its text has reached, the
// bonus granted along the current partial match and how often each hotword was completed.
// ApplyBias raises the logits of tokens that continue or complete a hotword, within the limits of
// a ContextGraphScorerConfig; Advance moves the state after a token is chosen; Reset drops a
// partial match. A compiled graph is immutable and shared by every beam and thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace asr::whisper {

constexpr size_t kContextGraphMaxHotwords = 200;
constexpr size_t kContextGraphMaxPhraseTokens = 16;

struct ContextGraphPhrase {
  uint16_t hotword_id = 0;  // several phrases may spell one hotword
  std::vector<int64_t> tokens;
};

struct ContextGraphScorerConfig {
  float token_bonus = 0.0f;       // bonus of a matching token; 0 switches biasing off
  float start_factor = 0.0f;      // factor on token_bonus for a token starting a phrase
  float start_max_gap = 0.0f;     // largest logit gap a starting token may have
  float continue_max_gap = 0.0f;  // largest gap for a continuing token
  float repeat_factor = 0.0f;     // factor for hotwords this beam completed before
  float repeat_full_gap = 0.0f;   // largest gap for a repeated hotword's full bonus
  float completion_bonus = 0.0f;  // added when a phrase completes
};

struct BeamContextState {
  uint32_t node = 0;
  float pending_bonus = 0.0f;
  std::array<uint8_t, kContextGraphMaxHotwords> hotword_counts{};  // saturate at 255
  uint16_t last_hotword = kContextGraphMaxHotwords;                // none yet
  uint16_t tokens_since_hotword = 0;                               // saturates at 65535
};

class CompiledContextGraph {
 public:
  struct Edge {
    int64_t token = 0;
    uint32_t next = 0;
  };
  struct Node {
    uint32_t fail = 0;
    uint16_t depth = 0;
    std::vector<Edge> edges;        // ascending token
    std::vector<uint16_t> outputs;  // own hotwords first, then inherited, no duplicates
  };

  // Phrases of no tokens or more than 16 are skipped. Throws std::invalid_argument for a
  // hotword count above 200, a node limit of 0, a hotword id at or above the count or a negative
  // token; std::runtime_error "Context Graph node limit exceeded" (the root counts).
  static CompiledContextGraph Compile(const std::vector<ContextGraphPhrase>& phrases, size_t hotword_count,
                                      size_t max_nodes);

  size_t node_count() const { return nodes.size(); }
  bool empty() const { return nodes.size() <= 1 || hotword_count == 0; }

  // Raises, in place, the logits below token_limit that continue or complete a hotword; returns
  // how many. token_deltas receives per token the net score change choosing it means for the
  // beam, pending_bonuses the partial-match bonus the beam carries after it (both resized to the
  // logits and zero-filled first).
  size_t ApplyBias(std::vector<float>& logits, const BeamContextState& state, int64_t token_limit,
                   const ContextGraphScorerConfig& config, std::vector<float>* token_deltas,
                   std::vector<float>* pending_bonuses) const;
  void Advance(BeamContextState& state, int64_t token, float pending_bonus) const;
  void Reset(BeamContextState& state) const;

  std::vector<Node> nodes;  // 0 is the root
  size_t hotword_count = 0;

 private:
  // The node reached from `from` by `token` following failure links (0 when none), and the node
  // whose edge was used.
  struct Step {
    uint32_t target = 0;
    uint32_t via = 0;
  };
  Step Follow(uint32_t from, int64_t token) const;
  const Edge* FindEdge(uint32_t node, int64_t token) const;
};

}  // namespace asr::whisper
