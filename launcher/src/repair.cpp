/*
 * Repairs a broken game variant by deleting extra files and downloading again the files listed as
 * missing or modified in the manifest's diff. repair_variant_files sorts the diff, starts a
 * progress task, and builds one content client and one shared pool of download permits. It then
 * runs repair_item_task jobs in two phases, deletions before downloads. Results are checked in
 * spawn order, and on success the broken state is cleared and the manifest is written back.
 */
#include "tessary/repair.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/safe_path.hpp"
#include "pursewarden/text.hpp"
#include "tessary/fetch.hpp"
#include "tessary/file_helpers.hpp"
#include "tessary/tasks.hpp"
#include "tessary/variants.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

using pursewarden::ItemDiff;
using pursewarden::ItemDiffType;
using pursewarden::path_debug;

auto variant_log() { return pursewarden::log::get("tessary_launcher_lib::patcher::game_variant"); }
auto patch_log() { return pursewarden::log::get("tessary_launcher_lib::commands::patch"); }

// This is the sort key: removed before added before modified, and any other kind last.
int kind_rank(ItemDiffType::Kind kind) {
  switch (kind) {
    case ItemDiffType::Kind::Removed: return 0;
    case ItemDiffType::Kind::Added: return 1;
    case ItemDiffType::Kind::Modified: return 2;
  }
  return 3;
}

// The bytes an item counts for in the total: the expected size, or the size of the deleted file.
std::uint64_t item_size(const ItemDiff& item) {
  return item.diff.kind == ItemDiffType::Kind::Modified ? item.diff.prev.file_size : item.diff.metadata.file_size;
}

// Wraps a job's fault text as a join error, with the text quoted in the foreign error's detail.
LauncherError join_failure(const std::string& fault) {
  return LauncherError::join(ForeignError{fault, "JoinError::Panic(" + pursewarden::quote(fault) + ")"});
}

}  // namespace

LStatus repair_item_task(RepairItemJob job) {
  // The permit is a local held until the task returns, so it covers the whole deletion or
  // download.
  Permits::Permit permit = job.permits->acquire();
  const ItemDiff& item = job.item;
  ProgressSender& sender = job.sender;

  if (item.diff.kind == ItemDiffType::Kind::Added) {
    // An extra file is one the scan found: its path is deleted exactly as the scan named it
    // ('\\' and ':' are parts of a name here), below the install folder and through no link.
    auto local = pursewarden::safe_join_local(job.install_root, item.relative_path.native());
    if (!local) return fail(LauncherError::core(local.error().core_error()));
    PW_TRY(remove_file_and_prune(job.install_root, *local));
    // Credits the deleted file's size, the same amount item_size counted for it, then marks the
    // item done.
    sender.send(ProgressUpdate::Bytes(item.diff.metadata.file_size));
    sender.send(ProgressUpdate::ItemDone());
    return {};
  }

  auto local = pursewarden::safe_join(job.install_root, item.relative_path);
  if (!local) return fail(LauncherError::core(local.error().core_error()));
  const fs::path remote = job.remote_version_folder / item.relative_path;
  // This is the same choice as item_size, so the download bound and the progress total agree.
  const std::uint64_t expected_size =
      item.diff.kind == ItemDiffType::Kind::Modified ? item.diff.prev.file_size : item.diff.metadata.file_size;
  variant_log()->debug("Restoring file at {} with remote version at {}!", path_debug(*local), path_debug(remote));
  auto fetched = fetch_file(std::nullopt, *local, job.client, remote, sender, Transfer::Staged, Decoding::Brotli,
                            FetchBounds{job.install_root, expected_size});
  if (!fetched) return fail(std::move(fetched).error());
  sender.send(ProgressUpdate::ItemDone());
  patch_log()->info("Patch: Downloaded file: {}", path_debug(*local));
  return {};
}

LStatus repair_variant_files(pursewarden::GameVariantManifest& manifest, const Launcher& launcher,
                             const fs::path& remote_version_folder) {
  auto log = variant_log();
  // Any state other than broken only logs a warning; the call succeeds without touching any file.
  if (!manifest.state || manifest.state->kind != pursewarden::VersionState::Kind::Broken) {
    log->warn("State is not broken, cannot repair!");
    return {};
  }

  std::vector<ItemDiff> work = manifest.state->diff;
  // The stable sort keeps diff order within each kind.
  std::stable_sort(work.begin(), work.end(),
                   [](const ItemDiff& a, const ItemDiff& b) { return kind_rank(a.diff.kind) < kind_rank(b.diff.kind); });

  std::uint64_t bytes_total = 0;
  for (const auto& item : work) bytes_total += item_size(item);

  ProgressTask progress = spawn_progress_task(launcher.app, "repair_progress", work.size(), bytes_total, launcher.clock);

  log->info("Starting repair process for variant: {} at {} for {} items", manifest.variant,
            path_debug(manifest.install_root), work.size());

  PW_TRY_ASSIGN(const HttpClient client, content_client(launcher.content));

  PermitsPtr permits = download_permits(launcher.disks(), manifest.file_path);
  const fs::path install_root = manifest.install_root;

  // Spawn order: from the end of the sorted list to its start. Deletions run first, as a
  // phase of their own, so that a folder they prune is not being downloaded into.
  std::vector<std::size_t> spawn_order;
  // For example, sorted [removed A, added B, modified C] gives spawn order [2, 1, 0], deletions
  // [1] and downloads [2, 0].
  for (std::size_t i = work.size(); i-- > 0;) spawn_order.push_back(i);
  std::vector<std::size_t> deletions, downloads;
  for (std::size_t i : spawn_order) {
    (work[i].diff.kind == ItemDiffType::Kind::Added ? deletions : downloads).push_back(i);
  }

  std::vector<JobOutcome> outcomes(work.size());  // by index into `work`
  auto run_phase = [&](const std::vector<std::size_t>& indices) {
    std::vector<std::function<LStatus()>> jobs;
    jobs.reserve(indices.size());
    for (std::size_t i : indices) {
      // Each job gets its own copy of the sender. Everything else is captured by reference and
      // must stay alive until run_jobs returns.
      jobs.emplace_back([&, i, sender = progress.sender] {
        return repair_item_task({work[i], install_root, remote_version_folder, permits, sender, client});
      });
    }
    // Concurrency equals the permit count. The mapping below relies on run_jobs returning results
    // in job order.
    auto results = run_jobs(std::move(jobs), static_cast<std::size_t>(permits->count()));
    for (std::size_t k = 0; k < indices.size(); ++k) outcomes[indices[k]] = std::move(results[k]);
  };
  run_phase(deletions);
  run_phase(downloads);

  std::vector<JobOutcome> in_spawn_order;
  in_spawn_order.reserve(work.size());
  // Reordering by spawn order makes the first failure reported the earliest in spawn order, not in
  // phase order.
  for (std::size_t i : spawn_order) in_spawn_order.push_back(std::move(outcomes[i]));

  // An outcome without a result fails the repair as a join error, carrying its fault text, before
  // any job's own error is looked at.
  for (const auto& o : in_spawn_order) {
    if (!o.result) return fail(join_failure(o.fault));
  }
  for (auto& o : in_spawn_order) {
    if (!*o.result) {
      log->error("{}", o.result->error().text());
      return fail(std::move(*o.result).error());
    }
  }

  log->info("Repair for variant '{}' successful, with {} items repaired!", manifest.variant, work.size());
  // The broken state is cleared only after every item succeeded, then saved.
  manifest.state.reset();
  return write_variant_manifest(manifest);
}

}  // namespace tessary
