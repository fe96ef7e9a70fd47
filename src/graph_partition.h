// Random two-way partitions of a categorical modifier's levels that respect its level graph:
// whole components go to either side when the induced graph is disconnected; otherwise a random
// spanning tree (Wilson's loop-erased random walks, or Boruvka's minimum spanning tree under
// random weights) is cut at one edge, leaving two connected pieces.
#ifndef QUORLE_GRAPH_PARTITION_H
#define QUORLE_GRAPH_PARTITION_H

#include <set>
#include <vector>

#include "graph.h"
#include "rng.h"

namespace quorle {

// cut_type 0 draws the spanning tree with wilson (the registered fits' draws), 1 with boruvka
// under random weights. With `between_bridges`, cut type 0 uses bridged_wilson instead: the same
// law of partitions, in time that long chains of levels and weak bridges do not inflate.
void graph_partition(const vertex_set& vertices, std::set<int>& l_vals, std::set<int>& r_vals,
                     const edge_list& edges, int cut_type, RNG& gen, bool between_bridges = false);

// Flags the bridges among `edges` (whose endpoints must all lie in `vertices`): one entry per
// edge, 1 for an edge on no cycle. Parallel edges and self-loops are never bridges.
std::vector<char> find_bridges(const edge_list& edges, const vertex_set& vertices);

// A random spanning tree as wilson draws it, with every bridge taken as it is and the walks run
// inside each piece left when the bridges are removed (pieces in order of their smallest
// level, bridges first in edge-list order).
void bridged_wilson(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices,
                    RNG& gen);

// The largest ratio of edge weights that bridged_wilson accepts within a piece: its walks slow
// down in proportion to that ratio (a walk must leave a set of levels through its weak edges).
constexpr double max_cycle_weight_ratio = 1e3;

// Stops with a message when two edges of one piece (edges joined by cycles) of a level graph
// have weights further apart than max_cycle_weight_ratio; `modifier` (1-based) names the graph.
void check_cycle_weight_ratio(const edge_list& edges, const vertex_set& vertices, int modifier);

// Appends the edges of a random spanning tree of a connected graph, drawn with probability
// proportional to the product of its edge weights (uniform over spanning trees when the weights
// are equal): walk by walk, the path from each walk's start toward the tree, each edge oriented
// from the start side. Stops on a graph that is not connected or has an edge whose weight is
// not a positive finite number, before drawing anything; otherwise the walks end with
// probability one, however unequal the weights, and check for user interrupts while they run.
void wilson(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices, RNG& gen);

// Replaces `tree_edges` by a minimum spanning tree (weights must lie below 1); empty on failure.
void boruvka(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices);

}  // namespace quorle

#endif
