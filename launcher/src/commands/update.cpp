/*
 * Updates one installed variant along a chain of patch steps from the master manifest, and applies
 * each item of a step. run_update holds the patcher lock for the whole update. It resolves the
 * route and its patch entries, verifies the install by metadata, and fetches both version
 * manifests for each target version. For each step it then records a Patching state, checks every
 * item path, runs removals, additions and modifications as jobs, and verifies with up to
 * kMaxRepairs repairs. patch_item_task works on one item while holding a permit, dispatching to a
 * download, a removal or apply_patch_item, which fetches a binary patch into a temporary file
 * beside the old file and applies it. After the last step the installed variants and updates are
 * reloaded and a `patcher_state_changed` event is emitted.
 */
#include "tessary/commands/update.hpp"

#include "pursewarden/apply_patch.hpp"
#include "pursewarden/beneath.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/safe_path.hpp"
#include "pursewarden/text.hpp"
#include "tessary/fetch.hpp"
#include "tessary/file_helpers.hpp"
#include "tessary/repair.hpp"
#include "tessary/tasks.hpp"
#include "tessary/variants.hpp"
#include "tessary/verify.hpp"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::GameVariantManifest;
using pursewarden::ItemDiffType;
using pursewarden::MasterPatchEntry;
using pursewarden::PatchItem;
using pursewarden::PatchManifest;
using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::VersionManifest;
using pursewarden::VersionState;

// Repairs after a failed verification of a patch step; a last verification follows the last one.
constexpr int kMaxRepairs = 5;

auto patch_log() { return pursewarden::log::get("tessary_launcher_lib::commands::patch"); }

// Carries the core error of a path that safe_join refused.
LauncherError refused_path(const pursewarden::SafePathError& e) { return LauncherError::core(e.core_error()); }

// Handed to first_failure to turn a job's fault text into a shell error whose debug text quotes
// that fault.
LauncherError join_failure(const std::string& fault) {
  return LauncherError::shell(ForeignError{fault, "JoinError::Panic(" + pursewarden::quote(fault) + ")"});
}

bool is_broken(const GameVariantManifest& record) {
  return record.state && record.state->kind == VersionState::Kind::Broken;
}

// The folder and file name joined into the remote path text that fetch_json is given.
std::string content_path(const fs::path& folder, const fs::path& name) { return (folder / name).string(); }

// The plain and the compressed manifest of one step's target version.
struct StepManifests {
  Version version;
  VersionManifest plain;
  VersionManifest compressed;
};

// One worker of a step with what it works on.
struct StepWork {
  // The item points into the step's patch manifest, which lives until the step's iteration ends.
  const PatchItem* item;
  fs::path local_path;
};

LStatus run_update(Launcher& launcher, const std::string& variant) {
  auto log = patch_log();
  const AppHandlePtr& app = launcher.app;
  const ContentHostConfig& host = launcher.content;

  // Lock first, guard second: the guard switches to Idle before the lock is released.
  auto state = launcher.patcher.lock();
  StateGuard guard(app, launcher.app_state);

  if (!state->master_manifest) return fail(LauncherError::master_manifest_not_initialized());
  const pursewarden::MasterManifest master = *state->master_manifest;

  const Update* found = nullptr;
  for (const auto& u : state->possible_updates) {
    if (u.variant == variant) {
      found = &u;
      break;
    }
  }
  if (!found) return fail(LauncherError::no_update_found(variant));
  // Copied, so nothing later reads through a pointer into `possible_updates`.
  const Update update = *found;
  const std::optional<Patch> pair = update_patch(update);
  // An update that yields no from and to pair counts as no update at all.
  if (!pair) return fail(LauncherError::no_update_found(variant));

  PW_TRY_ASSIGN(const std::vector<Patch> route,
                require_patch_path(pursewarden::find_patch_path(master, pair->from, pair->to), pair->from, pair->to));
  {
    DebugNode list = DebugNode::list();
    for (const auto& step : route) list.item(step.debug_node());
    log->info("Patch path found: {}", list.render());
  }

  // Kept parallel to the route: `entries[s]` is the patch entry of `route[s]`.
  std::vector<MasterPatchEntry> entries;
  entries.reserve(route.size());
  for (const auto& step : route) {
    auto entry = pursewarden::find_patch_entry(master, step);
    if (!entry) return fail(LauncherError::patch_missing(step));
    entries.push_back(std::move(*entry));
  }

  const GameVariantManifest* installed = find_installed_variant(*state, variant);
  if (!installed) return fail(LauncherError::no_install_found(variant));
  // An install root edited to name another folder: refused before anything is scanned or written.
  PW_TRY(require_variant_install_folder(installed->install_root, installed->variant));
  GameVariantManifest before = *installed;
  {
    // Verified on a copy, so the result does not change the record in the state; only a failure to
    // run the verification aborts.
    auto verified = verify_variant_files(before, VerifyMode::Metadata);
    if (!verified) return fail(std::move(verified).error());
  }
  const fs::path install_root = before.install_root;

  PW_TRY_ASSIGN(const HttpClient client, content_client(host));

  log->info("Fetching manifests for each patch version");
  std::vector<StepManifests> step_manifests;
  for (const auto& step : route) {
    // False picks the plain entry and true the compressed one; both must exist for every target
    // version.
    const auto* first = pursewarden::find_version_entry(master, step.to, false);
    if (!first) return fail(LauncherError::master_manifest_version_missing(step.to));
    const auto* packed = pursewarden::find_version_entry(master, step.to, true);
    if (!packed) {
      return fail(
          LauncherError::compressed_master_manifest_version_missing(step.to));
    }
    PW_TRY_ASSIGN(VersionManifest plain,
                  fetch_json(host, content_path(first->path, pursewarden::version_manifest_file_name()),
                             pursewarden::json::read_version_manifest));
    PW_TRY_ASSIGN(VersionManifest compressed,
                  fetch_json(host, content_path(packed->path, pursewarden::version_manifest_file_name()),
                             pursewarden::json::read_version_manifest));
    StepManifests pair_of{first->version, std::move(plain), std::move(compressed)};
    bool replaced = false;
    // Every stored pair with the same version is replaced, so a version reached twice on the route
    // keeps the manifests fetched last.
    for (auto& m : step_manifests) {
      if (m.version == pair_of.version) {
        m = pair_of;
        replaced = true;
      }
    }
    if (!replaced) step_manifests.push_back(std::move(pair_of));
  }

  for (std::size_t s = 0; s < route.size(); ++s) {
    const Patch& step = route[s];
    const MasterPatchEntry& entry = entries[s];

    PW_TRY(guard.set_state(ActivityState::patching(variant, step)));
    // Never null here: the manifest loop above already failed for any step whose compressed entry
    // was missing.
    const fs::path target_folder = pursewarden::find_version_entry(master, step.to, true)->path;

    PW_TRY_ASSIGN(const PatchManifest patch_manifest,
                  fetch_json(host, content_path(entry.entry, pursewarden::patch_manifest_file_name(step.from, step.to)),
                             pursewarden::json::read_patch_manifest));
    log->info("Downloaded patch manifest for patch: {}, applying it...", step.text());

    // Every path of the step is checked before anything of the step is written.
    std::vector<StepWork> removals, additions, modifications;
    for (const auto& item : patch_manifest.patch_items) {
      auto local = pursewarden::safe_join(install_root, item.diff.relative_path);
      if (!local) return fail(refused_path(local.error()));
      switch (item.diff.diff.kind) {
        case ItemDiffType::Kind::Removed: removals.push_back({&item, *local}); break;
        case ItemDiffType::Kind::Added: additions.push_back({&item, *local}); break;
        case ItemDiffType::Kind::Modified: {
          // Joined here only so that a bad patch path stops the step before anything is written;
          // apply_patch_item joins it again.
          auto patch_path = pursewarden::safe_join(install_root, item.patch_file_path);
          if (!patch_path) return fail(refused_path(patch_path.error()));
          modifications.push_back({&item, *local});
          break;
        }
      }
    }

    GameVariantManifest* record = nullptr;
    for (auto& r : state->installed_variants) {
      if (r.variant == variant) {
        record = &r;
        break;
      }
    }
    if (!record) return fail(LauncherError::no_install_found(variant));

    // Found for each step, because the manifest loop stored an entry for every `step.to`.
    const StepManifests* manifests = nullptr;
    for (const auto& m : step_manifests) {
      if (m.version == step.to) manifests = &m;
    }
    // The target version and the Patching mark go into the file in one write, before any file changes.
    record->state = VersionState::patching(step.from, step.to, step);
    PW_TRY(update_variant_manifest(*record, manifests->plain.version, manifests->plain, manifests->compressed));
    log->info("Updating patcher state: {}",
              DebugNode::optional(record->state, [](const VersionState& v) { return v.debug_node(); }).render());

    // Removed items count only toward apply bytes. Added items count their file size, and Modified
    // items their patch size, or 0 when none is given. For example, one added 100-byte file plus a
    // patch of 40 bytes gives download items 2 and bytes 140.
    std::uint64_t download_items = 0, download_bytes = 0, apply_bytes = 0;
    for (const auto& item : patch_manifest.patch_items) {
      switch (item.diff.diff.kind) {
        case ItemDiffType::Kind::Removed: apply_bytes += item.diff.diff.metadata.file_size; break;
        case ItemDiffType::Kind::Added:
          ++download_items;
          download_bytes += item.diff.diff.metadata.file_size;
          apply_bytes += item.diff.diff.metadata.file_size;
          break;
        case ItemDiffType::Kind::Modified:
          ++download_items;
          download_bytes += item.file_size.value_or(0);
          apply_bytes += item.file_size.value_or(0);
          break;
      }
    }
    log->info("Download totals calculated: items={}, bytes={}", download_items, download_bytes);
    ProgressTask download = spawn_progress_task(app, "patch_download_progress", download_items, download_bytes,
                                                launcher.clock);
    const std::uint64_t apply_items = patch_manifest.patch_items.size();
    log->info("Apply totals calculated: items={}, bytes={}", apply_items, apply_bytes);
    ProgressTask apply = spawn_progress_task(app, "patch_apply_progress", apply_items, apply_bytes, launcher.clock);

    // The permits come from the disk under the install root. Their count sets how many additions
    // and modifications run at once.
    PermitsPtr permits = download_permits(launcher.disks(), install_root);

    // Removals finish before additions start, and additions before modifications: a folder
    // that a removal prunes is never being written into. Removals run one at a time, so two
    // of them never prune the same folder at once. Outcomes stay in start order.
    std::vector<JobOutcome> outcomes;
    outcomes.reserve(patch_manifest.patch_items.size());
    for (const auto* phase : {&removals, &additions, &modifications}) {
      const std::size_t threads = phase == &removals ? 1 : static_cast<std::size_t>(permits->count());
      std::vector<std::function<LStatus()>> jobs;
      jobs.reserve(phase->size());
      for (const StepWork& work : *phase) {
        // Shared values are captured by reference, which holds because run_jobs returns its
        // results before this iteration ends. Each job gets its own copies of the item pointer,
        // local path and progress senders.
        jobs.emplace_back([&, item = work.item, local = work.local_path, down = download.sender,
                           up = apply.sender] {
          return patch_item_task({*item, entry.entry, install_root, local, target_folder, permits, client, down, up});
        });
      }
      auto results = run_jobs(std::move(jobs), threads);
      for (auto& r : results) outcomes.push_back(std::move(r));
    }
    // Fails with the first failing outcome in start order, even when a later job also failed.
    PW_TRY(first_failure(outcomes, join_failure));

    log->info("Applied patch '{}', updating manifest", step.text());

    // Each round verifies first and leaves the loop once the record is no longer Broken. With
    // kMaxRepairs at 5, repairs 0 to 4 run, and the sixth verification failing ends the step with
    // the count of remaining differences.
    for (int repairs = 0;; ++repairs) {
      PW_TRY(guard.set_state(ActivityState::verify(variant, step.to, VerifyMode::Metadata)));
      {
        auto verified = verify_variant_files(*record, VerifyMode::Metadata);
        if (!verified) return fail(std::move(verified).error());
      }
      if (!is_broken(*record)) break;
      // The files still differ after the last repair: the step failed.
      if (repairs == kMaxRepairs) return fail(LauncherError::patch_verify(record->state->diff.size()));
      log->error("Patch {} for update {} was not successful! Broken state detected after patch application!",
                 step.debug(), update.debug());
      PW_TRY(guard.set_state(ActivityState::repair(variant, step.to)));
      PW_TRY(repair_variant_files(*record, launcher, target_folder));
    }
    // The step's senders, semaphore and progress tasks end here; the tasks send their last event.
  }

  log->info("Update from {} to {} was successful!", pair->from.to_string(), pair->to.to_string());
  PW_TRY(guard.set_state(ActivityState::refresh("Refreshing patcher after update")));
  // The files on disk now match the route's last version, so the installed records are read again
  // before updates are checked.
  PW_TRY(load_installed_variants(*state));
  PW_TRY(check_for_updates(*state));
  // The front end learns of the new state only after the reload and the update check have
  // succeeded.
  PW_TRY(emit_event(*app, "patcher_state_changed", *state));
  return {};
}

}  // namespace

fs::path patch_temp_path(const fs::path& old_path) {
  for (;;) {
    fs::path candidate = staging_path(old_path);
    std::error_code ec;
    // Asks staging_path again until its answer names nothing, a dangling link included, since
    // symlink_status does not follow links.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

LStatus apply_patch_item(PatchItemApply job) {
  const fs::path& install_root = job.install_root;
  const PatchItem& item = job.item;
  const fs::path& remote_patch_path = job.remote_patch_path;
  const ProgressSender& apply = job.apply;
  // The download sender is moved into a local so this call owns it for the rest of the item.
  const ProgressSender download_sender = std::move(job.download);
  auto log = patch_log();

  auto patch_path = pursewarden::safe_join(install_root, item.patch_file_path);
  if (!patch_path) return fail(refused_path(patch_path.error()));
  auto old_path = pursewarden::safe_join(install_root, item.diff.relative_path);
  if (!old_path) return fail(refused_path(old_path.error()));

  // open_read, remove and apply_patch below all work through this handle of the install root.
  auto opened = pursewarden::Beneath::open(install_root);
  if (!opened) return fail(io_error(std::move(opened).error(), path_text(install_root)));
  const pursewarden::Beneath folder = std::move(opened).value();

  // A file behind a link is no file of the install: missing, like a file that is gone.
  if (auto old_file = folder.open_read(*old_path); !old_file) {
    const IoError::Kind kind = old_file.error().kind();
    // A missing file and a link loop both report the old file as a missing local item; any other
    // error is passed on as I/O.
    if (kind == IoError::Kind::NotFound || kind == IoError::Kind::FilesystemLoop) {
      return fail(LauncherError::version_local_item_missing(*old_path));
    }
    return fail(io_error(std::move(old_file).error(),
                         "Err when trying to check if file exists " + path_debug(*old_path)));
  }

  // The patch goes to a temporary file of the launcher's own beside the old file, never to
  // its patch_file_path, which may name a file of the install. It goes on any failure.
  const fs::path download_path = patch_temp_path(*old_path);
  // Cleanup ignores its own result, so the fetch or apply error is the one reported.
  auto drop_download = [&] { (void)folder.remove(download_path); };
  log->trace("Patch Fetching file {} to {}", path_debug(remote_patch_path), path_debug(download_path));
  // Streamed without decoding, bounded by the install root and the item's patch size.
  auto fetched = fetch_file(std::nullopt, download_path, job.client, remote_patch_path, download_sender,
                            Transfer::Streamed, Decoding::None, FetchBounds{install_root, item.file_size});
  if (!fetched) {
    drop_download();
    return fail(std::move(fetched).error());
  }
  (void)download_sender.send(ProgressUpdate::ItemDone());

  // Formed after the download so that it cannot be the patch file either.
  const fs::path temp_path = patch_temp_path(*old_path);
  log->trace("Applying patch {} from {} to {}", path_debug(download_path), path_debug(*old_path), path_debug(temp_path));
  // Reads the old file and the downloaded patch, and writes the new content through the temporary
  // path within the same folder handle.
  auto applied = pursewarden::patch::apply_patch(item, download_path, *old_path, temp_path, &folder);
  if (!applied) {
    drop_download();
    return fail(LauncherError::core(std::move(applied).error()));
  }

  // Here a failure to remove the download is an error even though the patch was already applied.
  if (auto removed = folder.remove(download_path); !removed) {
    return fail(io_error(std::move(removed).error(), path_text(download_path)));
  }

  (void)apply.send(ProgressUpdate::Bytes(*fetched));
  (void)apply.send(ProgressUpdate::ItemDone());
  log->info("Patch applied to file {}", path_debug(*old_path));
  return {};
}

LStatus patch_item_task(PatchItemJob job) {
  auto log = patch_log();
  // Each item holds one permit while it downloads, removes or patches, which bounds how many items
  // work on the disk at once.
  Permits::Permit permit = job.permits->acquire();
  const PatchItem& item = job.item;
  const fs::path& local_path = job.local_path;
  ProgressSender& download = job.download;
  ProgressSender& apply = job.apply;
  log->trace("Patch: Processing item: {}", path_debug(item.patch_file_path));

  const ItemDiffType& diff = item.diff.diff;
  switch (diff.kind) {
    case ItemDiffType::Kind::Added: {
      log->info("Patch: Downloading added file for patch: {}", path_debug(local_path));
      // The remote file is the target version's folder joined with the relative path. It is
      // staged, Brotli-decoded and bounded by the file size from the metadata.
      auto fetched =
          fetch_file(std::nullopt, local_path, job.client, job.target_folder / item.diff.relative_path, download,
                     Transfer::Staged, Decoding::Brotli, FetchBounds{job.install_root, diff.metadata.file_size});
      if (!fetched) return fail(std::move(fetched).error());
      (void)download.send(ProgressUpdate::ItemDone());
      log->info("Patch: Downloaded file: {}", path_debug(local_path));
      // Dropped once the item's download is done, so this job keeps no download sender while it
      // reports apply progress.
      download.reset();
      (void)apply.send(ProgressUpdate::Bytes(diff.metadata.file_size));
      (void)apply.send(ProgressUpdate::ItemDone());
      break;
    }
    case ItemDiffType::Kind::Removed: {
      log->trace("Patch: Removing file for patch: {}", path_debug(local_path));
      PW_TRY(remove_file_and_prune(job.install_root, local_path));
      (void)apply.send(ProgressUpdate::Bytes(diff.metadata.file_size));
      (void)apply.send(ProgressUpdate::ItemDone());
      log->trace("Patch: Removed file for patch: {}", path_debug(local_path));
      break;
    }
    case ItemDiffType::Kind::Modified: {
      // The download sender's ownership passes to apply_patch_item, which sends its own download
      // and apply progress.
      PW_TRY(apply_patch_item({job.install_root, job.client, job.patch_folder / item.patch_file_path, item,
                               std::move(download), apply}));
      break;
    }
  }

  permit.release();
  log->trace("Patch: Processed item: {}", path_debug(item.patch_file_path));
  return {};
}

CommandStatus update_variant(Launcher& launcher, VariantArgs args) {
  auto result = run_update(launcher, args.variant);
  if (!result) {
    // Logged here before reject turns it into the response the front end receives.
    patch_log()->error("{}", result.error().text());
    return fail(reject(result.error()));
  }
  return {};
}

}  // namespace tessary::commands
