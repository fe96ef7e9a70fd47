// Random spanning trees (Wilson, Boruvka) and graph partitions of level sets. The laws are
// checked against exact probabilities enumerated by brute force over all edge subsets, the draw
// order against an R replay of the documented walk, and the partitions against connectivity
// computed here with a union-find that shares nothing with the package's graph code.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "graph_partition.h"
#include "helpers.h"

using quorle::edge;
using quorle::edge_list;
using quorle::RNG;
using quorle::vertex_set;
using testing_r::capture_console;
using testing_r::stop_message;
using testing_r::with_rng;

namespace {

using undirected = std::pair<int, int>;
using edge_key = std::vector<undirected>;  // sorted undirected edges of a tree

undirected unordered(int a, int b) {
  return {std::min(a, b), std::max(a, b)};
}

edge_key key_of(const edge_list& edges) {
  edge_key key;
  for (const edge& e : edges) key.push_back(unordered(e.source, e.sink));
  std::sort(key.begin(), key.end());
  return key;
}

// Union-find over arbitrary int labels.
struct union_find {
  std::map<int, int> parent;
  explicit union_find(const std::set<int>& items) {
    for (int v : items) parent[v] = v;
  }
  int find(int v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  }
  void join(int a, int b) { parent[find(a)] = find(b); }
};

// Is `part` connected using only edges with both ends inside `part`?
bool connected_within(const std::set<int>& part, const edge_list& edges) {
  if (part.empty()) return false;
  union_find uf(part);
  for (const edge& e : edges)
    if (part.count(e.source) && part.count(e.sink)) uf.join(e.source, e.sink);
  const int root = uf.find(*part.begin());
  for (int v : part)
    if (uf.find(v) != root) return false;
  return true;
}

// Connected components of `vertices` under `edges`, as sets.
std::vector<std::set<int>> components_of(const std::set<int>& vertices, const edge_list& edges) {
  union_find uf(vertices);
  for (const edge& e : edges)
    if (vertices.count(e.source) && vertices.count(e.sink)) uf.join(e.source, e.sink);
  std::map<int, std::set<int>> groups;
  for (int v : vertices) groups[uf.find(v)].insert(v);
  std::vector<std::set<int>> out;
  for (auto& g : groups) out.push_back(g.second);
  return out;
}

// Every spanning tree of (vertices, edges) with its product of edge weights, by enumerating all
// subsets of n - 1 edges (graphs here have at most a dozen edges).
std::map<edge_key, double> spanning_tree_law(const std::set<int>& vertices,
                                             const edge_list& edges) {
  const std::size_t n = vertices.size(), m = edges.size();
  std::map<edge_key, double> law;
  double total = 0.0;
  for (unsigned mask = 0; mask < (1u << m); ++mask) {
    if (static_cast<std::size_t>(__builtin_popcount(mask)) != n - 1) continue;
    edge_list subset;
    double product = 1.0;
    for (std::size_t k = 0; k < m; ++k) {
      if (mask & (1u << k)) {
        subset.push_back(edges[k]);
        product *= edges[k].weight;
      }
    }
    if (!connected_within(vertices, subset)) continue;
    law[key_of(subset)] += product;
    total += product;
  }
  for (auto& entry : law) entry.second /= total;
  return law;
}

double chi_square_quantile(double level, int df) {
  std::ostringstream code;
  code << "qchisq(" << 1.0 - level << ", " << df << ")";
  return Rcpp::as<double>(testing_r::eval(code.str()));
}

// Pearson statistic of observed counts against exact probabilities (every cell with
// positive probability must be a key of `probs`; unseen outcomes count as zero).
template <typename Key>
double pearson(const std::map<Key, int>& counts, const std::map<Key, double>& probs, int draws) {
  double stat = 0.0;
  for (const auto& [key, p] : probs) {
    auto found = counts.find(key);
    const double observed = found == counts.end() ? 0.0 : found->second;
    const double expected = draws * p;
    stat += (observed - expected) * (observed - expected) / expected;
  }
  return stat;
}

edge_list complete_graph(int n, const std::vector<double>& weights = {}) {
  edge_list edges;
  std::size_t k = 0;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b, ++k)
      edges.push_back({a, b, weights.empty() ? 1.0 : weights[k]});
  return edges;
}

edge_list cycle_graph(int n) {
  edge_list edges;
  for (int a = 0; a < n; ++a) edges.push_back({a, (a + 1) % n, 1.0});
  return edges;
}

// A 4 x 4 grid (levels 4r + c) with unequal weights: long walks that erase many loops.
edge_list grid_4x4() {
  edge_list edges;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int v = 4 * r + c;
      if (c < 3) edges.push_back({v, v + 1, 0.5 + 0.25 * ((v * 7) % 5)});
      if (r < 3) edges.push_back({v, v + 4, 0.5 + 0.25 * ((v * 3) % 4)});
    }
  }
  return edges;
}

std::set<int> range_set(int n) {
  std::set<int> s;
  for (int v = 0; v < n; ++v) s.insert(v);
  return s;
}

}  // namespace

// ------------------------------------------------------------------------------ Wilson's law

TEST(GraphPartition, WilsonIsUniformOverSpanningTreesOfCycleAndK4) {
  // Pearson's statistic against the exact uniform law; with these draw counts every expected
  // cell count is 1000, so the chi-square approximation is accurate. Level 0.001.
  struct graph_case {
    const char* name;
    int n;
    edge_list edges;
    std::size_t trees;
  };
  const std::vector<graph_case> cases = {{"4-cycle", 4, cycle_graph(4), 4},
                                         {"K4", 4, complete_graph(4), 16}};
  testing_r::set_seed(101);
  for (const graph_case& gc : cases) {
    const std::set<int> vertices = range_set(gc.n);
    const auto law = spanning_tree_law(vertices, gc.edges);
    ASSERT_EQ(law.size(), gc.trees) << gc.name;  // Cayley: 4^2 = 16 for K4
    const int draws = static_cast<int>(1000 * gc.trees);
    std::map<edge_key, int> counts;
    with_rng([&] {
      RNG gen;
      for (int d = 0; d < draws; ++d) {
        edge_list tree_edges;
        quorle::wilson(tree_edges, gc.edges, vertices, gen);
        ASSERT_EQ(tree_edges.size(), static_cast<std::size_t>(gc.n - 1)) << gc.name;
        ASSERT_TRUE(law.count(key_of(tree_edges))) << gc.name << ": not a spanning tree";
        ++counts[key_of(tree_edges)];
      }
    });
    const int df = static_cast<int>(gc.trees) - 1;
    const double stat = pearson(counts, law, draws);
    EXPECT_LT(stat, chi_square_quantile(0.001, df)) << gc.name;
    RecordProperty(std::string("pearson_") + gc.name, std::to_string(stat));
  }
}

TEST(GraphPartition, WeightedWilsonDrawsTreesProportionalToTheProductOfWeights) {
  // Weighted K4: the law of a walk-based (Wilson) tree is prod(w_e) over the tree's edges,
  // normalised; the exact law comes from enumerating all 3-edge subsets. 20,000 draws;
  // smallest expected cell 20000 * 0.75 / 98.5 ~ 152. Level 0.001, 15 degrees of freedom.
  const std::vector<double> weights = {0.5, 1.0, 2.0, 3.0, 1.5, 4.0};
  const edge_list edges = complete_graph(4, weights);
  const std::set<int> vertices = range_set(4);
  const auto law = spanning_tree_law(vertices, edges);
  ASSERT_EQ(law.size(), 16u);
  const int draws = 20000;
  std::map<edge_key, int> counts;
  testing_r::set_seed(202);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < draws; ++d) {
      edge_list tree_edges;
      quorle::wilson(tree_edges, edges, vertices, gen);
      ++counts[key_of(tree_edges)];
    }
  });
  const double stat = pearson(counts, law, draws);
  EXPECT_LT(stat, chi_square_quantile(0.001, 15));
  RecordProperty("pearson", std::to_string(stat));
  // The same data must reject the uniform law, or the test could not tell weights from none.
  std::map<edge_key, double> uniform;
  for (const auto& entry : law) uniform[entry.first] = 1.0 / 16;
  EXPECT_GT(pearson(counts, uniform, draws), chi_square_quantile(0.001, 15));
}

// Wilson's algorithm written in R from the documented steps, drawing from R's stream in the
// documented order: runif for the root, runif for each walk's start among the vertices not yet
// in the tree, and one rexp per stored neighbour at every step of a vertex with two or more
// neighbours (Gumbel-max choice). Returns the tree edges row by row and then the next runif.
const char* wilson_reference = R"(
wilson_ref <- function(src, snk, w, vertices) {
  key <- as.character
  to <- setNames(vector("list", length(vertices)), key(vertices))
  wt <- to
  for (v in key(vertices)) { to[[v]] <- integer(0); wt[[v]] <- numeric(0) }
  for (k in seq_along(src)) {
    a <- key(src[k]); b <- key(snk[k])
    to[[a]] <- c(to[[a]], snk[k]); wt[[a]] <- c(wt[[a]], w[k])
    to[[b]] <- c(to[[b]], src[k]); wt[[b]] <- c(wt[[b]], w[k])
  }
  pick <- function(w) if (length(w) <= 1) 1L else which.max(log(w) - log(rexp(length(w))))
  n <- length(vertices)
  in_tree <- setNames(rep(FALSE, n), key(vertices))
  in_tree[key(vertices[floor(runif(1) * n) + 1])] <- TRUE
  out <- numeric(0)
  while (!all(in_tree)) {
    off <- vertices[!in_tree]
    cur <- off[floor(runif(1) * length(off)) + 1]
    walk <- cur
    walk_edges <- matrix(numeric(0), ncol = 3)
    while (!in_tree[key(cur)]) {
      k <- pick(wt[[key(cur)]])
      nxt <- to[[key(cur)]][k]
      pos <- match(nxt, walk)
      if (is.na(pos)) {
        walk <- c(walk, nxt)
        walk_edges <- rbind(walk_edges, c(cur, nxt, wt[[key(cur)]][k]))
      } else {
        walk <- walk[seq_len(pos)]
        walk_edges <- walk_edges[seq_len(pos - 1), , drop = FALSE]
      }
      cur <- nxt
    }
    out <- c(out, as.vector(t(walk_edges)))
    in_tree[key(walk)] <- TRUE
  }
  c(out, runif(1))
}
)";

std::string r_vector(const std::vector<double>& values) {
  std::ostringstream out;
  out.precision(17);
  out << "c(";
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << ")";
  return out.str();
}

TEST(GraphPartition, WilsonConsumesRandomNumbersInTheDocumentedOrder) {
  testing_r::eval(wilson_reference);
  struct graph_case {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
  };
  // A path (only the middle vertex draws), K4 (loops are erased often), a weighted house
  // with non-contiguous level codes and a parallel edge, and a weighted grid (long walks).
  const std::vector<graph_case> cases = {{"path", {0, 1, 2}, {{0, 1, 1.0}, {1, 2, 1.0}}},
                                         {"K4", range_set(4), complete_graph(4)},
                                         {"house",
                                          {1, 3, 4, 7, 9},
                                          {{1, 3, 0.5},
                                           {3, 4, 2.0},
                                           {4, 7, 1.0},
                                           {7, 1, 0.25},
                                           {4, 9, 3.0},
                                           {9, 7, 1.5},
                                           {3, 4, 1.0}}},
                                         {"weighted 4 x 4 grid", range_set(16), grid_4x4()}};
  for (const graph_case& gc : cases) {
    std::vector<double> src, snk, w;
    for (const edge& e : gc.edges) {
      src.push_back(e.source);
      snk.push_back(e.sink);
      w.push_back(e.weight);
    }
    const std::vector<double> verts(gc.vertices.begin(), gc.vertices.end());
    for (int seed = 1; seed <= 25; ++seed) {
      std::ostringstream call;
      call << "set.seed(" << seed << "); wilson_ref(" << r_vector(src) << ", " << r_vector(snk)
           << ", " << r_vector(w) << ", " << r_vector(verts) << ")";
      const std::vector<double> expected = testing_r::r_draws(call.str());

      testing_r::set_seed(seed);
      edge_list tree_edges;
      const double next = with_rng([&] {
        RNG gen;
        quorle::wilson(tree_edges, gc.edges, gc.vertices, gen);
        return gen.uniform(0.0, 1.0);
      });
      ASSERT_EQ(expected.size(), 3 * tree_edges.size() + 1) << gc.name << " seed " << seed;
      for (std::size_t k = 0; k < tree_edges.size(); ++k) {
        EXPECT_EQ(tree_edges[k].source, expected[3 * k]) << gc.name << " seed " << seed;
        EXPECT_EQ(tree_edges[k].sink, expected[3 * k + 1]) << gc.name << " seed " << seed;
        EXPECT_EQ(tree_edges[k].weight, expected[3 * k + 2]) << gc.name << " seed " << seed;
      }
      EXPECT_EQ(next, expected.back()) << gc.name << " seed " << seed << ": draws consumed";
    }
  }
}

TEST(GraphPartition, WilsonRefusesGraphsWithoutASpanningTreeBeforeDrawing) {
  // A walk in a piece that cannot reach the root, or one that can never take an edge, would
  // not end; such graphs stop with a message before any random number is drawn.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct refused {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
    std::string message;
  };
  const std::string disconnected =
      "[wilson]: the level graph is not connected, so it has no spanning tree";
  const std::string bad_weight = "level graph edge weights must be positive finite numbers";
  const std::vector<refused> cases = {
      {"a level without edges", {0, 2, 3}, {{2, 3, 1.0}}, disconnected},
      {"two pieces", range_set(4), {{0, 1, 1.0}, {2, 3, 1.0}}, disconnected},
      {"no edges", range_set(2), {}, disconnected},
      {"zero weight", range_set(3), {{0, 1, 1.0}, {1, 2, 0.0}}, bad_weight},
      {"negative weight", range_set(3), {{0, 1, -1.0}, {1, 2, 1.0}}, bad_weight},
      {"NaN weight", range_set(3), {{0, 1, 1.0}, {1, 2, nan}}, bad_weight},
      {"infinite weight", range_set(3), {{0, 1, inf}, {1, 2, 1.0}}, bad_weight},
  };
  for (const refused& rc : cases) {
    for (int seed = 1; seed <= 5; ++seed) {
      const double first =
          testing_r::r_draws("set.seed(" + std::to_string(seed) + "); runif(1)")[0];
      testing_r::set_seed(seed);
      capture_console console;
      const std::string message = stop_message([&] {
        with_rng([&] {
          RNG gen;
          edge_list tree_edges;
          quorle::wilson(tree_edges, rc.edges, rc.vertices, gen);
        });
      });
      EXPECT_EQ(message, rc.message) << rc.name;
      EXPECT_EQ(with_rng([] { return RNG().uniform(0.0, 1.0); }), first)
          << rc.name << ": a random number was drawn before the stop";
    }
  }
}

TEST(GraphPartition, WilsonCrossesWeakEdgesWithTheWeightedLaw) {
  // Two triangles joined by the bridge 2-3 of weight 0.002: a walk from one side reaches the
  // other only after about 2,500 visits to the bridge's end, far beyond the 10 n^3 = 2,160
  // steps at which walks used to be abandoned. The bridge is in every spanning tree, so the law
  // is that of the two triangles: weights 1, 2, 3 on 0-1, 1-2, 2-0 give the trees without 0-1,
  // 1-2, 2-0 probabilities 6/11, 3/11, 2/11; the equal-weight triangle 3-4-5 is uniform.
  // 3,000 draws, smallest expected count 3000 * 2/33 ~ 182, 8 degrees of freedom, level 0.001.
  const edge_list edges = {{0, 1, 1.0}, {1, 2, 2.0}, {2, 0, 3.0}, {2, 3, 0.002},
                           {3, 4, 1.0}, {4, 5, 1.0}, {5, 3, 1.0}};
  const std::set<int> vertices = range_set(6);
  const auto law = spanning_tree_law(vertices, edges);
  ASSERT_EQ(law.size(), 9u);
  const int draws = 3000;
  std::map<edge_key, int> counts;
  testing_r::set_seed(909);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < draws; ++d) {
      edge_list tree_edges;
      quorle::wilson(tree_edges, edges, vertices, gen);
      ASSERT_EQ(tree_edges.size(), 5u);
      ASSERT_TRUE(law.count(key_of(tree_edges))) << "not a spanning tree";
      ++counts[key_of(tree_edges)];
    }
  });
  const double stat = pearson(counts, law, draws);
  EXPECT_LT(stat, chi_square_quantile(0.001, 8));
  RecordProperty("pearson", std::to_string(stat));
}

// ------------------------------------------------------------------------------ Boruvka

TEST(GraphPartition, BoruvkaOnWeightedFourCycleKeepsTheThreeLightestEdges) {
  const edge_list edges = {{0, 1, 0.1}, {1, 2, 0.2}, {2, 3, 0.3}, {3, 0, 0.4}};
  edge_list tree_edges = {{5, 6, 0.9}};  // replaced, not appended to
  quorle::boruvka(tree_edges, edges, range_set(4));
  EXPECT_EQ(key_of(tree_edges), (edge_key{{0, 1}, {1, 2}, {2, 3}}));
  std::map<undirected, double> weight;
  for (const edge& e : tree_edges) weight[unordered(e.source, e.sink)] = e.weight;
  EXPECT_EQ(weight[unordered(0, 1)], 0.1);
  EXPECT_EQ(weight[unordered(1, 2)], 0.2);
  EXPECT_EQ(weight[unordered(2, 3)], 0.3);
}

TEST(GraphPartition, BoruvkaFindsTheMinimumSpanningTreeOfRandomlyWeightedK5) {
  // Distinct weights make the minimum spanning tree unique; the reference is the lightest of
  // all 125 spanning trees found by enumeration.
  testing_r::set_seed(303);
  const std::set<int> vertices = range_set(5);
  for (int rep = 0; rep < 30; ++rep) {
    const std::vector<double> w = testing_r::r_draws("runif(10)");
    const edge_list edges = complete_graph(5, w);
    const auto law = spanning_tree_law(vertices, edges);
    ASSERT_EQ(law.size(), 125u);
    // law is proportional to the product of weights; for the sum use the weights directly.
    std::map<undirected, double> weight;
    for (const edge& e : edges) weight[unordered(e.source, e.sink)] = e.weight;
    edge_key best;
    double best_sum = INFINITY;
    for (const auto& entry : law) {
      double s = 0.0;
      for (const undirected& uv : entry.first) s += weight[uv];
      if (s < best_sum) {
        best_sum = s;
        best = entry.first;
      }
    }
    edge_list tree_edges;
    quorle::boruvka(tree_edges, edges, vertices);
    EXPECT_EQ(key_of(tree_edges), best) << "rep " << rep;
  }
}

TEST(GraphPartition, BoruvkaOnUnjoinableGraphsPrintsTwoLinesAndReturnsNothing) {
  struct unjoinable {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
    int passes;  // 2 * number of vertices
  };
  const std::vector<unjoinable> cases = {
      {"two components", range_set(4), {{0, 1, 0.5}, {2, 3, 0.5}}, 8},
      {"weight not below 1", range_set(2), {{0, 1, 1.0}}, 4}};
  for (const unjoinable& uc : cases) {
    capture_console console;
    edge_list tree_edges;
    quorle::boruvka(tree_edges, uc.edges, uc.vertices);
    EXPECT_TRUE(tree_edges.empty()) << uc.name;
    const std::vector<std::string> expected = {
        "[boruvka]: after " + std::to_string(uc.passes) +
            " rounds, we have not yet formed a single connected MST",
        "  returning an empty set of edges"};
    EXPECT_EQ(console.lines(), expected) << uc.name;
  }
}

// ------------------------------------------------------------------------------ partitions

TEST(GraphPartition, PartitionsAreValidOnAssortedGraphs) {
  // Connected induced graph: two non-empty connected pieces, the smallest vertex on the left.
  // Disconnected: every component of the induced graph lies wholly on one side.
  struct graph_case {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
  };
  edge_list path6, star;
  for (int v = 0; v < 5; ++v) path6.push_back({v, v + 1, 1.0});
  for (int v = 1; v < 6; ++v) star.push_back({0, v, 0.5 + v});
  const std::vector<graph_case> cases = {
      {"path of 6", range_set(6), path6},
      {"cycle of 5", range_set(5), cycle_graph(5)},
      {"K4", range_set(4), complete_graph(4)},
      {"weighted star", range_set(6), star},
      {"self-loop and parallel edges",
       {2, 5, 9},
       {{2, 2, 1.0}, {2, 5, 1.0}, {5, 2, 3.0}, {5, 9, 1.0}}},
      {"levels 1..4 of a 6-cycle", {1, 2, 3, 4}, cycle_graph(6)},
      {"levels {0, 2, 4} of a 6-cycle", {0, 2, 4}, cycle_graph(6)},
      {"two paths", range_set(6), {{0, 1, 1.0}, {1, 2, 1.0}, {3, 4, 1.0}, {4, 5, 1.0}}},
      {"isolated levels", {3, 7, 8}, {}},
      {"component and isolated level", range_set(4), {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}}},
  };
  testing_r::set_seed(404);
  for (const graph_case& gc : cases) {
    const auto components = components_of(gc.vertices, gc.edges);
    for (int cut_type : {0, 1}) {
      std::set<std::set<int>> seen;
      with_rng([&] {
        RNG gen;
        for (int d = 0; d < 400; ++d) {
          std::set<int> l_vals = {99}, r_vals = {98};  // must be overwritten
          quorle::graph_partition(gc.vertices, l_vals, r_vals, gc.edges, cut_type, gen);
          ASSERT_FALSE(l_vals.empty()) << gc.name;
          ASSERT_FALSE(r_vals.empty()) << gc.name;
          std::set<int> both = l_vals;
          both.insert(r_vals.begin(), r_vals.end());
          ASSERT_EQ(both, gc.vertices) << gc.name;
          ASSERT_EQ(both.size(), l_vals.size() + r_vals.size()) << gc.name << ": overlap";
          if (components.size() == 1) {
            EXPECT_TRUE(connected_within(l_vals, gc.edges)) << gc.name;
            EXPECT_TRUE(connected_within(r_vals, gc.edges)) << gc.name;
            EXPECT_EQ(*l_vals.begin(), *gc.vertices.begin()) << gc.name;
          } else {
            for (const auto& comp : components) {
              const bool left = l_vals.count(*comp.begin()) > 0;
              for (int v : comp) EXPECT_EQ(l_vals.count(v) > 0, left) << gc.name;
            }
          }
          seen.insert(l_vals);
        }
      });
      EXPECT_GT(seen.size(), 1u) << gc.name << ": the partition never varies";
    }
  }
}

TEST(GraphPartition, DocumentedSmallCases) {
  // Each allowed outcome has probability at least 1/3, so 300 draws miss one with probability
  // below 3 (2/3)^300 ~ 1e-52.
  struct small_case {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
    std::set<std::pair<std::set<int>, std::set<int>>> allowed;
  };
  const std::vector<small_case> cases = {
      {"path 0-1-2", {0, 1, 2}, {{0, 1, 1.0}, {1, 2, 1.0}}, {{{0}, {1, 2}}, {{0, 1}, {2}}}},
      {"two components",
       {0, 1, 2, 3},
       {{0, 1, 1.0}, {2, 3, 1.0}},
       {{{0, 1}, {2, 3}}, {{2, 3}, {0, 1}}}},
      {"triangle",
       {0, 1, 2},
       {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}},
       {{{0}, {1, 2}}, {{0, 1}, {2}}, {{0, 2}, {1}}}},
  };
  testing_r::set_seed(505);
  for (const small_case& sc : cases) {
    std::set<std::pair<std::set<int>, std::set<int>>> seen;
    with_rng([&] {
      RNG gen;
      for (int d = 0; d < 300; ++d) {
        std::set<int> l_vals, r_vals;
        quorle::graph_partition(sc.vertices, l_vals, r_vals, sc.edges, 0, gen);
        EXPECT_TRUE(sc.allowed.count({l_vals, r_vals})) << sc.name;
        seen.insert({l_vals, r_vals});
      }
    });
    EXPECT_EQ(seen, sc.allowed) << sc.name;
  }
}

TEST(GraphPartition, PartitionLawMatchesTreeLawTimesWeightedEdgeDeletion) {
  // Exact law of the left side for weighted K4 with cut type 0: sum over spanning trees T of
  // P(T) * w_b / w(T) for each tree edge b whose deletion leaves that left side. 20,000 draws,
  // 7 outcomes, level 0.001.
  const std::vector<double> weights = {0.5, 1.0, 2.0, 3.0, 1.5, 4.0};
  const edge_list edges = complete_graph(4, weights);
  const std::set<int> vertices = range_set(4);
  std::map<undirected, double> weight;
  for (const edge& e : edges) weight[unordered(e.source, e.sink)] = e.weight;
  std::map<std::set<int>, double> law;
  for (const auto& [key, p_tree] : spanning_tree_law(vertices, edges)) {
    double tree_weight = 0.0;
    for (const undirected& uv : key) tree_weight += weight[uv];
    for (std::size_t b = 0; b < key.size(); ++b) {
      edge_list rest;
      for (std::size_t k = 0; k < key.size(); ++k)
        if (k != b) rest.push_back({key[k].first, key[k].second, 1.0});
      const auto pieces = components_of(vertices, rest);
      ASSERT_EQ(pieces.size(), 2u);
      const std::set<int>& left = pieces[0].count(0) ? pieces[0] : pieces[1];
      law[left] += p_tree * weight[key[b]] / tree_weight;
    }
  }
  ASSERT_EQ(law.size(), 7u);
  const int draws = 20000;
  std::map<std::set<int>, int> counts;
  testing_r::set_seed(606);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < draws; ++d) {
      std::set<int> l_vals, r_vals;
      quorle::graph_partition(vertices, l_vals, r_vals, edges, 0, gen);
      ++counts[l_vals];
    }
  });
  const double stat = pearson(counts, law, draws);
  EXPECT_LT(stat, chi_square_quantile(0.001, 6));
  RecordProperty("pearson", std::to_string(stat));
}

// ------------------------------------------------------------------------------ bridges

TEST(GraphBridges, FlagsExactlyTheEdgesOnNoCycle) {
  struct bridge_case {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
    std::vector<char> want;
  };
  const std::vector<bridge_case> cases = {
      {"path", range_set(4), {{0, 1, 1.0}, {2, 1, 1.0}, {2, 3, 1.0}}, {1, 1, 1}},
      {"triangle with a tail",
       range_set(4),
       {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}, {2, 3, 1.0}},
       {0, 0, 0, 1}},
      {"parallel edges form a cycle", range_set(3), {{0, 1, 1.0}, {1, 0, 2.0}, {1, 2, 1.0}},
       {0, 0, 1}},
      {"a self-loop is no bridge", range_set(2), {{0, 0, 1.0}, {0, 1, 1.0}}, {0, 1}},
      {"two cycles joined by a bridge, codes not contiguous",
       {3, 5, 7, 10, 20, 30},
       {{3, 5, 1.0}, {5, 7, 1.0}, {7, 3, 1.0}, {7, 10, 1.0}, {10, 20, 1.0}, {20, 30, 1.0},
        {30, 10, 1.0}},
       {0, 0, 0, 1, 0, 0, 0}},
      {"two components", range_set(5), {{0, 1, 1.0}, {2, 3, 1.0}, {3, 4, 1.0}, {4, 2, 1.0}},
       {1, 0, 0, 0}},
  };
  for (const bridge_case& bc : cases) {
    EXPECT_EQ(quorle::find_bridges(bc.edges, bc.vertices), bc.want) << bc.name;
  }
}

TEST(GraphBridges, WalkingBetweenBridgesDrawsTheWeightedTreeAndPartitionLaws) {
  // A weighted triangle, a weak bridge and a weighted square: 3 x 4 = 12 spanning trees, whose
  // law is the product of their edge weights. Trees by bridged_wilson and left sides by
  // graph_partition walking between bridges, 20,000 draws each, against the exact laws (the
  // partition law as in PartitionLawMatchesTreeLawTimesWeightedEdgeDeletion); Pearson tests at
  // level 0.001 (smallest expected tree count 20000 * 0.0104 ~ 208).
  const edge_list edges = {{0, 1, 1.0}, {1, 2, 2.0}, {2, 0, 3.0}, {2, 3, 1e-3},
                           {3, 4, 1.0}, {4, 5, 0.5}, {5, 6, 2.0}, {6, 3, 1.0}};
  const std::set<int> vertices = range_set(7);
  const auto law = spanning_tree_law(vertices, edges);
  ASSERT_EQ(law.size(), 12u);
  std::map<undirected, double> weight;
  for (const edge& x : edges) weight[unordered(x.source, x.sink)] = x.weight;
  std::map<std::set<int>, double> left_law;
  for (const auto& [key, p_tree] : law) {
    double tree_weight = 0.0;
    for (const undirected& uv : key) tree_weight += weight[uv];
    for (std::size_t b = 0; b < key.size(); ++b) {
      edge_list rest;
      for (std::size_t k = 0; k < key.size(); ++k)
        if (k != b) rest.push_back({key[k].first, key[k].second, 1.0});
      const auto pieces = components_of(vertices, rest);
      left_law[pieces[0].count(0) ? pieces[0] : pieces[1]] += p_tree * weight[key[b]] / tree_weight;
    }
  }
  const int draws = 20000;
  std::map<edge_key, int> tree_counts;
  std::map<std::set<int>, int> left_counts;
  testing_r::set_seed(909);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < draws; ++d) {
      edge_list tree_edges;
      quorle::bridged_wilson(tree_edges, edges, vertices, gen);
      ++tree_counts[key_of(tree_edges)];
      std::set<int> l_vals, r_vals;
      quorle::graph_partition(vertices, l_vals, r_vals, edges, 0, gen, true);
      ++left_counts[l_vals];
    }
  });
  EXPECT_LT(pearson(tree_counts, law, draws), chi_square_quantile(0.001, 11));
  // Left sides with expected counts below 5 are pooled, so the statistic stays chi-square.
  std::map<std::set<int>, double> pooled_law;
  std::map<std::set<int>, int> pooled_counts;
  for (const auto& [left, p] : left_law) {
    const std::set<int> cell = draws * p >= 5 ? left : std::set<int>{-1};
    pooled_law[cell] += p;
    auto found = left_counts.find(left);
    if (found != left_counts.end()) pooled_counts[cell] += found->second;
  }
  EXPECT_LT(pearson(pooled_counts, pooled_law, draws),
            chi_square_quantile(0.001, static_cast<int>(pooled_law.size()) - 1));
}

TEST(GraphBridges, WeightRatiosOnCyclesAreBoundedAndBridgesAreFree) {
  const std::set<int> vertices = range_set(5);
  const double limit = quorle::max_cycle_weight_ratio;
  auto square_with_tail = [](double weak_cycle_edge, double tail) {
    return edge_list{{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, weak_cycle_edge}, {3, 0, 1.0}, {3, 4, tail}};
  };
  struct ratio_case {
    const char* name;
    edge_list edges;
    bool refused;
  };
  const std::vector<ratio_case> cases = {
      {"equal weights", square_with_tail(1.0, 1.0), false},
      {"a bridge of any weight", square_with_tail(1.0, 1e-12), false},
      {"a cycle at the limit", square_with_tail(1.0 / limit, 1e-12), false},
      {"a cycle beyond the limit", square_with_tail(0.9 / limit, 1.0), true},
      {"a heavy self-loop is ignored", {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}, {1, 1, 1e9}},
       false},
  };
  for (const ratio_case& rc : cases) {
    auto check = [&] { quorle::check_cycle_weight_ratio(rc.edges, vertices, 2); };
    if (!rc.refused) {
      EXPECT_NO_THROW(check()) << rc.name;
      continue;
    }
    const std::string message = stop_message(check);
    EXPECT_NE(message.find("level graph of categorical modifier 2 joins the levels coded 2 and 3"),
              std::string::npos)
        << rc.name << ": " << message;
    EXPECT_NE(message.find("within a factor of 1000"), std::string::npos) << message;
  }
}

TEST(GraphPartition, DisconnectedLevelsAreAssignedUniformlyAmongNonTrivialSplits) {
  // Three isolated levels: each attempt sends each level left with probability 1/2 and the
  // two one-sided outcomes are redrawn, so the six non-trivial splits are equally likely.
  // 6,000 draws, 5 degrees of freedom, level 0.001.
  const std::set<int> vertices = {0, 1, 2};
  std::map<std::set<int>, int> counts;
  testing_r::set_seed(707);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < 6000; ++d) {
      std::set<int> l_vals, r_vals;
      quorle::graph_partition(vertices, l_vals, r_vals, {}, 0, gen);
      ++counts[l_vals];
    }
  });
  std::map<std::set<int>, double> law;
  for (const std::set<int>& left :
       std::vector<std::set<int>>{{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}})
    law[left] = 1.0 / 6;
  EXPECT_EQ(counts.size(), 6u);
  const double stat = pearson(counts, law, 6000);
  EXPECT_LT(stat, chi_square_quantile(0.001, 5));
  RecordProperty("pearson", std::to_string(stat));
}

TEST(GraphPartition, BoruvkaCutConsumesWeightsThenTheEdgeChoice) {
  // Cut type 1 on the path 0-1-2: two runif weights for the induced edges in list order, then
  // two rexp for the weighted choice of the deleted edge (the MST is the path itself, with the
  // weights in edge order). Deleting 0-1 leaves {0} | {1, 2}.
  const edge_list edges = {{0, 1, 1.0}, {1, 2, 1.0}};
  for (int seed = 1; seed <= 40; ++seed) {
    const std::vector<double> r =
        testing_r::r_draws("set.seed(" + std::to_string(seed) + "); w <- runif(2); e <- rexp(2); " +
                           "c(which.max(log(w) - log(e)) - 1, runif(1))");
    testing_r::set_seed(seed);
    std::set<int> l_vals, r_vals;
    const double next = with_rng([&] {
      RNG gen;
      quorle::graph_partition({0, 1, 2}, l_vals, r_vals, edges, 1, gen);
      return gen.uniform(0.0, 1.0);
    });
    if (r[0] == 0) {
      EXPECT_EQ(l_vals, std::set<int>({0}));
      EXPECT_EQ(r_vals, std::set<int>({1, 2}));
    } else {
      EXPECT_EQ(l_vals, std::set<int>({0, 1}));
      EXPECT_EQ(r_vals, std::set<int>({2}));
    }
    EXPECT_EQ(next, r[1]) << "seed " << seed;
  }
}

TEST(GraphPartition, StopsWithTheDocumentedMessages) {
  struct stop_case {
    const char* name;
    std::set<int> vertices;
    edge_list edges;
    int cut_type;
    std::vector<std::string> lines;
    std::string message;
  };
  const edge_list triangle = {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}};
  const std::vector<stop_case> cases = {
      {"single level",
       {4},
       {},
       0,
       {},
       "[graph_partition]: unable to compute the random spanning tree. Quitting now!"},
      {"single level with an edge to a level not offered",
       {4},
       {{4, 5, 1.0}},
       0,
       {},
       "[graph_partition]: unable to compute the random spanning tree. Quitting now!"},
      {"no levels", {}, triangle, 0, {}, "[graph_partition]: graph has no components..."},
      {"cut type 2",
       {0, 1, 2},
       triangle,
       2,
       {"[graph_partition]: cut_type argument is 2"},
       "cut_type argument must be 0 or 1"},
      {"cut type -1",
       {0, 1, 2},
       triangle,
       -1,
       {"[graph_partition]: cut_type argument is -1"},
       "cut_type argument must be 0 or 1"},
  };
  testing_r::set_seed(808);
  for (const stop_case& sc : cases) {
    capture_console console;
    std::set<int> l_vals, r_vals;
    const std::string message = stop_message([&] {
      with_rng([&] {
        RNG gen;
        quorle::graph_partition(sc.vertices, l_vals, r_vals, sc.edges, sc.cut_type, gen);
      });
    });
    EXPECT_EQ(message, sc.message) << sc.name;
    EXPECT_EQ(console.lines(), sc.lines) << sc.name;
  }
}
