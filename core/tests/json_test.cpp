/*
 * Checks the json parser's strict acceptance rules, the read_u64 conversion, the nesting limit,
 * the UTF-8 and surrogate checks, member order and parsing from streams. It also covers the
 * Writer's compact and pretty layouts, string escaping, path checks and the wording of the error
 * helpers. Parsed documents are inspected through Value accessors such as members, items and
 * as_string. Escaped strings are parsed back to show that writing and reading agree.
 */
#include "pursewarden/json.hpp"
#include "pursewarden/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace json = pursewarden::json;
using json::Value;

namespace {

TEST(JsonParse, OnlyWhitespaceMayFollowTheDocument) {
  // Only space, tab, carriage return and newline count as whitespace around the document. An
  // embedded NUL, a byte order mark, comments, single quotes, trailing commas, leading zeros, plus
  // signs, NaN and numbers past the range of a double are all refused.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"[1,2]\n", true},
      {"\"x\"", true},
      {"null", true},
      {"{}x", false},
      {"{} {}", false},
      {"[1],", false},
      {std::string("{}\0", 3), false},
      {std::string("{}\0garbage", 10), false},
      {std::string("[\"a\0b\"]", 7), false},   // raw NUL inside a string
      {"{}\f", false},                      // form feed is no JSON whitespace
      {"\xEF\xBB\xBF{}", false},            // byte order mark
      {"", false},
      {"   ", false},
      {"{\"a\":1,}", false},                // trailing comma
      {"[1,]", false},
      {"{'a':1}", false},
      {"// c\n{}", false},                   // comments
      {"NaN", false},
      {"01", false},
      {"+1", false},
      {"[1e400]", false},                   // out of the range of a double
      {"\"a\nb\"", false},                   // raw control character inside a string
  };
  for (const auto& [text, ok] : cases) {
    auto r = json::parse(text);
    EXPECT_EQ(r.has_value(), ok) << pursewarden::quote(text);
    if (!r) {
      // Every refusal must carry a non-empty message.
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  auto trailing = json::parse("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message.find("trailing characters"), std::string::npos) << trailing.error().message;
  EXPECT_NE(trailing.error().message.find("line 1, column 4"), std::string::npos) << trailing.error().message;
}

TEST(JsonParse, U64AcceptsOnlyPlainIntegersInRange) {
  // Only plain non-negative integers up to UINT64_MAX convert. -0, 1.0, exponents and any value
  // past UINT64_MAX are refused, even though each number parses.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto doc = json::parse(text);
    // Every text here parses as JSON, so each failure comes from read_u64 alone.
    ASSERT_TRUE(doc) << text << ": " << doc.error().message;
    auto v = json::read_u64(*doc);
    EXPECT_EQ(v.has_value(), expected.has_value()) << text;
    if (v && expected) {
      EXPECT_EQ(*v, *expected) << text;
    }
  }
  // The message tells a number of the wrong sign or form apart from a value of another JSON type.
  EXPECT_EQ(json::read_u64(*json::parse("-1")).error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::read_u64(*json::parse("1.5")).error().message, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(json::read_u64(*json::parse("null")).error().message, "invalid type: null, expected u64");
}

TEST(JsonParse, NestingDepthIsLimited) {
  // Builds depth opening and depth closing tokens. The object form needs a value at its centre, so
  // 1 is placed there.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    if (close[0] == '}') s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly max_depth levels are allowed for both arrays and objects; one more is refused with a
  // recursion limit message.
  EXPECT_TRUE(json::parse(nested(json::max_depth, "[", "]")));
  EXPECT_TRUE(json::parse(nested(json::max_depth, "{\"a\":", "}")));
  auto deep = json::parse(nested(json::max_depth + 1, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit"), std::string::npos);
  EXPECT_FALSE(json::parse(nested(json::max_depth + 1, "{\"a\":", "}")));
  // Far deeper documents, closed or not, are refused without exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
  // One hundred thousand levels, closed or unclosed, must fail cleanly instead of crashing.
  EXPECT_FALSE(json::parse(nested(100000, "[", "]")));
  EXPECT_FALSE(json::parse(nested(100000, "{\"a\":", "}")));
}

TEST(JsonParse, RefusesInvalidUtf8AndLoneSurrogates) {
  const std::pair<std::string, bool> cases[] = {
      {"\"\xC3\xBC\"", true},
      {R"("\u00fc")", true},
      {R"("\ud83d\ude00")", true},
      {R"("a\u0000b")", true},
      {"\"\xFF\"", false},
      {"\"\xC3\"", false},
      {"\"\xC0\x80\"", false},        // overlong
      {"\"\xED\xA0\x80\"", false},    // encoded surrogate
      {"{\"\xFF\":1}", false},        // in a key
      {R"("\ud800")", false},
      {R"("\udc00x")", false},
      {"\xFF", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(json::parse(text).has_value(), ok) << text;
  // The escaped NUL becomes a real zero byte inside the string, so a length of 3 is compared.
  EXPECT_EQ(json::parse(R"("a\u0000b")")->as_string(), std::string("a\0b", 3));
  // A surrogate pair combines into one code point, written as four UTF-8 bytes.
  EXPECT_EQ(json::parse(R"("\ud83d\ude00")")->as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, KeepsEveryMemberInOrder) {
  // Duplicate keys are kept rather than merged, and members stay in source order.
  auto doc = json::parse(R"({"b":1,"a":[true,null,"x",-3,2.5],"b":{}})");
  ASSERT_TRUE(doc);
  const auto& m = doc->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  const auto& items = m[1].second.items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].type(), Value::Type::Bool);
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2].as_string(), "x");
  // Negative integers are read through as_negative and fractional numbers through as_float.
  EXPECT_EQ(items[3].as_negative(), -3);
  EXPECT_EQ(items[4].as_float(), 2.5);
  EXPECT_TRUE(m[2].second.is_object());
}

// A stream whose reads fail after some bytes.
class FailingBuf : public std::streambuf {
 protected:
  // Throws on the first read; parse must catch it and return an error that mentions could not
  // read.
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST(JsonParse, FromStreams) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "json_stream_test";
  std::filesystem::create_directories(dir);
  auto file = dir / "doc.json";
  // Checks a large document read from a file stream.
  std::string big = "{\"pad\":\"" + std::string(200000, 'x') + "\",\"n\":7}\n";
  std::ofstream(file, std::ios::binary) << big;
  std::ifstream in(file, std::ios::binary);
  auto doc = json::parse(in);
  ASSERT_TRUE(doc) << doc.error().message;
  // Member 1 is n, which follows the padding string.
  EXPECT_EQ(doc->members().at(1).second.as_unsigned(), 7u);

  std::istringstream trailing("{} x");
  // Trailing text is refused from streams just as from strings.
  EXPECT_FALSE(json::parse(trailing));

  FailingBuf buf;
  std::istream broken(&buf);
  auto r = json::parse(broken);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("could not read"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The same calls drive both writers, and each method returns the writer so that calls chain.
  auto write = [](json::Writer& w) {
    w.begin_object().key("a").value(std::uint64_t{1}).key("list").begin_array();
    w.value("x").begin_object().key("k").null().end_object().end_array();
    w.key("empty").begin_array().end_array().key("obj").begin_object().end_object();
    w.key("neg").value(std::int64_t{-5}).key("t").value(true).end_object();
  };
  json::Writer compact(false);
  write(compact);
  EXPECT_EQ(compact.str(), R"({"a":1,"list":["x",{"k":null}],"empty":[],"obj":{},"neg":-5,"t":true})");
  // Pretty output indents by two spaces and puts each item on its own line, but empty arrays and
  // objects stay [] and {}.
  json::Writer pretty(true);
  write(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"neg\": -5,\n"
            "  \"t\": true\n"
            "}");
  EXPECT_TRUE(pretty.ok());

  json::Writer ints;
  // Each integer width and sign has its own value overload, and a default-constructed Writer is
  // compact.
  ints.begin_array().value(7u).value(std::uint32_t{8}).value(-9LL).value(10ULL).value(UINT64_MAX).end_array();
  EXPECT_EQ(ints.str(), "[7,8,-9,10,18446744073709551615]");
}

TEST(JsonWriter, EscapesStringsAndRefusesNonUnicodePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xBC\xF0\x9F\x98\x80", "\"\xC3\xBC\xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    json::write_string(s, in);
    EXPECT_EQ(s, out);
    auto back = json::parse(s);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(back->as_string(), in);
  }

  json::Writer ok;
  ok.path("C:\\g\\a.dat");
  EXPECT_EQ(ok.str(), R"("C:\\g\\a.dat")");
  EXPECT_TRUE(ok.ok());

  json::Writer bad;
  // A path that is not UTF-8 marks the writer as failed. Later calls still chain, and ok() and
  // error() report the failure.
  bad.begin_array().path("dir/a\xFF").path("b").end_array();
  EXPECT_FALSE(bad.ok());
  ASSERT_TRUE(bad.error());
  EXPECT_NE(bad.error()->message.find("UTF-8"), std::string::npos);
}

TEST(JsonErrors, MessagesNameTheFault) {
  // Field and variant names are wrapped in backquotes in these messages.
  EXPECT_EQ(json::missing_field("relative_path").message, "missing field `relative_path`");
  EXPECT_EQ(json::duplicate_field("file_size").message, "duplicate field `file_size`");
  EXPECT_EQ(json::invalid_type(*json::parse("\"x\""), "u64").message, R"(invalid type: string "x", expected u64)");
  EXPECT_EQ(json::invalid_length(7, "fewer elements in array").message,
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(json::unknown_variant("broken", "one of `Patching`, `Broken`").message,
            "unknown variant `broken`, expected one of `Patching`, `Broken`");
}

}  // namespace
