// Small undirected graphs over the levels of one categorical modifier: the edge record and
// the routines that restrict, symmetrise and de-duplicate edge lists and find connected
// components. Outputs depend deterministically on input order, because the random choices made
// on top of them index into these containers.
#ifndef QUORLE_GRAPH_H
#define QUORLE_GRAPH_H

#include <map>
#include <set>
#include <vector>

namespace quorle {

struct edge {
  int source = 0;
  int sink = 0;
  double weight = 1.0;
};

using edge_list = std::vector<edge>;
using vertex_set = std::set<int>;
using edge_map = std::map<int, edge_list>;
using component_list = std::vector<std::vector<int>>;

edge_list get_induced_edges(const edge_list& edges, const vertex_set& vertices);
void build_symmetric_edge_map(edge_map& emap, const edge_list& edges, const vertex_set& vertices);
void get_unique_edges(edge_list& edges);
void dfs(int v, std::map<int, bool>& visited, std::vector<int>& component, const edge_map& emap);
void find_components(component_list& components, const edge_list& edges,
                     const vertex_set& vertices);

}  // namespace quorle

#endif
