/*
 * Turns the patch list of a master manifest into a directed graph whose nodes are distinct
 * versions and whose edges are patches, and answers lookups over that graph. build_version_graph
 * maps each version to exactly one node through VersionNodes and adds one edge per patch, in list
 * order. make_master_manifest stores the graph and the mapping as shared immutable parts next to
 * the three lists. find_patch_path runs a breadth-first search for the route with the fewest
 * patches, and find_patch_entry uses the edge order to map an edge back to its entry. The JSON
 * reader and writer at the end handle the manifest's lists.
 */
#include "pursewarden/master_manifest.hpp"

#include <utility>

namespace pursewarden {

// Only NodeMissing includes a value, the node index, in its message.
std::string GraphError::text() const {
  switch (kind) {
    case Kind::NodeIxLimit: return "the graph is at the maximum number of nodes for its index type";
    case Kind::EdgeIxLimit: return "the graph is at the maximum number of edges for its index type";
    case Kind::NodeMissing: return "the node with index " + std::to_string(node) + " is missing from the graph";
    case Kind::NodeOutBounds: return "node indices out of bounds";
  }
  // Reached only for a kind value outside the enumerators.
  return "graph error";
}

std::string GraphError::debug() const {
  switch (kind) {
    case Kind::NodeIxLimit: return "NodeIxLimit";
    case Kind::EdgeIxLimit: return "EdgeIxLimit";
    case Kind::NodeMissing: return "NodeMissing(" + std::to_string(node) + ")";
    case Kind::NodeOutBounds: return "NodeOutBounds";
  }
  return "GraphError";
}

Result<VersionGraph::NodeIndex, GraphError> VersionGraph::add_node(Version version) {
  // limit_ caps the node count and the edge count alike. The check runs before the push, so the
  // highest index ever handed out is limit_ - 1.
  if (nodes_.size() >= limit_) return fail(GraphError{GraphError::Kind::NodeIxLimit});
  auto index = static_cast<NodeIndex>(nodes_.size());
  nodes_.push_back(Node{std::move(version), {}, {}});
  return index;
}

Result<VersionGraph::EdgeIndex, GraphError> VersionGraph::add_edge(NodeIndex source, NodeIndex target,
                                                                   std::uint32_t weight) {
  // Endpoints are checked before the edge limit, so an out-of-range endpoint reports NodeOutBounds
  // even when the graph is also full.
  if (source >= nodes_.size() || target >= nodes_.size()) return fail(GraphError{GraphError::Kind::NodeOutBounds});
  if (edges_.size() >= limit_) return fail(GraphError{GraphError::Kind::EdgeIxLimit});
  auto index = static_cast<EdgeIndex>(edges_.size());
  edges_.push_back(Edge{source, target, weight});
  // Each edge index is appended to its source's outgoing list and its target's incoming list, so
  // both lists keep insertion order.
  nodes_[source].out.push_back(index);
  nodes_[target].in.push_back(index);
  return index;
}

// An out-of-range index gives nullptr rather than an error, and edge does the same.
const Version* VersionGraph::node_weight(NodeIndex node) const {
  return node < nodes_.size() ? &nodes_[node].version : nullptr;
}

const VersionGraph::Edge* VersionGraph::edge(EdgeIndex e) const { return e < edges_.size() ? &edges_[e] : nullptr; }

std::span<const VersionGraph::EdgeIndex> VersionGraph::outgoing(NodeIndex node) const {
  if (node >= nodes_.size()) return {};
  return nodes_[node].out;
}

std::span<const VersionGraph::EdgeIndex> VersionGraph::incoming(NodeIndex node) const {
  if (node >= nodes_.size()) return {};
  return nodes_[node].in;
}

// Breadth-first search over outgoing edges. Edge weights are never consulted, so the route found
// has the fewest edges. When from equals to, the result is the one-node route, with no search.
std::optional<std::vector<VersionGraph::NodeIndex>> VersionGraph::shortest_path(NodeIndex from, NodeIndex to) const {
  if (from >= nodes_.size() || to >= nodes_.size()) return std::nullopt;
  if (from == to) return std::vector<NodeIndex>{from};

  // Predecessor of every reached node; `end` marks a node not reached yet.
  std::vector<NodeIndex> previous(nodes_.size(), end);
  std::vector<NodeIndex> queue;
  queue.reserve(nodes_.size());
  queue.push_back(from);
  // Marking the start as its own predecessor keeps it from being reached again and gives the
  // backward walk its stopping point.
  previous[from] = from;
  bool found = false;
  for (std::size_t head = 0; head < queue.size() && !found; ++head) {
    NodeIndex node = queue[head];
    for (EdgeIndex e : nodes_[node].out) {
      NodeIndex next = edges_[e].target;
      // A node that has already been reached is skipped. In breadth-first order, its first
      // predecessor already lies on a shortest route.
      if (previous[next] != end) continue;
      previous[next] = node;
      // The search ends when the goal is first discovered, without enqueuing it. found also stops
      // the outer loop.
      if (next == to) {
        found = true;
        break;
      }
      queue.push_back(next);
    }
  }
  if (!found) return std::nullopt;

  std::vector<NodeIndex> route;
  // Walks predecessors back from the goal, then reverses the list. For edges 0→1→2, previous is
  // {0,0,1}, the walk collects 2, 1 and then 0, and the result is 0, 1, 2.
  for (NodeIndex node = to; node != from; node = previous[node]) route.push_back(node);
  route.push_back(from);
  return std::vector<NodeIndex>(route.rbegin(), route.rend());
}

bool VersionNodes::insert(const Version& version, VersionGraph::NodeIndex node) {
  // A version or a node that is already mapped is rejected, so the two maps stay a one-to-one
  // pairing.
  if (by_version_.contains(version) || by_node_.contains(node)) return false;
  by_version_.emplace(version, node);
  by_node_.emplace(node, version);
  return true;
}

std::optional<VersionGraph::NodeIndex> VersionNodes::node_of(const Version& version) const {
  auto it = by_version_.find(version);
  if (it == by_version_.end()) return std::nullopt;
  return it->second;
}

const Version* VersionNodes::version_of(VersionGraph::NodeIndex node) const {
  auto it = by_node_.find(node);
  return it == by_node_.end() ? nullptr : &it->second;
}

Result<VersionGraphParts, CoreError> build_version_graph(const std::vector<MasterPatchEntry>& patches,
                                                         std::uint32_t index_limit) {
  VersionGraphParts parts{VersionGraph(index_limit), VersionNodes()};
  // Returns the existing node for a version or adds a new one, so each distinct version gets
  // exactly one node. A full graph turns into a CoreError.
  auto node_for = [&](const Version& version) -> Result<VersionGraph::NodeIndex, CoreError> {
    if (auto known = parts.nodes.node_of(version)) return *known;
    auto added = parts.graph.add_node(version);
    if (!added) return fail(CoreError::graph(added.error().foreign()));
    // This insert cannot collide: the version was just looked up, and the node index was just
    // created.
    parts.nodes.insert(version, *added);
    return *added;
  };
  // Edges are added in list order with weight 1, so edge i stands for patches[i]; find_patch_entry
  // relies on this. Duplicate patches become parallel edges.
  for (const auto& entry : patches) {
    PW_TRY_ASSIGN(auto from, node_for(entry.patch.from));
    PW_TRY_ASSIGN(auto to, node_for(entry.patch.to));
    auto edge = parts.graph.add_edge(from, to, 1);
    if (!edge) return fail(CoreError::graph(edge.error().foreign()));
  }
  return parts;
}

Result<MasterManifest, CoreError> make_master_manifest(std::vector<MasterVersionEntry> versions,
                                                       std::vector<MasterPatchEntry> patches,
                                                       std::vector<VariantInfo> variants) {
  PW_TRY_ASSIGN(auto parts, build_version_graph(patches));
  MasterManifest m;
  m.versions = std::move(versions);
  m.patches = std::move(patches);
  m.variants = std::move(variants);
  // Held as shared pointers to const, so copies of the manifest share one graph and one mapping.
  m.version_graph = std::make_shared<const VersionGraph>(std::move(parts.graph));
  m.version_nodes = std::make_shared<const VersionNodes>(std::move(parts.nodes));
  return m;
}

Result<MasterManifest, CoreError> parse_master_manifest(std::string_view text) {
  auto read = json::parse_document(text, json::read_master_manifest);
  if (!read) return fail(CoreError::serialization(json_foreign(read.error())));
  auto& m = *read;
  return make_master_manifest(std::move(m.versions), std::move(m.patches), std::move(m.variants));
}

std::optional<std::vector<Patch>> find_patch_path(const MasterManifest& manifest, const Version& from,
                                                  const Version& to) {
  const VersionGraph* graph = manifest.version_graph.get();
  const VersionNodes* nodes = manifest.version_nodes.get();
  std::optional<VersionGraphParts> built;
  // A manifest built without make_master_manifest may lack the graph. In that case one is built
  // for this call only, and a failed build gives nullopt, the same result as no route.
  if (!graph || !nodes) {
    auto parts = build_version_graph(manifest.patches);
    if (!parts) return std::nullopt;
    built.emplace(std::move(*parts));
    graph = &built->graph;
    nodes = &built->nodes;
  }

  auto start = nodes->node_of(from);
  auto goal = nodes->node_of(to);
  // An unknown version at either end means there is no route.
  if (!start || !goal) return std::nullopt;
  auto route = graph->shortest_path(*start, *goal);
  if (!route) return std::nullopt;

  std::vector<Patch> steps;
  // A route has at least one node, so this size never wraps. When from equals to, the result is an
  // empty list of steps.
  steps.reserve(route->size() - 1);
  for (std::size_t i = 1; i < route->size(); ++i) {
    const Version* a = nodes->version_of((*route)[i - 1]);
    const Version* b = nodes->version_of((*route)[i]);
    if (!a || !b) return std::nullopt;
    // Each step is the patch between two consecutive versions on the route.
    steps.push_back(Patch{*a, *b});
  }
  return steps;
}

const MasterVersionEntry* find_version_entry(const MasterManifest& manifest, const Version& version,
                                             bool compressed_only) {
  // Returns the first entry in list order whose version matches. With compressed_only,
  // uncompressed entries are passed over; nullptr means none matched.
  for (const auto& entry : manifest.versions) {
    if (entry.version == version && (!compressed_only || entry.is_compressed)) return &entry;
  }
  return nullptr;
}

std::optional<MasterPatchEntry> find_patch_entry(const MasterManifest& manifest, const Patch& patch) {
  // The graph has one edge per entry, added in list order, so an edge's index is its entry's
  // index and the first matching edge out of `from` is the first matching entry. This keeps
  // looking up every step of a long route linear.
  const VersionGraph* graph = manifest.version_graph.get();
  const VersionNodes* nodes = manifest.version_nodes.get();
  // The edge count must equal the entry count for edge indices to line up with entries. Otherwise
  // only the linear scan below runs.
  if (graph && nodes && graph->edge_count() == manifest.patches.size()) {
    auto from = nodes->node_of(patch.from);
    auto to = nodes->node_of(patch.to);
    if (from && to) {
      for (VersionGraph::EdgeIndex e : graph->outgoing(*from)) {
        if (graph->edge(e)->target != *to) continue;
        if (manifest.patches[e].patch == patch) return manifest.patches[e];
        break;  // the lists were changed after the graph was built: search them
      }
    }
  }
  // Linear fallback: returns the first entry whose patch is equal, or nullopt.
  for (const auto& entry : manifest.patches) {
    if (entry.patch == patch) return entry;
  }
  return std::nullopt;
}

namespace json {

JsonResult<MasterManifest> read_master_manifest(const Value& v) {
  static constexpr std::string_view name = "struct MasterManifest";
  auto versions = [](const Value& x) { return read_list(x, read_master_version_entry); };
  auto patches = [](const Value& x) { return read_list(x, read_master_patch_entry); };
  auto variants = [](const Value& x) { return read_list(x, read_variant_info); };
  MasterManifest m;
  if (v.is_array()) {
    const auto& a = v.items();
    // The positional form must hold exactly three lists, in the order versions, patches, variants.
    if (a.size() < 3) return fail(invalid_length(a.size(), std::string(name) + " with 3 elements"));
    if (a.size() > 3)
      return fail(Error{"trailing characters: invalid length " + std::to_string(a.size()) +
                        ", expected fewer elements in array"});
    PW_TRY_ASSIGN(m.versions, versions(a[0]));
    PW_TRY_ASSIGN(m.patches, patches(a[1]));
    PW_TRY_ASSIGN(m.variants, variants(a[2]));
    return m;
  }
  if (!v.is_object()) return fail(invalid_type(v, name));
  Slot<std::vector<MasterVersionEntry>> version_list;
  Slot<std::vector<MasterPatchEntry>> patch_list;
  Slot<std::vector<VariantInfo>> variant_list;
  // Keys other than these three are ignored. All three are required in the end.
  for (const auto& [key, value] : v.members()) {
    if (key == "versions") {
      PW_TRY(take(version_list, value, key, versions));
    } else if (key == "patches") {
      PW_TRY(take(patch_list, value, key, patches));
    } else if (key == "variants") {
      PW_TRY(take(variant_list, value, key, variants));
    }
  }
  PW_TRY_ASSIGN(m.versions, required(version_list, "versions"));
  PW_TRY_ASSIGN(m.patches, required(patch_list, "patches"));
  PW_TRY_ASSIGN(m.variants, required(variant_list, "variants"));
  return m;
}

void write(Writer& w, const MasterManifest& v) {
  // The manifest is always written in the object form, with all three keys.
  w.begin_object().key("versions").begin_array();
  for (const auto& e : v.versions) write(w, e);
  w.end_array().key("patches").begin_array();
  for (const auto& e : v.patches) write(w, e);
  w.end_array().key("variants").begin_array();
  for (const auto& e : v.variants) write(w, e);
  w.end_array().end_object();
}

}  // namespace json
}  // namespace pursewarden
