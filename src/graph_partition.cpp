// Spanning trees and graph partitions. Every random choice indexes into ordered containers, so
// the partition drawn for a seed is reproducible.
#include "graph_partition.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics.h"

namespace quorle {

namespace {

// Position floor(u count) among `count` items, u a uniform draw.
std::size_t pick_index(std::size_t count, RNG& gen) {
  const double u = gen.uniform(0.0, 1.0);
  return static_cast<std::size_t>(std::floor(u * count));
}

// The edge map in flat arrays over vertex positions (ascending vertex order): the entries of
// the vertex at position a are first[a] .. first[a + 1] - 1, in edge-map order, so a walk step
// chooses among them exactly as among the map's entries. Log weights are taken once, not at
// every step.
struct flat_graph {
  std::vector<std::size_t> first;
  std::vector<std::size_t> sink;  // position of the entry's sink
  std::vector<double> log_weight;
  edge_list entry;  // the edge map's entry, oriented away from its vertex

  flat_graph(const edge_map& emap, const std::vector<int>& list) : first(1, 0) {
    for (int v : list) {
      for (const edge& e : emap.at(v)) {
        sink.push_back(std::lower_bound(list.begin(), list.end(), e.sink) - list.begin());
        log_weight.push_back(std::log(e.weight));
        entry.push_back(e);
      }
      first.push_back(entry.size());
    }
  }

  bool connected() const {
    const std::size_t n = first.size() - 1;
    if (n == 0) return true;
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> stack = {0};
    seen[0] = 1;
    std::size_t reached = 1;
    while (!stack.empty()) {
      const std::size_t a = stack.back();
      stack.pop_back();
      for (std::size_t k = first[a]; k < first[a + 1]; ++k) {
        if (!seen[sink[k]]) {
          seen[sink[k]] = 1;
          ++reached;
          stack.push_back(sink[k]);
        }
      }
    }
    return reached == n;
  }
};

// The vertices not yet in the tree, by position: a Fenwick tree of 0/1 counts finds the k-th
// smallest of them in O(log n), so that no walk has to list them all.
class remaining_vertices {
 public:
  explicit remaining_vertices(std::size_t n) : count_(n + 1, 0), size_(n) {
    for (std::size_t i = 1; i <= n; ++i) {
      count_[i] += 1;
      const std::size_t parent = i + (i & (~i + 1));
      if (parent <= n) count_[parent] += count_[i];
    }
    for (top_ = 1; top_ * 2 <= n;) top_ *= 2;
  }
  std::size_t size() const { return size_; }
  void remove(std::size_t pos) {
    for (std::size_t i = pos + 1; i < count_.size(); i += i & (~i + 1)) --count_[i];
    --size_;
  }
  // The position of the remaining vertex with k remaining vertices before it.
  std::size_t select(std::size_t k) const {
    std::size_t pos = 0;
    for (std::size_t step = top_; step > 0; step /= 2) {
      if (pos + step < count_.size() && count_[pos + step] <= k) {
        pos += step;
        k -= count_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<std::size_t> count_;
  std::size_t size_;
  std::size_t top_ = 0;
};

// A walk checks for a user interrupt every this many steps: a fraction of a second.
constexpr std::size_t steps_between_interrupt_checks = std::size_t{1} << 18;

}  // namespace

// Wilson's algorithm with successor pointers. Each walk records at every vertex it leaves the
// edge it left by, overwriting earlier exits; when it meets the tree, the path that follows
// these last exits from the start is the loop-erased walk, so loops are erased without being
// tracked, and the same random steps give the same tree as erasing them one by one.
void wilson(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices, RNG& gen) {
  const std::size_t n = vertices.size();
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  if (n == 0) return;
  const std::vector<int> list(vertices.begin(), vertices.end());
  const flat_graph graph(emap, list);

  // A walk from a vertex that cannot reach the tree would never end; every step must be able to
  // take any of its vertex's edges.
  for (const edge& e : graph.entry) {
    if (!(e.weight > 0.0) || !std::isfinite(e.weight)) {
      print_line("[wilson]: the edge between levels ", e.source, " and ", e.sink, " has weight ",
                 e.weight);
      fail("level graph edge weights must be positive finite numbers");
    }
  }
  if (!graph.connected()) {
    std::ostringstream line;
    line << "[wilson]: levels:";
    for (int v : list) line << " " << v;
    print_line(line.str());
    fail("[wilson]: the level graph is not connected, so it has no spanning tree");
  }

  std::vector<char> in_tree(n, 0);
  remaining_vertices off(n);
  const std::size_t root = pick_index(n, gen);
  in_tree[root] = 1;
  off.remove(root);

  std::vector<std::size_t> last_exit(n);  // entry by which a walk last left each vertex
  std::size_t steps = 0;
  while (off.size() > 0) {
    const std::size_t start = off.select(pick_index(off.size(), gen));
    for (std::size_t cur = start; !in_tree[cur];) {
      const std::size_t first = graph.first[cur];
      const std::size_t k =
          gen.categorical_log(&graph.log_weight[first], graph.first[cur + 1] - first);
      last_exit[cur] = first + k;
      cur = graph.sink[first + k];
      if (++steps % steps_between_interrupt_checks == 0) check_interrupt();
    }
    for (std::size_t cur = start; !in_tree[cur]; cur = graph.sink[last_exit[cur]]) {
      tree_edges.push_back(graph.entry[last_exit[cur]]);
      in_tree[cur] = 1;
      off.remove(cur);
    }
  }
}

namespace {

// The graph over vertex positions (ascending vertex order), each edge listed at both ends with
// its index in the edge list.
struct indexed_graph {
  std::vector<std::size_t> first;  // entries of position a: first[a] .. first[a + 1] - 1
  std::vector<std::size_t> other;  // position at the entry's other end
  std::vector<std::size_t> edge;   // index of the entry's edge

  indexed_graph(const edge_list& edges, const std::vector<int>& list) : first(list.size() + 1) {
    auto position = [&list](int v) {
      const auto found = std::lower_bound(list.begin(), list.end(), v);
      if (found == list.end() || *found != v)
        fail("[find_bridges]: an edge joins level " + std::to_string(v) +
             ", which is not in the set");
      return static_cast<std::size_t>(found - list.begin());
    };
    std::vector<std::size_t> ends(2 * edges.size());
    for (std::size_t k = 0; k < edges.size(); ++k) {
      ends[2 * k] = position(edges[k].source);
      ends[2 * k + 1] = position(edges[k].sink);
      ++first[ends[2 * k] + 1];
      ++first[ends[2 * k + 1] + 1];
    }
    for (std::size_t a = 0; a < list.size(); ++a) first[a + 1] += first[a];
    other.resize(2 * edges.size());
    edge.resize(2 * edges.size());
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < edges.size(); ++k) {
      for (int end = 0; end < 2; ++end) {
        const std::size_t at = fill[ends[2 * k + end]]++;
        other[at] = ends[2 * k + 1 - end];
        edge[at] = k;
      }
    }
  }
};

}  // namespace

// Tarjan's bridge search: an edge from a vertex to a child in the depth-first tree is a bridge
// when nothing in the child's subtree reaches back, by any other edge, to the vertex or above.
// The search keeps its own stack, as graphs may be long paths.
std::vector<char> find_bridges(const edge_list& edges, const vertex_set& vertices) {
  const std::vector<int> list(vertices.begin(), vertices.end());
  const indexed_graph graph(edges, list);
  const std::size_t n = list.size(), none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> order(n, none), low(n, 0);
  std::vector<char> bridge(edges.size(), 0);
  struct frame {
    std::size_t vertex, via_edge, next;
  };
  std::vector<frame> stack;
  std::size_t clock = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (order[root] != none) continue;
    order[root] = low[root] = clock++;
    stack.push_back({root, none, graph.first[root]});
    while (!stack.empty()) {
      frame& top = stack.back();
      const std::size_t a = top.vertex;
      if (top.next < graph.first[a + 1]) {
        const std::size_t k = top.next++;
        if (graph.edge[k] == top.via_edge) continue;  // the edge back up, not a parallel one
        const std::size_t b = graph.other[k];
        if (order[b] == none) {
          order[b] = low[b] = clock++;
          stack.push_back({b, graph.edge[k], graph.first[b]});
        } else {
          low[a] = std::min(low[a], order[b]);
        }
        continue;
      }
      const std::size_t via = top.via_edge;
      stack.pop_back();
      if (stack.empty()) break;
      const std::size_t parent = stack.back().vertex;
      low[parent] = std::min(low[parent], low[a]);
      if (low[a] > order[parent]) bridge[via] = 1;
    }
  }
  return bridge;
}

namespace {

// The pieces left when the bridges are removed (in order of their smallest vertex), each with
// its edges in edge-list order.
struct bridge_pieces {
  std::vector<char> bridge;
  component_list pieces;
  std::vector<edge_list> piece_edges;

  bridge_pieces(const edge_list& edges, const vertex_set& vertices)
      : bridge(find_bridges(edges, vertices)) {
    edge_list inner;
    for (std::size_t k = 0; k < edges.size(); ++k)
      if (!bridge[k]) inner.push_back(edges[k]);
    find_components(pieces, inner, vertices);
    std::map<int, std::size_t> piece_of;
    for (std::size_t c = 0; c < pieces.size(); ++c)
      for (int v : pieces[c]) piece_of[v] = c;
    piece_edges.resize(pieces.size());
    for (const edge& e : inner) piece_edges[piece_of.at(e.source)].push_back(e);
  }
};

}  // namespace

// A spanning tree holds every bridge, and its edges inside one piece form a spanning tree of
// that piece; the tree's weight is the product of those parts, so drawing each piece's tree
// independently with wilson draws the whole tree from wilson's law.
void bridged_wilson(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices,
                    RNG& gen) {
  const bridge_pieces split(edges, vertices);
  for (std::size_t k = 0; k < edges.size(); ++k)
    if (split.bridge[k]) tree_edges.push_back(edges[k]);
  for (std::size_t c = 0; c < split.pieces.size(); ++c) {
    if (split.pieces[c].size() < 2) continue;
    const vertex_set piece(split.pieces[c].begin(), split.pieces[c].end());
    wilson(tree_edges, split.piece_edges[c], piece, gen);
  }
}

void check_cycle_weight_ratio(const edge_list& edges, const vertex_set& vertices, int modifier) {
  const bridge_pieces split(edges, vertices);
  for (const edge_list& piece : split.piece_edges) {
    const edge* light = nullptr;
    const edge* heavy = nullptr;
    for (const edge& e : piece) {
      if (e.source == e.sink) continue;  // a walk that takes a self-loop stays where it is
      if (!light || e.weight < light->weight) light = &e;
      if (!heavy || e.weight > heavy->weight) heavy = &e;
    }
    if (!light || !(heavy->weight > max_cycle_weight_ratio * light->weight)) continue;
    std::ostringstream msg;
    msg << "the level graph of categorical modifier " << modifier << " joins the levels coded "
        << light->source << " and " << light->sink << " (0-based) with weight " << light->weight
        << " and those coded " << heavy->source << " and " << heavy->sink << " with weight "
        << heavy->weight << ", and both edges lie on cycles through the same levels: such edges "
        << "must have weights within a factor of " << max_cycle_weight_ratio << " of each other "
        << "(the spanning-tree walks slow down in proportion), while an edge on no cycle may "
        << "have any weight";
    fail(msg.str());
  }
}

void boruvka(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices) {
  tree_edges.clear();
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  component_list components;
  find_components(components, tree_edges, vertices);
  const int limit = 2 * static_cast<int>(vertices.size());
  for (int pass = 0; components.size() > 1; ++pass) {
    if (pass >= limit) {
      print_line("[boruvka]: after ", pass, " rounds, we have not yet formed a single connected MST");
      print_line("  returning an empty set of edges");
      tree_edges.clear();
      return;
    }
    // Cheapest edge leaving each component; the starting weight 1.0 stands for infinity.
    edge_list cheapest;
    for (const std::vector<int>& component : components) {
      edge best{0, 0, 1.0};
      for (int v : component) {
        for (const edge& e : emap[v]) {
          const bool inside = std::count(component.begin(), component.end(), e.sink) > 0;
          if (!inside && e.weight < best.weight) best = e;
        }
      }
      cheapest.push_back(best);
    }
    tree_edges.insert(tree_edges.end(), cheapest.begin(), cheapest.end());
    get_unique_edges(tree_edges);
    find_components(components, tree_edges, vertices);
  }
}

void graph_partition(const vertex_set& vertices, std::set<int>& l_vals, std::set<int>& r_vals,
                     const edge_list& edges, int cut_type, RNG& gen, bool between_bridges) {
  edge_list induced = get_induced_edges(edges, vertices);
  component_list components;
  find_components(components, induced, vertices);
  if (components.empty()) fail("[graph_partition]: graph has no components...");

  if (components.size() > 1) {
    l_vals.clear();
    r_vals.clear();
    for (int attempt = 0; attempt < 1000; ++attempt) {
      l_vals.clear();
      r_vals.clear();
      for (const std::vector<int>& component : components) {
        std::set<int>& side = gen.uniform(0.0, 1.0) <= 0.5 ? l_vals : r_vals;
        side.insert(component.begin(), component.end());
      }
      if (!l_vals.empty() && !r_vals.empty()) return;
    }
    fail(
        "[graph partition]: graph disconnected. failed to generate a non-trivial partiton of "
        "components in 1000 attempts!");
  }

  if (cut_type != 0 && cut_type != 1) {
    print_line("[graph_partition]: cut_type argument is ", cut_type);
    fail("cut_type argument must be 0 or 1");
  }
  edge_list spanning;
  if (cut_type == 0 && between_bridges) {
    bridged_wilson(spanning, induced, vertices, gen);
  } else if (cut_type == 0) {
    wilson(spanning, induced, vertices, gen);
  } else {
    for (edge& e : induced) e.weight = gen.uniform(0.0, 1.0);
    boruvka(spanning, induced, vertices);
  }
  if (spanning.empty())
    fail("[graph_partition]: unable to compute the random spanning tree. Quitting now!");

  // Cutting one edge of a spanning tree leaves exactly two connected pieces; the edge is chosen
  // with probability proportional to its weight.
  std::vector<double> weights;
  for (const edge& e : spanning) weights.push_back(e.weight);
  const int cut = gen.categorical(weights);
  spanning.erase(spanning.begin() + cut);
  component_list pieces;
  find_components(pieces, spanning, vertices);
  if (pieces.size() != 2) {
    print_line(
        "[graph_partition]: Attempted to partition connected subgraph by cutting a random "
        "spanning tree");
    print_line(
        "   but after deleting edge from the spanning tree, resulting graph does not have 2 "
        "components. something is wrong");
    fail("error in cutting edge from spanning tree");
  }
  l_vals.clear();
  r_vals.clear();
  l_vals.insert(pieces[0].begin(), pieces[0].end());
  r_vals.insert(pieces[1].begin(), pieces[1].end());
}

}  // namespace quorle
