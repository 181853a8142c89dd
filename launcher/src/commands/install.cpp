#include "tessary/commands/install.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/safe_path.hpp"
#include "pursewarden/text.hpp"
#include "tessary/fetch.hpp"
#include "tessary/repair.hpp"
#include "tessary/tasks.hpp"
#include "tessary/variants.hpp"
#include "tessary/verify.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::GameVariantManifest;
using pursewarden::MasterVersionEntry;
using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::VersionItem;

constexpr int kRepairAttempts = 5;

auto commands_log() { return pursewarden::log::get("tessary_launcher_lib::commands"); }

// The last name of a relative path in the debug form of an optional value: Some("01.bin") or None.
std::string last_name_debug(const fs::path& relative) {
  std::optional<fs::path> last;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == relative.root_directory()) return "None";
  return "Some(" + path_debug(*last) + ")";
}

LauncherError join_failure(const std::string& fault) {
  return LauncherError::shell(ForeignError{fault, "JoinError::Panic(" + pursewarden::quote(fault) + ")"});
}

// Sorted by relative path, component by component; equal paths keep their order.
std::vector<VersionItem> sorted_items(const std::vector<VersionItem>& items) {
  std::vector<VersionItem> out = items;
  std::stable_sort(out.begin(), out.end(),
                   [](const VersionItem& a, const VersionItem& b) { return a.relative_path < b.relative_path; });
  return out;
}

}  // namespace

// Ends the command with the error of a failed launcher call.
#define INSTALL_TRY(expr)                                         \
  do {                                                            \
    auto&& install_try_result_ = (expr);                          \
    if (!install_try_result_) return fail(reject(install_try_result_.error())); \
  } while (0)

LStatus download_file_task(fs::path local_path, fs::path remote_folder, VersionItem compressed_item,
                           VersionItem plain_item, PermitsPtr permits, HttpClient client, ProgressSender progress) {
  Permits::Permit permit = permits->acquire();
  auto log = commands_log();
  log->info("Starting to download file: '{}'", path_debug(local_path));

  const fs::path remote_path = remote_folder / compressed_item.relative_path;
  const std::string completed = last_name_debug(plain_item.relative_path);
  auto fetched = fetch_file(ExpectedItems{std::move(plain_item), std::move(compressed_item)}, local_path, client,
                            remote_path, std::move(progress), false, true);
  if (!fetched) return fail(std::move(fetched).error());

  log->info("Download: Completed download of '{}'", completed);
  return {};
}

CommandStatus install_variant(AppHandlePtr app, SharedAppState& app_state, SharedPatcherState& patcher,
                              std::string variant, fs::path install_root, bool force) {
  auto log = commands_log();

  fs::path root;
  {
    auto folder = game_folder(install_root);
    INSTALL_TRY(folder);
    root = std::move(folder).value();
  }
  log->info("Installing variant {}!", pursewarden::quote(variant));
  // The name becomes a folder and a file name below.
  INSTALL_TRY(validate_variant_name(variant));

  // Declared before the lock: the switch to Idle comes after the lock is released.
  std::optional<StateGuard> guard;
  auto locked = patcher.lock();
  PatcherState& state = *locked;

  if (!state.master_manifest) {
    return fail(reject(LauncherError::plain(LauncherError::Kind::MasterManifestNotInitialized)));
  }
  {
    auto list = DebugNode::list();
    for (const auto& u : state.possible_updates) list.item(u.debug_node());
    log->info("Possible updates: {}", list.render());
  }

  std::optional<Update> update;
  for (const auto& u : state.possible_updates) {
    if (u.variant == variant) {
      update = u;
      break;
    }
  }
  if (!update) return fail(reject(LauncherError::with_text(LauncherError::Kind::NoInstallFound, variant)));
  const Version target = update->to;

  // Names that differ only after their last dot share one variant manifest file; the
  // install must not take over the file of another installed variant.
  fs::path record_file;
  {
    auto file = variant_manifest_path(state.app_dir, variant);
    INSTALL_TRY(file);
    record_file = std::move(file).value();
  }
  for (const auto& other : state.installed_variants) {
    if (other.variant != variant && other.file_path == record_file) {
      return fail(reject(io_error(
          IoError::simple(IoError::Kind::AlreadyExists,
                          "variant manifest file belongs to installed variant " + pursewarden::quote(other.variant)),
          path_text(record_file))));
    }
  }

  guard.emplace(app, app_state);
  INSTALL_TRY(guard->lock_state(ActivityState::installing(variant, target)));

  const MasterVersionEntry* compressed_entry = pursewarden::find_version_entry(*state.master_manifest, target, true);
  if (!compressed_entry) {
    return fail(reject(LauncherError::with_version(LauncherError::Kind::CompressedMasterManifestVersionMissing, target)));
  }
  const MasterVersionEntry* plain_entry = pursewarden::find_version_entry(*state.master_manifest, target, false);
  if (!plain_entry) {
    return fail(reject(LauncherError::with_version(LauncherError::Kind::MasterManifestVersionMissing, target)));
  }

  if (const GameVariantManifest* found = find_installed_variant_by_version(state, target)) {
    if (!force || found->variant != variant) {
      log->info("Detected existing variant manifest, will check for redownload");
      return fail(ErrorResponse{"Version '" + found->current_version.to_string() + "' already exists!"});
    }
    const fs::path old_root = found->install_root;
    const fs::path old_file = found->file_path;
    // Only a folder with the launcher's own layout for this variant is ever deleted.
    INSTALL_TRY(remove_variant_install_folder(
        old_root, found->variant,
        "Failed to remove directory for variant " + found->variant + " at " + path_debug(old_root)));
    if (::unlink(old_file.c_str()) != 0) {
      return fail(reject(io_error(IoError::last_os_error(), path_text(old_file))));
    }
  }

  const fs::path remote_folder = compressed_entry->path;
  const fs::path plain_manifest_path = version_manifest_path(plain_entry->path);
  const fs::path compressed_manifest_path = version_manifest_path(compressed_entry->path);

  auto client = HttpClient::create();
  if (!client) return fail(reject(request_error(std::move(client).error(), "Failed to build client")));

  log->info("Download: Fetching version manifest");
  auto plain_manifest = fetch_json(plain_manifest_path.native(), pursewarden::json::read_version_manifest);
  INSTALL_TRY(plain_manifest);
  auto compressed_manifest = fetch_json(compressed_manifest_path.native(), pursewarden::json::read_version_manifest);
  INSTALL_TRY(compressed_manifest);

  const fs::path variant_root = root / variant;
  // Every listed file must land below the variant root; a manifest that names any other
  // place is refused before anything is written.
  for (const auto& item : plain_manifest->items) {
    auto joined = pursewarden::safe_join(variant_root, item.relative_path);
    if (!joined) return fail(reject(LauncherError::core(joined.error().core_error())));
  }

  log->info("Creating installed variant root at: '{}'", path_debug(variant_root));
  {
    std::error_code ec;
    fs::create_directories(variant_root, ec);
    if (ec) return fail(reject(io_error(IoError::from_error_code(ec), path_text(variant_root))));
  }

  GameVariantManifest record;
  record.file_path = record_file;
  record.install_root = variant_root;
  record.variant = variant;
  record.current_version = plain_manifest->version;
  record.manifest = std::move(plain_manifest).value();
  record.compressed_manifest = std::move(compressed_manifest).value();
  INSTALL_TRY(write_variant_manifest(record));
  INSTALL_TRY(load_installed_variants(state));

  const std::vector<VersionItem> plain_items = sorted_items(record.manifest.items);
  const std::vector<VersionItem> compressed_items = sorted_items(record.compressed_manifest->items);

  log->info("Download: Attempting to download {} files based on fetched version manifest", compressed_items.size());

  // Kept until the command ends, so the last progress event comes with the end.
  ProgressTask progress = start_items_progress(app, "install_progress", compressed_items);
  PermitsPtr permits = download_permits(variant_root);

  const std::size_t pairs = std::min(plain_items.size(), compressed_items.size());
  std::vector<std::function<LStatus()>> jobs;
  jobs.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    auto local = pursewarden::safe_join(variant_root, plain_items[i].relative_path);
    if (!local) return fail(reject(LauncherError::core(local.error().core_error())));
    jobs.emplace_back([local = std::move(local).value(), remote_folder, compressed = compressed_items[i],
                       plain = plain_items[i], permits, client = *client, sender = progress.sender]() mutable {
      return download_file_task(std::move(local), remote_folder, std::move(compressed), std::move(plain), permits,
                                client, std::move(sender));
    });
  }
  auto outcomes = run_jobs(std::move(jobs), static_cast<std::size_t>(permits->count()));
  INSTALL_TRY(first_failure(outcomes, join_failure));

  log->info("Download: Completed download of all files ({})  for version '{}' of variant '{}' at '{}'", outcomes.size(),
            target.to_string(), variant, path_debug(variant_root));
  log->info("Validating manifests");

  INSTALL_TRY(set_state(*app, app_state, ActivityState::verify(variant, target, VerifyMode::Full)));
  INSTALL_TRY(verify_variant_files(record, VerifyMode::Full));

  for (int attempt = 0; attempt < kRepairAttempts;) {
    ++attempt;
    if (!record.state || record.state->kind != pursewarden::VersionState::Kind::Broken) break;
    log->warn("Broken state detected! Will repair! Attempt: {} of {}", attempt, kRepairAttempts);
    INSTALL_TRY(set_state(*app, app_state, ActivityState::repair(record.variant, record.current_version)));
    INSTALL_TRY(repair_variant_files(record, app, remote_folder));
    INSTALL_TRY(set_state(*app, app_state,
                          ActivityState::verify(record.variant, record.current_version, VerifyMode::Full)));
    INSTALL_TRY(verify_variant_files(record, VerifyMode::Full));
  }

  INSTALL_TRY(load_installed_variants(state));
  INSTALL_TRY(emit_event(*app, "patcher_state_changed", state));
  // Leaving: the permits and the progress sender go first (the last progress event),
  // then the patcher state lock, then the guard's switch to Idle.
  return {};
}

#undef INSTALL_TRY

}  // namespace tessary::commands
