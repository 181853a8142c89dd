/*
 * Chooses the start variant and builds the launcher context that the start-up hook returns. setup
 * creates the patcher state for the data folder and picks a variant from its installed list. It
 * then wraps the state and the content configuration in a shared Launcher and writes the selection
 * into the app state under its lock. Last, when settings are given, it starts the self-update
 * check in the background.
 */
#include "setup.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "tessary/variants.hpp"


namespace tessary::app {

namespace fs = std::filesystem;

std::optional<std::string> select_start_variant(const std::vector<pursewarden::GameVariantManifest>& installed) {
  for (const auto& v : installed)
    if (v.variant == "release") return v.variant;
  if (installed.empty()) return std::nullopt;
  return installed.front().variant;
}

LResult<LauncherPtr> setup(const AppHandlePtr& app, const fs::path& data_dir, ContentHostConfig content,
                           std::optional<SelfUpdateSettings> self_update) {
  auto patcher = new_patcher_state(data_dir);
  // A failed patcher state ends setup before any launcher exists, so no update check starts.
  if (!patcher) return fail(std::move(patcher).error());
  auto selected = select_start_variant(patcher->installed_variants);
  auto launcher = std::make_shared<Launcher>(app, std::move(*patcher), std::move(content));
  launcher->app_state.lock()->selected_variant = std::move(selected);
  // The start neither waits for the self-update check nor keeps a handle to it.
  if (self_update) spawn_launcher_update_check(launcher, std::move(*self_update));
  pursewarden::log::get("tessary_launcher_lib")->info("Setting up patcher state");
  return launcher;
}

}  // namespace tessary::app
