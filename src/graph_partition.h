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

// Appends the edges of a random spanning tree (uniform over spanning trees when the weights are
// equal) of a connected graph. On a graph with a vertex that has no edge, the walk from that
// vertex empties `tree_edges`, but later walks append again, so the result need not span.
void wilson(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices, RNG& gen);

// Replaces `tree_edges` by a minimum spanning tree (weights must lie below 1); empty on failure.
void boruvka(edge_list& tree_edges, const edge_list& edges, const vertex_set& vertices);

}  // namespace quorle

#endif
