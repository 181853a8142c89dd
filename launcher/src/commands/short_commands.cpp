/*
 * Small commands for the launcher's front end. They read the master manifest, the selected
 * variant, installed variants and available updates, and derive a VariantState for the selection.
 * They open log, data and install folders and URLs through the platform opener, and delete the
 * user settings file. They also keep a dev manifest file in the app folder. Shared state is read
 * or written only under the `launcher.patcher` or `launcher.app_state` lock, and values are
 * returned as copies. Failures become ErrorResponse values, either through reject or as prefixed
 * OS text built by message.
 */
#include "tessary/commands/short_commands.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/text.hpp"
#include "tessary/commands/init.hpp"
#include "tessary/folders.hpp"
#include "tessary/file_helpers.hpp"
#include "tessary/url.hpp"
#include "tessary/variants.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tessary::commands {

namespace {

using pursewarden::IoError;
using pursewarden::path_debug;

auto commands_log() { return pursewarden::log::get("tessary_launcher_lib::commands"); }
auto init_log() { return pursewarden::log::get("tessary_launcher_lib::commands::init"); }

// Any stat failure counts as absent, not only a missing file, so the callers return success
// without trying to unlink.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Joins the prefix and the OS text, e.g. "Failed to open folder: " plus the error text.
ErrorResponse message(std::string prefix, std::string_view text) { return ErrorResponse{prefix + std::string(text)}; }

ErrorResponse folder_not_found() { return reject(LauncherError::os_specific_folder_not_found()); }

// Stat runs first so a missing folder reports the OS error instead of reaching the opener. The
// opener returns an optional error text, and a present one means failure.
CommandStatus open_folder(const Launcher& launcher, const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(message("Failed to open folder: ", IoError::last_os_error().text()));
  if (auto error = launcher.platform.opener->open_folder(folder)) return fail(message("Failed to open folder: ", *error));
  return {};
}

}  // namespace

namespace json {

// Writes a tagged object such as {"type":"Ready"}. Updatable adds "version" and Invalid adds
// "state", dereferencing their optional fields, so those kinds must carry them.
void write(pursewarden::json::Writer& w, const VariantState& v) {
  w.begin_object().key("type");
  switch (v.kind) {
    case VariantState::Kind::Ready: w.value("Ready"); break;
    case VariantState::Kind::Install: w.value("Install"); break;
    case VariantState::Kind::Updatable:
      w.value("Updatable").key("version");
      pursewarden::json::write(w, *v.version);
      break;
    case VariantState::Kind::Invalid:
      w.value("Invalid").key("state");
      pursewarden::json::write(w, *v.state);
      break;
  }
  w.end_object();
}

std::string to_compact(const VariantState& v) {
  pursewarden::json::Writer w(false);
  write(w, v);
  return w.take();
}

}  // namespace json

CommandResult<MasterManifest> get_master_manifest(Launcher& launcher) {
  auto state = launcher.patcher.lock();
  // Returns a copy, so the caller keeps it after the lock is released.
  if (!state->master_manifest) return fail(reject(LauncherError::master_manifest_not_initialized()));
  return *state->master_manifest;
}

CommandStatus set_current_variant(Launcher& launcher, VariantArgs args) {
  auto app = launcher.app_state.lock();
  // The selection stays set even when sending the event fails. The event carries a copy made while
  // the lock is still held.
  app->selected_variant = std::move(args.variant);
  const AppState copy = *app;
  if (auto sent = emit_event(*launcher.app, "app_state_changed", copy); !sent) return fail(reject(sent.error()));
  return {};
}

std::vector<std::string> get_installed_variants(Launcher& launcher) {
  auto state = launcher.patcher.lock();
  std::vector<std::string> names;
  for (const auto& record : state->installed_variants) names.push_back(record.variant);
  return names;
}

CommandResult<VariantState> get_variant_state(Launcher& launcher) {
  // The app lock is a temporary released at the end of this statement, so it is never held
  // together with the patcher lock below.
  const std::optional<std::string> selected = launcher.app_state.lock()->selected_variant;
  auto state = launcher.patcher.lock();
  const auto& updates = state->possible_updates;
  // With no selection, any available update means something can be installed; with none, there is
  // nothing to offer.
  if (!selected) {
    if (updates.empty()) return fail(ErrorResponse{"No variant selected and no variants available"});
    return VariantState::install();
  }
  const auto update = std::find_if(updates.begin(), updates.end(), [&](const Update& u) { return u.variant == *selected; });
  if (const auto* installed = find_installed_variant(*state, *selected)) {
    // A recorded version state, such as Broken or Patching, outranks an available update. An
    // installed variant with no state shows Updatable with the update's target when one is listed,
    // otherwise Ready.
    if (installed->state) return VariantState::invalid(*installed->state);
    if (update != updates.end()) return VariantState::updatable(update->to);
    return VariantState::ready();
  }
  if (update == updates.end())
    return fail(reject(LauncherError::master_manifest_variant_missing(*selected)));
  // Not installed: installing is what it offers, also when an outdated update still names a `from`.
  return VariantState::install();
}

std::optional<std::string> get_current_variant(Launcher& launcher) {
  return launcher.app_state.lock()->selected_variant;
}

std::vector<Update> get_available_variants(Launcher& launcher) { return launcher.patcher.lock()->possible_updates; }

ActivityState get_app_state(Launcher& launcher) { return launcher.app_state.lock()->state; }

CommandStatus open_game_log_file_folder(const Launcher& launcher) {
  const auto folder = game_data_dir(*launcher.platform.folders);
  if (!folder) return fail(folder_not_found());
  return open_folder(launcher, *folder);
}

CommandStatus open_launcher_log_file_folder(const Launcher& launcher) {
  const auto folder = launcher_log_dir(*launcher.platform.folders);
  if (!folder) return fail(folder_not_found());
  return open_folder(launcher, *folder);
}

CommandStatus open_install_folder(Launcher& launcher, VariantArgs args) {
  auto state = launcher.patcher.lock();
  auto root = install_root_of_variant(state->installed_variants, args.variant);
  // The error text comes straight from install_root_of_variant, for example when the name has no
  // installed record.
  if (!root) return fail(ErrorResponse{std::move(root).error()});
  return open_folder(launcher, *root);
}

CommandStatus reset_user_settings(const Launcher& launcher) {
  const auto folder = game_data_dir(*launcher.platform.folders);
  if (!folder) return fail(folder_not_found());
  const fs::path file = *folder / "UserSettings.txt";
  // A settings file that cannot be found already counts as reset, so this returns success.
  if (!metadata_readable(file)) return {};
  if (::unlink(file.c_str()) != 0)
    return fail(message("Failed to reset user settings: ", IoError::last_os_error().text()));
  commands_log()->info("Successfully reset user settings at: {}", path_debug(file));
  return {};
}

Result<void, std::string> open_url_command(const Launcher& launcher, const UrlArgs& args) {
  constexpr std::string_view prefix = "Fehler beim Öffnen der URL: ";
  // The window's own URL opening applies the same check; any other scheme could start a program.
  if (!open_url_allowed(args.url))
    return fail(std::string(prefix) + "only http, https, mailto and tel addresses are opened");
  // Errors from the opener get the same prefix as the refusal above.
  if (auto error = launcher.platform.opener->open_uri(args.url)) return fail(std::string(prefix) + *error);
  return {};
}

CommandStatus set_dev_manifest(const Launcher& launcher, const ContentArgs& args) {
  // The parsed manifest is only checked and then discarded; the file receives `args.content`
  // unchanged.
  if (auto parsed = pursewarden::parse_master_manifest(args.content); !parsed)
    return fail(message("Invalid manifest JSON: ", parsed.error().text()));
  const fs::path path = dev_manifest_path(launcher.app_dir);
  if (auto written = replace_file(path, args.content); !written)
    return fail(message("Failed to write dev manifest: ", written.error().io_error().text()));
  init_log()->info("Dev manifest saved to {}", path_debug(path));
  return {};
}

CommandStatus clear_dev_manifest(const Launcher& launcher) {
  const fs::path path = dev_manifest_path(launcher.app_dir);
  if (!metadata_readable(path)) return {};
  if (::unlink(path.c_str()) != 0)
    return fail(message("Failed to remove dev manifest: ", IoError::last_os_error().text()));
  init_log()->info("Dev manifest removed");
  return {};
}

CommandResult<std::optional<std::string>> get_dev_manifest(const Launcher& launcher) {
  const fs::path path = dev_manifest_path(launcher.app_dir);
  // No dev manifest is an empty result, not an error.
  if (!metadata_readable(path)) return std::optional<std::string>();
  auto text = read_utf8_file(path);
  if (!text) return fail(message("Failed to read dev manifest: ", text.error()));
  return std::optional<std::string>(std::move(text).value());
}

// Dev mode depends only on whether the dev manifest file exists in the app folder.
bool is_dev_mode(const Launcher& launcher) { return dev_manifest_exists(launcher.app_dir); }

}  // namespace tessary::commands
