// The numeric pieces of the graph splitter: pairwise dot products of chunk embeddings, and
// community detection by the Louvain method (local moves that raise modularity at a resolution,
// then aggregation, level after level). Deterministic: the visiting order is shuffled by a
// Mersenne Twister seeded with 42 in every local-moving call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// n x n; the diagonal is 1, other entries the dot product over the shorter length, summed in
// index order in double (the tail past the last multiple of 16 with fused multiply-add).
std::vector<std::vector<double>> compute_similarity_matrix(const std::vector<std::vector<float>>& embeddings);

class LouvainGraph {
 public:
  struct Edge {
    int to = 0;
    double weight = 0;
  };
  struct Graph {
    int node_count = 0;
    std::vector<std::vector<Edge>> adjacency;
    std::vector<double> node_weight;
    double total_weight = 0;  // the sum of the first level's undirected edge weights
  };

  explicit LouvainGraph(int node_count) : n_(node_count), adjacency_(static_cast<size_t>(std::max(node_count, 0))) {}

  // An undirected edge; a self-loop is ignored. Indices must lie in [0, n).
  void add_edge(int a, int b, double weight);
  // Communities of first-level node indices; every node in exactly one.
  std::vector<std::vector<int>> detect_communities(double resolution) const;
  // One level of local moving: each node's community, numbered 0..K-1 by first appearance.
  std::vector<int> move_nodes(const Graph& level, double resolution) const;
  void build_next_level(const Graph& level, const std::vector<int>& assignment,
                        const std::vector<std::vector<int>>& communities, Graph& next,
                        std::vector<std::vector<int>>& next_communities) const;

 private:
  int n_;
  std::vector<std::vector<Edge>> adjacency_;
};
