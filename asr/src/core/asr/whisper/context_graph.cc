#include "asr/src/core/asr/whisper/context_graph.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

namespace asr::whisper {

CompiledContextGraph CompiledContextGraph::Compile(const std::vector<ContextGraphPhrase>& phrases,
                                                   size_t hotword_count, size_t max_nodes) {
  if (hotword_count > kContextGraphMaxHotwords) {
    throw std::invalid_argument("Context Graph hotword count exceeds 200");
  }
  if (max_nodes == 0) throw std::invalid_argument("Context Graph max_nodes must be positive");
  CompiledContextGraph graph;
  graph.hotword_count = hotword_count;
  graph.nodes.emplace_back();
  for (const ContextGraphPhrase& phrase : phrases) {
    if (phrase.hotword_id >= hotword_count) throw std::invalid_argument("Context Graph hotword id is out of range");
    if (phrase.tokens.empty() || phrase.tokens.size() > kContextGraphMaxPhraseTokens) continue;
    uint32_t node = 0;
    for (int64_t token : phrase.tokens) {
      if (token < 0) throw std::invalid_argument("Context Graph token id is negative");
      auto& edges = graph.nodes[node].edges;
      auto it = std::find_if(edges.begin(), edges.end(), [token](const Edge& e) { return e.token == token; });
      if (it != edges.end()) {
        node = it->next;
        continue;
      }
      if (graph.nodes.size() >= max_nodes) throw std::runtime_error("Context Graph node limit exceeded");
      const auto child = static_cast<uint32_t>(graph.nodes.size());
      Node next;
      next.depth = static_cast<uint16_t>(graph.nodes[node].depth + 1);
      graph.nodes.push_back(std::move(next));
      graph.nodes[node].edges.push_back(Edge{token, child});
      node = child;
    }
    auto& outputs = graph.nodes[node].outputs;
    if (std::find(outputs.begin(), outputs.end(), phrase.hotword_id) == outputs.end()) {
      outputs.push_back(phrase.hotword_id);
    }
  }
  for (Node& node : graph.nodes) {
    std::sort(node.edges.begin(), node.edges.end(), [](const Edge& a, const Edge& b) { return a.token < b.token; });
  }
  // Failure links, breadth first: a node's link is the longest proper suffix of its path that is
  // also a path from the root; its outputs inherit that node's.
  std::deque<uint32_t> queue;
  for (const Edge& edge : graph.nodes[0].edges) {
    graph.nodes[edge.next].fail = 0;
    queue.push_back(edge.next);
  }
  while (!queue.empty()) {
    const uint32_t current = queue.front();
    queue.pop_front();
    for (const Edge& edge : graph.nodes[current].edges) {
      uint32_t probe = graph.nodes[current].fail;
      const Edge* found = graph.FindEdge(probe, edge.token);
      while (found == nullptr && probe != 0) {
        probe = graph.nodes[probe].fail;
        found = graph.FindEdge(probe, edge.token);
      }
      Node& child = graph.nodes[edge.next];
      child.fail = found != nullptr ? found->next : 0;
      for (uint16_t id : graph.nodes[child.fail].outputs) {
        if (std::find(child.outputs.begin(), child.outputs.end(), id) == child.outputs.end()) {
          child.outputs.push_back(id);
        }
      }
      queue.push_back(edge.next);
    }
  }
  return graph;
}

const CompiledContextGraph::Edge* CompiledContextGraph::FindEdge(uint32_t node, int64_t token) const {
  const auto& edges = nodes[node].edges;
  auto it = std::lower_bound(edges.begin(), edges.end(), token, [](const Edge& e, int64_t t) { return e.token < t; });
  return it != edges.end() && it->token == token ? &*it : nullptr;
}

CompiledContextGraph::Step CompiledContextGraph::Follow(uint32_t from, int64_t token) const {
  uint32_t node = from;
  while (true) {
    if (const Edge* edge = FindEdge(node, token)) return Step{edge->next, node};
    if (node == 0) return Step{0, 0};
    node = nodes[node].fail;
  }
}

size_t CompiledContextGraph::ApplyBias(std::vector<float>& logits, const BeamContextState& state, int64_t token_limit,
                                       const ContextGraphScorerConfig& config, std::vector<float>* token_deltas,
                                       std::vector<float>* pending_bonuses) const {
  if (token_deltas != nullptr) token_deltas->assign(logits.size(), 0.0f);
  if (pending_bonuses != nullptr) pending_bonuses->assign(logits.size(), 0.0f);
  if (nodes.size() <= 1 || hotword_count == 0 || token_limit < 1 || logits.empty() || !(config.token_bonus > 0)) {
    return 0;
  }
  const size_t n = std::max<size_t>(1, std::min<size_t>(logits.size(), static_cast<size_t>(token_limit)));
  bool any = false;
  float top = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(logits[i])) {
      top = any ? std::max(top, logits[i]) : logits[i];
      any = true;
    }
  }
  if (!any) return 0;
  const uint32_t from = state.node < nodes.size() ? state.node : 0;
  const float pending = std::max(state.pending_bonus, 0.0f);
  size_t raised = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(logits[i])) continue;
    const Step step = Follow(from, static_cast<int64_t>(i));
    const bool continuing = step.target != 0 && step.via == from;
    float carried = continuing ? pending : 0.0f;
    float delta = continuing ? 0.0f : -pending;
    float v = 0.0f, u = 0.0f;
    if (step.target != 0) {
      const Node& node = nodes[step.target];
      const float gap = top - logits[i];
      bool repeated = !node.outputs.empty();
      for (uint16_t id : node.outputs) {
        if (id < hotword_count && state.hotword_counts[id] == 0) repeated = false;
      }
      if (repeated) {
        if (gap <= config.repeat_full_gap) {
          v = config.token_bonus;
        } else if (gap <= config.continue_max_gap) {
          v = config.token_bonus * config.repeat_factor;
        }
        carried += v;
        u = carried > 0 ? std::fma(carried, config.repeat_factor, config.completion_bonus) : 0.0f;
      } else {
        if (step.via != 0 && gap <= config.continue_max_gap) {
          v = config.token_bonus;
        } else if (step.via == 0 && gap <= config.start_max_gap) {
          v = config.token_bonus * config.start_factor;
        }
        carried += v;
        u = !node.outputs.empty() && carried > 0 ? carried + config.completion_bonus : 0.0f;
      }
      delta += v + u;
    }
    if (token_deltas != nullptr) (*token_deltas)[i] = delta;
    if (pending_bonuses != nullptr) (*pending_bonuses)[i] = carried;
    if (v + u > 0) {
      logits[i] += v + u;
      ++raised;
    }
  }
  return raised;
}

void CompiledContextGraph::Advance(BeamContextState& state, int64_t token, float pending_bonus) const {
  if (empty()) return;
  const uint32_t from = state.node < nodes.size() ? state.node : 0;
  state.node = Follow(from, token).target;
  state.pending_bonus = std::max(pending_bonus, 0.0f);
  if (state.tokens_since_hotword != 65535) state.tokens_since_hotword += 1;
  for (uint16_t id : nodes[state.node].outputs) {
    if (id >= hotword_count) continue;
    if (state.hotword_counts[id] != 255) state.hotword_counts[id] += 1;
    state.last_hotword = id;
    state.tokens_since_hotword = 0;
  }
}

void CompiledContextGraph::Reset(BeamContextState& state) const {
  state.node = 0;
  state.pending_bonus = 0.0f;
  if (state.tokens_since_hotword != 65535) state.tokens_since_hotword += 1;
}

}  // namespace asr::whisper
