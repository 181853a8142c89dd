/*
 * Tests route finding over a patch catalogue. Manifests are built from from/to pairs,
 * find_patch_path is asked for a route between two versions, and the route is turned into text for
 * comparison. The expected routes fix the rules: steps are directed, the fewest steps win, and
 * ties go by listing order. Versions must match exactly, including pre-release and build metadata,
 * and a query from a known version to itself gives an empty route. Other tests check that
 * find_patch_entry maps each step to its first listed catalogue entry, that build_version_graph
 * numbers versions in first-seen order and keeps parallel edges and self-loops, and that index
 * caps are reported as GraphError.
 */
#include "pursewarden/master_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace pursewarden;

namespace {

// The parse result is dereferenced unchecked, so only well-formed version text may be passed.
Version v(const char* text) { return *Version::parse(text); }
// Builds a version from numbers directly, for tests that generate thousands of versions in loops.
Version num(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  Version r;
  r.major = major;
  r.minor = minor;
  r.patch = patch;
  return r;
}

// A manifest whose patches are the given steps, in order.
MasterManifest with_steps(const std::vector<std::pair<const char*, const char*>>& steps) {
  // Entries are named p0, p1, ... by position, so a test can tell which listed entry a step came
  // from; {{"1.0.0","2.0.0"}} gives [{"entry":"p0","from":"1.0.0","to":"2.0.0"}].
  std::string patches = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) patches += ",";
    patches += R"({"entry":"p)" + std::to_string(i) + R"(","from":")" + steps[i].first + R"(","to":")" +
               steps[i].second + R"("})";
  }
  patches += "]";
  auto m = parse_master_manifest(R"({"versions":[],"patches":)" + patches + R"(,"variants":[]})");
  // A parse failure fails the test but still returns an empty manifest, so the calling case
  // carries on and fails visibly.
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : MasterManifest{};
}

// "a>b,b>c" for a route, "none" for no route.
std::string route_text(const std::optional<std::vector<Patch>>& route) {
  // "none" means no route, while "" means an empty route, as when from equals to and that version
  // is a node.
  if (!route) return "none";
  std::string out;
  for (const auto& p : *route) {
    if (!out.empty()) out += ",";
    out += p.from.to_string() + ">" + p.to.to_string();
  }
  return out;
}

struct RouteCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> steps;
  const char* from;
  const char* to;
  // Expected result in route_text form.
  const char* route;
};

// Each case gets a fresh manifest. The tie cases show that among equally short routes, the one
// whose first step is listed earliest wins, even if another route's later step is listed earlier.
TEST(FindPatchPath, Routes) {
  const RouteCase cases[] = {
      {"direct step", {{"1.0.0", "2.0.0"}}, "1.0.0", "2.0.0", "1.0.0>2.0.0"},
      {"steps are directed", {{"1.0.0", "2.0.0"}}, "2.0.0", "1.0.0", "none"},
      {"multi-step", {{"2.0.0", "3.0.0"}, {"1.0.0", "2.0.0"}, {"3.0.0", "4.0.0"}}, "1.0.0", "4.0.0",
       "1.0.0>2.0.0,2.0.0>3.0.0,3.0.0>4.0.0"},
      {"shortcut wins", {{"1.0.0", "2.0.0"}, {"2.0.0", "3.0.0"}, {"1.0.0", "3.0.0"}}, "1.0.0", "3.0.0",
       "1.0.0>3.0.0"},
      {"fewest steps over earlier listing",
       {{"1.0.0", "1.1.0"}, {"1.1.0", "1.2.0"}, {"1.2.0", "2.0.0"}, {"1.0.0", "1.5.0"}, {"1.5.0", "2.0.0"}},
       "1.0.0", "2.0.0", "1.0.0>1.5.0,1.5.0>2.0.0"},
      {"tie: first listed step from the start",
       {{"1.0.0", "1.2.0"}, {"1.0.0", "1.1.0"}, {"1.1.0", "2.0.0"}, {"1.2.0", "2.0.0"}}, "1.0.0", "2.0.0",
       "1.0.0>1.2.0,1.2.0>2.0.0"},
      {"tie: earliest first step wins over an earlier last step",
       {{"1.0.0", "1.1.0"}, {"1.0.0", "1.2.0"}, {"1.2.0", "2.0.0"}, {"1.1.0", "2.0.0"}}, "1.0.0", "2.0.0",
       "1.0.0>1.1.0,1.1.0>2.0.0"},
      {"no route between islands", {{"1.0.0", "2.0.0"}, {"3.0.0", "4.0.0"}}, "1.0.0", "4.0.0", "none"},
      {"unknown from", {{"1.0.0", "2.0.0"}}, "0.9.0", "2.0.0", "none"},
      {"unknown to", {{"1.0.0", "2.0.0"}}, "1.0.0", "3.0.0", "none"},
      {"same version with a node", {{"1.0.0", "2.0.0"}}, "2.0.0", "2.0.0", ""},
      {"same version without a node", {{"1.0.0", "2.0.0"}}, "3.0.0", "3.0.0", "none"},
      {"empty catalogue, same version", {}, "1.0.0", "1.0.0", "none"},
      {"duplicate steps give one step", {{"1.0.0", "2.0.0"}, {"1.0.0", "2.0.0"}}, "1.0.0", "2.0.0", "1.0.0>2.0.0"},
      {"self-loop is never taken", {{"1.0.0", "1.0.0"}, {"1.0.0", "2.0.0"}, {"2.0.0", "2.0.0"}}, "1.0.0", "2.0.0",
       "1.0.0>2.0.0"},
      {"self-loop on same version", {{"1.0.0", "1.0.0"}}, "1.0.0", "1.0.0", ""},
      {"build metadata is a separate node", {{"1.0.0+a", "2.0.0"}, {"1.0.0", "1.5.0"}}, "1.0.0+a", "1.5.0", "none"},
      {"build metadata joined by a step",
       {{"1.0.0", "1.0.0+a"}, {"1.0.0+a", "2.0.0+a"}, {"2.0.0", "3.0.0"}}, "1.0.0", "2.0.0+a",
       "1.0.0>1.0.0+a,1.0.0+a>2.0.0+a"},
      {"pre-release is a separate node", {{"1.0.0-rc.1", "2.0.0"}}, "1.0.0", "2.0.0", "none"},
      {"cycle, forwards", {{"1.0.0", "2.0.0"}, {"2.0.0", "3.0.0"}, {"3.0.0", "1.0.0"}}, "1.0.0", "3.0.0",
       "1.0.0>2.0.0,2.0.0>3.0.0"},
      {"cycle, around", {{"1.0.0", "2.0.0"}, {"2.0.0", "3.0.0"}, {"3.0.0", "1.0.0"}}, "2.0.0", "1.0.0",
       "2.0.0>3.0.0,3.0.0>1.0.0"},
      {"cycle without the target", {{"1.0.0", "2.0.0"}, {"2.0.0", "1.0.0"}, {"3.0.0", "4.0.0"}}, "1.0.0", "4.0.0",
       "none"},
      {"downgrade step", {{"2.0.0", "1.0.0"}}, "2.0.0", "1.0.0", "2.0.0>1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = with_steps(c.steps);
    auto route = find_patch_path(m, v(c.from), v(c.to));
    EXPECT_EQ(route_text(route), c.route);
    // The same query gives the same route, also on a copy.
    MasterManifest copy = m;
    EXPECT_EQ(route_text(find_patch_path(copy, v(c.from), v(c.to))), c.route);
  }
}

// The shortest route from 1.0.0 to 1.3.0 takes the shortcut p3 (1.0.0>1.2.0) and then p2, so it
// has two steps, and the first resolves back to entry p3.
TEST(FindPatchPath, EveryStepHasAnEntry) {
  auto m = with_steps({{"1.0.0", "1.1.0"}, {"1.1.0", "1.2.0"}, {"1.2.0", "1.3.0"}, {"1.0.0", "1.2.0"}});
  auto route = find_patch_path(m, v("1.0.0"), v("1.3.0"));
  ASSERT_TRUE(route);
  ASSERT_EQ(route->size(), 2u);
  for (const auto& step : *route) EXPECT_TRUE(find_patch_entry(m, step)) << step.text();
  EXPECT_EQ(find_patch_entry(m, (*route)[0])->entry, "p3");
}

TEST(FindPatchPath, ManifestWithoutGraph) {
  // Lists composed in code rather than parsed get a graph for the query.
  MasterManifest m;
  m.patches = {{"a", {v("1.0.0"), v("2.0.0")}}, {"b", {v("2.0.0"), v("3.0.0")}}};
  EXPECT_EQ(route_text(find_patch_path(m, v("1.0.0"), v("3.0.0"))), "1.0.0>2.0.0,2.0.0>3.0.0");
  // Building through make_master_manifest attaches a graph. The reverse query from 3.0.0 to 1.0.0
  // finds nothing because steps only go forward.
  auto made = make_master_manifest({}, m.patches, {});
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->version_graph);
  EXPECT_EQ(route_text(find_patch_path(*made, v("3.0.0"), v("1.0.0"))), "none");
}

TEST(FindPatchPath, LongChainAndWideFan) {
  // A chain of 3000 steps with a fan of dead ends from every version.
  std::vector<MasterPatchEntry> patches;
  for (int i = 0; i < 3000; ++i) {
    Version a = num(0, 0, i), b = num(0, 0, i + 1);
    // At each version the dead end is listed before the chain step, so every version has two
    // outgoing steps and one of them leads to a 1.i.0 version with nowhere further to go.
    patches.push_back({"dead", {a, num(1, i, 0)}});
    patches.push_back({"step", {a, b}});
  }
  auto m = make_master_manifest({}, patches, {});
  ASSERT_TRUE(m);
  auto route = find_patch_path(*m, num(0, 0, 0), num(0, 0, 3000));
  ASSERT_TRUE(route);
  // The route must be exactly the 3000 chain steps in order, with no dead end taken.
  ASSERT_EQ(route->size(), 3000u);
  for (std::size_t i = 0; i < route->size(); ++i) {
    EXPECT_EQ((*route)[i].from, num(0, 0, i));
    EXPECT_EQ((*route)[i].to, num(0, 0, i + 1));
  }
}

TEST(FindPatchEntry, FirstListedEntryOfEveryStepOfALongRoute) {
  // 10,000 versions in a chain; each step listed twice, with a self-loop and a step back
  // listed before it, so the first entry of the pair must win over the others.
  constexpr int kSteps = 10'000;
  std::vector<MasterPatchEntry> patches;
  for (int i = 0; i < kSteps; ++i) {
    Version a = num(0, 0, i), b = num(0, 0, i + 1);
    patches.push_back({"loop" + std::to_string(i), {a, a}});
    patches.push_back({"back" + std::to_string(i), {b, a}});
    patches.push_back({"first" + std::to_string(i), {a, b}});
    patches.push_back({"second" + std::to_string(i), {a, b}});
  }
  auto m = make_master_manifest({}, patches, {});
  ASSERT_TRUE(m);
  auto route = find_patch_path(*m, num(0, 0, 0), num(0, 0, kSteps));
  ASSERT_TRUE(route);
  ASSERT_EQ(route->size(), static_cast<std::size_t>(kSteps));
  for (int i = 0; i < kSteps; ++i) {
    auto entry = find_patch_entry(*m, (*route)[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(entry) << i;
    ASSERT_EQ(entry->entry, "first" + std::to_string(i));
    ASSERT_EQ(entry->patch, (*route)[static_cast<std::size_t>(i)]);
  }
  // Self-loops are never part of a route, but find_patch_entry still finds them by exact from/to.
  EXPECT_EQ(find_patch_entry(*m, Patch{num(0, 0, 5), num(0, 0, 5)})->entry, "loop5");
  // Both versions are nodes, but 0.0.0>0.0.2 was never listed, so there is no entry.
  EXPECT_FALSE(find_patch_entry(*m, Patch{num(0, 0, 0), num(0, 0, 2)}));
  // 9.0.0 appears in no entry at all.
  EXPECT_FALSE(find_patch_entry(*m, Patch{num(9, 0, 0), num(0, 0, 1)}));

  // Lists changed after the graph was made are still searched as they stand.
  MasterManifest changed = *m;
  // This swaps first0 and second0, so second0 is now listed first for 0.0.0>0.0.1 and is returned.
  // Entries are read from the patches list as it now stands, not from the graph.
  std::swap(changed.patches[2], changed.patches[3]);
  EXPECT_EQ(find_patch_entry(changed, Patch{num(0, 0, 0), num(0, 0, 1)})->entry, "second0");
  // This replaces loop0 with a step between versions the graph never saw, and it is still found.
  changed.patches[0] = {"new", {num(7, 0, 0), num(8, 0, 0)}};
  EXPECT_EQ(find_patch_entry(changed, Patch{num(7, 0, 0), num(8, 0, 0)})->entry, "new");
  // This drops only second9999, so step 0>1 still resolves to second0.
  changed.patches.pop_back();
  EXPECT_EQ(find_patch_entry(changed, Patch{num(0, 0, 0), num(0, 0, 1)})->entry, "second0");
}

// Nodes are numbered as versions first appear, from before to: 2.0.0=0, 1.0.0=1, 3.0.0=2,
// 3.0.0+x=3. Edges are numbered by listing order, a..e=0..4.
TEST(VersionGraph, NodesAndEdgesFollowTheCatalogue) {
  std::vector<MasterPatchEntry> patches = {
      {"a", {v("2.0.0"), v("1.0.0")}},
      {"b", {v("1.0.0"), v("3.0.0")}},
      {"c", {v("1.0.0"), v("3.0.0")}},
      {"d", {v("3.0.0"), v("3.0.0")}},
      {"e", {v("3.0.0+x"), v("2.0.0")}},
  };
  auto parts = build_version_graph(patches);
  ASSERT_TRUE(parts) << parts.error().text();
  const auto& g = parts->graph;
  const auto& nodes = parts->nodes;
  ASSERT_EQ(g.node_count(), 4u);
  // Five entries give five edges, so the duplicate b/c pair and the self-loop d are all counted.
  ASSERT_EQ(g.edge_count(), 5u);
  ASSERT_EQ(nodes.size(), 4u);
  const char* order[] = {"2.0.0", "1.0.0", "3.0.0", "3.0.0+x"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(*g.node_weight(i), v(order[i]));
    EXPECT_EQ(*nodes.version_of(i), v(order[i]));
    EXPECT_EQ(nodes.node_of(v(order[i])), i);
  }
  EXPECT_FALSE(nodes.node_of(v("4.0.0")));
  // Indices past the last node give nullptr rather than failing.
  EXPECT_EQ(nodes.version_of(4), nullptr);
  EXPECT_EQ(g.node_weight(4), nullptr);

  // Parallel edges and the self-loop are all kept, with their adjacency both ways.
  auto out1 = g.outgoing(1);
  // From 1.0.0 the outgoing edges are b and c.
  EXPECT_EQ(std::vector<std::uint32_t>(out1.begin(), out1.end()), (std::vector<std::uint32_t>{1, 2}));
  auto in2 = g.incoming(2);
  // Into 3.0.0 come b, c and the self-loop d.
  EXPECT_EQ(std::vector<std::uint32_t>(in2.begin(), in2.end()), (std::vector<std::uint32_t>{1, 2, 3}));
  auto out2 = g.outgoing(2);
  // The only edge out of 3.0.0 is its self-loop d, since e starts from the separate node 3.0.0+x.
  EXPECT_EQ(std::vector<std::uint32_t>(out2.begin(), out2.end()), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(g.edge(3)->source, 2u);
  EXPECT_EQ(g.edge(3)->target, 2u);
  // Edge a carries weight 1.
  EXPECT_EQ(g.edge(0)->weight, 1u);
  EXPECT_EQ(g.edge(5), nullptr);
  // An out-of-range node gives an empty adjacency list.
  EXPECT_TRUE(g.outgoing(9).empty());
}

// The second argument to build_version_graph caps how many node and edge indices may be handed
// out.
TEST(VersionGraph, IndexLimits) {
  std::vector<MasterPatchEntry> patches = {{"a", {v("1.0.0"), v("2.0.0")}}, {"b", {v("2.0.0"), v("3.0.0")}}};

  // Two nodes fit; the third would need an index the graph cannot hand out.
  auto nodes = build_version_graph(patches, 2);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().kind(), CoreError::Kind::GraphError);
  EXPECT_EQ(nodes.error().text(),
            "Version/Patch graph error: the graph is at the maximum number of nodes for its index type");
  EXPECT_EQ(nodes.error().debug(), "GraphError(NodeIxLimit)");

  // Three nodes and three edges fit, but not a fourth edge.
  patches.push_back({"c", {v("1.0.0"), v("3.0.0")}});
  EXPECT_TRUE(build_version_graph(patches, 3));
  patches.push_back({"d", {v("1.0.0"), v("3.0.0")}});
  // Edge d would be the fourth edge under a cap of 3, so it is refused. A cap of 4 accepts it.
  auto edges = build_version_graph(patches, 3);
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().text(),
            "Version/Patch graph error: the graph is at the maximum number of edges for its index type");
  EXPECT_TRUE(build_version_graph(patches, 4));

  // A default graph has no nodes, so an edge from node 0 is out of bounds and a path query from
  // node 0 gives nothing.
  VersionGraph g;
  EXPECT_FALSE(g.add_edge(0, 0));
  EXPECT_EQ(g.add_edge(0, 0).error().kind, GraphError::Kind::NodeOutBounds);
  EXPECT_FALSE(g.shortest_path(0, 0));
}

}  // namespace
