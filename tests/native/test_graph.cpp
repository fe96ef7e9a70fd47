// Graph utilities over level sets: induced edges, the symmetric edge map and its warnings,
// removal of repeated edges, depth-first search with its two failures, and connected
// components in their documented order.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "graph.h"
#include "helpers.h"

using quorle::build_symmetric_edge_map;
using quorle::component_list;
using quorle::edge;
using quorle::edge_list;
using quorle::edge_map;
using quorle::find_components;
using quorle::get_induced_edges;
using quorle::get_unique_edges;
using quorle::vertex_set;
using testing_r::capture_console;
using testing_r::stop_message;

namespace {

using edge_tuple = std::tuple<int, int, double>;

// Shorthand for building an edge in the tables; leaving out the third argument gives weight 1.0,
// so e(0, 1) appears as {0, 1, 1.0} in the expected tuples.
edge e(int source, int sink, double weight = 1.0) {
  return edge{source, sink, weight};
}

// Turns edges into tuples, which bring element-wise equality, so a comparison covers source, sink
// and weight at once and in list order. Weights are compared exactly, which suits code that should
// carry them through without arithmetic.
std::vector<edge_tuple> as_tuples(const edge_list& edges) {
  std::vector<edge_tuple> out;
  for (const edge& x : edges) out.emplace_back(x.source, x.sink, x.weight);
  return out;
}

// Assigns through out[v] even when the list is empty, so an isolated vertex stays as a key with no
// edges. An edge map that lacks the vertex altogether therefore compares as different.
std::map<int, std::vector<edge_tuple>> as_tuples(const edge_map& emap) {
  std::map<int, std::vector<edge_tuple>> out;
  for (const auto& [v, edges] : emap) out[v] = as_tuples(edges);
  return out;
}

// Builds the three console lines expected for one rejected edge. The vertex text is glued straight
// after the colon, so callers pass it with a leading space before each number, as in " 0 1", or as
// an empty string when there are no vertices.
std::vector<std::string> outside_warning(int source, int sink, const std::string& vertices) {
  return {
      "[build_symmetric_edge_map]: Supplied set includes an edge with one vertex outside set of "
      "supplied vertices!",
      "  edge is from " + std::to_string(source) + " to " + std::to_string(sink),
      "  Supplied vertices:" + vertices};
}

// Concatenates warning blocks in the order given, so two rejected edges become one six-line list
// that also fixes which edge is reported first.
std::vector<std::string> joined(std::vector<std::vector<std::string>> blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

TEST(GraphEdges, EdgeIsAPlainSixteenByteRecordWithUnitDefaultWeight) {
  // Checked at compile time, so a changed layout breaks the build of this test rather than failing
  // at run time.
  static_assert(sizeof(edge) == 16, "edge is two ints and a double");
  edge x;
  EXPECT_EQ(x.weight, 1.0);
}

// An edge survives only if both of its ends are in the set. In the path case the set {0, 1, 3}
// keeps 0-1 but drops 1-2 and 2-3, because 2 is absent from it even though 1 and 3 are present.
TEST(GraphEdges, InducedEdgesKeepOnlyEdgesInsideTheSetInInputOrder) {
  struct induced_case {
    std::string name;
    edge_list edges;
    vertex_set vertices;
    edge_list want;
  };
  const std::vector<induced_case> cases = {
      {"path", {e(0, 1), e(1, 2), e(2, 3)}, {0, 1, 3}, {e(0, 1)}},
      {"order, orientation and weights kept",
       {e(2, 0, 0.5), e(1, 1, 2.0), e(0, 3), e(3, 1), e(0, 2, 0.25), e(2, 0, 0.75)},
       {0, 1, 2},
       {e(2, 0, 0.5), e(1, 1, 2.0), e(0, 2, 0.25), e(2, 0, 0.75)}},
      {"one end outside either way", {e(5, 1), e(1, 5), e(5, 5)}, {1}, {}},
      {"no vertices", {e(0, 1)}, {}, {}},
      {"no edges", {}, {0, 1}, {}},
      {"negative codes", {e(-1, -2, 3.0), e(-1, 2)}, {-2, -1}, {e(-1, -2, 3.0)}},
  };
  for (const induced_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call so that the second comparison can show that the edge list passed in
    // is left as it was.
    const edge_list input = c.edges;
    EXPECT_EQ(as_tuples(get_induced_edges(c.edges, c.vertices)), as_tuples(c.want));
    EXPECT_EQ(as_tuples(c.edges), as_tuples(input));
  }
}

TEST(GraphEdgeMap, StoresBothDirectionsUnderEachEndAndAnEntryForEveryVertex) {
  struct map_case {
    std::string name;
    edge_list edges;
    vertex_set vertices;
    std::map<int, std::vector<edge_tuple>> want;
  };
  // In the second case e(2, 0, 0.5) goes under 2 as written and under 0 turned round to {0, 2,
  // 0.5}. The later e(0, 2, 0.5) does the same again, so vertex 0 ends with three entries: to 2,
  // to 1 and to 2. A self-loop has the same key for both directions and so lands twice in one
  // list.
  const std::vector<map_case> cases = {
      {"one weighted edge, one isolated vertex",
       {e(0, 1, 2.5)},
       {0, 1, 2},
       {{0, {{0, 1, 2.5}}}, {1, {{1, 0, 2.5}}}, {2, {}}}},
      {"edges appended in input order, repeats kept",
       {e(2, 0, 0.5), e(0, 1), e(1, 2, 3.0), e(0, 2, 0.5)},
       {0, 1, 2},
       {{0, {{0, 2, 0.5}, {0, 1, 1.0}, {0, 2, 0.5}}},
        {1, {{1, 0, 1.0}, {1, 2, 3.0}}},
        {2, {{2, 0, 0.5}, {2, 1, 3.0}, {2, 0, 0.5}}}}},
      {"a self-loop is stored twice", {e(4, 4, 0.1)}, {4}, {{4, {{4, 4, 0.1}, {4, 4, 0.1}}}}},
      {"no edges", {}, {3, 7}, {{3, {}}, {7, {}}}},
      {"no vertices, no edges", {}, {}, {}},
  };
  for (const map_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the map held before is cleared.
    edge_map emap = {{9, {e(9, 8)}}, {0, {e(0, 5)}}};
    // Capture starts before the call so that the empty-text check below proves that valid input
    // prints nothing.
    capture_console console;
    build_symmetric_edge_map(emap, c.edges, c.vertices);
    EXPECT_EQ(as_tuples(emap), c.want);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(GraphEdgeMap, EdgesLeavingTheVertexSetAreReportedAndSkipped) {
  struct warn_case {
    std::string name;
    edge_list edges;
    vertex_set vertices;
    std::map<int, std::vector<edge_tuple>> want;
    std::vector<std::string> lines;
  };
  // A rejected edge does not end the build: in the first case 0-5 sits between two valid edges and
  // the one after it is still stored. Nothing is added for the outside vertex, so 5 never becomes
  // a key. An edge with both ends outside, such as 8-9, gets a single warning block. The set
  // written as {3, 2, 10} is reported in ascending order.
  const std::vector<warn_case> cases = {
      {"sink outside",
       {e(0, 1), e(0, 5), e(1, 0, 0.5)},
       {0, 1},
       {{0, {{0, 1, 1.0}, {0, 1, 0.5}}}, {1, {{1, 0, 1.0}, {1, 0, 0.5}}}},
       outside_warning(0, 5, " 0 1")},
      {"source outside, then both ends outside",
       {e(7, 2), e(2, 3, 4.0), e(8, 9)},
       {3, 2, 10},
       {{2, {{2, 3, 4.0}}}, {3, {{3, 2, 4.0}}}, {10, {}}},
       joined({outside_warning(7, 2, " 2 3 10"), outside_warning(8, 9, " 2 3 10")})},
      {"no vertices", {e(0, 1)}, {}, {}, outside_warning(0, 1, "")},
  };
  for (const warn_case& c : cases) {
    SCOPED_TRACE(c.name);
    edge_map emap;
    capture_console console;
    build_symmetric_edge_map(emap, c.edges, c.vertices);
    EXPECT_EQ(as_tuples(emap), c.want);
    EXPECT_EQ(console.lines(), c.lines);
    // Comparing lines does not pin down how the output ends, so this checks that the last warning
    // line is terminated.
    EXPECT_EQ(console.text().back(), '\n');
  }
}

TEST(GraphEdges, UniqueEdgesKeepTheFirstOccurrenceOfEachVertexPair) {
  struct unique_case {
    std::string name;
    edge_list edges;
    edge_list want;
  };
  // The pair is compared without regard to direction, and position decides which copy stays, not
  // weight. In the first case 1-2 with weight 0.3 is kept although a later repeat is heavier (0.9)
  // and another is lighter (0.1). The survivor also keeps its own orientation, so 3-4 is not
  // replaced by 4-3.
  const std::vector<unique_case> cases = {
      {"repeats in both orientations",
       {e(1, 2, 0.3), e(2, 1, 0.9), e(1, 2, 0.1), e(3, 4, 0.5)},
       {e(1, 2, 0.3), e(3, 4, 0.5)}},
      {"first-occurrence order and orientation",
       {e(3, 4, 0.2), e(1, 2), e(4, 3), e(2, 1, 0.7), e(2, 3), e(3, 2, 0.4)},
       {e(3, 4, 0.2), e(1, 2), e(2, 3)}},
      {"distinct edges untouched",
       {e(0, 1), e(1, 2), e(2, 0), e(0, 0)},
       {e(0, 1), e(1, 2), e(2, 0), e(0, 0)}},
      {"shared vertices are not repeats", {e(0, 1), e(0, 2), e(2, 1)}, {e(0, 1), e(0, 2), e(2, 1)}},
      {"self-loops", {e(5, 5, 1.5), e(5, 5, 2.5), e(5, 6)}, {e(5, 5, 1.5), e(5, 6)}},
      {"one edge", {e(8, 9, 0.5)}, {e(8, 9, 0.5)}},
      {"empty", {}, {}},
  };
  for (const unique_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeats are removed in place, so the call works on a copy of the constant table row.
    edge_list edges = c.edges;
    get_unique_edges(edges);
    EXPECT_EQ(as_tuples(edges), as_tuples(c.want));
  }
}

TEST(GraphDfs, VisitsInPreOrderTakingNeighboursInEdgeMapOrder) {
  // 0 - 3, 0 - 1, 3 - 2, 1 - 2 and the separate edge 4 - 5.
  edge_map emap;
  // Edge order fixes the neighbour order: vertex 0 lists 3 before 1, and vertex 2 also lists 3
  // before 1. From 0 the search goes to 3, from there to 2 and then to 1, giving 0, 3, 2, 1. By
  // the time it returns to 0, neighbour 1 has already been visited.
  build_symmetric_edge_map(emap, {e(0, 3), e(0, 1), e(3, 2), e(1, 2), e(4, 5)}, {0, 1, 2, 3, 4, 5});
  struct dfs_case {
    std::string name;
    int start;
    std::map<int, bool> visited;
    std::vector<int> component;  // appended to
    std::vector<int> want;
    std::map<int, bool> want_visited;
  };
  // The search needs an entry for each neighbour it meets, so unvisited vertices are present as
  // false rather than left out.
  const std::map<int, bool> none = {{0, false}, {1, false}, {2, false},
                                    {3, false}, {4, false}, {5, false}};
  const std::vector<dfs_case> cases = {
      {"from 0",
       0,
       none,
       {},
       {0, 3, 2, 1},
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {5, false}}},
      {"from 2",
       2,
       none,
       {},
       {2, 3, 0, 1},
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {5, false}}},
      {"visited vertices are not entered",
       0,
       {{0, false}, {1, false}, {2, false}, {3, true}, {4, false}, {5, false}},
       {},
       {0, 1, 2},
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {5, false}}},
      {"appends to the component",
       5,
       none,
       {9},
       {9, 5, 4},
       {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}, {5, true}}},
  };
  for (const dfs_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search changes both the visited map and the component, so each case runs on copies of
    // its starting state.
    std::map<int, bool> visited = c.visited;
    std::vector<int> component = c.component;
    quorle::dfs(c.start, visited, component, emap);
    EXPECT_EQ(component, c.want);
    EXPECT_EQ(visited, c.want_visited);
  }
}

// The search keeps its own stack; the random partitions built on its components depend on the
// order it lists vertices in, so it must list them exactly as the recursive search does. The
// reference here is that recursion, written from the documented steps.
namespace {
// The visited check is made when an edge is reached, after the earlier neighbours have been fully
// explored. In a triangle with edges 0-1, 0-2 and 1-2, vertex 2 is therefore entered from 1 and
// skipped when 0 gets to it. A stack that marks neighbours as it pushes them could list them in a
// different order.
void recursive_dfs(int v, std::map<int, bool>& visited, std::vector<int>& component,
                   const edge_map& emap) {
  // Marking comes before the edges are walked; otherwise a self-loop or the reverse copy of an
  // edge would recurse without end.
  visited[v] = true;
  component.push_back(v);
  for (const edge& x : emap.at(v))
    if (!visited.at(x.sink)) recursive_dfs(x.sink, visited, component, emap);
}
}  // namespace

TEST(GraphDfs, ListsVerticesInTheRecursiveSearchOrderOnRandomGraphs) {
  // 200 random multigraphs over 30 vertices (self-loops and repeated edges included), from
  // sparse forests of short paths to dense graphs, searched from every unvisited vertex.
  const std::vector<double> u = testing_r::r_draws("set.seed(515); runif(200 * 241)");
  std::size_t k = 0;
  for (int g = 0; g < 200; ++g) {
    const int n_edges = static_cast<int>(u[k++] * 120);
    edge_list edges;
    // The index moves on by two even for edges that are not added, so each graph consumes the same
    // number of draws whatever its size, and the total matches the 200 * 241 requested.
    for (int m = 0; m < 120; ++m, k += 2)
      if (m < n_edges)
        edges.push_back(e(static_cast<int>(u[k] * 30), static_cast<int>(u[k + 1] * 30)));
    vertex_set vertices;
    // All 30 vertices are supplied, so no edge falls outside the set and isolated vertices still
    // get an edge map entry, which the reference search requires.
    for (int v = 0; v < 30; ++v) vertices.insert(v);
    edge_map emap;
    build_symmetric_edge_map(emap, edges, vertices);
    std::map<int, bool> visited, want_visited;
    // The two searches keep separate visited maps, so an error in one cannot hide in the other.
    for (int v : vertices) visited[v] = want_visited[v] = false;
    for (int v : vertices) {
      if (visited[v]) continue;
      std::vector<int> component, want;
      quorle::dfs(v, visited, component, emap);
      recursive_dfs(v, want_visited, want, emap);
      // A fatal assertion: after the first wrong order the two visited maps may disagree, and
      // later comparisons would mean little.
      ASSERT_EQ(component, want) << "graph " << g << ", from vertex " << v;
    }
    EXPECT_EQ(visited, want_visited);
  }
}

TEST(GraphDfs, EdgeMapAndVisitedMapThatDisagreeStopTheSearch) {
  struct stop_case {
    std::string name;
    int start;
    edge_map emap;
    std::map<int, bool> visited;
    std::vector<std::string> lines;
    std::string message;
    std::vector<int> component;  // what was appended before the stop
  };
  // The two messages tell the failures apart: the first is for a vertex with no edge map entry,
  // the second for a neighbour with no visited entry.
  const std::string no_vertex = "something is wrong with our edge map";
  const std::string no_entry = "something is wrong with our edge map or visited!";
  // What is left in the component shows when each check happens. A vertex is appended before its
  // edges are looked up, so a neighbour missing from the edge map is already listed: {0, 2}. A
  // visited entry is looked up before the neighbour is entered, so there 3 is not listed: {0, 1},
  // with 1 fully explored first.
  const std::vector<stop_case> cases = {
      {"start vertex not in the edge map",
       7,
       {{0, {e(0, 1)}}, {1, {e(1, 0)}}},
       {{0, false}, {1, false}, {7, false}},
       {"[dfs]: at vertex7", "keys in emap are: 0 1"},
       no_vertex,
       {7}},
      {"neighbour not in the edge map",
       0,
       {{0, {e(0, 2)}}},
       {{0, false}, {2, false}},
       {"[dfs]: at vertex2", "keys in emap are: 0"},
       no_vertex,
       {0, 2}},
      {"empty edge map", -4, {}, {}, {"[dfs]: at vertex-4", "keys in emap are:"}, no_vertex, {-4}},
      {"neighbour not in the visited map",
       0,
       {{0, {e(0, 1), e(0, 3)}}, {1, {e(1, 0)}}, {3, {e(3, 0)}}},
       {{0, false}, {1, false}},
       {"[dfs]: Traversing edges from 0 to 3", "  did not find entry for 3 in visited",
        "  keys of visited: 0 1"},
       no_entry,
       {0, 1}},
      // The start vertex is marked visited before its edges are looked at.
      {"start vertex missing from the visited map too",
       4,
       {{4, {e(4, 6)}}, {6, {e(6, 4)}}},
       {},
       {"[dfs]: Traversing edges from 4 to 6", "  did not find entry for 6 in visited",
        "  keys of visited: 4"},
       no_entry,
       {4}},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, bool> visited = c.visited;
    std::vector<int> component;
    capture_console console;
    // The component and visited map are held outside the lambda, so their state at the moment of
    // the stop can still be inspected afterwards.
    EXPECT_EQ(stop_message([&] { quorle::dfs(c.start, visited, component, c.emap); }), c.message);
    EXPECT_EQ(console.lines(), c.lines);
    EXPECT_EQ(component, c.component);
    // The start vertex is marked before anything can stop the search.
    EXPECT_TRUE(visited.at(c.start));
  }
}

TEST(GraphComponents, ComponentsAreOrderedBySmallestVertexAndListedDepthFirst) {
  struct comp_case {
    std::string name;
    edge_list edges;
    vertex_set vertices;
    component_list want;
  };
  // Edge order changes the order within a component, not the order of components. In the mixed
  // case 0 leads to 2 and then 4, the self-loop leaves 1 alone, and 3 is the smallest vertex left,
  // reaching 6 and then 5. Reversing the cycle's edges puts 3 ahead of 1 in the list of vertex 0,
  // hence 0, 3, 2, 1.
  const std::vector<comp_case> cases = {
      {"no edges", {}, {2, 5, 7}, {{2}, {5}, {7}}},
      {"no edges, no vertices", {}, {}, {}},
      {"two pairs and an isolated vertex",
       {e(3, 1), e(0, 4)},
       {0, 1, 2, 3, 4},
       {{0, 4}, {1, 3}, {2}}},
      {"path given out of order", {e(1, 2), e(0, 1)}, {0, 1, 2}, {{0, 1, 2}}},
      {"star at 0: neighbours in edge order", {e(0, 2), e(0, 1)}, {0, 1, 2}, {{0, 2, 1}}},
      {"cycle", {e(0, 1), e(1, 2), e(2, 3), e(3, 0)}, {0, 1, 2, 3}, {{0, 1, 2, 3}}},
      {"same cycle, edges reversed",
       {e(3, 0), e(2, 3), e(1, 2), e(0, 1)},
       {0, 1, 2, 3},
       {{0, 3, 2, 1}}},
      {"mixed, with a self-loop",
       {e(5, 6), e(2, 0), e(4, 2), e(6, 3), e(1, 1)},
       {0, 1, 2, 3, 4, 5, 6},
       {{0, 2, 4}, {1}, {3, 6, 5}}},
      {"negative codes", {e(10, -3)}, {-3, 4, 10}, {{-3, 10}, {4}}},
  };
  for (const comp_case& c : cases) {
    SCOPED_TRACE(c.name);
    component_list components = {{42}, {43, 44}};  // cleared first
    capture_console console;
    find_components(components, c.edges, c.vertices);
    EXPECT_EQ(components, c.want);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(GraphComponents, EdgesOutsideTheVertexSetAreWarnedAboutAndIgnored) {
  component_list components;
  capture_console console;
  // Both edges run through 1, which is not in the set: 0 and 2 end up apart.
  find_components(components, {e(0, 1), e(1, 2)}, {0, 2});
  EXPECT_EQ(components, (component_list{{0}, {2}}));
  EXPECT_EQ(console.lines(),
            joined({outside_warning(0, 1, " 0 2"), outside_warning(1, 2, " 0 2")}));

  // Edges but no vertices: the warnings and no component.
  capture_console inner;
  // The components from the first call are passed in again, so the empty result also shows that
  // old content is cleared when there is no vertex to search from.
  find_components(components, {e(3, 4)}, {});
  EXPECT_TRUE(components.empty());
  EXPECT_EQ(inner.lines(), outside_warning(3, 4, ""));
}
