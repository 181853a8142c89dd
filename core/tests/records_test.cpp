/*
 * Tests the JSON readers and writers of the update records. These are version manifests with their
 * items and metadata, item differences, patch manifests, master manifest entries, and installed
 * variant manifests with their states. Each reader runs through json::parse_document. The tests
 * check that members may come in any order, that unknown keys are skipped, that missing, repeated,
 * null or wrongly typed members are refused with a message, and that positional arrays are read as
 * an alternative to objects. Writers are checked byte for byte in compact and pretty layouts,
 * texts are read back to show what survives the round trip, and the debug renderings are checked
 * in one-line and indented forms.
 */
#include "pursewarden/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace json = pursewarden::json;
using namespace pursewarden;

namespace {

// Checksum values of sixty-four characters, compared as opaque strings; kSumA is spliced into
// several expected layouts, so any change to it carries into those strings.
const std::string kSumA(64, 'a');
const std::string kSumB(64, 'b');

// Dereferences the parse result directly, so it is called only with texts the tests expect to
// parse, such as "1.2.0", "1.0.0+b7" or "2.0.0-rc.1+b7".
Version v(const char* text) { return *Version::parse(text); }

// Reads a whole document with `reader`.
template <class F>
auto read(std::string_view text, F reader) {
  // The reader goes to parse_document unchanged. The result is tested for truth and gives
  // error().message on failure, which is how every caller below uses it.
  return json::parse_document(text, reader);
}

// Expects `reader` to refuse every text; `fragment` (when given) must appear in the message.
template <class F>
void expect_refused(F reader, std::initializer_list<std::pair<std::string, std::string>> cases) {
  // Each case pairs a text with a message fragment. An empty fragment means only the refusal
  // itself is checked, not the wording.
  for (const auto& [text, fragment] : cases) {
    auto r = read(text, reader);
    EXPECT_FALSE(r) << "accepted: " << text;
    // The message is read only when the text was refused, so an accepted text is reported once, by
    // the check above, and error() is never touched on a success.
    if (!r && !fragment.empty()) {
      EXPECT_NE(r.error().message.find(fragment), std::string::npos) << text << " -> " << r.error().message;
    }
  }
}

// ---- Version manifest records ----

const char* kItem = R"({"relative_path":"data/a.dat","last_modified":10,"file_size":5,"checksum":null})";

// Builds a version manifest object whose total_size and items are spliced in raw, so callers can
// place numbers, null or malformed values there. extra is pasted after items and must begin with a
// comma. With the defaults the text is a valid manifest with total_size 5 and no items.
std::string manifest_json(std::string_view total = "5", std::string_view items = "[]", std::string_view extra = "") {
  return R"({"version":"1.2.0","created_at":"2024-05-01T10:00:00Z","total_size":)" + std::string(total) +
         R"(,"items":)" + std::string(items) + std::string(extra) + "}";
}

// Every text below stands for the same item. Member order does not matter, a missing checksum
// reads as none, and unknown members, including nested objects and arrays and exponent numbers,
// are skipped.
TEST(VersionManifestJson, ItemMembersInAnyOrderWithOrWithoutChecksum) {
  const char* same[] = {
      kItem,
      R"({"checksum":null,"file_size":5,"last_modified":10,"relative_path":"data/a.dat"})",
      R"({"relative_path":"data/a.dat","last_modified":10,"file_size":5})",
      R"({"x":{"deep":[1,{"y":null}]},"file_size":5,"relative_path":"data/a.dat","z":-1.5e9,"last_modified":10})",
  };
  for (const char* text : same) {
    auto item = read(text, json::read_version_item);
    ASSERT_TRUE(item) << text << ": " << item.error().message;
    EXPECT_EQ(item->relative_path, "data/a.dat");
    EXPECT_EQ(item->last_modified, 10u);
    // file_size and checksum are gathered into the nested metadata rather than kept as top-level
    // members of the item.
    EXPECT_EQ(item->metadata, (VersionItemMetadata{5, std::nullopt}));
    // Writing each read item back must give kItem exactly, whatever the input order was. So the
    // compact writer uses a fixed member order and writes an absent checksum as null.
    EXPECT_EQ(json::to_compact(*item), kItem) << text;
  }
  // A present checksum string is kept as given; "ab" shows that no length or format rule is
  // applied to it on reading.
  auto with_sum = read(R"({"relative_path":"a","last_modified":1,"file_size":2,"checksum":"ab"})", json::read_version_item);
  ASSERT_TRUE(with_sum);
  EXPECT_EQ(with_sum->metadata.checksum, "ab");
}

// Each member may appear only once, even with the same value. An item is refused as an array,
// unlike the metadata and manifests. Required members must be present and not null, last_modified
// must not be negative, and a checksum must be a string or null. The case with file_size "x"
// expects the message to name the missing relative_path even though file_size is also wrong.
TEST(VersionManifestJson, ItemRefusals) {
  expect_refused(json::read_version_item,
                 {
                     {R"({"relative_path":"a","last_modified":1,"file_size":2,"file_size":2})", "duplicate field `file_size`"},
                     {R"({"relative_path":"a","last_modified":1,"file_size":2,"checksum":null,"checksum":"x"})", "duplicate field `checksum`"},
                     {R"({"relative_path":"a","relative_path":"b","last_modified":1,"file_size":2})", "duplicate field `relative_path`"},
                     {R"({"relative_path":"a","last_modified":1,"last_modified":1,"file_size":2})", "duplicate field `last_modified`"},
                     {R"(["a",1,2,null])", ""},
                     {R"({"last_modified":1,"file_size":"x"})", "missing field `relative_path`"},
                     {R"({"last_modified":1})", "missing field `relative_path`"},
                     {R"({"relative_path":"a","file_size":1})", "missing field `last_modified`"},
                     {R"({"relative_path":"a","last_modified":1})", "missing field `file_size`"},
                     {R"({"relative_path":null,"last_modified":1,"file_size":1})", ""},
                     {R"({"relative_path":"a","last_modified":null,"file_size":1})", ""},
                     {R"({"relative_path":"a","last_modified":1,"file_size":null})", ""},
                     {R"({"relative_path":"a","last_modified":-1,"file_size":1})", ""},
                     {R"({"relative_path":"a","last_modified":1,"file_size":1,"checksum":5})", ""},
                     {R"({"relative_path":7,"last_modified":1,"file_size":1})", ""},
                 });
}

// Metadata read on its own takes either an object or a two-element array of size and checksum. In
// the object form, unknown members are skipped and checksum may be missing or null.
TEST(VersionManifestJson, MetadataStandingAlone) {
  const std::pair<const char*, VersionItemMetadata> ok[] = {
      {R"({"file_size":5})", {5, std::nullopt}},
      {R"({"file_size":5,"checksum":null})", {5, std::nullopt}},
      {R"({"checksum":"ab","file_size":5,"other":[]})", {5, "ab"}},
      {R"([5,null])", {5, std::nullopt}},
      {R"([5,"ab"])", {5, "ab"}},
  };
  for (const auto& [text, expected] : ok) {
    auto m = read(text, json::read_version_item_metadata);
    ASSERT_TRUE(m) << text << ": " << m.error().message;
    EXPECT_EQ(*m, expected) << text;
  }
  // The array form needs exactly two elements, and the message carries the actual count. A size
  // given as a quoted string is not accepted.
  expect_refused(json::read_version_item_metadata, {
                                                        {R"([5])", "invalid length 1"},
                                                        {R"([5,null,1])", "invalid length 3"},
                                                        {R"({"checksum":"ab"})", "missing field `file_size`"},
                                                        {R"({"file_size":1,"file_size":1})", "duplicate field"},
                                                        {R"("5")", ""},
                                                    });
  // Written metadata puts file_size before checksum. The Removed and Added cases further down show
  // the same order with a null checksum.
  EXPECT_EQ(json::to_compact(VersionItemMetadata{5, "ab"}), R"({"file_size":5,"checksum":"ab"})");
  // debug() gives a struct-like text. An absent checksum shows as None; a present one shows as
  // Some with the string quoted and any inner quote escaped with a backslash.
  EXPECT_EQ((VersionItemMetadata{5, std::nullopt}).debug(), "VersionItemMetadata { file_size: 5, checksum: None }");
  EXPECT_EQ((VersionItemMetadata{5, "a\"b"}).debug(), R"(VersionItemMetadata { file_size: 5, checksum: Some("a\"b") })");
}

// Unknown top-level members are skipped, even a deep object or a number like -1.5e300. An absent
// is_compressed reads as false. game_root and manifest_path stay empty after reading, and the
// writer leaves them out while writing is_compressed even though the input did not have it.
TEST(VersionManifestJson, ManifestReadsDefaultsAndDropsUnknownKeys) {
  auto m = read(manifest_json("5", std::string("[") + kItem + "]", R"(,"comment":{"a":[1,2,{"b":null}]},"n":-1.5e300)"),
                json::read_version_manifest);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, v("1.2.0"));
  EXPECT_EQ(m->total_size, 5u);
  ASSERT_EQ(m->items.size(), 1u);
  EXPECT_FALSE(m->is_compressed);
  EXPECT_TRUE(m->game_root.empty());
  EXPECT_TRUE(m->manifest_path.empty());
  EXPECT_EQ(json::to_compact(*m),
            std::string(R"({"version":"1.2.0","created_at":"2024-05-01T10:00:00Z","total_size":5,"items":[)") + kItem +
                R"(],"is_compressed":false})");

  // An explicit is_compressed is kept, so the false seen above comes from the default and not from
  // dropping the member.
  auto compressed = read(manifest_json("5", "[]", R"(,"is_compressed":true)"), json::read_version_manifest);
  ASSERT_TRUE(compressed);
  EXPECT_TRUE(compressed->is_compressed);

  // Positional forms.
  auto four = read(R"(["1.2.0","2024-05-01T10:00:00Z",5,[]])", json::read_version_manifest);
  ASSERT_TRUE(four) << four.error().message;
  EXPECT_FALSE(four->is_compressed);
  // A fifth element supplies is_compressed; with four elements it defaults to false, as in the
  // object form.
  auto five = read(R"(["1.2.0","2024-05-01T10:00:00Z",5,[],true])", json::read_version_manifest);
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->is_compressed);
}

// Refused are: a null is_compressed; a repeated items member; a total_size that is negative,
// fractional, in exponent form, one past the 64-bit maximum, or null; items given as null or as an
// object; each required member left out; a two-part version; a created_at with no zone or a +24:00
// offset; arrays of three or six elements; trailing text; and a bare string. The messages for -1
// and 1.5 echo the number as written.
TEST(VersionManifestJson, ManifestRefusals) {
  expect_refused(json::read_version_manifest,
                 {
                     {manifest_json("5", "[]", R"(,"is_compressed":null)"), "null"},
                     {manifest_json("5", "[]", R"(,"items":[])"), "duplicate field `items`"},
                     {manifest_json("-1"), "-1"},
                     {manifest_json("1.5"), "1.5"},
                     {manifest_json("1e3"), ""},
                     {manifest_json("18446744073709551616"), ""},
                     {manifest_json("null"), ""},
                     {manifest_json("5", "null"), ""},
                     {manifest_json("5", "{}"), ""},
                     {R"({"created_at":"2024-05-01T10:00:00Z","total_size":5,"items":[]})", "missing field `version`"},
                     {R"({"version":"1.2.0","total_size":5,"items":[]})", "missing field `created_at`"},
                     {R"({"version":"1.2.0","created_at":"2024-05-01T10:00:00Z","items":[]})", "missing field `total_size`"},
                     {R"({"version":"1.2.0","created_at":"2024-05-01T10:00:00Z","total_size":5})", "missing field `items`"},
                     {R"({"version":"1.2","created_at":"2024-05-01T10:00:00Z","total_size":5,"items":[]})", ""},
                     {R"({"version":"1.2.0","created_at":"2024-05-01T10:00:00","total_size":5,"items":[]})", ""},
                     {R"({"version":"1.2.0","created_at":"2024-05-01T10:00:00+24:00","total_size":5,"items":[]})", ""},
                     {R"(["1.2.0","2024-05-01T10:00:00Z",5])", "invalid length 3"},
                     {R"(["1.2.0","2024-05-01T10:00:00Z",5,[],false,1])", "invalid length 6"},
                     {manifest_json() + " x", "trailing characters"},
                     {"\"1.2.0\"", ""},
                 });
  // 18446744073709551615 is UINT64_MAX, the largest accepted total_size; the value one higher is
  // refused above.
  auto max = read(manifest_json("18446744073709551615"), json::read_version_manifest);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->total_size, UINT64_MAX);
}

TEST(VersionManifestJson, CreatedAtReadAndWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00utc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.0015Z", "2024-05-01T10:00:00.001500Z"},
      {"2024-05-01T10:00:00.0000001Z", "2024-05-01T10:00:00.000000100Z"},
      {"2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01T10:00:00Z\\n", "2024-05-01T10:00:00Z"},  // a JSON escape: whitespace inside the text
  };
  for (const auto& [in, out] : cases) {
    std::string text = R"({"version":"1.0.0","created_at":")" + std::string(in) + R"(","total_size":0,"items":[]})";
    auto m = read(text, json::read_version_manifest);
    ASSERT_TRUE(m) << in << ": " << m.error().message;
    // to_compact on a bare DateTime gives a quoted JSON string, so each expectation wraps the text
    // in quotes.
    EXPECT_EQ(json::to_compact(m->created_at), std::string("\"") + out + "\"") << in;
  }
  // Instants outside four-digit years are written with a sign rather than failing.
  const std::pair<DateTime, const char*> far[] = {
      {DateTime::from_civil(-1, 12, 31, 23, 30), "\"-0001-12-31T23:30:00Z\""},
      {DateTime::from_civil(10000, 1, 1, 0, 30, 0, 5000), "\"+10000-01-01T00:30:00.000005Z\""},
      {DateTime::from_civil(-123456, 2, 29), "\"-123456-02-29T00:00:00Z\""},
      {DateTime::from_civil(0, 1, 1), "\"0000-01-01T00:00:00Z\""},
      {DateTime::from_civil(9999, 12, 31, 23, 59, 59, 999999999), "\"9999-12-31T23:59:59.999999999Z\""},
      // The ends of the seconds' range, and whole seconds held in the nanoseconds.
      {DateTime{INT64_MAX, 999999999}, "\"+292277026596-12-04T15:30:07.999999999Z\""},
      {DateTime{INT64_MIN, 0}, "\"-292277022657-01-27T08:29:52Z\""},
      {DateTime{INT64_MAX, 2000000001}, "\"+292277026596-12-04T15:30:09.000000001Z\""},
      {DateTime{0, 4294967295u}, "\"1970-01-01T00:00:04.294967295Z\""},
  };
  // Years below 0 or above 9999 get a sign and as many digits as needed, and year 0 is written as
  // 0000. Nanoseconds may hold whole seconds. {INT64_MAX, 2000000001} is two seconds and one
  // nanosecond past INT64_MAX seconds, so it is written as 15:30:09.000000001, past the 64-bit
  // seconds range. {0, 4294967295} gives 4.294967295 seconds after the epoch.
  for (const auto& [dt, text] : far) EXPECT_EQ(json::to_compact(dt), text);
}

// The pretty layout uses a two-space indent, a space after each colon, and no trailing newline.
// DateTime{1714557600, 1500000} is written as 10:00:00.001500Z, which is 1.5 ms past the whole
// second.
TEST(VersionManifestJson, PrettyLayoutAndRoundTrip) {
  VersionManifest m;
  m.version = v("2.0.0-rc.1+b7");
  m.created_at = DateTime{1714557600, 1500000};
  m.total_size = 7;
  // The path holds a space and a two-byte UTF-8 character. The expected pretty text shows both
  // written through unescaped.
  m.items = {VersionItem{"a b/\xC3\xBC.dat", 3, {7, kSumA}}};
  m.game_root = "/games/x";
  m.manifest_path = "/games/x/version_manifest.json";
  auto pretty = json::to_pretty(m);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"version\": \"2.0.0-rc.1+b7\",\n"
            "  \"created_at\": \"2024-05-01T10:00:00.001500Z\",\n"
            "  \"total_size\": 7,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"relative_path\": \"a b/\xC3\xBC.dat\",\n"
            "      \"last_modified\": 3,\n"
            "      \"file_size\": 7,\n"
            "      \"checksum\": \"" + kSumA + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"is_compressed\": false\n"
            "}");
  // The pretty and compact texts both read back to the same manifest, apart from game_root and
  // manifest_path. The writers leave those two out, so they come back empty and are cleared in the
  // expectation.
  for (const auto& text : {pretty, json::to_compact(m)}) {
    auto back = read(text, json::read_version_manifest);
    ASSERT_TRUE(back) << back.error().message;
    auto expected = m;
    expected.game_root.clear();
    expected.manifest_path.clear();
    EXPECT_EQ(*back, expected);
  }
  VersionManifest empty;
  // An empty items list is written as [] on the member's own line rather than opened across lines.
  EXPECT_NE(json::to_pretty(empty).find("\n  \"items\": [],\n"), std::string::npos);
  // The version manifest's file name is a fixed text that takes no arguments.
  EXPECT_EQ(version_manifest_file_name(), "version_manifest.json");
}

// ---- Item differences and patch manifests ----

TEST(ItemDiffJson, ReadsVariants) {
  struct Case {
    const char* text;
    ItemDiffType expected;
  };
  // The outer object names one variant. Removed and Added hold version-item metadata and skip
  // unknown members such as last_modified or relative_path. Modified holds prev and next as diff
  // metadata, whose last_modified defaults to 0, and it also takes a [prev, next] array. An
  // is_content_different member in the input is skipped, so that case reads as false even though
  // the text says true.
  const Case cases[] = {
      {R"({"Removed":{"file_size":5}})", ItemDiffType::removed({5, std::nullopt})},
      {R"({"Removed":{"file_size":5,"checksum":null,"last_modified":9}})", ItemDiffType::removed({5, std::nullopt})},
      {R"({"Added":{"relative_path":"x","checksum":"ab","file_size":1}})", ItemDiffType::added({1, "ab"})},
      {R"({"Added":[1,"ab"]})", ItemDiffType::added({1, "ab"})},
      {R"({"Modified":{"prev":{"file_size":1},"next":{"file_size":2,"checksum":"ab"}}})",
       ItemDiffType::modified({1, std::nullopt, 0}, {2, "ab", 0}, false)},
      {R"({"Modified":{"next":{"file_size":2,"last_modified":4},"is_content_different":true,"prev":[1,null,3]}})",
       ItemDiffType::modified({1, std::nullopt, 3}, {2, std::nullopt, 4}, false)},
      {R"({"Modified":[[1,null],[2,"ab",5]]})", ItemDiffType::modified({1, std::nullopt, 0}, {2, "ab", 5}, false)},
  };
  for (const auto& c : cases) {
    auto t = read(c.text, json::read_item_diff_type);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.expected) << c.text;
  }
  // cases[4] is the Modified object whose last_modified values are missing. Writing it shows the
  // zero defaults made explicit, null for the absent checksum, and no is_content_different member.
  auto modified = read(cases[4].text, json::read_item_diff_type);
  EXPECT_EQ(json::to_compact(*modified),
            R"({"Modified":{"prev":{"file_size":1,"checksum":null,"last_modified":0},)"
            R"("next":{"file_size":2,"checksum":"ab","last_modified":0}}})");
  // Removed and Added write only file_size and checksum, with null for an absent checksum.
  EXPECT_EQ(json::to_compact(ItemDiffType::removed({5, std::nullopt})), R"({"Removed":{"file_size":5,"checksum":null}})");
  EXPECT_EQ(json::to_compact(ItemDiffType::added({5, "ab"})), R"({"Added":{"file_size":5,"checksum":"ab"}})");
}

// The variant must be an object with exactly one key, spelled with its exact case. A bare string,
// an empty object, two keys, a repeated key, an array, null, or a null payload are refused. The
// Modified cases show that prev and next refuse a null last_modified, negative or fractional
// sizes, and arrays of one or four elements.
TEST(ItemDiffJson, Refusals) {
  expect_refused(json::read_item_diff_type,
                 {
                     {R"("Removed")", ""},
                     {R"({"removed":{"file_size":5}})", "unknown variant `removed`"},
                     {R"({})", ""},
                     {R"({"Removed":{"file_size":5},"Added":{"file_size":5}})", ""},
                     {R"({"Removed":{"file_size":5},"Removed":{"file_size":5}})", ""},
                     {R"([{"file_size":5}])", ""},
                     {R"(null)", ""},
                     {R"({"Removed":null})", ""},
                     {R"({"Removed":{}})", "missing field `file_size`"},
                     {R"({"Modified":{"prev":{"file_size":1}}})", "missing field `next`"},
                     {R"({"Modified":{"prev":{"file_size":1},"prev":{"file_size":1},"next":{"file_size":2}}})",
                      "duplicate field `prev`"},
                     {R"({"Modified":{"prev":{"file_size":1,"last_modified":null},"next":{"file_size":2}}})", ""},
                     {R"({"Modified":{"prev":{"file_size":-1},"next":{"file_size":2}}})", ""},
                     {R"({"Modified":{"prev":{"file_size":1.5},"next":{"file_size":2}}})", ""},
                     {R"({"Modified":[[1,null]]})", ""},
                     {R"({"Modified":{"prev":[1],"next":[2,null]}})", ""},
                     {R"({"Modified":{"prev":[1,null,2,3],"next":[2,null]}})", ""},
                 });
}

// Diff metadata reads from an object or from an array of two or three elements. A missing
// last_modified defaults to 0, but an explicit null is refused.
TEST(ItemDiffJson, MetadataDefaultsAndArrays) {
  const std::pair<const char*, ItemDiffMetadata> ok[] = {
      {R"({"file_size":1})", {1, std::nullopt, 0}},
      {R"({"file_size":1,"checksum":null,"last_modified":7})", {1, std::nullopt, 7}},
      {R"([1,"ab"])", {1, "ab", 0}},
      {R"([1,null,7])", {1, std::nullopt, 7}},
  };
  for (const auto& [text, expected] : ok) {
    auto m = read(text, json::read_item_diff_metadata);
    ASSERT_TRUE(m) << text << ": " << m.error().message;
    EXPECT_EQ(*m, expected);
  }
  expect_refused(json::read_item_diff_metadata, {{R"({"file_size":1,"last_modified":null})", ""},
                                                 {R"({"last_modified":1})", "missing field `file_size`"},
                                                 {R"([1])", ""},
                                                 {R"([1,null,2,3])", ""}});
}

TEST(ItemDiffJson, ItemDiffAndPatchItem) {
  // ItemDiff also reads from the array [relative_path, diff]. It is written back as the object
  // form, with the inner null checksum made explicit.
  auto d = read(R"(["a/b.dat",{"Added":{"file_size":3}}])", json::read_item_diff);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->relative_path, "a/b.dat");
  EXPECT_EQ(json::to_compact(*d), R"({"relative_path":"a/b.dat","diff":{"Added":{"file_size":3,"checksum":null}}})");
  // Refused are each required member left out, a null path, and arrays of one or three elements.
  expect_refused(json::read_item_diff, {{R"({"diff":{"Added":{"file_size":3}}})", "missing field `relative_path`"},
                                        {R"({"relative_path":"a"})", "missing field `diff`"},
                                        {R"({"relative_path":null,"diff":{"Added":{"file_size":3}}})", ""},
                                        {R"(["a"])", ""},
                                        {R"(["a",{"Added":{"file_size":3}},1])", ""}});

  const char* diff = R"({"relative_path":"a","diff":{"Removed":{"file_size":1}}})";
  // The three texts differ only in how file_size is absent: left out, given as null, and null as
  // the second of three positional elements. All three read to the same PatchItem and are written
  // with file_size: null.
  for (std::string text : {std::string(R"({"patch_file_path":"p/a.patch","diff":)") + diff + "}",
                           std::string(R"({"patch_file_path":"p/a.patch","file_size":null,"diff":)") + diff + "}",
                           std::string(R"(["p/a.patch",null,)") + diff + "]"}) {
    auto p = read(text, json::read_patch_item);
    ASSERT_TRUE(p) << text << ": " << p.error().message;
    EXPECT_EQ(p->patch_file_path, "p/a.patch");
    EXPECT_EQ(p->file_size, std::nullopt);
    EXPECT_EQ(json::to_compact(*p), std::string(R"({"patch_file_path":"p/a.patch","file_size":null,"diff":)") +
                                        R"({"relative_path":"a","diff":{"Removed":{"file_size":1,"checksum":null}}}})");
  }
  // A present file_size is kept. It must not be negative and must be given once, and the array
  // form needs all three elements, so ["p", diff] is refused.
  auto sized = read(std::string(R"({"file_size":9,"patch_file_path":"p","diff":)") + diff + "}", json::read_patch_item);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->file_size, 9u);
  expect_refused(json::read_patch_item,
                 {{std::string(R"({"diff":)") + diff + "}", "missing field `patch_file_path`"},
                  {std::string(R"({"patch_file_path":"p","file_size":-1,"diff":)") + diff + "}", ""},
                  {std::string(R"({"patch_file_path":"p","file_size":1,"file_size":1,"diff":)") + diff + "}",
                   "duplicate field `file_size`"},
                  {std::string(R"(["p",)") + diff + "]", ""}});
}

// Patch manifests skip unknown keys and allow whitespace after the document, as the trailing space
// in the second text shows. Trailing text or a comma, a missing or null patch_items, a two-part
// version, a repeated key and a four-element array are all refused.
TEST(PatchManifestJson, Documents) {
  const char* base = R"({"from_version":"1.0.0","to_version":"1.0.1","patch_items":[]})";
  auto empty = read(base, json::read_patch_manifest);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->patch_items.empty());
  auto extra = read(R"({"comment":"x","from_version":"1.0.0","to_version":"1.0.1","patch_items":[{"patch_file_path":"p","diff":{"relative_path":"a","diff":{"Added":{"file_size":1}}}}]} )",
                    json::read_patch_manifest);
  ASSERT_TRUE(extra) << extra.error().message;
  ASSERT_EQ(extra->patch_items.size(), 1u);
  auto positional = read(R"(["1.0.0","1.0.1",[]])", json::read_patch_manifest);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->to_version, v("1.0.1"));
  expect_refused(json::read_patch_manifest,
                 {{std::string(base) + "x", "trailing characters"},
                  {std::string(base) + ",", ""},
                  {R"({"from_version":"1.0.0","to_version":"1.0.1"})", "missing field `patch_items`"},
                  {R"({"from_version":"1.0.0","to_version":"1.0.1","patch_items":null})", ""},
                  {R"({"from_version":"1.0","to_version":"1.0.1","patch_items":[]})", ""},
                  {R"({"from_version":"1.0.0","from_version":"1.0.0","to_version":"1.0.1","patch_items":[]})", "duplicate"},
                  {R"(["1.0.0","1.0.1",[],1])", ""}});

  // File names join the versions as patch_<from>_<to>.json, keeping build metadata and prerelease
  // text as written.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"1.0.0", "1.0.1", "patch_1.0.0_1.0.1.json"},
      {"1.0.0+b7", "1.0.1", "patch_1.0.0+b7_1.0.1.json"},
      {"1.2.0", "1.3.0-rc.1", "patch_1.2.0_1.3.0-rc.1.json"},
  };
  for (auto [from, to, name] : names) EXPECT_EQ(patch_manifest_file_name(v(from), v(to)), name);
}

TEST(ItemDiffDebug, OneLineAndMultiLine) {
  ItemDiff removed{"a\\b.dat", ItemDiffType::removed({5, std::nullopt})};
  ItemDiff modified{"m.dat", ItemDiffType::modified({1, kSumA, 2}, {3, std::nullopt, 4}, true)};
  // The one-line form quotes strings and doubles each backslash, so a\b.dat appears as "a\\b.dat".
  EXPECT_EQ(removed.debug(),
            R"(ItemDiff { relative_path: "a\\b.dat", diff: Removed(VersionItemMetadata { file_size: 5, checksum: None }) })");
  EXPECT_EQ(modified.diff.debug(), "Modified { prev: ItemDiffMetadata { file_size: 1, checksum: Some(\"" + kSumA +
                                       "\"), last_modified: 2 }, next: ItemDiffMetadata { file_size: 3, checksum: "
                                       "None, last_modified: 4 }, is_content_different: true }");
  // An empty list renders as [] in both forms, not as brackets around a blank line.
  EXPECT_EQ(diff_list_debug_node({}).render(), "[]");
  EXPECT_EQ(diff_list_debug_node({}).render_pretty(), "[]");
  // The pretty form indents four spaces per level and puts every field on its own line with a
  // trailing comma. Wrappers such as Removed( and Some( are also opened across lines, with their
  // single value indented inside.
  EXPECT_EQ(diff_list_debug_node({removed, modified}).render_pretty(),
            "[\n"
            "    ItemDiff {\n"
            "        relative_path: \"a\\\\b.dat\",\n"
            "        diff: Removed(\n"
            "            VersionItemMetadata {\n"
            "                file_size: 5,\n"
            "                checksum: None,\n"
            "            },\n"
            "        ),\n"
            "    },\n"
            "    ItemDiff {\n"
            "        relative_path: \"m.dat\",\n"
            "        diff: Modified {\n"
            "            prev: ItemDiffMetadata {\n"
            "                file_size: 1,\n"
            "                checksum: Some(\n"
            "                    \"" + kSumA + "\",\n"
            "                ),\n"
            "                last_modified: 2,\n"
            "            },\n"
            "            next: ItemDiffMetadata {\n"
            "                file_size: 3,\n"
            "                checksum: None,\n"
            "                last_modified: 4,\n"
            "            },\n"
            "            is_content_different: true,\n"
            "        },\n"
            "    },\n"
            "]");
}

// ---- Master manifest records ----

TEST(MasterRecordsJson, EntriesReadWithDefaultsAndExtraKeys) {
  // Master version entries skip unknown keys and default is_compressed to false. The writer puts
  // version, path, total_size and is_compressed in that order. The array form takes three or four
  // elements, the fourth being is_compressed.
  auto e = read(R"({"extra":{"x":[1]},"total_size":10,"path":"v/1.0.0","version":"1.0.0"})", json::read_master_version_entry);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_FALSE(e->is_compressed);
  EXPECT_EQ(json::to_compact(*e), R"({"version":"1.0.0","path":"v/1.0.0","total_size":10,"is_compressed":false})");
  auto arr = read(R"(["1.0.0","v",10])", json::read_master_version_entry);
  ASSERT_TRUE(arr);
  auto arr4 = read(R"(["1.0.0","v",10,true])", json::read_master_version_entry);
  ASSERT_TRUE(arr4);
  EXPECT_TRUE(arr4->is_compressed);
  // Refused are a null is_compressed, a missing total_size, a negative size, a two-part or
  // v-prefixed version, a null path, and arrays of two or five elements.
  expect_refused(json::read_master_version_entry,
                 {{R"({"version":"1.0.0","path":"v","total_size":10,"is_compressed":null})", ""},
                  {R"({"version":"1.0.0","path":"v"})", "missing field `total_size`"},
                  {R"({"version":"1.0.0","path":"v","total_size":-10})", ""},
                  {R"({"version":"1.0","path":"v","total_size":10})", ""},
                  {R"({"version":"v1.0.0","path":"v","total_size":10})", ""},
                  {R"({"version":"1.0.0","path":null,"total_size":10})", ""},
                  {R"(["1.0.0","v"])", ""},
                  {R"(["1.0.0","v",10,true,1])", ""}});

  // The from and to members are read into a nested Patch. On writing, entry comes first, then from
  // and to, whatever the input order. Unlike most records here, a patch entry is refused as an
  // array.
  auto p = read(R"({"to":"1.0.1","x":null,"entry":"patches/1","from":"1.0.0"})", json::read_master_patch_entry);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->patch, (Patch{v("1.0.0"), v("1.0.1")}));
  EXPECT_EQ(json::to_compact(*p), R"({"entry":"patches/1","from":"1.0.0","to":"1.0.1"})");
  expect_refused(json::read_master_patch_entry,
                 {{R"({"entry":"p","from":"1.0.0","from":"1.0.0","to":"1.0.1"})", "duplicate field `from`"},
                  {R"({"entry":"p","from":"1.0.0"})", "missing field `to`"},
                  {R"(["p","1.0.0","1.0.1"])", ""},
                  {R"({"entry":"p","entry":"p","from":"1.0.0","to":"1.0.1"})", "duplicate field `entry`"}});

  // A bare Patch reads from a [from, to] array. text() gives a short label, and debug() shows each
  // version by its major, minor and patch fields.
  auto patch = read(R"(["1.0.0","1.0.1"])", json::read_patch);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->text(), "From: 1.0.0 -> To: 1.0.1");
  EXPECT_EQ(patch->debug(),
            "Patch { from: Version { major: 1, minor: 0, patch: 0 }, to: Version { major: 1, minor: 0, patch: 1 } }");

  // versions keeps duplicates and input order, and the writer puts variant before versions. In
  // debug output a prerelease appears as a pre field, and a version without one leaves it out.
  auto info = read(R"({"versions":["1.0.0","1.0.0","2.0.0-rc.1"],"variant":"release"})", json::read_variant_info);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->versions.size(), 3u);
  EXPECT_EQ(json::to_compact(*info), R"({"variant":"release","versions":["1.0.0","1.0.0","2.0.0-rc.1"]})");
  EXPECT_EQ(info->debug(),
            R"(VariantInfo { variant: "release", versions: [Version { major: 1, minor: 0, patch: 0 }, )"
            R"(Version { major: 1, minor: 0, patch: 0 }, Version { major: 2, minor: 0, patch: 0, pre: Prerelease("rc.1") }] })");
  auto empty = read(R"(["offline",[]])", json::read_variant_info);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->versions.empty());
  // versions is required and must be a list of three-part versions; null or a two-part entry is
  // refused.
  expect_refused(json::read_variant_info, {{R"({"variant":"r"})", "missing field `versions`"},
                                           {R"({"variant":"r","versions":null})", ""},
                                           {R"({"variant":"r","versions":["1.0"]})", ""}});
}

// ---- Installed variant manifest ----

GameVariantManifest full_record() {
  // Fills every field of the installed-variant record so the layout tests below cover each member.
  // The Broken state holds one Modified diff whose content flag is true. file_path is set but is
  // not part of the written text.
  GameVariantManifest g;
  g.install_root = "/games/TessaryStudios/Morrowgale";
  g.variant = "release";
  g.current_version = v("1.2.0");
  g.manifest.version = v("1.2.0");
  g.manifest.created_at = DateTime{1714557600, 0};
  g.manifest.total_size = 42;
  g.manifest.items = {VersionItem{"data/a.dat", 1714557600, {42, kSumA}}};
  VersionManifest compressed;
  compressed.version = v("1.2.0");
  // 250000000 nanoseconds is a quarter second, written as .250 in kFullPretty.
  compressed.created_at = DateTime{1714557600, 250000000};
  compressed.is_compressed = true;
  g.compressed_manifest = compressed;
  g.state = VersionState::broken(
      {ItemDiff{"data/a.dat", ItemDiffType::modified({42, kSumA, 1714557600}, {43, std::nullopt, 1714557601}, true)}});
  g.file_path = "/app/variant_manifest_release.json";
  return g;
}

// The exact pretty text of full_record(). Members follow declaration order, and
// compressed_manifest is written in full. The state appears as {"Broken": {"diff": [...]}}, with
// no is_content_different member and no file_path.
const std::string kFullPretty =
    "{\n"
    "  \"install_root\": \"/games/TessaryStudios/Morrowgale\",\n"
    "  \"variant\": \"release\",\n"
    "  \"current_version\": \"1.2.0\",\n"
    "  \"manifest\": {\n"
    "    \"version\": \"1.2.0\",\n"
    "    \"created_at\": \"2024-05-01T10:00:00Z\",\n"
    "    \"total_size\": 42,\n"
    "    \"items\": [\n"
    "      {\n"
    "        \"relative_path\": \"data/a.dat\",\n"
    "        \"last_modified\": 1714557600,\n"
    "        \"file_size\": 42,\n"
    "        \"checksum\": \"" + kSumA + "\"\n"
    "      }\n"
    "    ],\n"
    "    \"is_compressed\": false\n"
    "  },\n"
    "  \"compressed_manifest\": {\n"
    "    \"version\": \"1.2.0\",\n"
    "    \"created_at\": \"2024-05-01T10:00:00.250Z\",\n"
    "    \"total_size\": 0,\n"
    "    \"items\": [],\n"
    "    \"is_compressed\": true\n"
    "  },\n"
    "  \"state\": {\n"
    "    \"Broken\": {\n"
    "      \"diff\": [\n"
    "        {\n"
    "          \"relative_path\": \"data/a.dat\",\n"
    "          \"diff\": {\n"
    "            \"Modified\": {\n"
    "              \"prev\": {\n"
    "                \"file_size\": 42,\n"
    "                \"checksum\": \"" + kSumA + "\",\n"
    "                \"last_modified\": 1714557600\n"
    "              },\n"
    "              \"next\": {\n"
    "                \"file_size\": 43,\n"
    "                \"checksum\": null,\n"
    "                \"last_modified\": 1714557601\n"
    "              }\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "      ]\n"
    "    }\n"
    "  }\n"
    "}";

TEST(GameVariantManifestJson, PrettyLayoutByteForByte) {
  EXPECT_EQ(json::to_pretty(full_record()), kFullPretty);
  // try_to_pretty gives the same text as to_pretty when every string in the record can be written.
  auto checked = json::try_to_pretty(full_record());
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, kFullPretty);
}

TEST(GameVariantManifestJson, CompactLayout) {
  const std::string expected =
      R"({"install_root":"/games/TessaryStudios/Morrowgale","variant":"release","current_version":"1.2.0",)"
      R"("manifest":{"version":"1.2.0","created_at":"2024-05-01T10:00:00Z","total_size":42,"items":[)"
      R"({"relative_path":"data/a.dat","last_modified":1714557600,"file_size":42,"checksum":")" + kSumA + R"("}],)"
      R"("is_compressed":false},"compressed_manifest":{"version":"1.2.0","created_at":"2024-05-01T10:00:00.250Z",)"
      R"("total_size":0,"items":[],"is_compressed":true},"state":{"Broken":{"diff":[{"relative_path":"data/a.dat",)"
      R"("diff":{"Modified":{"prev":{"file_size":42,"checksum":")" + kSumA + R"(","last_modified":1714557600},)"
      R"("next":{"file_size":43,"checksum":null,"last_modified":1714557601}}}}]}}})";
  // The compact form has the same members and order as the pretty one, with no whitespace at all.
  EXPECT_EQ(json::to_compact(full_record()), expected);
  std::string buffer = "[";
  // append_compact adds to the end of an existing buffer, so the leading [ stays in front of the
  // record.
  ASSERT_TRUE(json::append_compact(buffer, full_record()));
  EXPECT_EQ(buffer, "[" + expected);
  // A Patching state writes current_patch as null when it is absent and as a nested from/to object
  // when it is present.
  EXPECT_EQ(json::to_compact(VersionState::patching(v("1.0.0"), v("1.1.0"), std::nullopt)),
            R"({"Patching":{"from":"1.0.0","to":"1.1.0","current_patch":null}})");
  EXPECT_EQ(json::to_compact(VersionState::patching(v("1.0.0"), v("1.1.0"), Patch{v("1.0.0"), v("1.1.0")})),
            R"({"Patching":{"from":"1.0.0","to":"1.1.0","current_patch":{"from":"1.0.0","to":"1.1.0"}}})");
}

TEST(GameVariantManifestJson, RoundTripsAndForgetsTheContentFlag) {
  // Reading drops file_path and the content flag, so the expected record has both reset before the
  // comparison.
  auto expected = full_record();
  expected.file_path.clear();
  expected.state->diff[0].diff.is_content_different = false;  // never stored
  for (const auto& text : {kFullPretty, json::to_compact(full_record())}) {
    auto back = read(text, json::read_game_variant_manifest);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(back->file_path.empty());
    EXPECT_EQ(*back, expected);
  }
}

// The required members of a variant record with an empty manifest, with no surrounding braces, so
// tests can append optional members after it.
const std::string kHead = R"("install_root":"/g","variant":"release","current_version":"1.0.0",)"
                          R"("manifest":{"version":"1.0.0","created_at":"2024-05-01T10:00:00Z","total_size":0,"items":[]})";

// Wraps kHead and a tail in braces; the tail must begin with a comma.
std::string record(std::string_view tail = "") { return "{" + kHead + std::string(tail) + "}"; }
// kHead as the writers give it back.
const std::string kHeadWritten = kHead.substr(0, kHead.size() - 1) + R"(,"is_compressed":false})";

TEST(GameVariantManifestJson, ReadsOptionalFieldsAndStates) {
  struct Case {
    std::string text;
    std::optional<VersionState> state;
    std::string written_tail;  // the record's compact text after the manifest
  };
  const std::string none_tail = R"(,"compressed_manifest":null,"state":null})";
  // A missing or null compressed_manifest or state reads as absent and is written as null. Unknown
  // keys may repeat without a duplicate error. Broken takes an object with extra keys, or a
  // one-element array. Patching takes extra keys, a missing current_patch, or a three-element
  // array. The content flag in the last case again reads as false.
  const Case cases[] = {
      {record(), std::nullopt, none_tail},
      {record(R"(,"compressed_manifest":null,"state":null)"), std::nullopt, none_tail},
      {record(R"(,"unknown":{"x":1},"unknown":[2])"), std::nullopt, none_tail},
      {record(R"(,"state":{"Broken":{"diff":[]}})"), VersionState::broken({}), R"(,"compressed_manifest":null,"state":{"Broken":{"diff":[]}}})"},
      {record(R"(,"state":{"Broken":{"note":1,"diff":[]}})"), VersionState::broken({}), R"(,"compressed_manifest":null,"state":{"Broken":{"diff":[]}}})"},
      {record(R"(,"state":{"Broken":[[]]})"), VersionState::broken({}), R"(,"compressed_manifest":null,"state":{"Broken":{"diff":[]}}})"},
      {record(R"(,"state":{"Patching":{"from":"1.0.0","to":"1.1.0","x":true}})"),
       VersionState::patching(v("1.0.0"), v("1.1.0"), std::nullopt),
       R"(,"compressed_manifest":null,"state":{"Patching":{"from":"1.0.0","to":"1.1.0","current_patch":null}}})"},
      {record(R"(,"state":{"Patching":["1.0.0","1.1.0",{"from":"1.0.0","to":"1.1.0"}]})"),
       VersionState::patching(v("1.0.0"), v("1.1.0"), Patch{v("1.0.0"), v("1.1.0")}),
       R"(,"compressed_manifest":null,"state":{"Patching":{"from":"1.0.0","to":"1.1.0","current_patch":{"from":"1.0.0","to":"1.1.0"}}}})"},
      {record(R"(,"state":{"Broken":{"diff":[{"relative_path":"a","diff":{"Modified":{"prev":{"file_size":1},"next":{"file_size":2},"is_content_different":true}}}]}})"),
       VersionState::broken({ItemDiff{"a", ItemDiffType::modified({1, std::nullopt, 0}, {2, std::nullopt, 0}, false)}}),
       R"(,"compressed_manifest":null,"state":{"Broken":{"diff":[{"relative_path":"a","diff":{"Modified":{"prev":{"file_size":1,"checksum":null,"last_modified":0},"next":{"file_size":2,"checksum":null,"last_modified":0}}}}]}}})"},
  };
  for (const auto& c : cases) {
    auto g = read(c.text, json::read_game_variant_manifest);
    ASSERT_TRUE(g) << c.text << ": " << g.error().message;
    EXPECT_FALSE(g->compressed_manifest);
    EXPECT_EQ(g->state, c.state) << c.text;
    // The written text is the head with is_compressed added, followed by the case's tail, so each
    // case fixes both what is read and how it is written back.
    EXPECT_EQ(json::to_compact(*g), "{" + kHeadWritten + c.written_tail) << c.text;
  }
}

TEST(GameVariantManifestJson, Refusals) {
  const std::string manifest = R"({"version":"1.0.0","created_at":"2024-05-01T10:00:00Z","total_size":0,"items":[]})";
  // The state variant is case sensitive, and the message lists the accepted names. Broken needs a
  // diff list, given once and not null, or a one-element array. Patching needs from and to, each
  // member given once, and an array of exactly three elements.
  expect_refused(json::read_game_variant_manifest,
                 {
                     {R"({"current_version":"1.0.0","manifest":)" + manifest + "}", "missing field `install_root`"},
                     {R"({"install_root":"/g","current_version":"1.0.0","manifest":)" + manifest + "}", "missing field `variant`"},
                     {R"({"install_root":"/g","variant":"r","manifest":)" + manifest + "}", "missing field `current_version`"},
                     {R"({"install_root":"/g","variant":"r","current_version":"1.0.0"})", "missing field `manifest`"},
                     {record(R"(,"variant":"release")"), "duplicate field `variant`"},
                     {record(R"(,"state":null,"state":null)"), "duplicate field `state`"},
                     {record(R"(,"compressed_manifest":null,"compressed_manifest":null)"), "duplicate field"},
                     {R"({"install_root":null,"variant":"r","current_version":"1.0.0","manifest":)" + manifest + "}", ""},
                     {R"({"install_root":"/g","variant":5,"current_version":"1.0.0","manifest":)" + manifest + "}", ""},
                     {R"({"install_root":"/g","variant":"r","current_version":"1.0","manifest":)" + manifest + "}", ""},
                     {R"({"install_root":"/g","variant":"r","current_version":"1.0.0","manifest":null})", ""},
                     {record(R"(,"state":"Broken")"), ""},
                     {record(R"(,"state":{"broken":{"diff":[]}})"), "`Patching`, `Broken`"},
                     {record(R"(,"state":{"Broken":{"diff":[]},"Patching":{"from":"1.0.0","to":"1.0.1"}})"), ""},
                     {record(R"(,"state":{})"), ""},
                     {record(R"(,"state":{"Broken":{}})"), "missing field `diff`"},
                     {record(R"(,"state":{"Broken":{"diff":null}})"), ""},
                     {record(R"(,"state":{"Broken":{"diff":[],"diff":[]}})"), "duplicate field `diff`"},
                     {record(R"(,"state":{"Broken":[]})"), ""},
                     {record(R"(,"state":{"Broken":[[],1]})"), ""},
                     {record(R"(,"state":{"Patching":{"to":"1.0.1"}})"), "missing field `from`"},
                     {record(R"(,"state":{"Patching":{"from":"1.0.0","from":"1.0.0","to":"1.0.1"}})"), "duplicate field `from`"},
                     {record(R"(,"state":{"Patching":{"from":"1.0.0","to":"1.0.1","current_patch":null,"current_patch":null}})"),
                      "duplicate field `current_patch`"},
                     {record(R"(,"state":{"Patching":["1.0.0","1.0.1"]})"), ""},
                     {record(R"(,"state":{"Patching":["1.0.0","1.0.1",null,null]})"), ""},
                     {record() + "\n}", "trailing characters"},
                 });
}

// The array form takes six elements in declaration order and reads to the same record as the
// object form. Five or seven elements are refused, with the count in the message.
TEST(GameVariantManifestJson, PositionalForm) {
  const std::string manifest = R"({"version":"1.0.0","created_at":"2024-05-01T10:00:00Z","total_size":0,"items":[]})";
  auto six = read(R"(["/g","release","1.0.0",)" + manifest + R"(,null,{"Broken":{"diff":[]}}])",
                  json::read_game_variant_manifest);
  ASSERT_TRUE(six) << six.error().message;
  auto object = read(record(R"(,"state":{"Broken":{"diff":[]}})"), json::read_game_variant_manifest);
  ASSERT_TRUE(object);
  EXPECT_EQ(*six, *object);
  expect_refused(json::read_game_variant_manifest,
                 {{R"(["/g","release","1.0.0",)" + manifest + R"(,null])", "invalid length 5"},
                  {R"(["/g","release","1.0.0",)" + manifest + R"(,null,null,null])", "invalid length 7"}});
}

TEST(GameVariantManifestJson, CutAtFirstItemsKeyGivesARecord) {
  // The pretty layout lets a damaged text be cut at the first "items": key and closed with a fixed
  // tail. The two values planted here must not match first. The install root's inner quotes are
  // escaped, so a backslash follows items, and the variant value "items" is followed by a comma,
  // not a colon.
  auto g = full_record();
  // Texts that must not be mistaken for the key.
  g.variant = "items";
  g.install_root = "/games/\"items\": [/x";
  auto text = json::to_pretty(g);
  EXPECT_TRUE(text.ends_with("\n}"));
  auto cut = text.find("\"items\":");
  ASSERT_NE(cut, std::string::npos);
  // The five characters before the key are a newline and four spaces, the indent of a member
  // inside manifest, which confirms that the cut landed in the manifest and not in a string.
  EXPECT_EQ(text.substr(cut - 5, 5), "\n    ");
  // The cut keeps the manifest's earlier members and then closes items, the manifest and the
  // record. compressed_manifest and state are lost and read back as absent.
  auto repaired = text.substr(0, cut) + "\"items\": []\n  }\n}";
  auto r = read(repaired, json::read_game_variant_manifest);
  ASSERT_TRUE(r) << r.error().message << "\n" << repaired;
  EXPECT_EQ(r->variant, "items");
  EXPECT_EQ(r->install_root, g.install_root);
  EXPECT_EQ(r->manifest.version, g.manifest.version);
  EXPECT_EQ(r->manifest.created_at, g.manifest.created_at);
  // total_size keeps 42 from before the cut even though the items are gone, so the repaired record
  // is no longer consistent in size.
  EXPECT_EQ(r->manifest.total_size, 42u);
  EXPECT_TRUE(r->manifest.items.empty());
  EXPECT_FALSE(r->manifest.is_compressed);
  EXPECT_FALSE(r->compressed_manifest);
  EXPECT_FALSE(r->state);

  // A record without items, compressed manifest or state: "items": [] on one line.
  auto plain = read(record(), json::read_game_variant_manifest);
  ASSERT_TRUE(plain);
  auto pretty = json::to_pretty(*plain);
  // A record without items writes "items": [] on one line, the same shape the repair above
  // produces, and its absent optional members end the text as null.
  EXPECT_NE(pretty.find("\n    \"items\": [],\n"), std::string::npos);
  EXPECT_TRUE(pretty.ends_with("\n  \"compressed_manifest\": null,\n  \"state\": null\n}"));
}

TEST(GameVariantManifestJson, StreamsAndNonUnicodePaths) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "records_stream_test";
  std::filesystem::create_directories(dir);
  auto file = dir / "variant_manifest_release.json";
  {
    std::ofstream out(file, std::ios::binary);
    // write_pretty to a file produces the same bytes as kFullPretty, and parse_document reads from
    // a stream as well as from a string.
    ASSERT_TRUE(json::write_pretty(out, full_record()));
  }
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), kFullPretty);
  }
  std::ifstream in(file, std::ios::binary);
  auto back = json::parse_document(in, json::read_game_variant_manifest);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->variant, "release");

  // A path that is not valid UTF-8 cannot be stored: the write fails and writes nothing.
  auto bad = full_record();
  bad.install_root = "/games/\xFF";
  // try_to_pretty and try_to_compact report the failure instead of returning text.
  EXPECT_FALSE(json::try_to_pretty(bad));
  EXPECT_FALSE(json::try_to_compact(bad));
  std::ostringstream sink;
  EXPECT_FALSE(json::write_pretty(sink, bad));
  EXPECT_TRUE(sink.str().empty());
  // The buffer keeps its earlier content x unchanged, so append_compact adds nothing on failure
  // rather than a partial record.
  std::string buffer = "x";
  EXPECT_FALSE(json::append_compact(buffer, bad));
  EXPECT_EQ(buffer, "x");

  // A stream that refuses the write.
  std::ofstream closed;
  // A default-constructed ofstream has no open file, so the write fails and write_pretty returns
  // false.
  EXPECT_FALSE(json::write_pretty(closed, full_record()));
  // The directory is removed only when no ASSERT above has ended the test early.
  std::filesystem::remove_all(dir);
}

TEST(VersionStateDebug, Forms) {
  auto patching = VersionState::patching(v("1.0.0"), v("1.1.0-rc.1"), std::nullopt);
  // Versions render with major, minor and patch fields, plus a pre field only when there is a
  // prerelease, and an absent current_patch shows as None.
  EXPECT_EQ(patching.debug(),
            R"(Patching { from: Version { major: 1, minor: 0, patch: 0 }, to: Version { major: 1, minor: 1, )"
            R"(patch: 0, pre: Prerelease("rc.1") }, current_patch: None })");
  auto with_patch = VersionState::patching(v("1.0.0"), v("1.1.0"), Patch{v("1.0.0"), v("1.1.0")});
  EXPECT_EQ(with_patch.debug(),
            "Patching { from: Version { major: 1, minor: 0, patch: 0 }, to: Version { major: 1, minor: 1, patch: 0 }, "
            "current_patch: Some(Patch { from: Version { major: 1, minor: 0, patch: 0 }, to: Version { major: 1, "
            "minor: 1, patch: 0 } }) }");
  EXPECT_EQ(VersionState::broken({}).debug(), "Broken { diff: [] }");
  // In the pretty form an empty list stays [] on its field's line, while nested structs open
  // across lines with four more spaces per level.
  EXPECT_EQ(VersionState::broken({}).debug_node().render_pretty(), "Broken {\n    diff: [],\n}");
  EXPECT_EQ(patching.debug_node().render_pretty(),
            "Patching {\n"
            "    from: Version {\n"
            "        major: 1,\n"
            "        minor: 0,\n"
            "        patch: 0,\n"
            "    },\n"
            "    to: Version {\n"
            "        major: 1,\n"
            "        minor: 1,\n"
            "        patch: 0,\n"
            "        pre: Prerelease(\n"
            "            \"rc.1\",\n"
            "        ),\n"
            "    },\n"
            "    current_patch: None,\n"
            "}");
}

}  // namespace
