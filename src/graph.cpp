// Graph utilities over level sets. Graphs are tiny (the levels of one modifier), so plain
// ordered containers and quadratic scans are used throughout.
#include "graph.h"

#include <sstream>

#include "diagnostics.h"

namespace quorle {

edge_list get_induced_edges(const edge_list& edges, const vertex_set& vertices) {
  edge_list induced;
  for (const edge& e : edges) {
    if (vertices.count(e.source) && vertices.count(e.sink)) induced.push_back(e);
  }
  return induced;
}

void build_symmetric_edge_map(edge_map& emap, const edge_list& edges, const vertex_set& vertices) {
  emap.clear();
  for (int v : vertices) emap[v];
  for (const edge& e : edges) {
    if (emap.count(e.source) && emap.count(e.sink)) {
      emap[e.source].push_back({e.source, e.sink, e.weight});
      emap[e.sink].push_back({e.sink, e.source, e.weight});
    } else {
      print_line(
          "[build_symmetric_edge_map]: Supplied set includes an edge with one vertex outside set "
          "of supplied vertices!");
      print_line("  edge is from ", e.source, " to ", e.sink);
      std::ostringstream line;
      line << "  Supplied vertices:";
      for (int v : vertices) line << " " << v;
      print_line(line.str());
    }
  }
}

void get_unique_edges(edge_list& edges) {
  if (edges.empty()) return;
  edge_list kept;
  for (const edge& e : edges) {
    bool seen = false;
    for (const edge& k : kept) {
      if ((k.source == e.source && k.sink == e.sink) || (k.source == e.sink && k.sink == e.source)) {
        seen = true;
        break;
      }
    }
    if (!seen) kept.push_back(e);
  }
  edges.swap(kept);
}

namespace {

// Where a depth-first search stands at one vertex: the vertex and its next edge to follow.
struct dfs_frame {
  int vertex;
  const edge_list* edges;
  std::size_t next;
};

// Marks v visited, appends it to the component and returns its edges (stops if v has no entry
// in the edge map).
const edge_list& enter(int v, std::map<int, bool>& visited, std::vector<int>& component,
                       const edge_map& emap) {
  visited[v] = true;
  component.push_back(v);
  auto found = emap.find(v);
  if (found == emap.end()) {
    print_line("[dfs]: at vertex", v);
    std::ostringstream keys;
    keys << "keys in emap are:";
    for (const auto& entry : emap) keys << " " << entry.first;
    print_line(keys.str());
    fail("something is wrong with our edge map");
  }
  return found->second;
}

}  // namespace

// Depth-first pre-order with neighbours in edge-map order. The pending vertices are kept on an
// explicit stack rather than the C stack: a path over tens of thousands of levels would
// otherwise nest as many calls and overflow it. Each frame resumes its vertex's edges exactly
// where a recursive call would return to, so the order (on which the random partitions built
// from components depend) is that of the recursive search.
void dfs(int v, std::map<int, bool>& visited, std::vector<int>& component, const edge_map& emap) {
  std::vector<dfs_frame> stack;
  stack.push_back({v, &enter(v, visited, component, emap), 0});
  while (!stack.empty()) {
    dfs_frame& top = stack.back();
    if (top.next == top.edges->size()) {
      stack.pop_back();
      continue;
    }
    const int from = top.vertex;
    const int w = (*top.edges)[top.next++].sink;
    auto seen = visited.find(w);
    if (seen == visited.end()) {
      print_line("[dfs]: Traversing edges from ", from, " to ", w);
      print_line("  did not find entry for ", w, " in visited");
      std::ostringstream keys;
      keys << "  keys of visited:";
      for (const auto& entry : visited) keys << " " << entry.first;
      print_line(keys.str());
      fail("something is wrong with our edge map or visited!");
    }
    if (!seen->second) stack.push_back({w, &enter(w, visited, component, emap), 0});
  }
}

void find_components(component_list& components, const edge_list& edges,
                     const vertex_set& vertices) {
  components.clear();
  if (edges.empty()) {
    for (int v : vertices) components.push_back({v});
    return;
  }
  std::map<int, bool> visited;
  for (int v : vertices) visited[v] = false;
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  for (int v : vertices) {
    if (visited[v]) continue;
    std::vector<int> component;
    dfs(v, visited, component, emap);
    components.push_back(std::move(component));
  }
}

}  // namespace quorle
