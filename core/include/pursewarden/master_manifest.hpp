#pragma once
// The published catalogue: versions, patch steps and variants, with the
// directed graph of versions and patch steps and the route of fewest steps.
#include "pursewarden/error.hpp"
#include "pursewarden/json.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/semver.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pursewarden {

// Why the version graph refused an operation.
struct GraphError {
  enum class Kind { NodeIxLimit, EdgeIxLimit, NodeMissing, NodeOutBounds };
  Kind kind = Kind::NodeIxLimit;
  std::size_t node = 0;  // NodeMissing

  std::string text() const;
  // NodeIxLimit, NodeMissing(3), ...
  std::string debug() const;
  ForeignError foreign() const { return {text(), debug()}; }
};

// A directed graph whose nodes hold versions and whose edges are patch steps.
// Indices are handed out densely from 0; the all-ones value is never used.
class VersionGraph {
 public:
  using NodeIndex = std::uint32_t;
  using EdgeIndex = std::uint32_t;
  static constexpr std::uint32_t end = std::numeric_limits<std::uint32_t>::max();

  struct Edge {
    NodeIndex source;
    NodeIndex target;
    std::uint32_t weight;
  };

  // `index_limit` lowers the number of nodes and edges the graph may hold (for tests).
  explicit VersionGraph(std::uint32_t index_limit = end) : limit_(index_limit) {}

  Result<NodeIndex, GraphError> add_node(Version version);
  Result<EdgeIndex, GraphError> add_edge(NodeIndex source, NodeIndex target, std::uint32_t weight = 1);

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  const Version* node_weight(NodeIndex node) const;
  const Edge* edge(EdgeIndex edge) const;
  // Edge indices in order of addition.
  std::span<const EdgeIndex> outgoing(NodeIndex node) const;
  std::span<const EdgeIndex> incoming(NodeIndex node) const;

  // A route of fewest total weight as its node sequence (just `from` when from == to);
  // none when `to` cannot be reached or a node is unknown. Weights are all 1 here, so
  // this is a breadth-first search: nodes are expanded first come first served, each
  // node's outgoing edges in order of addition, and a node keeps the edge that reached
  // it first. Of the routes with fewest steps the result is the one whose edge indices,
  // read from the start, are smallest.
  std::optional<std::vector<NodeIndex>> shortest_path(NodeIndex from, NodeIndex to) const;

 private:
  struct Node {
    Version version;
    std::vector<EdgeIndex> out;
    std::vector<EdgeIndex> in;
  };
  std::uint32_t limit_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

// The two-way map between versions and their graph nodes, one pair per node.
class VersionNodes {
 public:
  // False when either side is already mapped.
  bool insert(const Version& version, VersionGraph::NodeIndex node);
  std::optional<VersionGraph::NodeIndex> node_of(const Version& version) const;
  const Version* version_of(VersionGraph::NodeIndex node) const;
  std::size_t size() const { return by_version_.size(); }

 private:
  std::unordered_map<Version, VersionGraph::NodeIndex> by_version_;
  std::unordered_map<VersionGraph::NodeIndex, Version> by_node_;
};

struct VersionGraphParts {
  VersionGraph graph;
  VersionNodes nodes;
};

struct MasterManifest {
  std::vector<MasterVersionEntry> versions;
  std::vector<MasterPatchEntry> patches;
  std::vector<VariantInfo> variants;
  // Built from `patches` by parse_master_manifest and never changed, so copies
  // share them. Not part of the JSON form.
  std::shared_ptr<const VersionGraph> version_graph;
  std::shared_ptr<const VersionNodes> version_nodes;

  // Compares the three lists; the graph follows from `patches`.
  friend bool operator==(const MasterManifest& a, const MasterManifest& b) {
    return a.versions == b.versions && a.patches == b.patches && a.variants == b.variants;
  }
};

// The graph and map of a patch list: node indices in order of first appearance,
// an entry's `from` before its `to`; one edge per entry, parallel edges and
// self-loops kept.
Result<VersionGraphParts, CoreError> build_version_graph(const std::vector<MasterPatchEntry>& patches,
                                                         std::uint32_t index_limit = VersionGraph::end);

// Attaches a freshly built graph and map to the manifest's lists.
Result<MasterManifest, CoreError> make_master_manifest(std::vector<MasterVersionEntry> versions,
                                                       std::vector<MasterPatchEntry> patches,
                                                       std::vector<VariantInfo> variants);

// Reads one JSON document (only whitespace after it) and builds the graph:
// SerializationError or GraphError.
Result<MasterManifest, CoreError> parse_master_manifest(std::string_view text);

// The steps of a route with the fewest patch steps, in travel order; empty when
// from == to and the version has a node; none when there is no route or either
// version has no node. A manifest without a graph (not made by parsing) gets one
// built for the query.
std::optional<std::vector<Patch>> find_patch_path(const MasterManifest& manifest, const Version& from,
                                                  const Version& to);

// The first entry of `version` (all five parts equal), compressed when
// `compressed_only` is set; points into the manifest.
const MasterVersionEntry* find_version_entry(const MasterManifest& manifest, const Version& version,
                                             bool compressed_only);

// A copy of the first entry of the step.
std::optional<MasterPatchEntry> find_patch_entry(const MasterManifest& manifest, const Patch& patch);

namespace json {

// The lists only; the graph is left empty (parse_master_manifest builds it).
JsonResult<MasterManifest> read_master_manifest(const Value& v);
void write(Writer& w, const MasterManifest& v);

}  // namespace json
}  // namespace pursewarden
