#pragma once
// Where the launcher and the game keep their files on this system.
#include "platform/known_folders.hpp"

#include <filesystem>
#include <optional>

namespace tessary {

// $XDG_DATA_HOME/TessaryLauncher: variant manifests and the development manifest.
std::optional<std::filesystem::path> app_data_dir(const platform::KnownFolders& folders);

// $XDG_STATE_HOME/TessaryLauncher/logs: the launcher's log files.
std::optional<std::filesystem::path> launcher_log_dir(const platform::KnownFolders& folders);

// $XDG_CONFIG_HOME/unity3d/Tessary Studios/Morrowgale: the game's logs and "UserSettings.txt".
std::optional<std::filesystem::path> game_data_dir(const platform::KnownFolders& folders);

}  // namespace tessary
