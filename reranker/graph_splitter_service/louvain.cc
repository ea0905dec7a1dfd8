#include "reranker/graph_splitter_service/louvain.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <unordered_map>

std::vector<std::vector<double>> compute_similarity_matrix(const std::vector<std::vector<float>>& v) {
  const size_t n = v.size();
  std::vector<std::vector<double>> sim(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    sim[i][i] = 1.0;
    for (size_t j = i + 1; j < n; ++j) {
      const size_t len = std::min(v[i].size(), v[j].size());
      const size_t body = len / 16 * 16;
      double dot = 0;
      for (size_t k = 0; k < body; ++k) dot += static_cast<double>(v[i][k]) * static_cast<double>(v[j][k]);
      for (size_t k = body; k < len; ++k) dot = std::fma(static_cast<double>(v[i][k]), static_cast<double>(v[j][k]), dot);
      sim[i][j] = sim[j][i] = dot;
    }
  }
  return sim;
}

void LouvainGraph::add_edge(int a, int b, double weight) {
  if (a == b) return;
  adjacency_[a].push_back({b, weight});
  adjacency_[b].push_back({a, weight});
}

namespace {

// A uniform draw from [0, range - 1] by masked rejection: the Mersenne Twister's output masked
// to the bits of range - 1 until it falls below range.
uint32_t draw_below(std::mt19937& gen, uint32_t range) {
  uint32_t bits = 0;
  for (uint32_t r = range - 1; r != 0; r >>= 1) ++bits;
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
  for (;;) {
    const uint32_t t = static_cast<uint32_t>(gen()) & mask;
    if (t < range) return t;
  }
}

double strength(const LouvainGraph::Graph& g, int i) {
  double k = g.node_weight[i];
  for (const LouvainGraph::Edge& e : g.adjacency[i]) k += e.weight;
  return k;
}

}  // namespace

std::vector<int> LouvainGraph::move_nodes(const Graph& g, double resolution) const {
  const int n = g.node_count;
  std::vector<int> community(n);
  std::vector<double> k(n), tot(n);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) {
    community[i] = i;
    k[i] = strength(g, i);
    tot[i] = k[i];
    order[i] = i;
  }
  std::mt19937 gen(42);
  const double two_m = 2.0 * g.total_weight;
  for (int pass = 0; pass < 30; ++pass) {
    if (n >= 2)
      for (int p = 0; p <= n - 2; ++p) {
        const uint32_t r = draw_below(gen, static_cast<uint32_t>(n - p));
        if (r != 0) std::swap(order[p], order[p + r]);
      }
    bool moved = false;
    for (int i : order) {
      const int c = community[i];
      tot[c] -= k[i];
      if (g.adjacency[i].empty()) {
        tot[c] += k[i];
        continue;
      }
      // Neighbouring communities in the order their first edge appears, for a fixed tie order.
      std::vector<int> seen_order;
      std::unordered_map<int, double> w;
      for (const Edge& e : g.adjacency[i]) {
        if (e.to == i) continue;
        auto [it, inserted] = w.emplace(community[e.to], 0.0);
        if (inserted) seen_order.push_back(community[e.to]);
        it->second += e.weight;
      }
      int best = c;
      const auto gain_of = [&](int cc) {
        auto it = w.find(cc);
        return (it == w.end() ? 0.0 : it->second) - k[i] * (tot[cc] * resolution) / two_m;
      };
      double best_gain = gain_of(c);
      for (int cc : seen_order) {
        if (cc == c) continue;
        const double gain = gain_of(cc);
        if (gain > best_gain + 1e-10) {
          best = cc;
          best_gain = gain;
        }
      }
      if (best != c) {
        community[i] = best;
        moved = true;
      }
      tot[best] += k[i];
    }
    if (!moved) break;
  }
  std::unordered_map<int, int> renumber;
  std::vector<int> out(n);
  for (int i = 0; i < n; ++i) {
    auto [it, inserted] = renumber.emplace(community[i], static_cast<int>(renumber.size()));
    out[i] = it->second;
  }
  return out;
}

void LouvainGraph::build_next_level(const Graph& g, const std::vector<int>& assignment,
                                    const std::vector<std::vector<int>>& communities, Graph& next,
                                    std::vector<std::vector<int>>& next_communities) const {
  int K = 0;
  for (int a : assignment) K = std::max(K, a + 1);
  next = Graph{};
  next.node_count = K;
  next.adjacency.assign(K, {});
  next.node_weight.assign(K, 0.0);
  next.total_weight = g.total_weight;
  next_communities.assign(K, {});
  for (int i = 0; i < g.node_count; ++i) {
    auto& members = next_communities[assignment[i]];
    members.insert(members.end(), communities[i].begin(), communities[i].end());
    next.node_weight[assignment[i]] += g.node_weight[i];
  }
  std::vector<std::map<int, double>> links(K);
  for (int i = 0; i < g.node_count; ++i)
    for (const Edge& e : g.adjacency[i]) {
      if (assignment[i] == assignment[e.to]) {
        next.node_weight[assignment[i]] += e.weight;
      } else {
        links[assignment[i]][assignment[e.to]] += e.weight;
      }
    }
  for (int c = 0; c < K; ++c)
    for (const auto& [to, weight] : links[c]) next.adjacency[c].push_back({to, weight});
}

std::vector<std::vector<int>> LouvainGraph::detect_communities(double resolution) const {
  if (n_ <= 0) return {};
  Graph level;
  level.node_count = n_;
  level.adjacency = adjacency_;
  level.node_weight.assign(n_, 0.0);
  double sum = 0;
  for (const auto& edges : adjacency_)
    for (const Edge& e : edges) sum += e.weight;
  level.total_weight = sum / 2.0;
  std::vector<std::vector<int>> communities(n_);
  for (int i = 0; i < n_; ++i) communities[i] = {i};
  for (;;) {
    const std::vector<int> assignment = move_nodes(level, resolution);
    bool unchanged = true;
    for (int i = 0; i < level.node_count; ++i) unchanged = unchanged && assignment[i] == i;
    if (unchanged) break;
    Graph next;
    std::vector<std::vector<int>> next_communities;
    build_next_level(level, assignment, communities, next, next_communities);
    level = std::move(next);
    communities = std::move(next_communities);
  }
  return communities;
}
