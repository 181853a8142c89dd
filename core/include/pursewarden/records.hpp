/*
 * Declares the manifest records as plain value types with member-wise equality, and a JSON reader
 * and writer for each. Reading goes through parse_document, which parses the whole text with
 * json::parse and then hands the tree to one typed reader; a parse error is returned before that
 * reader runs. Writing fills a json::Writer: to_compact and to_pretty return the text even when a
 * path was written lossy, while try_to_compact, try_to_pretty, append_compact and write_pretty
 * check Writer::ok afterwards and return its first error instead. Members marked as outside the
 * JSON form still take part in the defaulted equality.
 */
#pragma once
// The manifest records and their JSON forms: version manifests, item
// differences, patch manifests, the master catalogue entries and the
// installed variant manifest.
#include "pursewarden/datetime.hpp"
#include "pursewarden/json.hpp"
#include "pursewarden/semver.hpp"
#include "pursewarden/text.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pursewarden {

namespace fs = std::filesystem;

// Size of one file plus an optional checksum; an absent checksum and any present string compare
// unequal.
struct VersionItemMetadata {
  std::uint64_t file_size = 0;
  std::optional<std::string> checksum;

  friend bool operator==(const VersionItemMetadata&, const VersionItemMetadata&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

struct VersionItem {
  fs::path relative_path;
  std::uint64_t last_modified = 0;
  VersionItemMetadata metadata;

  friend bool operator==(const VersionItem&, const VersionItem&) = default;
};

// Defaulted equality also compares game_root, manifest_path and links, so two manifests with the
// same JSON form but different roots or links are unequal.
struct VersionManifest {
  Version version;
  DateTime created_at;
  std::uint64_t total_size = 0;
  std::vector<VersionItem> items;
  bool is_compressed = false;
  // Not part of any JSON form.
  fs::path game_root;
  fs::path manifest_path;
  // A scan's links (to files, folders or nowhere): never entered, never among the items.
  std::vector<VersionItem> links;

  friend bool operator==(const VersionManifest&, const VersionManifest&) = default;
};

// "version_manifest.json"
fs::path version_manifest_file_name();

// The per-side metadata of a modification, which, unlike VersionItemMetadata, also carries
// last_modified.
struct ItemDiffMetadata {
  std::uint64_t file_size = 0;
  std::optional<std::string> checksum;
  std::uint64_t last_modified = 0;

  friend bool operator==(const ItemDiffMetadata&, const ItemDiffMetadata&) = default;
  DebugNode debug_node() const;
};

// A tagged union by hand: kind selects which fields hold data, and the factories leave the others
// at their defaults. Equality compares every field, so a value built without a factory and holding
// leftovers in unused fields can differ from one that is otherwise the same.
struct ItemDiffType {
  enum class Kind { Removed, Added, Modified };
  Kind kind = Kind::Removed;
  VersionItemMetadata metadata;  // Removed, Added
  ItemDiffMetadata prev;         // Modified
  ItemDiffMetadata next;         // Modified
  // Because equality includes this flag, two Modified values with equal prev and next can still
  // differ here.
  bool is_content_different = false;  // Modified; never in JSON

  static ItemDiffType removed(VersionItemMetadata m) { return {Kind::Removed, std::move(m), {}, {}, false}; }
  static ItemDiffType added(VersionItemMetadata m) { return {Kind::Added, std::move(m), {}, {}, false}; }
  static ItemDiffType modified(ItemDiffMetadata prev, ItemDiffMetadata next, bool content_different) {
    return {Kind::Modified, {}, std::move(prev), std::move(next), content_different};
  }

  friend bool operator==(const ItemDiffType&, const ItemDiffType&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

struct ItemDiff {
  fs::path relative_path;
  ItemDiffType diff;

  friend bool operator==(const ItemDiff&, const ItemDiff&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

DebugNode diff_list_debug_node(const std::vector<ItemDiff>& diffs);

// file_size is optional, so it may be absent even when a patch file path is given.
struct PatchItem {
  fs::path patch_file_path;
  std::optional<std::uint64_t> file_size;
  ItemDiff diff;

  friend bool operator==(const PatchItem&, const PatchItem&) = default;
};

struct PatchManifest {
  Version from_version;
  Version to_version;
  std::vector<PatchItem> patch_items;

  friend bool operator==(const PatchManifest&, const PatchManifest&) = default;
};

// "patch_{from}_{to}.json"
std::string patch_manifest_file_name(const Version& from, const Version& to);

struct Patch {
  Version from;
  Version to;

  friend bool operator==(const Patch&, const Patch&) = default;
  // "From: {} -> To: {}"
  std::string text() const;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

struct MasterVersionEntry {
  Version version;
  fs::path path;
  std::uint64_t total_size = 0;
  bool is_compressed = false;

  friend bool operator==(const MasterVersionEntry&, const MasterVersionEntry&) = default;
};

// A catalogue entry pairing one patch step with the path of its entry; the step's from and to
// become one graph edge when the master catalogue is built.
struct MasterPatchEntry {
  fs::path entry;
  Patch patch;

  friend bool operator==(const MasterPatchEntry&, const MasterPatchEntry&) = default;
};

struct VariantInfo {
  std::string variant;
  std::vector<Version> versions;

  friend bool operator==(const VariantInfo&, const VariantInfo&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

// Same hand-made union as ItemDiffType: Patching uses from, to and current_patch, while Broken
// uses only diff. The factories clear the unused side so that equality behaves.
struct VersionState {
  enum class Kind { Patching, Broken };
  Kind kind = Kind::Patching;
  Version from;                       // Patching
  Version to;                         // Patching
  std::optional<Patch> current_patch;  // Patching
  std::vector<ItemDiff> diff;         // Broken

  static VersionState patching(Version from, Version to, std::optional<Patch> current) {
    return {Kind::Patching, std::move(from), std::move(to), std::move(current), {}};
  }
  static VersionState broken(std::vector<ItemDiff> diff) { return {Kind::Broken, {}, {}, {}, std::move(diff)}; }

  friend bool operator==(const VersionState&, const VersionState&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

// file_path is outside the JSON form but compared by the defaulted equality, as are the nested
// manifests' non-JSON members.
struct GameVariantManifest {
  fs::path install_root;
  std::string variant;
  Version current_version;
  VersionManifest manifest;
  std::optional<VersionManifest> compressed_manifest;
  std::optional<VersionState> state;
  // The file that stores this record; not part of any JSON form.
  fs::path file_path;

  friend bool operator==(const GameVariantManifest&, const GameVariantManifest&) = default;
};

namespace json {

// Readers from a document tree.
JsonResult<VersionItemMetadata> read_version_item_metadata(const Value& v);
JsonResult<VersionItem> read_version_item(const Value& v);
JsonResult<VersionManifest> read_version_manifest(const Value& v);
JsonResult<ItemDiffMetadata> read_item_diff_metadata(const Value& v);
JsonResult<ItemDiffType> read_item_diff_type(const Value& v);
JsonResult<ItemDiff> read_item_diff(const Value& v);
JsonResult<PatchItem> read_patch_item(const Value& v);
JsonResult<PatchManifest> read_patch_manifest(const Value& v);
JsonResult<Patch> read_patch(const Value& v);
JsonResult<MasterVersionEntry> read_master_version_entry(const Value& v);
JsonResult<MasterPatchEntry> read_master_patch_entry(const Value& v);
JsonResult<VariantInfo> read_variant_info(const Value& v);
JsonResult<VersionState> read_version_state(const Value& v);
JsonResult<GameVariantManifest> read_game_variant_manifest(const Value& v);
JsonResult<Version> read_version(const Value& v);
JsonResult<DateTime> read_datetime(const Value& v);

// Whole documents: only whitespace may follow the value.
template <class F>
auto parse_document(std::string_view text, F&& reader) -> decltype(reader(std::declval<const Value&>())) {
  auto doc = parse(text);
  if (!doc) return fail(std::move(doc).error());
  return reader(*doc);
}
// Same as above; json::parse reads the stream to its end, and a read failure comes back as the
// parse error.
template <class F>
auto parse_document(std::istream& in, F&& reader) -> decltype(reader(std::declval<const Value&>())) {
  auto doc = parse(in);
  if (!doc) return fail(std::move(doc).error());
  return reader(*doc);
}

void write(Writer& w, const VersionItemMetadata& v);
void write(Writer& w, const VersionItem& v);
void write(Writer& w, const VersionManifest& v);
void write(Writer& w, const ItemDiffMetadata& v);
void write(Writer& w, const ItemDiffType& v);
void write(Writer& w, const ItemDiff& v);
void write(Writer& w, const PatchItem& v);
void write(Writer& w, const PatchManifest& v);
void write(Writer& w, const Patch& v);
void write(Writer& w, const MasterVersionEntry& v);
void write(Writer& w, const MasterPatchEntry& v);
void write(Writer& w, const VariantInfo& v);
void write(Writer& w, const VersionState& v);
void write(Writer& w, const GameVariantManifest& v);
void write(Writer& w, const Version& v);
void write(Writer& w, const DateTime& v);

// The writer's error state is not checked here, so a path that is not valid UTF-8 still yields
// text, written lossy.
template <class T>
std::string to_compact(const T& v) {
  Writer w(false);
  write(w, v);
  return w.take();
}

template <class T>
std::string to_pretty(const T& v) {
  Writer w(true);
  write(w, v);
  return w.take();
}

// As above, but a value that cannot be written exactly (a path that is not valid
// UTF-8) fails the write instead of being written lossy.
template <class T>
JsonResult<std::string> try_to_compact(const T& v) {
  Writer w(false);
  write(w, v);
  // write runs to completion before this check, so the text may be half-built, but only the first
  // recorded error is returned and the text is dropped.
  if (!w.ok()) return fail(*w.error());
  return w.take();
}

template <class T>
JsonResult<std::string> try_to_pretty(const T& v) {
  Writer w(true);
  write(w, v);
  if (!w.ok()) return fail(*w.error());
  return w.take();
}

// Appends the compact form to `out`; on failure `out` is left as it was.
template <class T>
Status append_compact(std::string& out, const T& v) {
  // The whole text is produced before anything touches `out`, which is why a failed write leaves
  // it unchanged.
  auto text = try_to_compact(v);
  if (!text) return fail(std::move(text).error());
  out += *text;
  return {};
}

// Writes the pretty form to a stream. Nothing is written when a value fails;
// a stream that refuses the write is an error.
Status write_stream(std::ostream& out, std::string_view text);
template <class T>
Status write_pretty(std::ostream& out, const T& v) {
  // Building the full text first means the stream receives nothing when a value fails; only then
  // does write_stream report a refused write.
  auto text = try_to_pretty(v);
  if (!text) return fail(std::move(text).error());
  return write_stream(out, *text);
}

}  // namespace json
}  // namespace pursewarden
