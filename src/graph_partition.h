// Random two-way partitions of a categorical modifier's levels that respect its level graph:
// whole components go to either side when the induced graph is disconnected; otherwise a random
// spanning tree (Wilson's loop-erased random walks, or Boruvka's minimum spanning tree under
// random weights) is cut at one edge, leaving two connected pieces.
#ifndef QUORLE_GRAPH_PARTITION_H
#define QUORLE_GRAPH_PARTITION_H

#include <set>

#include "graph.h"
#include "rng.h"

namespace quorle {

void graph_partition(const vertex_set& vertices, std::set<int>& l_vals, std::set<int>& r_vals,
                     const edge_list& edges, int cut_type, RNG& gen);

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
