/*
 * Checks every LauncherError factory against the exact message error_message gives for it, with
 * one table case per kind in enumeration order. A second test pins the debug text of a few payload
 * shapes, which kinds carry a cause, and the JSON body an ErrorResponse makes from a message. Each
 * table case is checked for its kind index, its message, a debug text that starts with the kind's
 * name, and whether a cause is present.
 */
#include "tessary/error.hpp"
#include "tessary/state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace tessary;
using K = LauncherError::Kind;

namespace {
// Dereferences the parse result directly, so every literal passed in must be a version string that
// parses.
Version v(const char* s) { return *Version::parse(s); }
}  // namespace

// The table order is part of what is tested: case i must build the kind whose underlying value is
// i, so a new kind needs a case at the matching position.
TEST(LauncherErrorText, EveryVariant) {
  // Holds a backslash, a space and embedded quotes. origin_root_invalid prints the path raw, while
  // not_a_directory prints it quoted, with backslashes and quotes escaped.
  fs::path win = "C:\\g\\a \"b\"";
  struct Case {
    LauncherError error;
    std::string text;
  } cases[] = {
      {LauncherError::core(CoreError::any("x")), "internal patcher error: generic error: x"},
      {LauncherError::shell_event_emit("app_state_changed", "closed"), "web view shell error: app_state_changed, closed"},
      {LauncherError::file_walk({"loop", "Loop"}), "error while walking through filesystem"},
      {LauncherError::request({HttpError::Kind::Status, "http://h/x", 404, "Not Found"}, "ctx"),
       R"(request error: ctx, HttpError { kind: Status(404), url: "http://h/x", source: "Not Found" })"},
      {LauncherError::url_parser("a/b"), "url parser error: a/b"},
      {LauncherError::json_parse({"missing field `x`", ""}), "failed to parse json: missing field `x`"},
      {LauncherError::io(IoError::from_errno(2), "C:\\x"),
       R"(io error detected: Os { code: 2, kind: NotFound, message: "No such file or directory" }, "C:\\x")"},
      {LauncherError::shell({"gone", ""}), "io error: gone"},
      {LauncherError::join({"task panicked", ""}), "join error: task panicked"},
      {LauncherError::acquire({"closed", ""}), "error while acquiring cpu resources: closed"},
      {LauncherError::version({"bad", ""}), "version parse error: bad"},
      {LauncherError::state_locked(ActivityState::repair("a", v("1.0.0"))), "state is locked, cannot switch to other task!"},
      {LauncherError::origin_root_invalid(win), "invalid origin folder for patcher: C:\\g\\a \"b\""},
      {LauncherError::master_manifest_not_initialized(), "master manifest is not yet initialized"},
      {LauncherError::master_manifest_version_missing(v("1.2.0-rc.1+b")),
       "could not find version '1.2.0-rc.1+b' in master manifest"},
      {LauncherError::compressed_master_manifest_version_missing(v("1.2.0")),
       "could not find compressed version '1.2.0' in master manifest"},
      {LauncherError::master_manifest_variant_missing("beta"), "could not find variant 'beta' in master manifest"},
      {LauncherError::patch_missing({v("1.0.0"), v("1.1.0")}), "could not find patch 'From: 1.0.0 -> To: 1.1.0' in master manifest"},
      {LauncherError::patcher_state_not_initialized(), "patcher state must be initialized!"},
      {LauncherError::no_update_found("release"), "could not find an update for current variant: release"},
      {LauncherError::no_install_found("release"), "install not found: release"},
      {LauncherError::no_patch_path(v("1.0.0"), v("1.2.0")), "no patch path from 1.0.0 to 1.2.0 was found!"},
      {LauncherError::patch_verify(0), "patch state is broken. different files: 0"},
      {LauncherError::version_local_item_missing("/g/a"), "local version item is missing: \"/g/a\""},
      {LauncherError::not_a_directory(win), R"(path is not a directory: "C:\\g\\a \"b\"")"},
      {LauncherError::invalid_directory("/x"), "path is not a valid directory: \"/x\""},
      {LauncherError::directory_permission("/x"), "user does not have permissions for this path: \"/x\""},
      {LauncherError::os_specific_folder_not_found(), "os specific folder does not exist"},
      {LauncherError::directory_does_not_exist("/x"), "this directory does not exist: \"/x\""},
      {LauncherError::invalid_os_path("/x"), "this directory is not valid on this os: \"/x\""},
      {LauncherError::cloud_sync_path("/x"), "cloud sync folders are not allowed: \"/x\""},
  };
  // Pins the table at 31 cases. Together with the index check and the distinct-name count, this
  // means kinds 0 through 30 are each covered exactly once.
  ASSERT_EQ(std::size(cases), 31u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // For example, url_parser is the fifth case, so its kind must have the value 4.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(error_message(cases[i].error), cases[i].text) << i;
    const auto name = LauncherError::kind_name(cases[i].error.kind());
    // Debug text starts with the variant's name, as in "NoPatchPathFound(...)", so the name from
    // kind_name must be that prefix.
    EXPECT_TRUE(cases[i].error.debug().starts_with(name)) << cases[i].error.debug();
    names.insert(std::string(name));
    // The kinds up to VersionError wrap another error, all but UrlParserError.
    const bool wraps = cases[i].error.kind() <= K::VersionError && cases[i].error.kind() != K::UrlParserError;
    EXPECT_EQ(cases[i].error.cause().has_value(), wraps) << name;
  }
  // Every kind maps to a different name; two kinds sharing one would leave fewer than 31 entries
  // in the set.
  EXPECT_EQ(names.size(), 31u);
}

TEST(LauncherErrorDebug, FormsAndCauses) {
  EXPECT_EQ(LauncherError::os_specific_folder_not_found().debug(), "OsSpecificFolderNotFound");
  // A variant with a payload wraps the payload's own debug form in parentheses, nesting as deep as
  // the payload does.
  EXPECT_EQ(LauncherError::state_locked(ActivityState::refresh("Initialize manifests")).debug(),
            R"(StateLocked(Refresh("Initialize manifests")))");
  EXPECT_EQ(LauncherError::no_patch_path(v("1.0.0"), v("1.2.0")).debug(),
            "NoPatchPathFound(Version { major: 1, minor: 0, patch: 0 }, Version { major: 1, minor: 2, patch: 0 })");
  EXPECT_FALSE(LauncherError::url_parser("x").cause().has_value());
  // The cause is the wrapped error's own message, without the "internal patcher error: " prefix
  // that the launcher message adds.
  EXPECT_EQ(*LauncherError::core(CoreError::any("x")).cause(), "generic error: x");
  // The response serializes the message under the single key "msg".
  EXPECT_EQ(ErrorResponse{error_message(LauncherError::master_manifest_not_initialized())}.to_json(),
            R"({"msg":"master manifest is not yet initialized"})");
}
