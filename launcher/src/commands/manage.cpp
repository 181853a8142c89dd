/*
 * Implements the repair and uninstall commands for an installed game variant. Both work on the
 * patcher state held under the `launcher.patcher` lock and report their activity through a
 * StateGuard. Repair first runs a checksum verification. Under the lock it then finds the
 * variant's record and the master manifest entry of its current version, repairs files from that
 * remote folder and verifies again, failing while the record is still marked Broken. Uninstall
 * deletes the install folder and the variant's manifest file, reloads the installed variants,
 * picks a new selection and rechecks updates. A failed uninstall also re-verifies whatever record
 * is left before reporting its error.
 */
#include "tessary/commands/manage.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/text.hpp"
#include "tessary/commands/verify.hpp"
#include "tessary/repair.hpp"
#include "tessary/variants.hpp"
#include "tessary/verify.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace tessary::commands {
namespace {

using pursewarden::DebugNode;
using pursewarden::GameVariantManifest;
using pursewarden::path_debug;

// Each helper fetches a logger by channel name, so command, verification and variant messages land
// on separate channels.
auto commands_log() { return pursewarden::log::get("tessary_launcher_lib::commands"); }
auto verify_log() { return pursewarden::log::get("tessary_launcher_lib::commands::verify"); }
auto variant_log() { return pursewarden::log::get("tessary_launcher_lib::patcher::game_variant"); }

// Linear search by exact name. The pointer goes into the `installed_variants` vector, so it is
// only good while the lock is held and that vector is unchanged.
GameVariantManifest* find_record(PatcherState& state, const std::string& name) {
  for (auto& r : state.installed_variants)
    if (r.variant == name) return &r;
  return nullptr;
}

LauncherError variant_missing(const std::string& name) {
  return LauncherError::master_manifest_variant_missing(name);
}

LStatus repair(Launcher& launcher, const std::string& name) {
  {
    // An install root edited to name another folder: refused before anything is scanned or written.
    auto locked = launcher.patcher.lock();
    // A name that is not found is not an error here; the missing case is reported after
    // verification, under the second lock.
    if (const GameVariantManifest* record = find_record(*locked, name)) {
      PW_TRY(require_variant_install_folder(record->install_root, record->variant));
    }
  }
  // With checksums, as the closing verification: a file changed with its size and time kept
  // is found and mended here, not only marked broken again at the end.
  PW_TRY(verify_variants(launcher, {name}, VerifyMode::Full));

  // Declared before the lock: the lock is released first, then the guard switches to Idle.
  std::optional<StateGuard> guard;
  auto locked = launcher.patcher.lock();
  PatcherState& state = *locked;

  if (!state.master_manifest) return fail(LauncherError::master_manifest_not_initialized());
  // Copied, so the version entry found below points into this local copy and not into the locked
  // state.
  const MasterManifest master = *state.master_manifest;
  GameVariantManifest* record = find_record(state, name);
  if (!record) return fail(variant_missing(name));
  // The third argument true picks the compressed entry, the same flag update uses for its `packed`
  // lookup; its path is the remote folder that repair fetches from.
  const auto* entry = pursewarden::find_version_entry(master, record->current_version, true);
  if (!entry) {
    return fail(LauncherError::master_manifest_version_missing(record->current_version));
  }
  const fs::path remote_folder = entry->path;
  // Checked again because the first check ran under an earlier lock than the one held for the
  // repair.
  PW_TRY(require_variant_install_folder(record->install_root, record->variant));

  // The guard exists only after every lookup succeeded, so a failed lookup leaves the activity
  // state untouched.
  guard.emplace(launcher.app, launcher.app_state);
  PW_TRY(guard->lock_state(ActivityState::repair(record->variant, record->current_version)));

  PW_TRY(repair_variant_files(*record, launcher, remote_folder));
  verify_log()->info("Repaired variant '{}', will verify now...", name);

  PW_TRY(guard->set_state(ActivityState::verify(name, record->current_version, VerifyMode::Full)));
  // The verification writes its result into `record->state`, which the Broken check below then
  // reads.
  auto verified = verify_variant_files(*record, VerifyMode::Full);
  if (!verified) return fail(std::move(verified).error());
  // Differences left after the repair (say, a host serving other bytes than its manifest names):
  // the variant stays marked broken and the repair is no success.
  if (record->state && record->state->kind == pursewarden::VersionState::Kind::Broken)
    return fail(LauncherError::patch_verify(record->state->diff.size()));

  verify_log()->info("Repaired variant '{}', and verified it!", name);
  // Refreshes the possible updates now that the variant's files match its version again.
  PW_TRY(check_for_updates(state));
  return {};
}

// The variant that becomes selected after an uninstall.
std::optional<std::string> next_selection(const PatcherState& state, const std::vector<Update>& earlier_updates) {
  // Prefers the first variant still installed, then the first update from before the reload. For
  // example, removing the only installed variant while updates [A, B] were listed selects A; with
  // neither, the selection is cleared.
  if (!state.installed_variants.empty()) return state.installed_variants.front().variant;
  if (!earlier_updates.empty()) return earlier_updates.front().variant;
  return std::nullopt;
}

LStatus uninstall(Launcher& launcher, const std::string& name) {
  std::optional<StateGuard> guard;
  auto locked = launcher.patcher.lock();
  PatcherState& state = *locked;
  auto log = commands_log();

  const GameVariantManifest* record = find_record(state, name);
  if (!record) return fail(variant_missing(name));
  // Everything needed later is copied out of the record before any deletion, so nothing below
  // reads through the pointer into `installed_variants`.
  const Version version = record->current_version;
  const fs::path install_root = record->install_root;
  const fs::path manifest_file = record->file_path;
  const std::string record_variant = record->variant;
  const std::size_t items = record->manifest.items.size();
  // The name is the last folder of the install root that is about to be deleted.
  PW_TRY(validate_variant_name(name));

  guard.emplace(launcher.app, launcher.app_state);
  PW_TRY(guard->lock_state(ActivityState::uninstalling(name, version)));

  log->info("Removing all files ({}) for variant {} at {}", items, name, path_debug(install_root));
  PW_TRY(remove_variant_install_folder(
      install_root, name, fmt::format("Failed to remove directory for variant {} at {}", name, path_debug(install_root))));
  log->info("Successfully removed files ({}) for variant {} at {}", items, name, path_debug(install_root));

  variant_log()->info("Deleting manifest for variant {} at {}", record_variant, path_debug(manifest_file));
  // The manifest file goes only after its folder. If unlinking fails, the folder is already gone
  // and the error returns before the state is refreshed.
  if (::unlink(manifest_file.c_str()) != 0) {
    return fail(io_error(IoError::from_errno(errno), pursewarden::path_text(manifest_file)));
  }

  log->info("Refreshing patcher state");
  PW_TRY(guard->set_state(ActivityState::refresh("Refreshing after uninstall")));

  // Copied before the reload, so the fallback selection comes from the list as it stood before the
  // uninstall.
  const std::vector<Update> earlier_updates = state.possible_updates;
  PW_TRY(load_installed_variants(state));
  {
    // Taken while the patcher lock is still held, so the lock order here is patcher first, then
    // app state.
    auto app_locked = launcher.app_state.lock();
    app_locked->selected_variant = next_selection(state, earlier_updates);
    log->info("Setting new variant to {}",
              DebugNode::optional(app_locked->selected_variant, [](const std::string& s) { return DebugNode::str(s); })
                  .render());
  }

  log->info("Uninstall successful!");
  PW_TRY(check_for_updates(state));
  return {};
}

}  // namespace

CommandStatus repair_variant(Launcher& launcher, VariantArgs args) {
  auto repaired = repair(launcher, args.variant);
  // Internal launcher errors become command responses through reject.
  if (!repaired) return fail(reject(repaired.error()));
  return {};
}

CommandStatus uninstall_variant(Launcher& launcher, VariantArgs args) {
  const std::string name = std::move(args.variant);
  auto removed = uninstall(launcher, name);
  if (removed) return {};

  auto log = commands_log();
  log->warn("Failed to uninstall variant {}: {}", name, error_message(removed.error()));
  log->warn("Verifying state after failed uninstall");

  // After a failed uninstall the record may still exist. A metadata verification refreshes its
  // state, and the uninstall error is returned unless the record is gone or verification itself
  // fails; in those cases that error is returned instead.
  auto locked = launcher.patcher.lock();
  GameVariantManifest* record = find_record(*locked, name);
  if (!record) return fail(reject(variant_missing(name)));
  auto verified = verify_variant_files(*record, VerifyMode::Metadata);
  if (!verified) return fail(reject(verified.error()));
  return fail(reject(removed.error()));
}

}  // namespace tessary::commands
