#include "tessary/commands/install.hpp"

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
using pursewarden::VersionManifest;

constexpr int kRepairAttempts = 5;
// Received files that may wait for their decoding, per transfer slot. A short one waits in
// memory; a long one in its staging file, as many as the disk's staging permits allow.
constexpr std::size_t kQueuedPerSlot = 2;
// A short file is decoded before it waits for a disk permit: one finishing thread more than
// there are permits decodes while the others write.
constexpr std::size_t kExtraFinishers = 1;

// Looked up once: the registry is shared by every thread.
const std::shared_ptr<spdlog::logger>& commands_log() {
  static const std::shared_ptr<spdlog::logger> logger = pursewarden::log::get("tessary_launcher_lib::commands");
  return logger;
}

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

// The chosen folder, lexically normal, without a trailing separator. A relative path would be
// read against the launcher's working folder: refused.
LResult<fs::path> chosen_folder(const fs::path& chosen) {
  if (chosen.empty()) {
    return fail(io_error(IoError::simple(IoError::Kind::InvalidInput, "no install folder given"), path_text(chosen)));
  }
  if (!chosen.is_absolute()) return fail(LauncherError::invalid_os_path(chosen));
  fs::path normal = chosen.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

namespace {

// A game file whose body has arrived, and the name its completion line shows.
struct ReceivedFile {
  StagedFetch staged;
  std::string completed;
};

// The transfer of one game file: the body into memory, or into its staging file under one of
// the disk permits.
LResult<ReceivedFile> receive_game_file(DownloadJob& job) {
  commands_log()->info("Starting to download file: '{}'", path_debug(job.local_path));

  const fs::path remote_path = job.remote_folder / job.compressed_item.relative_path;
  std::string completed = last_name_debug(job.plain_item.relative_path);
  const FetchBounds bounds{job.variant_root, job.plain_item.metadata.file_size, job.opened_root, job.writes};
  PW_TRY_ASSIGN(StagedFetch staged,
                receive_staged(ExpectedItems{std::move(job.plain_item), std::move(job.compressed_item)},
                               job.local_path, job.client, remote_path, std::move(job.progress), Decoding::Brotli,
                               bounds));
  return ReceivedFile{std::move(staged), std::move(completed)};
}

// The received file decoded into place and checked, under one of the disk permits.
LStatus finish_game_file(ReceivedFile file) {
  auto finished = finish_staged(std::move(file.staged));
  if (!finished) return fail(std::move(finished).error());
  commands_log()->info("Download: Completed download of '{}'", file.completed);
  return {};
}

}  // namespace

LStatus download_file_task(DownloadJob job) {
  PW_TRY_ASSIGN(ReceivedFile file, receive_game_file(job));
  return finish_game_file(std::move(file));
}

namespace {

// The install; none when it ran, else the version already installed that it refused to replace.
LResult<std::optional<Version>> install(Launcher& launcher, const InstallArgs& args) {
  auto log = commands_log();
  const AppHandlePtr& app = launcher.app;
  SharedAppState& app_state = launcher.app_state;
  const std::string& variant = args.variant;

  PW_TRY_ASSIGN(const fs::path chosen, chosen_folder(args.install_root));
  PW_TRY_ASSIGN(const fs::path root, game_folder(chosen));
  log->info("Installing variant {}!", pursewarden::quote(variant));
  // The name becomes a folder and a file name below.
  PW_TRY(validate_variant_name(variant));
  // Only a folder that uninstall and a forced install can remove again is created.
  const fs::path variant_root = root / variant;
  PW_TRY(require_variant_install_folder(variant_root, variant));

  // Declared before the lock: the switch to Idle comes after the lock is released.
  std::optional<StateGuard> guard;
  auto locked = launcher.patcher.lock();
  PatcherState& state = *locked;

  if (!state.master_manifest) {
    return fail(LauncherError::master_manifest_not_initialized());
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
  if (!update) return fail(LauncherError::no_install_found(variant));
  const Version target = update->to;

  // Names that differ only after their last dot share one variant manifest file; the
  // install must not take over the file of another installed variant.
  PW_TRY_ASSIGN(const fs::path record_file, variant_manifest_path(state.app_dir, variant));
  for (const auto& other : state.installed_variants) {
    if (other.variant != variant && other.file_path == record_file) {
      return fail(io_error(
          IoError::simple(IoError::Kind::AlreadyExists,
                          "variant manifest file belongs to installed variant " + pursewarden::quote(other.variant)),
          path_text(record_file)));
    }
  }

  guard.emplace(app, app_state);
  PW_TRY(guard->lock_state(ActivityState::installing(variant, target)));

  const MasterVersionEntry* compressed_entry = pursewarden::find_version_entry(*state.master_manifest, target, true);
  if (!compressed_entry) {
    return fail(LauncherError::compressed_master_manifest_version_missing(target));
  }
  const MasterVersionEntry* plain_entry = pursewarden::find_version_entry(*state.master_manifest, target, false);
  if (!plain_entry) {
    return fail(LauncherError::master_manifest_version_missing(target));
  }

  if (const GameVariantManifest* found = find_installed_variant_by_version(state, target)) {
    if (!args.force || found->variant != variant) {
      log->info("Detected existing variant manifest, will check for redownload");
      return found->current_version;
    }
    const fs::path old_root = found->install_root;
    const fs::path old_file = found->file_path;
    // Only a folder with the launcher's own layout for this variant is ever deleted.
    PW_TRY(remove_variant_install_folder(
        old_root, found->variant,
        "Failed to remove directory for variant " + found->variant + " at " + path_debug(old_root)));
    if (::unlink(old_file.c_str()) != 0) {
      return fail(io_error(IoError::last_os_error(), path_text(old_file)));
    }
  }

  const fs::path remote_folder = compressed_entry->path;
  const fs::path plain_manifest_path = version_manifest_path(plain_entry->path);
  const fs::path compressed_manifest_path = version_manifest_path(compressed_entry->path);

  PW_TRY_ASSIGN(const HttpClient client, content_client(launcher.content));

  log->info("Download: Fetching version manifest");
  VersionManifest plain_manifest, compressed_manifest;
  {
    // Both at once, through the install's connections; a failure of the plain one comes first.
    auto fetch_into = [&client](VersionManifest& out, const fs::path& path) {
      return [&client, &out, &path]() -> LStatus {
        PW_TRY_ASSIGN(out, fetch_json(client, path.native(), pursewarden::json::read_version_manifest));
        return {};
      };
    };
    std::vector<std::function<LStatus()>> fetches;
    fetches.push_back(fetch_into(plain_manifest, plain_manifest_path));
    fetches.push_back(fetch_into(compressed_manifest, compressed_manifest_path));
    auto fetched = run_jobs(std::move(fetches), 2);
    PW_TRY(first_failure(fetched, join_failure));
  }

  // Every listed file must land below the variant root; a manifest that names any other
  // place is refused before anything is written.
  for (const auto& item : plain_manifest.items) {
    auto joined = pursewarden::safe_join(variant_root, item.relative_path);
    if (!joined) return fail(LauncherError::core(joined.error().core_error()));
  }

  log->info("Creating installed variant root at: '{}'", path_debug(variant_root));
  {
    std::error_code ec;
    // A link in place of the variant folder is removed itself (never its target) and the
    // folder made, so that nothing is installed through it.
    if (fs::is_symlink(fs::symlink_status(variant_root, ec)) && !fs::remove(variant_root, ec)) {
      return fail(io_error(IoError::from_error_code(ec), path_text(variant_root)));
    }
    fs::create_directories(variant_root, ec);
    if (ec) return fail(io_error(IoError::from_error_code(ec), path_text(variant_root)));
  }

  GameVariantManifest record;
  record.file_path = record_file;
  record.install_root = variant_root;
  record.variant = variant;
  record.current_version = plain_manifest.version;
  record.manifest = std::move(plain_manifest);
  record.compressed_manifest = std::move(compressed_manifest);
  PW_TRY(write_variant_manifest(record));
  PW_TRY(load_installed_variants(state));

  const std::vector<VersionItem> plain_items = sorted_items(record.manifest.items);
  const std::vector<VersionItem> compressed_items = sorted_items(record.compressed_manifest->items);

  log->info("Download: Attempting to download {} files based on fetched version manifest", compressed_items.size());

  // Kept until the command ends, so the last progress event comes with the end.
  ProgressTask progress = start_items_progress(app, "install_progress", compressed_items, launcher.clock);
  const auto writes = std::make_shared<const DiskWrites>(download_permits(launcher.disks(), variant_root));

  auto opened_root = pursewarden::Beneath::open(variant_root);
  if (!opened_root) return fail(io_error(std::move(opened_root).error(), path_text(variant_root)));
  const auto variant_folder = std::make_shared<const pursewarden::Beneath>(std::move(opened_root).value());

  const std::size_t pairs = std::min(plain_items.size(), compressed_items.size());
  std::vector<StagedJob> jobs;
  jobs.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    auto local = pursewarden::safe_join(variant_root, plain_items[i].relative_path);
    if (!local) return fail(LauncherError::core(local.error().core_error()));
    jobs.emplace_back([job = DownloadJob{std::move(local).value(), remote_folder, compressed_items[i], plain_items[i],
                                         writes, client, progress.sender, variant_root, variant_folder}]() mutable
                      -> LResult<SecondStage> {
      PW_TRY_ASSIGN(ReceivedFile file, receive_game_file(job));
      auto received = std::make_shared<ReceivedFile>(std::move(file));
      return SecondStage([received] { return finish_game_file(std::move(*received)); });
    });
  }
  // Each permit is a transfer slot that asks for its next file as soon as a body has arrived;
  // decoding and checks run behind it, a few files per slot at most. Whatever writes a file
  // holds a disk permit, so the disk sees no more writers than there are permits.
  const auto slots = static_cast<std::size_t>(writes->disk->count());
  auto outcomes = run_staged_jobs(std::move(jobs), slots, slots + kExtraFinishers, slots * kQueuedPerSlot);
  PW_TRY(first_failure(outcomes, join_failure));

  log->info("Download: Completed download of all files ({})  for version '{}' of variant '{}' at '{}'", outcomes.size(),
            target.to_string(), variant, path_debug(variant_root));
  log->info("Validating manifests");

  PW_TRY(set_state(*app, app_state, ActivityState::verify(variant, target, VerifyMode::Full)));
  PW_TRY(verify_variant_files(record, VerifyMode::Full));

  for (int attempt = 0; attempt < kRepairAttempts;) {
    ++attempt;
    if (!record.state || record.state->kind != pursewarden::VersionState::Kind::Broken) break;
    log->warn("Broken state detected! Will repair! Attempt: {} of {}", attempt, kRepairAttempts);
    PW_TRY(set_state(*app, app_state, ActivityState::repair(record.variant, record.current_version)));
    PW_TRY(repair_variant_files(record, launcher, remote_folder));
    PW_TRY(set_state(*app, app_state,
                          ActivityState::verify(record.variant, record.current_version, VerifyMode::Full)));
    PW_TRY(verify_variant_files(record, VerifyMode::Full));
  }

  PW_TRY(load_installed_variants(state));
  // The fresh install that was offered for this variant is done: never offer its own version again.
  PW_TRY(check_for_updates(state));
  PW_TRY(emit_event(*app, "patcher_state_changed", state));
  // Leaving: the permits and the progress sender go first (the last progress event),
  // then the patcher state lock, then the guard's switch to Idle.
  return std::nullopt;
}

}  // namespace

CommandStatus install_variant(Launcher& launcher, InstallArgs args) {
  auto installed = install(launcher, args);
  if (!installed) return fail(reject(installed.error()));
  if (*installed) return fail(ErrorResponse{"Version '" + (*installed)->to_string() + "' already exists!"});
  return {};
}

}  // namespace tessary::commands
