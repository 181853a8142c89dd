// Feeds one input to the JSON parser, every record reader and the catalogue
// parser; a record that reads must write and read back to an equal record.
#include "pursewarden/json.hpp"
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pursewarden;

namespace {

// Prints both texts to stderr and aborts, so the fuzzer records the input as a crash; it never
// returns.
[[noreturn]] void mismatch(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "round trip of %s differs:\n  first:  %s\n  second: %s\n", what, first.c_str(),
               second.c_str());
  std::abort();
}

// Writes `value`, reads the text back with `reader` and compares.
template <class T, class F>
void round_trip(const char* what, const T& value, F&& reader, bool pretty = false) {
  // The pretty flag picks the layout for both writes, so the stability check below compares like
  // with like.
  std::string text = pretty ? json::to_pretty(value) : json::to_compact(value);
  auto again = json::parse_document(text, reader);
  // A text the writer produced but the reader refuses counts as a mismatch; the second text then
  // carries the reader's error message.
  if (!again) mismatch(what, text, "refused: " + again.error().message);
  // Equality uses the record type's operator==, so a field the writer drops or alters shows here
  // even when the text still parses.
  if (!(*again == value)) mismatch(what, text, json::to_compact(*again));
  // Writing is stable.
  std::string text2 = pretty ? json::to_pretty(*again) : json::to_compact(*again);
  // Writing the reread record must give the first text byte for byte, or a second save would
  // change the file.
  if (text2 != text) mismatch(what, text, text2);
}

// A reader that refuses the document is no error here; only records that do read are
// round-tripped.
template <class F>
void check(const char* what, const json::Value& doc, F&& reader) {
  auto record = reader(doc);
  if (record) round_trip(what, *record, reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The catalogue parser takes the raw text, so it runs before and apart from the json::parse
  // below.
  auto parsed = parse_master_manifest(text);
  if (parsed) {
    round_trip("MasterManifest", *parsed, json::read_master_manifest);
    // Route queries between the first versions named by steps never fail.
    for (std::size_t i = 0; i < parsed->patches.size() && i < 4; ++i) {
      const auto& p = parsed->patches[i].patch;
      // For up to the first four steps, a route between a step's versions must exist and hold at
      // most one step, or none when both versions are equal.
      auto route = find_patch_path(*parsed, p.from, p.to);
      if (!route || route->size() > (p.from == p.to ? 0u : 1u)) std::abort();
      // Every step of the route must resolve back to an entry of the catalogue.
      for (const auto& step : *route)
        if (!find_patch_entry(*parsed, step)) std::abort();
      (void)find_version_entry(*parsed, p.to, true);
    }
  }

  auto doc = json::parse(text);
  // Input that is not JSON ends here, since the record readers need a parsed value.
  if (!doc) return 0;
  const json::Value& v = *doc;
  // Every reader sees the same document, so one input can match several record types at once.
  check("VersionItemMetadata", v, json::read_version_item_metadata);
  check("VersionItem", v, json::read_version_item);
  check("VersionManifest", v, json::read_version_manifest);
  check("ItemDiffMetadata", v, json::read_item_diff_metadata);
  check("ItemDiffType", v, json::read_item_diff_type);
  check("ItemDiff", v, json::read_item_diff);
  check("PatchItem", v, json::read_patch_item);
  check("PatchManifest", v, json::read_patch_manifest);
  check("Patch", v, json::read_patch);
  check("MasterVersionEntry", v, json::read_master_version_entry);
  check("MasterPatchEntry", v, json::read_master_patch_entry);
  check("VariantInfo", v, json::read_variant_info);
  check("VersionState", v, json::read_version_state);
  check("GameVariantManifest", v, json::read_game_variant_manifest);
  check("MasterManifest", v, json::read_master_manifest);
  check("Version", v, json::read_version);
  check("DateTime", v, json::read_datetime);
  // The installed variant manifest is stored in the pretty layout.
  if (auto m = json::read_game_variant_manifest(v)) round_trip("GameVariantManifest (pretty)", *m,
                                                                json::read_game_variant_manifest, true);
  return 0;
}
