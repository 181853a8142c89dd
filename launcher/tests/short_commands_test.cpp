/*
 * Tests the short launcher commands that read or change the selection, the development manifest,
 * user settings, folders and URLs, each against a Launcher built by Fixture over a temporary
 * folder. Fixture injects a recording app handle, a fake opener and fake known folders. Each test
 * then checks a command's result or error text together with the events it emitted, the files it
 * wrote and the paths or URLs it handed to the opener. Tables of cases drive most tests, with a
 * fresh Fixture per case where the command reads the PatcherState passed in at construction.
 */
#include "tessary/commands/short_commands.hpp"

#include "fake_platform.hpp"
#include "log_capture.hpp"
#include "pursewarden/text.hpp"
#include "recording_app_handle.hpp"
#include "temp_dir.hpp"
#include "test_launcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessary::commands {
namespace {

using platform::KnownFolder;
using testing::FakeKnownFolders;
using testing::FakeOpener;
using testing::TempDir;

// Unwraps the parse result without a check, so callers pass only version literals that parse, such
// as "1.0.0".
Version v(const char* text) { return *Version::parse(text); }

// Reads the whole file as raw bytes, so the byte-for-byte comparisons in the development manifest
// test see spacing and line endings unchanged.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first, so tests can plant files in the game folder before any
// command has made it; binary mode keeps the written bytes exact.
void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Builds an installed-variant record at version 1.0.0, leaving its state empty unless one is
// given, as the Broken and Patching cases do.
GameVariantManifest installed(std::string name, fs::path root, std::optional<pursewarden::VersionState> state = {}) {
  GameVariantManifest m;
  m.variant = std::move(name);
  m.install_root = std::move(root);
  m.current_version = v("1.0.0");
  m.state = std::move(state);
  return m;
}

// A launcher whose application data folder, home and known folders lie in a temporary folder.
struct Fixture {
  TempDir tmp;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  // Only the Config and State known folders are mapped; the game folder and the launcher log
  // folder are derived under them, and clearing this map makes reset_user_settings fail.
  std::shared_ptr<FakeKnownFolders> folders = std::make_shared<FakeKnownFolders>(std::map<KnownFolder, fs::path>{
      {KnownFolder::Config, tmp.path() / "config"}, {KnownFolder::State, tmp.path() / "state"}});
  std::shared_ptr<Launcher> launcher;

  // Takes the patcher state by value so each case can seed installed variants and updates; app_dir
  // is always overwritten with a folder created here, which is where the development manifest file
  // lands.
  explicit Fixture(PatcherState state = {}) {
    fs::create_directories(tmp.path() / "app");
    state.app_dir = tmp.path() / "app";
    PlatformServices services = testing::fixed_platform();
    services.opener = opener;
    services.folders = folders;
    launcher = std::make_shared<Launcher>(app, std::move(state), testing::content_at("http://127.0.0.1:9/"),
                                          std::move(services));
  }
  // Game folder the commands derive under the Config known folder; tests create it, or files in
  // it, themselves.
  fs::path game_dir() const { return tmp.path() / "config/unity3d/Tessary Studios/Morrowgale"; }
  // File that set_dev_manifest writes inside app_dir.
  fs::path dev_manifest() const { return tmp.path() / "app/dev_manifest.json"; }
};

// Worked example: with "release" installed at 1.0.0 and an update from 1.0.0 to 1.1.0, the answer
// is Updatable at 1.1.0; a recorded Broken state on the same variant outranks the available update
// and answers Invalid.
TEST(ShortCommandsTest, VariantStateOfTheSelection) {
  const auto broken = pursewarden::VersionState::broken({});
  const auto patching = pursewarden::VersionState::patching(v("1.0.0"), v("1.1.0"), std::nullopt);
  // Update fields are variant, from, to and total size; an empty from marks a fresh install.
  const Update release_update{"release", v("1.0.0"), v("1.1.0"), 10};
  const Update fresh_offline{"offline", std::nullopt, v("2.0.0"), 10};
  const Update stale_offline{"offline", v("1.0.0"), v("2.0.0"), 10};
  // The cases show three things. The selected name must match exactly, letter case included. An
  // update without a from version still makes an installed variant Updatable. An uninstalled
  // selection with a matching update, fresh or stale, answers Install.
  const struct {
    const char* name;
    std::optional<std::string> selected;
    std::vector<GameVariantManifest> installed;
    std::vector<Update> updates;
    std::string answer;  // the JSON form, or the rejection text
  } cases[] = {
      {"nothing selected, no updates", std::nullopt, {}, {}, "No variant selected and no variants available"},
      {"nothing selected, an update", std::nullopt, {}, {fresh_offline}, R"({"type":"Install"})"},
      {"broken with an update", "release", {installed("release", "/g", broken)}, {release_update},
       R"({"type":"Invalid","state":{"Broken":{"diff":[]}}})"},
      {"patching", "release", {installed("release", "/g", patching)}, {},
       R"({"type":"Invalid","state":)" + pursewarden::json::to_compact(patching) + "}"},
      {"updatable", "release", {installed("release", "/g")}, {fresh_offline, release_update},
       R"({"type":"Updatable","version":"1.1.0"})"},
      {"updatable from none", "offline", {installed("offline", "/g")}, {fresh_offline},
       R"({"type":"Updatable","version":"2.0.0"})"},
      {"ready", "release", {installed("release", "/g")}, {fresh_offline}, R"({"type":"Ready"})"},
      {"not installed, fresh install", "offline", {installed("release", "/g")}, {fresh_offline}, R"({"type":"Install"})"},
      {"not installed, stale update", "offline", {}, {stale_offline}, R"({"type":"Install"})"},
      {"not installed, no manifest", "release", {}, {}, "could not find variant 'release' in master manifest"},
      {"letter case differs", "Release", {installed("release", "/g")}, {},
       "could not find variant 'Release' in master manifest"},
  };
  // A fresh Fixture per case, because installed variants and updates only enter through the
  // PatcherState given at construction; the selection is set afterwards through the app state
  // lock.
  for (const auto& c : cases) {
    PatcherState state;
    state.installed_variants = c.installed;
    state.possible_updates = c.updates;
    Fixture f(std::move(state));
    f.launcher->app_state.lock()->selected_variant = c.selected;
    const auto answer = get_variant_state(*f.launcher);
    // Success and failure share one comparison column: the compact JSON of the answer, or the
    // error message.
    EXPECT_EQ(answer ? json::to_compact(*answer) : answer.error().msg, c.answer) << c.name;
  }
}

// Starts from empty records: no selection, no variants, Idle, and a master manifest not yet
// loaded. Setting a selection then emits one app_state_changed event carrying the new name.
TEST(ShortCommandsTest, SelectionAndTheRecordReaders) {
  Fixture f;
  EXPECT_EQ(get_current_variant(*f.launcher), std::nullopt);
  EXPECT_TRUE(get_installed_variants(*f.launcher).empty());
  EXPECT_TRUE(get_available_variants(*f.launcher).empty());
  EXPECT_EQ(get_app_state(*f.launcher), ActivityState::idle());
  EXPECT_EQ(get_master_manifest(*f.launcher).error().msg, "master manifest is not yet initialized");

  ASSERT_TRUE(set_current_variant(*f.launcher, {"nightly"}));
  EXPECT_EQ(get_current_variant(*f.launcher), "nightly");
  const auto events = f.app->events("app_state_changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find(R"("selected_variant":"nightly")"), std::string::npos) << events[0].payload;
  EXPECT_EQ(get_variant_state(*f.launcher).error().msg, "could not find variant 'nightly' in master manifest");

  // Once the handle refuses the event, set_current_variant reports the refusal, but the stored
  // selection has already changed, so callers cannot treat the error as a rollback.
  f.app->refuse("app_state_changed");
  const auto refused = set_current_variant(*f.launcher, {"release"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().msg.find("event refused"), std::string::npos);
  EXPECT_EQ(get_current_variant(*f.launcher), "release");  // stored all the same
}

// A saved development manifest keeps its exact spacing and blank lines on disk and when read back,
// and whether that file exists is what is_dev_mode reports.
TEST(ShortCommandsTest, DevelopmentManifestKeptByteForByte) {
  Fixture f;
  pursewarden::log::ScopedCapture log;
  const std::string target = "tessary_launcher_lib::commands::init";
  const std::string spaced = "{\n  \"versions\" : [ ],\n\n  \"patches\":[],  \"variants\":[]\n}\n";

  EXPECT_FALSE(is_dev_mode(*f.launcher));
  EXPECT_EQ(get_dev_manifest(*f.launcher).value(), std::nullopt);
  ASSERT_TRUE(set_dev_manifest(*f.launcher, {spaced}));
  EXPECT_EQ(read_file(f.dev_manifest()), spaced);
  EXPECT_EQ(get_dev_manifest(*f.launcher).value(), spaced);
  EXPECT_TRUE(is_dev_mode(*f.launcher));
  EXPECT_EQ(log.messages(target), std::vector<std::string>{"Dev manifest saved to " + pursewarden::path_debug(f.dev_manifest())});

  // Empty text, truncated JSON, an object with only versions and a bare array are all refused
  // before writing, so the previously saved file stays byte-for-byte as it was.
  for (const std::string bad : {"", "{", R"({"versions":[]})", "[1,2]"}) {
    const auto refused = set_dev_manifest(*f.launcher, {bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().msg.starts_with("Invalid manifest JSON: ")) << refused.error().msg;
    EXPECT_EQ(read_file(f.dev_manifest()), spaced);
  }

  log.sink().clear();
  // Clearing twice succeeds both times yet logs one removal, so a missing file is neither an error
  // nor logged.
  EXPECT_TRUE(clear_dev_manifest(*f.launcher));
  EXPECT_TRUE(clear_dev_manifest(*f.launcher));
  EXPECT_EQ(log.messages(target), std::vector<std::string>{"Dev manifest removed"});
  EXPECT_FALSE(is_dev_mode(*f.launcher));
  EXPECT_EQ(get_dev_manifest(*f.launcher).value(), std::nullopt);

  // Bytes that are not valid UTF-8 make reading fail with an error instead of being returned as
  // text.
  write_file(f.dev_manifest(), "\xff\xfe");
  EXPECT_EQ(get_dev_manifest(*f.launcher).error().msg, "Failed to read dev manifest: stream did not contain valid UTF-8");
}

// Only UserSettings.txt in the game folder is removed; the Player.log beside it must survive.
TEST(ShortCommandsTest, ResetUserSettings) {
  Fixture f;
  pursewarden::log::ScopedCapture log;
  const fs::path settings = f.game_dir() / "UserSettings.txt";
  write_file(f.game_dir() / "Player.log", "x");

  EXPECT_TRUE(reset_user_settings(*f.launcher));  // no file: nothing to do
  // Nothing is logged when there was no file to remove.
  EXPECT_TRUE(log.messages("tessary_launcher_lib::commands").empty());

  write_file(settings, "volume=3");
  EXPECT_TRUE(reset_user_settings(*f.launcher));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(fs::exists(f.game_dir() / "Player.log"));
  EXPECT_EQ(log.messages("tessary_launcher_lib::commands"),
            std::vector<std::string>{"Successfully reset user settings at: " + pursewarden::path_debug(settings)});

  fs::create_directories(settings);  // a folder cannot be deleted as a file
  const auto failed = reset_user_settings(*f.launcher);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().msg.starts_with("Failed to reset user settings: ")) << failed.error().msg;

  // Without the Config known folder the game folder cannot be derived, and the command fails
  // before touching the disk.
  f.folders->folders.clear();
  EXPECT_EQ(reset_user_settings(*f.launcher).error().msg, "os specific folder does not exist");
}

// Each folder opener hands its path to the opener only on success; on failure the opener's record
// count stays the same.
TEST(ShortCommandsTest, FolderOpeners) {
  Fixture f;
  const fs::path root = f.tmp.path() / "Games/TessaryStudios/Morrowgale/release";
  // The 'gone' record points at a folder never created, so opening it hits the missing-folder
  // error, while 'offline' has no record at all and fails the lookup instead.
  f.launcher->patcher.lock()->installed_variants = {installed("release", root), installed("gone", f.tmp.path() / "gone")};
  fs::create_directories(root);
  fs::create_directories(f.game_dir());
  fs::create_directories(f.tmp.path() / "state/TessaryLauncher/logs");
  const std::string not_found = "Failed to open folder: No such file or directory (os error 2)";

  const struct {
    const char* name;
    std::function<CommandStatus()> call;
    std::string answer;  // empty: opened
    fs::path opened;
  } cases[] = {
      {"install folder", [&] { return open_install_folder(*f.launcher, {"release"}); }, "", root},
      {"install folder deleted", [&] { return open_install_folder(*f.launcher, {"gone"}); }, not_found, {}},
      {"not installed", [&] { return open_install_folder(*f.launcher, {"offline"}); },
       "could not find variant 'offline' in master manifest", {}},
      {"game logs", [&] { return open_game_log_file_folder(*f.launcher); }, "", f.game_dir()},
      {"launcher logs", [&] { return open_launcher_log_file_folder(*f.launcher); }, "",
       f.tmp.path() / "state/TessaryLauncher/logs"},
  };
  for (const auto& c : cases) {
    // Counts opener calls before each case, so a failing case is shown to open nothing at all.
    const auto before = f.opener->opened().size();
    const auto result = c.call();
    EXPECT_EQ(result ? std::string() : result.error().msg, c.answer) << c.name;
    const auto opened = f.opener->opened();
    if (c.answer.empty()) {
      ASSERT_EQ(opened.size(), before + 1) << c.name;
      // Compares against the native path string, which is the form the opener records.
      EXPECT_EQ(opened.back(), c.opened.native());
    } else {
      EXPECT_EQ(opened.size(), before) << c.name;
    }
  }
  // An opener error is passed through after the fixed "Failed to open folder: " prefix.
  f.opener->error = "no handler for folders";
  EXPECT_EQ(open_game_log_file_folder(*f.launcher).error().msg, "Failed to open folder: no handler for folders");
}

// Only http, https, mailto and tel schemes open, compared without letter case as HTTP shows. The
// scheme must be exactly one of these and be followed by its colon, so a bare 'https' or 'xhttps'
// is refused. Any control character, such as newline, carriage return, tab or DEL, refuses the
// whole URL.
TEST(ShortCommandsTest, OnlyWebMailAndPhoneAddressesAreOpened) {
  Fixture f;
  const std::string refused = "Fehler beim Öffnen der URL: only http, https, mailto and tel addresses are opened";
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org/news?id=1", true}, {"HTTP://example.org", true}, {"mailto:team@example.org", true},
      {"tel:+49301234", true},                  {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},                {"smb://host/share", false},  {"ftp://host/x", false},
      {"", false},                              {"https", false},             {"xhttps://example.org", false},
      // Control characters are refused as by the window's own URL opening.
      {"https://example.org/\n", false},        {"mailto:a@example.org\r\nBcc: b@example.org", false},
      {"https://example.org/a\tb", false},      {"tel:1\x7f", false},
  };
  for (const auto& [url, opens] : cases) {
    const auto before = f.opener->opened().size();
    const auto result = open_url_command(*f.launcher, {url});
    // This command's error is plain text compared directly, not an object with a msg field.
    EXPECT_EQ(result ? std::string() : result.error(), opens ? "" : refused) << url;
    EXPECT_EQ(f.opener->opened().size(), before + (opens ? 1 : 0)) << url;
  }
  // Opener failures carry the same fixed prefix as refusals.
  f.opener->error = "Operation not supported";
  EXPECT_EQ(open_url_command(*f.launcher, {"https://example.org"}).error(),
            "Fehler beim Öffnen der URL: Operation not supported");
}

}  // namespace
}  // namespace tessary::commands
