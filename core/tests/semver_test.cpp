/*
 * Tests Version parsing, round trips to text, diagnostic rendering, precedence and hashing, mostly
 * through tables of cases. Each accepted text is parsed and checked field by field, then rendered
 * back with to_string to confirm the exact input returns. Each refused text must give an exact
 * message through both error outputs, the VersionParseError and the std::string. Ordering is
 * checked for every pair from a list given in ascending precedence, and equality and hashing are
 * shown to include build metadata.
 */
#include "pursewarden/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

using pursewarden::Version;
using pursewarden::VersionParseError;

namespace {

// One accepted input and the fields it must parse into; pre and build hold the text after '-' and
// '+' without the separator, and are empty when that part is absent.
struct Accept {
  const char* text;
  std::uint64_t major, minor, patch;
  const char* pre;
  const char* build;
};

// Covers the grammar's edges: hyphens inside identifiers, a pre-release that starts with hyphens,
// build metadata with leading zeros, the largest 64-bit major number, and a numeric pre-release
// too long for 64 bits that is still accepted as text.
TEST(Version, ParsesValidVersions) {
  const Accept cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-rc.1", 1, 0, 0, "rc.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
      {"1.0.0-99999999999999999999999", 1, 0, 0, "99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    VersionParseError err;
    // On failure parse fills err, and its message is streamed by the assertion so a failing case
    // shows the reason.
    auto v = Version::parse(c.text, &err);
    ASSERT_TRUE(v) << c.text << ": " << err.message;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // The round trip must reproduce the input byte for byte, so to_string keeps pre-release and
    // build text exactly as given.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Version, RefusesInvalidVersionsWithMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1..2", "unexpected character '.' while parsing minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3x", "unexpected character 'x' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3\n", "unexpected character '\\u{a}' after patch version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a.00", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a b", "unexpected character ' ' while parsing pre-release identifier"},
      {"1.2.3-\xc3\xa9", "unexpected character '\xc3\xa9' while parsing pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a..b", "empty identifier segment in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' while parsing build metadata"},
      {"1.2.3+a_b", "unexpected character '_' while parsing build metadata"},
      {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
  };
  for (const auto& [text, message] : cases) {
    VersionParseError err;
    // The same text is parsed once with each error-output overload, and both must carry the
    // identical message.
    EXPECT_FALSE(Version::parse(text, &err)) << text;
    EXPECT_EQ(err.message, message) << text;
    std::string s;
    EXPECT_FALSE(Version::parse(text, &s));
    EXPECT_EQ(s, message);
  }
  // Leading zeros are allowed in build metadata, and a lone zero everywhere.
  EXPECT_TRUE(Version::parse("0.0.0-0+00"));
}

// debug lists pre and build only when they are non-empty, wraps them as Prerelease(...) and
// BuildMetadata(...), and escapes quotes inside strings, as the last case shows for a message that
// contains them.
TEST(Version, DiagnosticForms) {
  EXPECT_EQ(Version::parse("1.2.3")->debug(), "Version { major: 1, minor: 2, patch: 3 }");
  EXPECT_EQ(Version::parse("1.2.3-rc.1")->debug(),
            "Version { major: 1, minor: 2, patch: 3, pre: Prerelease(\"rc.1\") }");
  EXPECT_EQ(Version::parse("1.2.3+abc")->debug(),
            "Version { major: 1, minor: 2, patch: 3, build: BuildMetadata(\"abc\") }");
  EXPECT_EQ(Version::parse("1.2.3-rc.1+abc")->debug(),
            "Version { major: 1, minor: 2, patch: 3, pre: Prerelease(\"rc.1\"), build: BuildMetadata(\"abc\") }");
  EXPECT_EQ(Version{}.debug(), "Version { major: 0, minor: 0, patch: 0 }");
  EXPECT_EQ(VersionParseError{"a \"b\""}.debug(), "VersionParseError(\"a \\\"b\\\"\")");
}

// The list covers numeric pre-release identifiers ordered by value (2 before 10, and a 20-digit
// one still after 10), numeric before alphanumeric, a shorter identifier list before a longer one
// with the same prefix, any pre-release before its release, and build metadata breaking ties after
// otherwise equal versions.
TEST(Version, PrecedenceOrder) {
  // Each entry sorts strictly before the next one.
  const char* ordered[] = {
      "0.9.99",         "1.0.0-0",   "1.0.0-2",       "1.0.0-10",     "1.0.0-99999999999999999999",
      "1.0.0-alpha",    "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11",  "1.0.0-rc.1", "1.0.0",        "1.0.0+a",      "1.0.0+b",
      "1.0.1",          "1.2.0",     "1.10.0",        "2.0.0",        "10.0.0",
  };
  std::vector<Version> versions;
  for (const char* t : ordered) versions.push_back(*Version::parse(t));
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // The list is strictly ascending, so comparing the indices gives the expected three-way
      // result for every pair, including i == j.
      auto expected = i <=> j;
      EXPECT_EQ(versions[i] <=> versions[j], expected) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(versions[i] == versions[j], i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Reversing first makes std::sort do real work; the result must equal the original order, which
  // also depends on "1.0.0+a" sorting before "1.0.0+b".
  auto shuffled = versions;
  std::reverse(shuffled.begin(), shuffled.end());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, versions);
}

// a and b differ only in build metadata and must compare unequal in both == and <=>, while a and c
// are equal and must hash equal.
TEST(Version, EqualityAndHashCoverBuildMetadata) {
  auto a = *Version::parse("1.2.3-rc.1+build.1");
  auto b = *Version::parse("1.2.3-rc.1+build.2");
  auto c = *Version::parse("1.2.3-rc.1+build.1");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a <=> b, std::strong_ordering::equal);
  std::hash<Version> h;
  EXPECT_EQ(h(a), h(c));
  // Five values with one duplicate (c equals a) leave four distinct elements, and b is still found
  // by a freshly parsed equal value.
  std::unordered_set<Version> set{a, b, c, *Version::parse("1.2.3-rc.1"), *Version::parse("1.2.3")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(*Version::parse("1.2.3-rc.1+build.2")));
}

}  // namespace
