/*
 * Checks that the known-folder lookup resolves the XDG base and user folders the way GLib does,
 * and that the system opener reports an error for URIs it cannot open. A static Environment points
 * HOME and the XDG variables at a temporary folder and writes a user-dirs.dirs file before any
 * test runs, so every expected path is known in advance.
 */
#include "platform/known_folders.hpp"
#include "platform/opener.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace tessary::platform;

// GLib reads the environment once, so it is set before any test runs.
struct Environment {
    // Owns the temporary folder that stands in for the home folder.
    tessary::testing::TempDir home{"known_folders_home"};
    Environment() {
        const fs::path& h = home.path();
        ::setenv("HOME", h.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (h / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
        // GLib reads user-dirs.dirs from the config folder, so the folder must exist before the
        // file is written into it.
        fs::create_directories(h / "config");
        std::ofstream(h / "config" / "user-dirs.dirs")
            << "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\nXDG_MUSIC_DIR=\"/srv/music\"\n";
    }
};
// A namespace-scope constant, so it is constructed during static initialisation, before main and
// before the first test.
const Environment environment;

TEST(KnownFoldersTest, ReadsTheXdgFoldersAsGlibDoes) {
    const fs::path& h = environment.home.path();
    const KnownFolders& folders = system_known_folders();
    // Documents expands "$HOME" against the home folder, Music is taken as the absolute path
    // given, and Templates has no entry in user-dirs.dirs, so it must come back empty.
    const std::pair<KnownFolder, std::optional<fs::path>> cases[] = {
        {KnownFolder::Home, h},
        {KnownFolder::Data, h / "data"},
        {KnownFolder::Config, h / "config"},
        {KnownFolder::State, h / "state"},
        {KnownFolder::Cache, h / "cache"},
        {KnownFolder::Documents, h / "My Documents"},
        {KnownFolder::Music, fs::path("/srv/music")},
        {KnownFolder::Templates, std::nullopt},
    };
    // The folder's enum value is printed on failure so the failing case can be told apart.
    for (const auto& [folder, expected] : cases) EXPECT_EQ(folders.find(folder), expected) << static_cast<int>(folder);
}

// open_uri returns an optional error text. Both a string that is no URI and a scheme with no
// registered handler must yield a present, non-empty message.
TEST(OpenerTest, AnAddressWithoutAHandlerFailsWithTheSystemsText) {
    const auto invalid = system_opener().open_uri("not an address");
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(invalid->empty());
    const auto unhandled = system_opener().open_uri("tessary-test-no-handler:thing");
    ASSERT_TRUE(unhandled);
    EXPECT_FALSE(unhandled->empty());
}

}  // namespace
