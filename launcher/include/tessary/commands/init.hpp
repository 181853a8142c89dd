#pragma once
// The start-up refresh from the published (or a local development) master manifest.
#include "pursewarden/master_manifest.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/launcher.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::commands {

// The application data folder joined with "dev_manifest.json"; nothing is created or checked.
fs::path dev_manifest_path(const fs::path& app_dir);
// True when anything of that name is there (a folder too).
bool dev_manifest_exists(const fs::path& app_dir);
// The whole file; a read failure or bytes that are not UTF-8 give the error's text.
Result<std::string, std::string> read_utf8_file(const fs::path& path);

// The development manifest when its file exists, reads as UTF-8 and parses; its problems are
// logged, never returned.
std::optional<pursewarden::MasterManifest> load_dev_manifest(const fs::path& app_dir);

// Loads the master manifest (the development manifest when there is one, else the published
// "pursewarden_manifest.json"), stores it, selects the first published variant when none is
// selected, recomputes the possible updates, emits patcher_state_changed and returns to Idle;
// then verifies every installed variant (Metadata). Broken variants are left for the player's repair.
CommandStatus update_patcher(Launcher& launcher);

}  // namespace tessary::commands
