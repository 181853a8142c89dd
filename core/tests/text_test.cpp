/*
 * Tests the text helpers: quote, which renders a string in a double-quoted escaped form; UTF-8
 * validation and lossy conversion; path rendering; the DebugNode tree with its one-line and
 * indented renderings; and IoError built from errno values and error codes. Most cases are tables
 * of input and exact expected output, so the escaping rules are fixed character by character.
 */
#include "pursewarden/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

using pursewarden::DebugNode;
using pursewarden::IoError;
using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::quote;

namespace {

TEST(Quote, EscapesAsTheDiagnosticFormSays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"C:\\g\\a.dat", R"("C:\\g\\a.dat")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},            // NEL, a C1 control
      {"\xC2\xA0", R"("\u{a0}")"},            // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},      // zero-width space
      {"\xE2\x80\xA8", R"("\u{2028}")"},      // line separator
      {"\xEF\xBB\xBF", R"("\u{feff}")"},      // byte order mark
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"a b", R"("a b")"},                    // the blank prints
      {"\xFF", R"("\x{ff}")"},                // a byte that is not UTF-8
      {"a\xC3", R"("a\x{c3}")"},              // truncated sequence
  };
  // The raw input is streamed on failure so the failing case can be found.
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out) << in;
}

// Validity cases cover overlong forms, surrogates, values above the Unicode maximum, truncation,
// lone continuation bytes and a five-byte lead; the lossy cases then fix how many replacement
// characters each bad sequence gets.
TEST(Utf8, ValidityAndLossyText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"abc", true},
      {"\xC3\xBC", true},
      {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
      {"\xC0\x80", false},            // overlong NUL
      {"\xE0\x80\xAF", false},        // overlong '/'
      {"\xED\xA0\x80", false},        // surrogate
      {"\xF4\x90\x80\x80", false},    // above U+10FFFF
      {"\xE2\x82", false},            // truncated
      {"\x80", false},                // lone continuation byte
      {"\xF8\x88\x80\x80\x80", false},
  };
  for (const auto& [in, valid] : cases) EXPECT_EQ(pursewarden::is_valid_utf8(in), valid) << quote(in);

  // One replacement character per maximal invalid subpart, as Unicode recommends.
  const std::pair<std::string, std::string> lossy[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // A truncated but otherwise well-formed prefix collapses into one replacement character, while
  // the overlong and surrogate encodings shown give one per byte, two and three respectively.
  for (const auto& [in, out] : lossy) EXPECT_EQ(pursewarden::utf8_lossy(in), out) << quote(in);
  // path_text goes through the lossy conversion, so an invalid byte in a path becomes a
  // replacement character and valid UTF-8 names pass through. path_debug uses the quote escaping
  // instead, which keeps the invalid byte visible as \x{ff}.
  EXPECT_EQ(path_text("dir/a\xFF.dat"), "dir/a\xEF\xBF\xBD.dat");
  EXPECT_EQ(path_text("dir/\xC3\xBC.dat"), "dir/\xC3\xBC.dat");
  EXPECT_EQ(path_debug("C:\\g\\\"x\".dat"), R"("C:\\g\\\"x\".dat")");
  EXPECT_EQ(path_debug("a\xFF"), R"("a\x{ff}")");
}

// Builds one tree with every node kind (structure with named fields, list, tuple, string, unsigned
// and signed numbers, boolean, some, none and a bare atom) so both renderers are checked against
// the same shape; fields render in the order they were added.
DebugNode sample() {
  return DebugNode::structure("Outer")
      .field("name", DebugNode::str("n\"1"))
      .field("items", DebugNode::list()
                          .item(DebugNode::tuple("Inner").item(DebugNode::number(1)))
                          .item(DebugNode::structure("Pair")
                                    .field("a", DebugNode::signed_number(-2))
                                    .field("b", DebugNode::boolean(true))))
      .field("empty", DebugNode::list())
      .field("opt", DebugNode::some(DebugNode::path("p/q")))
      .field("none", DebugNode::none())
      .field("unit", DebugNode::atom("Unit"));
}

// The one-line form joins fields and items with ", ", renders an empty list as "[]" and shows Some
// as a one-item tuple. optional gives None for an empty optional and otherwise wraps the lambda's
// node for the value in Some.
TEST(DebugNode, OneLineForm) {
  EXPECT_EQ(sample().render(),
            R"(Outer { name: "n\"1", items: [Inner(1), Pair { a: -2, b: true }], empty: [], )"
            R"(opt: Some("p/q"), none: None, unit: Unit })");
  EXPECT_EQ(DebugNode::list().render(), "[]");
  EXPECT_EQ(DebugNode::list().item(DebugNode::number(1)).item(DebugNode::number(2)).render(), "[1, 2]");
  EXPECT_EQ(DebugNode::optional(std::optional<int>{}, [](int v) { return DebugNode::signed_number(v); }).render(),
            "None");
  EXPECT_EQ(DebugNode::optional(std::optional<int>{7}, [](int v) { return DebugNode::signed_number(v); }).render(),
            "Some(7)");
}

// The indented form puts each field or item on its own line, four spaces deeper per level, with a
// comma after every entry including the last. Empty lists and atoms stay on one line.
TEST(DebugNode, MultiLineForm) {
  const char* expected =
      "Outer {\n"
      "    name: \"n\\\"1\",\n"
      "    items: [\n"
      "        Inner(\n"
      "            1,\n"
      "        ),\n"
      "        Pair {\n"
      "            a: -2,\n"
      "            b: true,\n"
      "        },\n"
      "    ],\n"
      "    empty: [],\n"
      "    opt: Some(\n"
      "        \"p/q\",\n"
      "    ),\n"
      "    none: None,\n"
      "    unit: Unit,\n"
      "}";
  EXPECT_EQ(sample().render_pretty(), expected);
  EXPECT_EQ(DebugNode::list().render_pretty(), "[]");
  EXPECT_EQ(DebugNode::atom("None").render_pretty(), "None");
  EXPECT_EQ(DebugNode::list().item(DebugNode::str("x")).render_pretty(), "[\n    \"x\",\n]");
}

// Each IoError variant has its own debug shape. from_errno gives Os with code, kind and the system
// message, and its text appends "(os error N)". simple and custom give Error and Custom, and for
// both the text is the message alone.
TEST(IoError, TextAndDiagnosticForms) {
  auto not_found = IoError::from_errno(ENOENT);
  EXPECT_EQ(not_found.kind(), IoError::Kind::NotFound);
  EXPECT_EQ(not_found.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(not_found.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(not_found.debug_node().render_pretty(),
            "Os {\n    code: 2,\n    kind: NotFound,\n    message: \"No such file or directory\",\n}");

  auto eof = IoError::simple(IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(eof.text(), "failed to fill whole buffer");
  EXPECT_EQ(eof.debug(), R"(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })");

  auto custom = IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(custom.text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(custom.debug(), R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");

  // from_errno and from_error_code over the generic category must agree on the kind for each code;
  // EPROTO, which has no dedicated kind here, maps to Uncategorized.
  const std::pair<int, IoError::Kind> kinds[] = {
      {EACCES, IoError::Kind::PermissionDenied}, {EEXIST, IoError::Kind::AlreadyExists},
      {ENOTDIR, IoError::Kind::NotADirectory},   {EISDIR, IoError::Kind::IsADirectory},
      {ENOSPC, IoError::Kind::StorageFull},      {ENOTEMPTY, IoError::Kind::DirectoryNotEmpty},
      {EXDEV, IoError::Kind::CrossesDevices},    {ENAMETOOLONG, IoError::Kind::InvalidFilename},
      {EPROTO, IoError::Kind::Uncategorized},
  };
  for (auto [code, kind] : kinds) {
    EXPECT_EQ(IoError::from_errno(code).kind(), kind) << code;
    EXPECT_EQ(IoError::from_error_code(std::error_code(code, std::generic_category())).kind(), kind) << code;
  }
}

TEST(IoError, FromARealFailure) {
  // errno is cleared first so the value last_os_error reads comes from the failed open and not
  // from an earlier call.
  errno = 0;
  ASSERT_EQ(::open("/nonexistent-dir-for-io-error-test/x", O_RDONLY), -1);
  auto e = IoError::last_os_error();
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.kind(), IoError::Kind::NotFound);
}

}  // namespace
