// Spanning trees and graph partitions. Every random choice indexes into ordered containers, so
// the partition drawn for a seed is reproducible.
#include "graph_partition.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "diagnostics.h"

namespace quorle {

namespace {

std::string walk_text(const char* label, const std::vector<int>& walk) {
  std::ostringstream line;
  line << label;
  for (int v : walk) line << " " << v;
  return line.str();
}

int pick(const std::vector<int>& items, RNG& gen) {
  const double u = gen.uniform(0.0, 1.0);
  return items[static_cast<std::size_t>(std::floor(u * items.size()))];
}

}  // namespace

void wilson(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices, RNG& gen) {
  const int n = static_cast<int>(vertices.size());
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  std::map<int, bool> in_tree;
  for (int v : vertices) in_tree[v] = false;
  const std::vector<int> list(vertices.begin(), vertices.end());
  if (n == 0) return;

  in_tree[pick(list, gen)] = true;
  if (n == 1) return;

  // A walk that has not met the tree after 10 n^3 steps is abandoned.
  const double max_steps = 10.0 * std::pow(static_cast<double>(n), 3.0);
  for (int walk_number = 1;; ++walk_number) {
    std::vector<int> off;
    for (int v : list)
      if (!in_tree[v]) off.push_back(v);
    const int start = pick(off, gen);

    std::map<int, bool> on_walk;
    for (int v : vertices) on_walk[v] = false;
    std::vector<int> walk = {start};
    on_walk[start] = true;
    edge_list walk_edges;
    double steps = 0.0;
    int cur = start;

    // Loop-erased random walk from `start` until it meets the tree. Walk edge k joins walk
    // vertex k to walk vertex k+1, so erasing a loop back to vertex position q keeps edges
    // 0 .. q-1.
    while (!in_tree[cur] && steps < max_steps) {
      const edge_list& out = emap[cur];
      if (out.empty()) {
        tree_edges.clear();
        break;
      }
      std::vector<double> weights;
      weights.reserve(out.size());
      for (const edge& e : out) weights.push_back(e.weight);
      const edge e = out[gen.categorical(weights)];
      const int next = e.sink;
      if (on_walk[next]) {
        if (next == walk.front()) {
          walk.assign(1, next);
          walk_edges.clear();
        } else {
          auto at = std::find(walk.begin(), walk.end(), next);
          if (at == walk.end()) {
            print_line("[wilson]: LERW trying to re-visit ", next, " but could not find last visit");
            print_line(walk_text("  LERW currently contains:", walk));
            fail("could not perform loop-erasure");
          }
          const std::size_t q = at - walk.begin();
          walk.resize(q + 1);
          walk_edges.resize(q);
        }
        for (auto& entry : on_walk) entry.second = false;
        for (int v : walk) {
          if (on_walk[v]) {
            print_line("[wilson]: After popping cycle, our LERW visits a vertex twice!");
            print_line(walk_text("  LERW currently contains:", walk));
            fail("LERW somehome contains a loop...");
          }
          on_walk[v] = true;
        }
      } else {
        walk.push_back(next);
        walk_edges.push_back(e);
        on_walk[next] = true;
      }
      cur = next;
      steps += 1.0;
    }
    if (steps == max_steps) {
      std::ostringstream line;
      line << "[wilson]: inner loop did not hit tree in " << max_steps << " steps. stopping now";
      print_line(line.str());
      print_line(walk_text("  LERW currently contains :", walk));
      fail("may need to increase number of steps allowed for inner loop!");
    }
    tree_edges.insert(tree_edges.end(), walk_edges.begin(), walk_edges.end());
    for (int v : walk) in_tree[v] = true;

    bool spanned = true;
    for (const auto& entry : in_tree) spanned = spanned && entry.second;
    if (spanned) return;
    if (walk_number > n) {
      print_line(
          "[wilson]: unable to reach every vertex in the graph. returning an empty set of edges");
      tree_edges.clear();
      return;
    }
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
                     const edge_list& edges, int cut_type, RNG& gen) {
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
  if (cut_type == 0) {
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
