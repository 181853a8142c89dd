#pragma once
// The launcher's start: identity, folders, the start-up hook and its records.
#include "tessary/app_handle.hpp"
#include "tessary/config.hpp"
#include "tessary/error.hpp"
#include "tessary/launcher.hpp"
#include "tessary/self_update.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::app {

inline constexpr const char* product_name = "Tessary Launcher";
inline constexpr const char* identifier = "TessaryLauncher";
inline constexpr const char* version = config::version;  // set by the build (TESSARY_VERSION)

// The variant selected at start: "release" when installed (exact name), else the first installed one.
std::optional<std::string> select_start_variant(const std::vector<pursewarden::GameVariantManifest>& installed);

// The start-up hook once the data folder exists: builds PatcherState for it, selects the start
// variant and makes the launcher context (AppState Idle, then PatcherState) for every command,
// then starts the self-update check with `self_update` when given.
LResult<LauncherPtr> setup(const AppHandlePtr& app, const std::filesystem::path& data_dir,
                           ContentHostConfig content = ContentHostConfig::built_in(),
                           std::optional<SelfUpdateSettings> self_update = std::nullopt);

}  // namespace tessary::app
