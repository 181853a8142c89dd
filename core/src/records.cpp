/*
 * Names the manifest files, builds debug trees for the record types, and converts each record to
 * and from JSON. Most readers accept either a positional array or an object. Array elements come
 * in declaration order, with the length bounded by check_array. For objects, known keys are
 * collected into Slot values, unknown keys are ignored, and a missing required field is reported
 * by name; a missing optional field keeps a default. ItemDiffType and VersionState are tagged by
 * an object with one key that names the case. The writers always emit the object form with every
 * field.
 */
#include "pursewarden/records.hpp"

#include <ostream>

namespace pursewarden {

// The name built here is `version_manifest.json`.
fs::path version_manifest_file_name() { return fs::path("version_manifest").replace_extension("json"); }

std::string patch_manifest_file_name(const Version& from, const Version& to) {
  // The from version comes first and the to version second, so a patch and its reverse get
  // different names.
  return "patch_" + from.to_string() + "_" + to.to_string() + ".json";
}

namespace {

DebugNode checksum_node(const std::optional<std::string>& c) {
  return DebugNode::optional(c, [](const std::string& s) { return DebugNode::str(s); });
}

DebugNode version_node(const Version& v) { return v.debug_node(); }

}  // namespace

DebugNode VersionItemMetadata::debug_node() const {
  return DebugNode::structure("VersionItemMetadata")
      .field("file_size", DebugNode::number(file_size))
      .field("checksum", checksum_node(checksum));
}

DebugNode ItemDiffMetadata::debug_node() const {
  return DebugNode::structure("ItemDiffMetadata")
      .field("file_size", DebugNode::number(file_size))
      .field("checksum", checksum_node(checksum))
      .field("last_modified", DebugNode::number(last_modified));
}

DebugNode ItemDiffType::debug_node() const {
  switch (kind) {
    // Removed and Added carry only their single metadata record.
    case Kind::Removed: return DebugNode::tuple("Removed").item(metadata.debug_node());
    case Kind::Added: return DebugNode::tuple("Added").item(metadata.debug_node());
    // Unlike the JSON form, the debug tree also shows is_content_different.
    case Kind::Modified:
      return DebugNode::structure("Modified")
          .field("prev", prev.debug_node())
          .field("next", next.debug_node())
          .field("is_content_different", DebugNode::boolean(is_content_different));
  }
  return DebugNode::atom("");
}

DebugNode ItemDiff::debug_node() const {
  return DebugNode::structure("ItemDiff")
      .field("relative_path", DebugNode::path(relative_path))
      .field("diff", diff.debug_node());
}

DebugNode diff_list_debug_node(const std::vector<ItemDiff>& diffs) {
  auto list = DebugNode::list();
  for (const auto& d : diffs) list.item(d.debug_node());
  return list;
}

std::string Patch::text() const { return "From: " + from.to_string() + " -> To: " + to.to_string(); }

DebugNode Patch::debug_node() const {
  return DebugNode::structure("Patch").field("from", version_node(from)).field("to", version_node(to));
}

DebugNode VariantInfo::debug_node() const {
  auto list = DebugNode::list();
  for (const auto& v : versions) list.item(version_node(v));
  return DebugNode::structure("VariantInfo").field("variant", DebugNode::str(variant)).field("versions", std::move(list));
}

DebugNode VersionState::debug_node() const {
  // Every kind other than Patching renders as Broken, with its diff list.
  if (kind == Kind::Patching) {
    return DebugNode::structure("Patching")
        .field("from", version_node(from))
        .field("to", version_node(to))
        .field("current_patch", DebugNode::optional(current_patch, [](const Patch& p) { return p.debug_node(); }));
  }
  return DebugNode::structure("Broken").field("diff", diff_list_debug_node(diff));
}

namespace json {
namespace {

// RFC 3339 text of an instant. Years outside 0000..9999 (an offset can move a read
// time there) are written with a sign and at least four digits instead of failing.
std::string datetime_text(DateTime v) {
  // Shift by whole 400-year cycles, which keep month, day and time, into a writable range.
  // Computed from quotient and remainder, so that no value of `seconds` overflows.
  constexpr std::int64_t cycle = 146097LL * 86400;
  // This is floor division. For seconds = -1, k becomes -1 and rest becomes cycle - 1, which
  // formats as 2369-12-31T23:59:59, so the final year is 2369 - 400 = 1969.
  std::int64_t k = v.seconds / cycle;
  std::int64_t rest = v.seconds % cycle;
  if (rest < 0) {
    rest += cycle;
    --k;
  }
  // Whole seconds held in `nanos` carry into the shifted time, which has room for them.
  rest += v.nanos / 1000000000;
  // After the carry, nanos keeps only its sub-second part.
  DateTime shifted{rest, v.nanos % 1000000000};
  std::string text = shifted.to_rfc3339();
  // The year is taken from the first four characters of the shifted text and then moved back by
  // 400 years for each removed cycle.
  std::int64_t year = std::stoll(text.substr(0, 4)) + 400 * k;
  if (year >= 0 && year <= 9999) {
    std::string digits = std::to_string(year);
    // Years 0 to 9999 are written without a sign and zero-padded to four digits; year 5 gives
    // `0005`.
    return std::string(4 - digits.size(), '0') + digits + text.substr(4);
  }
  std::string digits = std::to_string(year < 0 ? -year : year);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  // Other years take a sign and at least four digits: -5 gives `-0005`, and 12000 gives `+12000`.
  return (year < 0 ? "-" : "+") + digits + text.substr(4);
}

// Visits the members of an object in document order.
template <class F>
Status for_members(const Value& v, std::string_view expected, F&& on_member) {
  // A value that is not an object fails with the caller's expected description, before any member
  // is visited.
  if (!v.is_object()) return fail(invalid_type(v, expected));
  // The first member whose callback fails stops the walk, and that error is returned.
  for (const auto& [key, value] : v.members()) PW_TRY(on_member(key, value));
  return {};
}

// Checks the length of a positional array form: at least `required`, at most `total` elements.
Status check_array(const Value& v, std::size_t required, std::size_t total, std::string_view expected) {
  // Callers check is_array first; this function only bounds the length.
  auto n = v.items().size();
  // Too few elements reports the full count `total`, even when the trailing elements are optional.
  if (n < required)
    return fail(invalid_length(n, std::string(expected) + " with " + std::to_string(total) + " elements"));
  if (n > total) return fail(invalid_length(n, "fewer elements in array"));
  return {};
}

template <class T, class F>
JsonResult<T> element(const Value& v, F&& reader) {
  return reader(v);
}

// These adapt read_optional to the one-argument reader shape that take and the array branches use.
auto optional_string = [](const Value& v) { return read_optional(v, read_string); };
auto optional_u64 = [](const Value& v) { return read_optional(v, read_u64); };

}  // namespace

JsonResult<Version> read_version(const Value& v) {
  // A value that is not a string fails before parsing. A parse failure carries the parser's own
  // message.
  if (!v.is_string()) return fail(invalid_type(v, "a semver version as a string"));
  VersionParseError err;
  auto parsed = Version::parse(v.as_string(), &err);
  if (!parsed) return fail(custom(err.text()));
  return std::move(*parsed);
}

JsonResult<DateTime> read_datetime(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "an RFC 3339 formatted date and time string"));
  std::string err;
  auto parsed = DateTime::parse_rfc3339(v.as_string(), &err);
  if (!parsed) return fail(custom(err));
  return std::move(*parsed);
}

JsonResult<VersionItemMetadata> read_version_item_metadata(const Value& v) {
  static constexpr std::string_view name = "struct VersionItemMetadata";
  if (v.is_array()) {
    // The array form needs both elements. The checksum element is read through optional_string.
    PW_TRY(check_array(v, 2, 2, name));
    VersionItemMetadata m;
    PW_TRY_ASSIGN(m.file_size, read_u64(v.items()[0]));
    PW_TRY_ASSIGN(m.checksum, optional_string(v.items()[1]));
    return m;
  }
  Slot<std::uint64_t> size;
  Slot<std::optional<std::string>> checksum;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "file_size") return take(size, val, k, read_u64);
    if (k == "checksum") return take(checksum, val, k, optional_string);
    return {};
  }));
  VersionItemMetadata m;
  PW_TRY_ASSIGN(m.file_size, required(size, "file_size"));
  // An absent checksum key leaves the field as it was constructed.
  if (checksum.seen()) m.checksum = std::move(*checksum.value);
  return m;
}

JsonResult<VersionItem> read_version_item(const Value& v) {
  static constexpr std::string_view name = "struct VersionItem";
  // Only the object form is accepted, because the metadata fields sit flattened in the same
  // object.
  if (!v.is_object()) return fail(invalid_type(v, name));
  Slot<fs::path> path;
  Slot<std::uint64_t> modified;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "relative_path") return take(path, val, k, read_path);
    if (k == "last_modified") return take(modified, val, k, read_u64);
    return {};
  }));
  VersionItem item;
  PW_TRY_ASSIGN(item.relative_path, required(path, "relative_path"));
  PW_TRY_ASSIGN(item.last_modified, required(modified, "last_modified"));
  // The metadata's fields stand flattened in the item's own object.
  Slot<std::uint64_t> size;
  Slot<std::optional<std::string>> checksum;
  // A second pass over the same members picks up the flattened metadata keys. Each pass ignores
  // the keys the other pass reads.
  for (const auto& [k, val] : v.members()) {
    if (k == "file_size") PW_TRY(take(size, val, k, read_u64));
    else if (k == "checksum") PW_TRY(take(checksum, val, k, optional_string));
  }
  // file_size is required here as well, so an item without it fails even though its own two fields
  // were present.
  PW_TRY_ASSIGN(item.metadata.file_size, required(size, "file_size"));
  if (checksum.seen()) item.metadata.checksum = std::move(*checksum.value);
  return item;
}

JsonResult<VersionManifest> read_version_manifest(const Value& v) {
  static constexpr std::string_view name = "struct VersionManifest";
  VersionManifest m;
  if (v.is_array()) {
    // The array takes four or five elements; the fifth, is_compressed, may be left out.
    PW_TRY(check_array(v, 4, 5, name));
    const auto& a = v.items();
    PW_TRY_ASSIGN(m.version, read_version(a[0]));
    PW_TRY_ASSIGN(m.created_at, read_datetime(a[1]));
    PW_TRY_ASSIGN(m.total_size, read_u64(a[2]));
    PW_TRY_ASSIGN(m.items, read_list(a[3], read_version_item));
    if (a.size() > 4) {
      PW_TRY_ASSIGN(m.is_compressed, read_bool(a[4]));
    }
    return m;
  }
  Slot<Version> version;
  Slot<DateTime> created;
  Slot<std::uint64_t> total;
  Slot<std::vector<VersionItem>> items;
  Slot<bool> compressed;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "version") return take(version, val, k, read_version);
    if (k == "created_at") return take(created, val, k, read_datetime);
    if (k == "total_size") return take(total, val, k, read_u64);
    if (k == "items") return take(items, val, k, [](const Value& x) { return read_list(x, read_version_item); });
    if (k == "is_compressed") return take(compressed, val, k, read_bool);
    return {};
  }));
  PW_TRY_ASSIGN(m.version, required(version, "version"));
  PW_TRY_ASSIGN(m.created_at, required(created, "created_at"));
  PW_TRY_ASSIGN(m.total_size, required(total, "total_size"));
  PW_TRY_ASSIGN(m.items, required(items, "items"));
  // In the object form, an absent is_compressed means false.
  m.is_compressed = compressed.seen() && *compressed.value;
  return m;
}

JsonResult<ItemDiffMetadata> read_item_diff_metadata(const Value& v) {
  static constexpr std::string_view name = "struct ItemDiffMetadata";
  ItemDiffMetadata m;
  if (v.is_array()) {
    // The third element, last_modified, is optional. When it is absent, in either form, the field
    // keeps its constructed value.
    PW_TRY(check_array(v, 2, 3, name));
    const auto& a = v.items();
    PW_TRY_ASSIGN(m.file_size, read_u64(a[0]));
    PW_TRY_ASSIGN(m.checksum, optional_string(a[1]));
    if (a.size() > 2) {
      PW_TRY_ASSIGN(m.last_modified, read_u64(a[2]));
    }
    return m;
  }
  Slot<std::uint64_t> size, modified;
  Slot<std::optional<std::string>> checksum;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "file_size") return take(size, val, k, read_u64);
    if (k == "checksum") return take(checksum, val, k, optional_string);
    if (k == "last_modified") return take(modified, val, k, read_u64);
    return {};
  }));
  PW_TRY_ASSIGN(m.file_size, required(size, "file_size"));
  if (checksum.seen()) m.checksum = std::move(*checksum.value);
  if (modified.seen()) m.last_modified = *modified.value;
  return m;
}

namespace {

// is_content_different is not part of the JSON. The array form passes false, and the object form
// leaves the value t was constructed with.
JsonResult<ItemDiffType> read_modified(const Value& v) {
  static constexpr std::string_view name = "struct variant ItemDiffType::Modified";
  if (v.is_array()) {
    PW_TRY(check_array(v, 2, 2, name));
    ItemDiffMetadata prev, next;
    PW_TRY_ASSIGN(prev, read_item_diff_metadata(v.items()[0]));
    PW_TRY_ASSIGN(next, read_item_diff_metadata(v.items()[1]));
    return ItemDiffType::modified(std::move(prev), std::move(next), false);
  }
  Slot<ItemDiffMetadata> prev, next;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "prev") return take(prev, val, k, read_item_diff_metadata);
    if (k == "next") return take(next, val, k, read_item_diff_metadata);
    return {};
  }));
  ItemDiffType t;
  t.kind = ItemDiffType::Kind::Modified;
  PW_TRY_ASSIGN(t.prev, required(prev, "prev"));
  PW_TRY_ASSIGN(t.next, required(next, "next"));
  return t;
}

// An externally tagged enum value: an object with exactly one key.
JsonResult<const Value::Member*> single_variant(const Value& v, std::string_view enum_name) {
  // A bare string is the form for a case without data, which these enums reject because every case
  // carries data.
  if (v.is_string()) return fail(Error{"invalid type: unit variant, expected " + std::string(enum_name) + " with data"});
  if (!v.is_object()) return fail(invalid_type(v, "enum " + std::string(enum_name)));
  // An empty object and an object with several keys are rejected separately, each with its own
  // message.
  if (v.members().empty()) return fail(Error{"invalid type: map, expected enum " + std::string(enum_name)});
  if (v.members().size() > 1) return fail(Error{"invalid type: map, expected map with a single key"});
  // The returned pointer refers into v's members, so it stays valid only while v lives.
  return &v.members().front();
}

}  // namespace

JsonResult<ItemDiffType> read_item_diff_type(const Value& v) {
  PW_TRY_ASSIGN(auto member, single_variant(v, "ItemDiffType"));
  const auto& [name, data] = *member;
  if (name == "Removed" || name == "Added") {
    // Removed and Added share one payload shape, VersionItemMetadata, so it is read once and then
    // tagged by name.
    PW_TRY_ASSIGN(auto meta, read_version_item_metadata(data));
    return name == "Removed" ? ItemDiffType::removed(std::move(meta)) : ItemDiffType::added(std::move(meta));
  }
  if (name == "Modified") return read_modified(data);
  // Any other key name fails, and the error lists the accepted names.
  return fail(unknown_variant(name, "one of `Removed`, `Added`, `Modified`"));
}

JsonResult<ItemDiff> read_item_diff(const Value& v) {
  static constexpr std::string_view name = "struct ItemDiff";
  ItemDiff d;
  if (v.is_array()) {
    // Both forms need both the path and the diff.
    PW_TRY(check_array(v, 2, 2, name));
    PW_TRY_ASSIGN(d.relative_path, read_path(v.items()[0]));
    PW_TRY_ASSIGN(d.diff, read_item_diff_type(v.items()[1]));
    return d;
  }
  Slot<fs::path> path;
  Slot<ItemDiffType> diff;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "relative_path") return take(path, val, k, read_path);
    if (k == "diff") return take(diff, val, k, read_item_diff_type);
    return {};
  }));
  PW_TRY_ASSIGN(d.relative_path, required(path, "relative_path"));
  PW_TRY_ASSIGN(d.diff, required(diff, "diff"));
  return d;
}

JsonResult<PatchItem> read_patch_item(const Value& v) {
  static constexpr std::string_view name = "struct PatchItem";
  PatchItem p;
  if (v.is_array()) {
    // The array form needs all three elements. file_size goes through optional_u64 like the object
    // key.
    PW_TRY(check_array(v, 3, 3, name));
    PW_TRY_ASSIGN(p.patch_file_path, read_path(v.items()[0]));
    PW_TRY_ASSIGN(p.file_size, optional_u64(v.items()[1]));
    PW_TRY_ASSIGN(p.diff, read_item_diff(v.items()[2]));
    return p;
  }
  Slot<fs::path> path;
  Slot<std::optional<std::uint64_t>> size;
  Slot<ItemDiff> diff;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "patch_file_path") return take(path, val, k, read_path);
    if (k == "file_size") return take(size, val, k, optional_u64);
    if (k == "diff") return take(diff, val, k, read_item_diff);
    return {};
  }));
  PW_TRY_ASSIGN(p.patch_file_path, required(path, "patch_file_path"));
  // An absent file_size key leaves the field as it was constructed.
  if (size.seen()) p.file_size = *size.value;
  PW_TRY_ASSIGN(p.diff, required(diff, "diff"));
  return p;
}

JsonResult<PatchManifest> read_patch_manifest(const Value& v) {
  static constexpr std::string_view name = "struct PatchManifest";
  PatchManifest m;
  auto items = [](const Value& x) { return read_list(x, read_patch_item); };
  if (v.is_array()) {
    // The array order is from_version, to_version, then the item list.
    PW_TRY(check_array(v, 3, 3, name));
    PW_TRY_ASSIGN(m.from_version, read_version(v.items()[0]));
    PW_TRY_ASSIGN(m.to_version, read_version(v.items()[1]));
    PW_TRY_ASSIGN(m.patch_items, items(v.items()[2]));
    return m;
  }
  Slot<Version> from, to;
  Slot<std::vector<PatchItem>> list;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "from_version") return take(from, val, k, read_version);
    if (k == "to_version") return take(to, val, k, read_version);
    if (k == "patch_items") return take(list, val, k, items);
    return {};
  }));
  PW_TRY_ASSIGN(m.from_version, required(from, "from_version"));
  PW_TRY_ASSIGN(m.to_version, required(to, "to_version"));
  PW_TRY_ASSIGN(m.patch_items, required(list, "patch_items"));
  return m;
}

JsonResult<Patch> read_patch(const Value& v) {
  static constexpr std::string_view name = "struct Patch";
  Patch p;
  if (v.is_array()) {
    // The array form is exactly [from, to].
    PW_TRY(check_array(v, 2, 2, name));
    PW_TRY_ASSIGN(p.from, read_version(v.items()[0]));
    PW_TRY_ASSIGN(p.to, read_version(v.items()[1]));
    return p;
  }
  Slot<Version> from, to;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "from") return take(from, val, k, read_version);
    if (k == "to") return take(to, val, k, read_version);
    return {};
  }));
  PW_TRY_ASSIGN(p.from, required(from, "from"));
  PW_TRY_ASSIGN(p.to, required(to, "to"));
  return p;
}

JsonResult<MasterVersionEntry> read_master_version_entry(const Value& v) {
  static constexpr std::string_view name = "struct MasterVersionEntry";
  MasterVersionEntry e;
  if (v.is_array()) {
    // Three or four elements; the fourth, is_compressed, may be left out, and it then keeps the
    // value e was constructed with.
    PW_TRY(check_array(v, 3, 4, name));
    const auto& a = v.items();
    PW_TRY_ASSIGN(e.version, read_version(a[0]));
    PW_TRY_ASSIGN(e.path, read_path(a[1]));
    PW_TRY_ASSIGN(e.total_size, read_u64(a[2]));
    if (a.size() > 3) {
      PW_TRY_ASSIGN(e.is_compressed, read_bool(a[3]));
    }
    return e;
  }
  Slot<Version> version;
  Slot<fs::path> path;
  Slot<std::uint64_t> total;
  Slot<bool> compressed;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "version") return take(version, val, k, read_version);
    if (k == "path") return take(path, val, k, read_path);
    if (k == "total_size") return take(total, val, k, read_u64);
    if (k == "is_compressed") return take(compressed, val, k, read_bool);
    return {};
  }));
  PW_TRY_ASSIGN(e.version, required(version, "version"));
  PW_TRY_ASSIGN(e.path, required(path, "path"));
  PW_TRY_ASSIGN(e.total_size, required(total, "total_size"));
  // In the object form, an absent is_compressed means false.
  e.is_compressed = compressed.seen() && *compressed.value;
  return e;
}

JsonResult<MasterPatchEntry> read_master_patch_entry(const Value& v) {
  static constexpr std::string_view name = "struct MasterPatchEntry";
  // Only the object form is accepted. from and to land inside e.patch instead of as separate
  // fields.
  if (!v.is_object()) return fail(invalid_type(v, name));
  Slot<fs::path> entry;
  Slot<Version> from, to;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "entry") return take(entry, val, k, read_path);
    if (k == "from") return take(from, val, k, read_version);
    if (k == "to") return take(to, val, k, read_version);
    return {};
  }));
  MasterPatchEntry e;
  PW_TRY_ASSIGN(e.entry, required(entry, "entry"));
  PW_TRY_ASSIGN(e.patch.from, required(from, "from"));
  PW_TRY_ASSIGN(e.patch.to, required(to, "to"));
  return e;
}

JsonResult<VariantInfo> read_variant_info(const Value& v) {
  static constexpr std::string_view name = "struct VariantInfo";
  VariantInfo info;
  auto versions = [](const Value& x) { return read_list(x, read_version); };
  if (v.is_array()) {
    // The array form is exactly [variant, versions].
    PW_TRY(check_array(v, 2, 2, name));
    PW_TRY_ASSIGN(info.variant, read_string(v.items()[0]));
    PW_TRY_ASSIGN(info.versions, versions(v.items()[1]));
    return info;
  }
  Slot<std::string> variant;
  Slot<std::vector<Version>> list;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "variant") return take(variant, val, k, read_string);
    if (k == "versions") return take(list, val, k, versions);
    return {};
  }));
  PW_TRY_ASSIGN(info.variant, required(variant, "variant"));
  PW_TRY_ASSIGN(info.versions, required(list, "versions"));
  return info;
}

namespace {

JsonResult<VersionState> read_patching(const Value& v) {
  static constexpr std::string_view name = "struct variant VersionState::Patching";
  auto optional_patch = [](const Value& x) { return read_optional(x, read_patch); };
  if (v.is_array()) {
    // The array form needs all three elements, including current_patch.
    PW_TRY(check_array(v, 3, 3, name));
    Version from, to;
    std::optional<Patch> current;
    PW_TRY_ASSIGN(from, read_version(v.items()[0]));
    PW_TRY_ASSIGN(to, read_version(v.items()[1]));
    PW_TRY_ASSIGN(current, optional_patch(v.items()[2]));
    return VersionState::patching(std::move(from), std::move(to), std::move(current));
  }
  Slot<Version> from, to;
  Slot<std::optional<Patch>> current;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "from") return take(from, val, k, read_version);
    if (k == "to") return take(to, val, k, read_version);
    if (k == "current_patch") return take(current, val, k, optional_patch);
    return {};
  }));
  VersionState s;
  s.kind = VersionState::Kind::Patching;
  PW_TRY_ASSIGN(s.from, required(from, "from"));
  PW_TRY_ASSIGN(s.to, required(to, "to"));
  // An absent current_patch key leaves it as the VersionState default.
  if (current.seen()) s.current_patch = std::move(*current.value);
  return s;
}

JsonResult<VersionState> read_broken(const Value& v) {
  static constexpr std::string_view name = "struct variant VersionState::Broken";
  auto diffs = [](const Value& x) { return read_list(x, read_item_diff); };
  if (v.is_array()) {
    // The array form holds a single element, the diff list.
    PW_TRY(check_array(v, 1, 1, name));
    PW_TRY_ASSIGN(auto list, diffs(v.items()[0]));
    return VersionState::broken(std::move(list));
  }
  Slot<std::vector<ItemDiff>> diff;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "diff") return take(diff, val, k, diffs);
    return {};
  }));
  PW_TRY_ASSIGN(auto list, required(diff, "diff"));
  return VersionState::broken(std::move(list));
}

}  // namespace

JsonResult<VersionState> read_version_state(const Value& v) {
  PW_TRY_ASSIGN(auto member, single_variant(v, "VersionState"));
  const auto& [name, data] = *member;
  // The key name selects the payload reader; any other name fails with the two accepted names.
  if (name == "Patching") return read_patching(data);
  if (name == "Broken") return read_broken(data);
  return fail(unknown_variant(name, "one of `Patching`, `Broken`"));
}

JsonResult<GameVariantManifest> read_game_variant_manifest(const Value& v) {
  static constexpr std::string_view name = "struct GameVariantManifest";
  auto optional_manifest = [](const Value& x) { return read_optional(x, read_version_manifest); };
  auto optional_state = [](const Value& x) { return read_optional(x, read_version_state); };
  GameVariantManifest m;
  if (v.is_array()) {
    // The array form needs all six elements, including the two optional ones.
    PW_TRY(check_array(v, 6, 6, name));
    const auto& a = v.items();
    PW_TRY_ASSIGN(m.install_root, read_path(a[0]));
    PW_TRY_ASSIGN(m.variant, read_string(a[1]));
    PW_TRY_ASSIGN(m.current_version, read_version(a[2]));
    PW_TRY_ASSIGN(m.manifest, read_version_manifest(a[3]));
    PW_TRY_ASSIGN(m.compressed_manifest, optional_manifest(a[4]));
    PW_TRY_ASSIGN(m.state, optional_state(a[5]));
    return m;
  }
  Slot<fs::path> root;
  Slot<std::string> variant;
  Slot<Version> version;
  Slot<VersionManifest> manifest;
  Slot<std::optional<VersionManifest>> compressed;
  Slot<std::optional<VersionState>> state;
  PW_TRY(for_members(v, name, [&](const std::string& k, const Value& val) -> Status {
    if (k == "install_root") return take(root, val, k, read_path);
    if (k == "variant") return take(variant, val, k, read_string);
    if (k == "current_version") return take(version, val, k, read_version);
    if (k == "manifest") return take(manifest, val, k, read_version_manifest);
    if (k == "compressed_manifest") return take(compressed, val, k, optional_manifest);
    if (k == "state") return take(state, val, k, optional_state);
    return {};
  }));
  // install_root, variant, current_version and manifest are required. compressed_manifest and
  // state may be absent.
  PW_TRY_ASSIGN(m.install_root, required(root, "install_root"));
  PW_TRY_ASSIGN(m.variant, required(variant, "variant"));
  PW_TRY_ASSIGN(m.current_version, required(version, "current_version"));
  PW_TRY_ASSIGN(m.manifest, required(manifest, "manifest"));
  if (compressed.seen()) m.compressed_manifest = std::move(*compressed.value);
  if (state.seen()) m.state = std::move(*state.value);
  return m;
}

Status write_stream(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush makes buffered write failures show up in the stream state checked next. Any failbit
  // or badbit becomes an Error.
  out.flush();
  if (!out) return fail(Error{"could not write the JSON text to the stream"});
  return {};
}

void write(Writer& w, const Version& v) { w.value(v.to_string()); }
// DateTime goes through datetime_text, so years beyond four digits still produce text.
void write(Writer& w, const DateTime& v) { w.value(datetime_text(v)); }

namespace {
void write_checksum(Writer& w, const std::optional<std::string>& c) {
  w.optional(c, [](Writer& x, const std::string& s) { x.value(s); });
}
}  // namespace

void write(Writer& w, const VersionItemMetadata& v) {
  w.begin_object().key("file_size").value(v.file_size).key("checksum");
  write_checksum(w, v.checksum);
  w.end_object();
}

void write(Writer& w, const VersionItem& v) {
  w.begin_object().key("relative_path").path(v.relative_path).key("last_modified").value(v.last_modified);
  // The metadata fields are written flattened into the item's own object, the layout
  // read_version_item expects.
  w.key("file_size").value(v.metadata.file_size).key("checksum");
  write_checksum(w, v.metadata.checksum);
  w.end_object();
}

void write(Writer& w, const VersionManifest& v) {
  w.begin_object().key("version");
  write(w, v.version);
  w.key("created_at");
  write(w, v.created_at);
  w.key("total_size").value(v.total_size).key("items").begin_array();
  for (const auto& item : v.items) write(w, item);
  // is_compressed is always written, even though both read forms let it be left out.
  w.end_array().key("is_compressed").value(v.is_compressed).end_object();
}

void write(Writer& w, const ItemDiffMetadata& v) {
  w.begin_object().key("file_size").value(v.file_size).key("checksum");
  write_checksum(w, v.checksum);
  // last_modified is always written, even though the readers treat it as optional.
  w.key("last_modified").value(v.last_modified).end_object();
}

// The value is externally tagged with one key that names the case. Modified writes only prev and
// next, so is_content_different is not carried.
void write(Writer& w, const ItemDiffType& v) {
  w.begin_object();
  switch (v.kind) {
    case ItemDiffType::Kind::Removed: w.key("Removed"); write(w, v.metadata); break;
    case ItemDiffType::Kind::Added: w.key("Added"); write(w, v.metadata); break;
    case ItemDiffType::Kind::Modified:
      w.key("Modified").begin_object().key("prev");
      write(w, v.prev);
      w.key("next");
      write(w, v.next);
      w.end_object();
      break;
  }
  w.end_object();
}

void write(Writer& w, const ItemDiff& v) {
  w.begin_object().key("relative_path").path(v.relative_path).key("diff");
  write(w, v.diff);
  w.end_object();
}

void write(Writer& w, const PatchItem& v) {
  w.begin_object().key("patch_file_path").path(v.patch_file_path).key("file_size");
  // The file_size key is always present, and Writer::optional decides how its value appears.
  w.optional(v.file_size, [](Writer& x, std::uint64_t s) { x.value(s); });
  w.key("diff");
  write(w, v.diff);
  w.end_object();
}

void write(Writer& w, const PatchManifest& v) {
  w.begin_object().key("from_version");
  write(w, v.from_version);
  w.key("to_version");
  write(w, v.to_version);
  w.key("patch_items").begin_array();
  for (const auto& item : v.patch_items) write(w, item);
  w.end_array().end_object();
}

void write(Writer& w, const Patch& v) {
  w.begin_object().key("from");
  write(w, v.from);
  w.key("to");
  write(w, v.to);
  w.end_object();
}

void write(Writer& w, const MasterVersionEntry& v) {
  w.begin_object().key("version");
  write(w, v.version);
  w.key("path").path(v.path).key("total_size").value(v.total_size).key("is_compressed").value(v.is_compressed);
  w.end_object();
}

void write(Writer& w, const MasterPatchEntry& v) {
  w.begin_object().key("entry").path(v.entry).key("from");
  write(w, v.patch.from);
  w.key("to");
  write(w, v.patch.to);
  w.end_object();
}

void write(Writer& w, const VariantInfo& v) {
  w.begin_object().key("variant").value(v.variant).key("versions").begin_array();
  for (const auto& version : v.versions) write(w, version);
  w.end_array().end_object();
}

void write(Writer& w, const VersionState& v) {
  w.begin_object();
  // Every kind other than Patching is written as Broken, matching debug_node.
  if (v.kind == VersionState::Kind::Patching) {
    w.key("Patching").begin_object().key("from");
    write(w, v.from);
    w.key("to");
    write(w, v.to);
    w.key("current_patch");
    w.optional(v.current_patch, [](Writer& x, const Patch& p) { write(x, p); });
    w.end_object();
  } else {
    w.key("Broken").begin_object().key("diff").begin_array();
    for (const auto& d : v.diff) write(w, d);
    w.end_array().end_object();
  }
  w.end_object();
}

void write(Writer& w, const GameVariantManifest& v) {
  // The optional members are still written as keys, and Writer::optional decides each value.
  w.begin_object().key("install_root").path(v.install_root).key("variant").value(v.variant).key("current_version");
  write(w, v.current_version);
  w.key("manifest");
  write(w, v.manifest);
  w.key("compressed_manifest");
  w.optional(v.compressed_manifest, [](Writer& x, const VersionManifest& m) { write(x, m); });
  w.key("state");
  w.optional(v.state, [](Writer& x, const VersionState& s) { write(x, s); });
  w.end_object();
}

}  // namespace json
}  // namespace pursewarden
