#include "setup.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "tessary/variants.hpp"

#include <cstdlib>

namespace tessary::app {

namespace fs = std::filesystem;

namespace {

fs::path xdg_home(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / fallback;
}

}  // namespace

fs::path app_data_dir() { return xdg_home("XDG_DATA_HOME", ".local/share") / identifier; }
fs::path log_dir() { return xdg_home("XDG_STATE_HOME", ".local/state") / identifier / "logs"; }

std::optional<std::string> select_start_variant(const std::vector<pursewarden::GameVariantManifest>& installed) {
  for (const auto& v : installed)
    if (v.variant == "release") return v.variant;
  if (installed.empty()) return std::nullopt;
  return installed.front().variant;
}

LResult<Records> setup(const AppHandlePtr& app, const fs::path& data_dir) {
  auto log = pursewarden::log::get("tessary_launcher_lib");
  auto patcher = new_patcher_state(data_dir);
  if (!patcher) return fail(std::move(patcher).error());
  Records records;
  AppState app_state;
  app_state.selected_variant = select_start_variant(patcher->installed_variants);
  records.app_state = std::make_shared<SharedAppState>(std::move(app_state));
  records.patcher = std::make_shared<SharedPatcherState>(std::move(*patcher));
  // The launcher's self-update check starts here as a task of its own once it exists; the start
  // neither waits for it nor keeps a handle to it.
  (void)app;
  log->info("Setting up patcher state");
  return records;
}

}  // namespace tessary::app
