/*
 * Checks the text, debug form, cause and payload access of every CoreError kind, each built
 * through its named factory function. A table of thirty cases pairs each factory call with the
 * expected kind, the exact user text and whether a cause is attached. A set then confirms that no
 * kind is covered twice. Later tests pin the single-line and multi-line debug forms, the typed
 * payload getters, how optional and list payloads are rendered, and how paths holding bytes that
 * are not UTF-8 are shown. The helpers v and foreign build the Version and ForeignError inputs the
 * factories take.
 */
#include "pursewarden/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

using namespace pursewarden;
using Kind = CoreError::Kind;

namespace {

// Dereferences the parse result without checking it, so every text passed here must be a version
// that parses.
Version v(const char* text) { return *Version::parse(text); }

// Pairs the plain message with a debug form Foreign("..."), quoted by quote. This makes the debug
// output of wrapping errors predictable, as in the DecodeError case of DiagnosticForms.
ForeignError foreign(const char* text) { return {text, std::string("Foreign(") + quote(text) + ")"}; }

// One row of the table: the error under test, the kind it must report, its exact text and whether
// cause() must hold a value.
struct TextCase {
  CoreError error;
  Kind kind;
  std::string text;
  bool has_cause;
};

TEST(CoreError, EveryVariantsText) {
  // Built once and shared by the io_path and patch_item_read rows. ENOENT is errno 2, which is why
  // the expected text shows code: 2 and NotFound.
  const IoError enoent = IoError::from_errno(ENOENT);
  // Rows whose error wraps another error expect has_cause true even when, as for patch_item_read,
  // the text shows only the path. root_not_directory and game_version_file_missing leave their
  // path out of the text altogether.
  const std::vector<TextCase> cases = {
      {CoreError::io_path("C:\\g\\a.dat", enoent), Kind::IOPathError,
       R"(could not read item at: "C:\\g\\a.dat" | Os { code: 2, kind: NotFound, message: "No such file or directory" })",
       true},
      {core_io_error("C:\\g\\a.dat", IoError::from_errno(EACCES)), Kind::IOError,
       R"(io error: Permission denied (os error 13), "C:\\g\\a.dat")", true},
      {CoreError::directory_walk(foreign("loop at /a")), Kind::DirectoryWalkError, "directory walk error: loop at /a",
       true},
      {CoreError::serialization(json_foreign(json::missing_field("items"))), Kind::SerializationError,
       "manifest is malformed: missing field `items`", true},
      {CoreError::join(foreign("task 3 panicked")), Kind::JoinError,
       "failure while generating version item: task 3 panicked", true},
      {CoreError::decode("p/a.patch", foreign("bad magic")), Kind::DecodeError,
       "could not decode patch 'p/a.patch': bad magic", true},
      {CoreError::glob(foreign("g1")), Kind::GlobError, "Glob error: g1", true},
      {CoreError::glob_pattern(foreign("g2")), Kind::GlobPattern, "Glob pattern error: g2", true},
      {CoreError::graph(foreign("node missing")), Kind::GraphError, "Version/Patch graph error: node missing", true},
      {CoreError::semver(foreign("bad")), Kind::SemVerError, "version could not be parsed: bad", true},
      {CoreError::any("boom \"x\""), Kind::Any, "generic error: boom \"x\"", false},
      {CoreError::generic("path outside root", "prefix not found"), Kind::Generic,
       "generic error: path outside root, prefix not found", false},
      {CoreError::master_root_invalid("C:\\g\\m"), Kind::MasterRootInvalid,
       "invalid path for master manifest: C:\\g\\m", false},
      {CoreError::root_not_directory("/x"), Kind::RootNotDirectory, "given root path is not a directory!",
       false},
      {CoreError::version_root_invalid("C:\\v \"1\""), Kind::VersionRootInvalid,
       "given version root is not valid: C:\\v \"1\"", false},
      {CoreError::patch_root_invalid("/p"), Kind::PatchRootInvalid, "given patches root is not valid: /p",
       false},
      {CoreError::game_root_invalid("/g"), Kind::GameRootInvalid, "given game root path is not valid: /g",
       false},
      {CoreError::game_version_file_missing("/g"), Kind::GameVersionFileMissing,
       "given root path does not contain game version files", false},
      {CoreError::version_manifest_not_found(v("1.2.0-rc.1+b7")), Kind::VersionManifestNotFound,
       "manifest missing where it was expected: 1.2.0-rc.1+b7", false},
      {CoreError::version_item_read("x"), Kind::VersionItemReadError,
       "could not read manifest item: x", false},
      {CoreError::patch_item_read("a b\\c.dat", enoent), Kind::PatchItemReadError, "could not read patch item: a b\\c.dat",
       true},
      {CoreError::item_hashing("a.dat"), Kind::ItemHashingError,
       "could not create hash for file: a.dat", false},
      {CoreError::patch_builder_invalid_operation(), Kind::PatchBuilderInvalidOperation,
       "Must generate manifest first, before generating patch files", false},
      {CoreError::patch_error("C:\\p"), Kind::PatchError,
       "patch file could not be created and/or written to: C:\\p", false},
      {CoreError::patch_version_no_diff(v("1.0.0"), v("1.0.0+b2"), std::nullopt), Kind::PatchVersionNoDiff,
       "Patch versions (1.0.0 -> 1.0.0+b2) are matching, cannot generate patch: None!", false},
      {CoreError::timeout("fetch"), Kind::TimeoutError, "task had a timeout: fetch", false},
      {CoreError::manifest_validation("files \"differ\"", {ItemDiff{"a", ItemDiffType::added({1, std::nullopt})}}),
       Kind::ManifestValidationError, R"(validation failed "files \"differ\"")", false},
      {CoreError::validation_version_mismatch(v("1.0.0"), v("1.1.0-rc.1")), Kind::ValidationVersionMismatch,
       "mismatch between expected 'Version { major: 1, minor: 0, patch: 0 }' and actual Version { major: 1, minor: 1, "
       "patch: 0, pre: Prerelease(\"rc.1\") } version",
       false},
      {CoreError::validation_patch_item_mismatch({}), Kind::ValidationPatchItemMismatch,
       "mismatch between patch item and local state: []", false},
      {CoreError::invalid_file_type("a.lnk"), Kind::InvalidFileTypeError,
       "invalid file type: a.lnk", false},
  };
  // Pins the row count so that the table cannot shrink without the distinct-kind check below
  // changing with it.
  ASSERT_EQ(cases.size(), 30u);
  std::set<Kind> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // kind_name is streamed into the failure message so that a mismatch names its row.
    EXPECT_EQ(c.error.text(), c.text) << CoreError::kind_name(c.kind);
    EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << CoreError::kind_name(c.kind);
    // The debug form must open with the kind's name, whether it is a bare name, a tuple form or a
    // braced struct form.
    EXPECT_TRUE(c.error.debug().starts_with(CoreError::kind_name(c.kind))) << c.error.debug();
    seen.insert(c.kind);
  }
  // This equals the row count only when no two rows share a kind, so each of the thirty kinds is
  // tested exactly once.
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(CoreError::kind_name(Kind::InvalidFileTypeError), "InvalidFileTypeError");
}

TEST(CoreError, MessagesWithOptionalAndListPayloads) {
  // A present optional message renders as Some("...") with its quotes escaped, and an absent one
  // as None, as the table row shows. The closing ! follows either form.
  EXPECT_EQ(CoreError::patch_version_no_diff(v("1.0.0"), v("1.0.0"), "same \"files\"").text(),
            R"(Patch versions (1.0.0 -> 1.0.0) are matching, cannot generate patch: Some("same \"files\"")!)");
  // List entries are quoted and escaped one by one, so b"c\d gains a backslash before the quote
  // and before the backslash. An empty list prints [].
  EXPECT_EQ(CoreError::validation_patch_item_mismatch({"a", "b\"c\\d"}).text(),
            R"(mismatch between patch item and local state: ["a", "b\"c\\d"])");
}

TEST(CoreError, DiagnosticForms) {
  auto enoent = IoError::from_errno(ENOENT);
  EXPECT_EQ(CoreError::io_path("a\\b", enoent).debug(),
            R"(IOPathError { path: "a\\b", err: Os { code: 2, kind: NotFound, message: "No such file or directory" } })");
  // IOError stores its text already quoted, and debug quotes it again, so the backslash in C:\g is
  // doubled at each step: "C:\\g" and then "\"C:\\\\g\"".
  EXPECT_EQ(core_io_error("C:\\g", enoent).debug(),
            R"(IOError(Os { code: 2, kind: NotFound, message: "No such file or directory" }, "\"C:\\\\g\""))");
  EXPECT_EQ(CoreError::patch_builder_invalid_operation().debug(), "PatchBuilderInvalidOperation");
  EXPECT_EQ(CoreError::any("x").debug(), R"(Any("x"))");
  EXPECT_EQ(CoreError::game_root_invalid("/g").debug(), R"(GameRootInvalid("/g"))");
  EXPECT_EQ(CoreError::decode("p", foreign("bad")).debug(), R"(DecodeError { path: "p", err: Foreign("bad") })");
  EXPECT_EQ(CoreError::validation_version_mismatch(v("1.0.0"), v("2.0.0")).debug(),
            "ValidationVersionMismatch { expected: Version { major: 1, minor: 0, patch: 0 }, actual: Version { major: "
            "2, minor: 0, patch: 0 } }");
  EXPECT_EQ(CoreError::patch_version_no_diff(v("1.0.0"), v("1.0.0"), std::nullopt).debug(),
            "PatchVersionNoDiff { prev: Version { major: 1, minor: 0, patch: 0 }, next: Version { major: 1, minor: 0, "
            "patch: 0 }, msg: None }");
  auto validation =
      CoreError::manifest_validation("r", {ItemDiff{"a", ItemDiffType::removed({1, std::nullopt})}});
  // The debug form lists every ItemDiff with its metadata and shows an absent checksum as None.
  // text() below gives only the quoted reason.
  EXPECT_EQ(validation.debug(),
            R"(ManifestValidationError { reason: "r", files: [ItemDiff { relative_path: "a", diff: )"
            R"(Removed(VersionItemMetadata { file_size: 1, checksum: None }) }] })");
  EXPECT_EQ(validation.text(), R"(validation failed "r")");
  // get returns the payload of the named kind, which here holds the single ItemDiff passed in.
  EXPECT_EQ(validation.get<Kind::ManifestValidationError>().files.size(), 1u);
  EXPECT_EQ(CoreError::validation_patch_item_mismatch({}).debug(), "ValidationPatchItemMismatch([])");
  EXPECT_EQ(CoreError::serialization(json_foreign(json::Error{"bad"})).debug(), R"(SerializationError(Error("bad")))");
}

TEST(CoreError, CausesAndPayloads) {
  auto io = CoreError::io_path("/x", IoError::from_errno(ENOENT));
  // cause() carries the plain message of the wrapped IoError with its os error code, not its debug
  // form.
  EXPECT_EQ(io.cause(), "No such file or directory (os error 2)");
  auto generic = CoreError::generic("outside", "prefix not found");
  EXPECT_EQ(generic.text(), "generic error: outside, prefix not found");
  EXPECT_FALSE(generic.cause());
  auto no_diff = CoreError::patch_version_no_diff(v("1.0.0"), v("1.0.1"), "m");
  // The payload keeps the factory arguments as given: prev, next and the optional message.
  const auto& payload = *no_diff.get<Kind::PatchVersionNoDiff>();
  EXPECT_EQ(payload.prev, v("1.0.0"));
  EXPECT_EQ(payload.next, v("1.0.1"));
  EXPECT_EQ(payload.msg, "m");
  // get_if yields null for a kind the error does not hold, while get throws
  // std::bad_variant_access for it.
  EXPECT_EQ(no_diff.get_if<Kind::ValidationVersionMismatch>(), nullptr);
  EXPECT_THROW((void)no_diff.get<Kind::Any>(), std::bad_variant_access);
}

TEST(CoreError, CoreIoErrorQuotesTheMessage) {
  // The string_view overload and the moved std::string overload must produce the same error.
  std::string owned = "C:\\g\\a.dat";
  auto from_view = core_io_error(std::string_view(owned), IoError::from_errno(ENOENT));
  auto from_owned = core_io_error(std::move(owned), IoError::from_errno(ENOENT));
  EXPECT_EQ(from_view.text(), from_owned.text());
  EXPECT_EQ(from_view.text(), R"(io error: No such file or directory (os error 2), "C:\\g\\a.dat")");
  // The stored text is the quoted path, which is why the message shows the path in quotes after
  // the OS message.
  EXPECT_EQ(from_view.get<Kind::IOError>().text, R"("C:\\g\\a.dat")");
  EXPECT_EQ(from_view.get<Kind::IOError>().err.kind(), IoError::Kind::NotFound);
}

TEST(CoreError, NonUnicodePathsStillRender) {
  // 0xFF is not valid UTF-8. text() replaces it with U+FFFD, the bytes EF BF BD, while debug()
  // escapes the raw byte as \x{ff}.
  auto e = CoreError::game_root_invalid("/g/\xFF");
  EXPECT_EQ(e.text(), "given game root path is not valid: /g/\xEF\xBF\xBD");
  EXPECT_EQ(e.debug(), R"(GameRootInvalid("/g/\x{ff}"))");
  // io_path writes its path in the escaped, quoted form inside its text. The 34 characters
  // compared are the 24-character prefix plus the 10 of "/g/\x{ff}, so the error part is not
  // checked.
  EXPECT_EQ(CoreError::io_path("/g/\xFF", IoError::from_errno(ENOENT)).text().substr(0, 34),
            R"(could not read item at: "/g/\x{ff})");
}

TEST(CoreError, MultiLineDiagnosticForm) {
  auto e = CoreError::manifest_validation("r", {});
  // The pretty form puts each field on its own line with a four-space indent and a trailing comma,
  // and an empty list stays [].
  EXPECT_EQ(e.debug_node().render_pretty(), "ManifestValidationError {\n    reason: \"r\",\n    files: [],\n}");
}

}  // namespace
