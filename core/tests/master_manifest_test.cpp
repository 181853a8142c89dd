/*
 * Tests reading and writing the master manifest JSON. parse_master_manifest accepts objects or
 * positional arrays for the manifest and for most of its entries, and refuses malformed, missing
 * or duplicate fields with a SerializationError. It also builds a version graph that copies of the
 * manifest share. json::to_compact writes a fixed key order that parses back to an equal manifest.
 * A fixture parses one catalogue with duplicate versions and patches, so find_version_entry and
 * find_patch_entry can be checked for which duplicate wins, for exact matching of build metadata,
 * and for returning pointers into the manifest's own list.
 */
#include "pursewarden/master_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pursewarden;

namespace {

// Dereferences the parse result without checking it, so it is only for texts the test knows are
// valid versions.
Version v(const char* text) { return *Version::parse(text); }

// A catalogue with the given list texts.
std::string catalogue(const std::string& versions, const std::string& patches = "[]",
                      const std::string& variants = "[]") {
  // Joins the three list texts into one object with its keys in this order; the defaults give
  // empty patch and variant lists.
  return R"({"versions":)" + versions + R"(,"patches":)" + patches + R"(,"variants":)" + variants + "}";
}

// One well-formed entry for each list, reused by several cases; kPatch links 1.0.0 to 1.1.0 and
// kVariant names both.
const std::string kEntry = R"({"version":"1.0.0","path":"v/1.0.0","total_size":10,"is_compressed":true})";
const std::string kPatch = R"({"entry":"p/1","from":"1.0.0","to":"1.1.0"})";
const std::string kVariant = R"({"variant":"release","versions":["1.0.0","1.1.0"]})";

// One parse case: the text, whether it must parse, and for refusals a fragment that the error text
// must contain.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  // A part of the error message when refused.
  const char* error = "";
};

TEST(MasterManifestRead, AcceptsAndRefusesDocuments) {
  // Array forms are positional. A version entry may leave out its trailing is_compressed, so
  // ["1.1.0","b",2] parses, but five items are too many, while a patch entry written as an array
  // is refused outright. Sizes must be plain non-negative integers up to 18446744073709551615.
  // Versions need exactly three numbers, and anything after the document other than whitespace is
  // refused.
  const ReadCase cases[] = {
      {"full", catalogue("[" + kEntry + "]", "[" + kPatch + "]", "[" + kVariant + "]"), true},
      {"empty lists", catalogue("[]"), true},
      {"keys in any order", R"({"variants":[],"patches":[],"versions":[]})", true},
      {"extra keys everywhere",
       R"({"x":{"deep":[1,{"y":null}]},"versions":[{"version":"1.0.0","path":"a","total_size":1,"z":[]}],)"
       R"("patches":[{"entry":"p","from":"1.0.0","to":"2.0.0","w":1.5}],"variants":[{"variant":"r","versions":[],"q":"s"}]})",
       true},
      {"is_compressed missing", catalogue(R"([{"version":"1.0.0","path":"a","total_size":1}])"), true},
      {"is_compressed null", catalogue(R"([{"version":"1.0.0","path":"a","total_size":1,"is_compressed":null}])"),
       false, "invalid type: null, expected a boolean"},
      {"whole manifest as array", R"([[],[],[]])", true},
      {"manifest array too short", R"([[],[]])", false, "struct MasterManifest"},
      {"manifest array too long", R"([[],[],[],[]])", false, "invalid length 4"},
      {"manifest not an object", R"("text")", false, "expected struct MasterManifest"},
      {"versions missing", R"({"patches":[],"variants":[]})", false, "missing field `versions`"},
      {"versions twice", R"({"versions":[],"versions":[],"patches":[],"variants":[]})", false,
       "duplicate field `versions`"},
      {"versions null", R"({"versions":null,"patches":[],"variants":[]})", false, "invalid type: null"},
      {"version entry as array", catalogue(R"([["1.0.0","a",1,true],["1.1.0","b",2]])"), true},
      {"version entry array too long", catalogue(R"([["1.0.0","a",1,true,5]])"), false, "invalid length 5"},
      {"version entry array too short", catalogue(R"([["1.0.0","a"]])"), false, "struct MasterVersionEntry"},
      {"version entry not an object", catalogue(R"([7])"), false, "expected struct MasterVersionEntry"},
      {"patch entry from twice", catalogue("[]", R"([{"entry":"p","from":"1.0.0","from":"1.0.1","to":"2.0.0"}])"),
       false, "duplicate field `from`"},
      {"patch entry to twice", catalogue("[]", R"([{"entry":"p","from":"1.0.0","to":"2.0.0","to":"2.0.0"}])"),
       false, "duplicate field `to`"},
      {"patch entry without to", catalogue("[]", R"([{"entry":"p","from":"1.0.0"}])"), false,
       "missing field `to`"},
      {"patch entry as array", catalogue("[]", R"([["p","1.0.0","2.0.0"]])"), false, "struct MasterPatchEntry"},
      {"variant as array", catalogue("[]", "[]", R"([["release",["1.0.0"]]])"), true},
      {"variant not an object", catalogue("[]", "[]", R"([true])"), false, "struct VariantInfo"},
      {"variant versions empty", catalogue("[]", "[]", R"([{"variant":"r","versions":[]}])"), true},
      {"variant versions not a list", catalogue("[]", "[]", R"([{"variant":"r","versions":"1.0.0"}])"), false,
       "invalid type"},
      {"two-number version", catalogue(R"([{"version":"1.0","path":"a","total_size":1}])"), false},
      {"leading letter version", catalogue(R"([{"version":"v1.0.0","path":"a","total_size":1}])"), false},
      {"bad version in patch", catalogue("[]", R"([{"entry":"p","from":"1.0.0","to":"2.0"}])"), false},
      {"bad version in variant", catalogue("[]", "[]", R"([{"variant":"r","versions":["1.0.0.0"]}])"), false},
      {"negative size", catalogue(R"([{"version":"1.0.0","path":"a","total_size":-1}])"), false, "invalid value"},
      {"fractional size", catalogue(R"([{"version":"1.0.0","path":"a","total_size":1.0}])"), false,
       "invalid type"},
      {"exponent size", catalogue(R"([{"version":"1.0.0","path":"a","total_size":1e3}])"), false, "invalid type"},
      {"size above u64", catalogue(R"([{"version":"1.0.0","path":"a","total_size":18446744073709551616}])"),
       false, "invalid type"},
      {"size at u64 max", catalogue(R"([{"version":"1.0.0","path":"a","total_size":18446744073709551615}])"),
       true},
      {"trailing whitespace", catalogue("[]") + " \n\t\r ", true},
      {"second document", catalogue("[]") + " {}", false, "trailing characters"},
      {"trailing character", catalogue("[]") + "x", false},
      {"not json", "{", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    // All cases share one test, so this labels any failure with the case name.
    SCOPED_TRACE(c.name);
    auto m = parse_master_manifest(c.text);
    if (c.ok) {
      ASSERT_TRUE(m) << m.error().text();
      // Every accepted manifest, even one with all lists empty, gets both the graph and its node
      // table.
      EXPECT_TRUE(m->version_graph && m->version_nodes);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), CoreError::Kind::SerializationError);
    // rfind starting at position 0 can only match at the start, so this checks that the text
    // begins with the prefix.
    EXPECT_EQ(m.error().text().rfind("manifest is malformed: ", 0), 0u) << m.error().text();
    EXPECT_NE(m.error().text().find(c.error), std::string::npos) << m.error().text();
  }
}

// Entries keep their list order, including two entries with the same version. A missing
// is_compressed reads as false, and object and array forms can be mixed in one list.
TEST(MasterManifestRead, ReadsFieldsInListOrder) {
  auto m = parse_master_manifest(catalogue(
      R"([{"version":"2.0.0","path":"b","total_size":7},["2.0.0","c",8,true],)" + kEntry + "]",
      R"([{"to":"1.1.0","entry":"p/1","from":"1.0.0"}])",
      R"([{"variant":"release","versions":["2.0.0","1.0.0","1.0.0+b"]},{"variant":"offline","versions":[]}])"));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->versions.size(), 3u);
  EXPECT_EQ(m->versions[0], (MasterVersionEntry{v("2.0.0"), "b", 7, false}));
  EXPECT_EQ(m->versions[1], (MasterVersionEntry{v("2.0.0"), "c", 8, true}));
  EXPECT_EQ(m->versions[2], (MasterVersionEntry{v("1.0.0"), "v/1.0.0", 10, true}));
  ASSERT_EQ(m->patches.size(), 1u);
  // The patch keys were given in another order and still fill entry, from and to.
  EXPECT_EQ(m->patches[0], (MasterPatchEntry{"p/1", Patch{v("1.0.0"), v("1.1.0")}}));
  ASSERT_EQ(m->variants.size(), 2u);
  // 1.0.0+b is kept as its own version next to 1.0.0, and versions within a variant stay in list
  // order, unsorted.
  EXPECT_EQ(m->variants[0].versions, (std::vector<Version>{v("2.0.0"), v("1.0.0"), v("1.0.0+b")}));
  EXPECT_TRUE(m->variants[1].versions.empty());
}

// The input has shuffled keys, an unknown key, an escaped quote, a non-ASCII path and the largest
// size. The output drops the unknown key, writes each object's keys in a fixed order, adds
// is_compressed false, and keeps the quote escaped and ü unescaped.
TEST(MasterManifestWrite, CompactInFixedOrder) {
  auto m = parse_master_manifest(R"( {
    "variants": [ { "versions": ["1.0.0", "1.1.0-rc.1+b7"], "variant": "rel\"ease" } ],
    "extra": 1,
    "patches": [ { "to": "1.1.0-rc.1+b7", "from": "1.0.0", "entry": "patches/1.0.0_1.1.0" } ],
    "versions": [ { "total_size": 18446744073709551615, "path": "a b/ü", "version": "1.0.0" } ]
  } )");
  ASSERT_TRUE(m) << m.error().text();
  const std::string expected =
      R"({"versions":[{"version":"1.0.0","path":"a b/ü","total_size":18446744073709551615,"is_compressed":false}],)"
      R"("patches":[{"entry":"patches/1.0.0_1.1.0","from":"1.0.0","to":"1.1.0-rc.1+b7"}],)"
      R"("variants":[{"variant":"rel\"ease","versions":["1.0.0","1.1.0-rc.1+b7"]}]})";
  EXPECT_EQ(json::to_compact(*m), expected);

  // Parsing the written text gives a manifest equal to the first one, so writing loses nothing the
  // reader keeps.
  auto again = parse_master_manifest(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  // A default manifest writes three empty lists rather than leaving the keys out.
  EXPECT_EQ(json::to_compact(MasterManifest{}), R"({"versions":[],"patches":[],"variants":[]})");
}

// The copy holds the same graph pointer rather than a copy of the graph. The single patch alone
// gives two nodes and one edge, even though no versions are listed.
TEST(MasterManifestRead, GraphIsSharedByCopies) {
  auto m = parse_master_manifest(catalogue("[]", "[" + kPatch + "]"));
  ASSERT_TRUE(m);
  MasterManifest copy = *m;
  EXPECT_EQ(copy.version_graph, m->version_graph);
  EXPECT_EQ(copy.version_graph->node_count(), 2u);
  EXPECT_EQ(copy.version_graph->edge_count(), 1u);
}

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = parse_master_manifest(catalogue(
        R"([{"version":"1.0.0","path":"c1","total_size":1,"is_compressed":true},
            {"version":"1.0.0","path":"p1","total_size":2},
            {"version":"2.0.0","path":"p2","total_size":3},
            {"version":"2.0.0","path":"c2","total_size":4,"is_compressed":true},
            {"version":"3.0.0+b1","path":"p3","total_size":5}])",
        R"([{"entry":"first","from":"1.0.0","to":"2.0.0"},
            {"entry":"second","from":"1.0.0","to":"2.0.0"},
            {"entry":"build","from":"1.0.0+b","to":"2.0.0"}])"));
    ASSERT_TRUE(m) << m.error().text();
    manifest = std::move(*m);
  }
  MasterManifest manifest;
};

// Without the flag, the first entry with the version wins whatever its compression. With the flag,
// the first compressed entry wins, and the result is null if the version has none.
TEST_F(Lookups, FindVersionEntry) {
  struct Case {
    const char* version;
    bool compressed_only;
    const char* path;  // nullptr: none
  } cases[] = {
      {"1.0.0", false, "c1"},      // compressed listed first still wins without the flag
      {"1.0.0", true, "c1"},
      {"2.0.0", false, "p2"},
      {"2.0.0", true, "c2"},       // plain listed first is passed over
      {"3.0.0+b1", false, "p3"},
      {"3.0.0+b1", true, nullptr},
      {"3.0.0", false, nullptr},   // build metadata counts
      {"3.0.0+b2", false, nullptr},
      {"4.0.0", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.compressed_only ? " compressed" : ""));
    // The match includes build metadata exactly, so neither 3.0.0 nor 3.0.0+b2 finds the entry for
    // 3.0.0+b1.
    const MasterVersionEntry* e = find_version_entry(manifest, v(c.version), c.compressed_only);
    if (!c.path) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, c.path);
    // Points into the manifest.
    EXPECT_GE(e, manifest.versions.data());
    EXPECT_LT(e, manifest.versions.data() + manifest.versions.size());
  }
}

// Of two patches with equal ends, the first listed is returned. Build metadata on from must match
// exactly, and the reverse direction is not found.
TEST_F(Lookups, FindPatchEntry) {
  auto first = find_patch_entry(manifest, Patch{v("1.0.0"), v("2.0.0")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entry, "first");
  EXPECT_EQ(first->patch, (Patch{v("1.0.0"), v("2.0.0")}));
  auto build = find_patch_entry(manifest, Patch{v("1.0.0+b"), v("2.0.0")});
  ASSERT_TRUE(build);
  EXPECT_EQ(build->entry, "build");
  EXPECT_FALSE(find_patch_entry(manifest, Patch{v("2.0.0"), v("1.0.0")}));
  EXPECT_FALSE(find_patch_entry(manifest, Patch{v("1.0.0+c"), v("2.0.0")}));
}

}  // namespace
