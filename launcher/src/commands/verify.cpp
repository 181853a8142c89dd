/*
 * Verifies installed game variants against the master manifest and the content host, then reports
 * which of them are broken. verify_variants holds the patcher lock for the whole run and looks up
 * each named record. It skips any record whose install folder has vanished and passes the rest to
 * verify_one, which fetches the plain and compressed version manifests, replaces the stored pair
 * when their summed sizes or item counts differ, sets the activity state and checks the files.
 * Afterwards it collects broken records, reloads the installed variants and emits a
 * patcher_state_changed event. verify_variant and verify_variant_all call it in Metadata mode for
 * one variant or for all of them.
 */
#include "tessary/commands/verify.hpp"

#include "pursewarden/json.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/text.hpp"
#include "tessary/http.hpp"
#include "tessary/variants.hpp"
#include "tessary/verify.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tessary::commands {
namespace {

namespace pj = pursewarden::json;
using pursewarden::DebugNode;
using pursewarden::GameVariantManifest;
using pursewarden::MasterVersionEntry;
using pursewarden::VersionManifest;

// Looks up the logger under this module's fixed name on each call, so every verify message goes to
// the same channel.
auto verify_log() { return pursewarden::log::get("tessary_launcher_lib::commands::verify"); }

// Renders the names as a debug list for the opening log line; an empty vector renders as an empty
// list.
std::string names_debug(const std::vector<std::string>& names) {
  auto list = DebugNode::list();
  for (const auto& n : names) list.item(DebugNode::str(n));
  return list.render();
}

// Linear search by variant name, where the first match wins. The returned pointer points into
// state.installed_variants and stays usable only while that vector is not changed.
GameVariantManifest* find_record(PatcherState& state, const std::string& name) {
  for (auto& r : state.installed_variants)
    if (r.variant == name) return &r;
  return nullptr;
}

// The manifest path is the entry's folder joined with the version manifest file name, and
// read_version_manifest parses the response. Fetch or parse failures come back as the error.
LResult<VersionManifest> fetch_version_manifest(const ContentHostConfig& host, const MasterVersionEntry& entry) {
  const fs::path content_path = entry.path / pursewarden::version_manifest_file_name();
  return fetch_json(host, content_path.native(), pj::read_version_manifest);
}

// Total size and item count of a stored or remote pair of version manifests.
struct Sums {
  // Sum of total_size over the plain manifest and, if present, the compressed one.
  std::uint64_t size = 0;
  // Sum of the item counts over the same manifests.
  std::uint64_t items = 0;
  // Defaulted equality, so both the size and the item count must match.
  friend bool operator==(const Sums&, const Sums&) = default;
};

// Example: a plain manifest of 100 bytes with 3 items and a compressed one of 40 bytes with 2
// items give {140, 5}. With no compressed manifest the result is the plain manifest's numbers
// alone.
Sums sums(const VersionManifest& plain, const std::optional<VersionManifest>& compressed) {
  Sums s{plain.total_size, plain.items.size()};
  if (compressed) {
    s.size += compressed->total_size;
    s.items += compressed->items.size();
  }
  return s;
}

// True when the install folder is gone (the rule by which a reload drops a record as dangling).
bool install_folder_gone(const GameVariantManifest& record) {
  struct stat st {};
  // Only ENOENT or ENOTDIR count as gone. Any other stat failure, such as EACCES, returns false,
  // so that variant is still verified.
  return ::stat(record.install_root.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Refreshes the record's stored manifests from the host when they no longer add up, then verifies it.
LStatus verify_one(const ContentHostConfig& host, GameVariantManifest& record, const MasterManifest& master,
                   StateGuard& guard, const std::string& name, VerifyMode mode) {
  // The last argument selects the plain (false) or compressed (true) entry for the record's
  // current version.
  const MasterVersionEntry* plain_entry = pursewarden::find_version_entry(master, record.current_version, false);
  if (!plain_entry) {
    return fail(LauncherError::master_manifest_version_missing(record.current_version));
  }
  // Both entries are required, so a missing compressed entry fails before any request is sent.
  const MasterVersionEntry* compressed_entry = pursewarden::find_version_entry(master, record.current_version, true);
  if (!compressed_entry) {
    return fail(LauncherError::compressed_master_manifest_version_missing(record.current_version));
  }

  // A failed fetch returns from verify_one, and verify_variants passes that error on, which stops
  // the remaining names.
  PW_TRY_ASSIGN(VersionManifest remote_plain, fetch_version_manifest(host, *plain_entry));
  PW_TRY_ASSIGN(VersionManifest remote_compressed, fetch_version_manifest(host, *compressed_entry));

  // Only the totals are compared, not the individual items. A remote change that keeps the same
  // total size and item count leaves the stored manifests in place.
  if (sums(record.manifest, record.compressed_manifest) != sums(remote_plain, remote_compressed)) {
    verify_log()->warn("Overriding local version manifest because it differs from the remote one.");
    // The version is copied out first because the by-value arguments below may be built in any
    // order, and remote_plain is moved into one of them.
    Version version = remote_plain.version;
    PW_TRY(update_variant_manifest(record, std::move(version), std::move(remote_plain), std::move(remote_compressed)));
  }

  // The activity state is set only after any manifest refresh, naming the variant, its current
  // version and the mode being checked.
  PW_TRY(guard.set_state(ActivityState::verify(name, record.current_version, mode)));
  // verify_variants later reads each record's state to decide whether it is broken.
  auto verified = verify_variant_files(record, mode);
  if (!verified) return fail(std::move(verified).error());
  return {};
}

}  // namespace

// Returns an empty optional when no installed record is broken, otherwise a map from variant name
// to its diff.
LResult<std::optional<BrokenVariants>> verify_variants(Launcher& launcher, const std::vector<std::string>& names,
                                                       VerifyMode mode) {
  // The lock is released before the guard switches back to Idle.
  StateGuard guard(launcher.app, launcher.app_state);
  // The lock stays held through verification, the reload and the event emit, so no other patcher
  // work sees a half-updated state.
  auto locked = launcher.patcher.lock();
  PatcherState& state = *locked;
  auto log = verify_log();

  log->info("Verifying variants with mode '{}': {}", verify_mode_name(mode), names_debug(names));
  // Verification cannot start until a master manifest has been loaded into the state.
  if (!state.master_manifest) return fail(LauncherError::master_manifest_not_initialized());
  // Taken by value, and verify_one reads this copy for every name.
  const MasterManifest master = *state.master_manifest;

  for (const auto& name : names) {
    GameVariantManifest* record = find_record(state, name);
    // An unknown name fails the whole call, even when earlier names have already been verified.
    if (!record) return fail(LauncherError::master_manifest_variant_missing(name));
    // A folder deleted while the launcher runs: the reload below drops the record as dangling,
    // and the other variants are verified all the same.
    if (install_folder_gone(*record)) {
      log->warn("Install folder of variant '{}' at {} is gone, not verifying it", name,
                pursewarden::path_debug(record->install_root));
      continue;
    }
    // The first variant that fails stops the loop, and the later names are not verified.
    PW_TRY(verify_one(launcher.content, *record, master, guard, name, mode));
  }

  BrokenVariants broken;
  // Scans every installed record, not just the requested names, so a variant that was already
  // marked broken is reported as well.
  for (const auto& record : state.installed_variants) {
    if (!record.state || record.state->kind != pursewarden::VersionState::Kind::Broken) continue;
    if (install_folder_gone(record)) continue;
    // If two records share a variant name, the later record's diff replaces the earlier one.
    broken[record.variant] = record.state->diff;
    log->error("Broken variant detected: {}, Diff: {}", record.variant,
               pursewarden::diff_list_debug_node(record.state->diff).render_pretty());
  }

  // The reload runs after collection, so a record it drops as dangling has already been judged.
  // Folders that are gone were skipped above.
  PW_TRY(load_installed_variants(state));

  // An emit failure is rewrapped as a shell error that uses the cause text when there is one and
  // the full text otherwise.
  if (auto emitted = emit_event(*launcher.app, "patcher_state_changed", state); !emitted) {
    const LauncherError& e = emitted.error();
    return fail(LauncherError::shell(ForeignError{e.cause().value_or(e.text()), e.debug()}));
  }

  // An empty map becomes an empty optional rather than an optional holding an empty map.
  if (broken.empty()) return std::optional<BrokenVariants>{};
  return std::optional<BrokenVariants>(std::move(broken));
}

CommandStatus verify_variant(Launcher& launcher, VariantArgs args) {
  // A single variant is checked in Metadata mode, and any launcher error is turned into a command
  // rejection.
  auto result = verify_variants(launcher, {std::move(args.variant)}, VerifyMode::Metadata);
  if (!result) return fail(reject(result.error()));
  return {};
}

CommandResult<std::vector<std::string>> verify_variant_all(Launcher& launcher) {
  std::vector<std::string> names;
  {
    auto locked = launcher.patcher.lock();
    for (const auto& record : locked->installed_variants) names.push_back(record.variant);
  }
  auto result = verify_variants(launcher, names, VerifyMode::Metadata);
  if (!result) return fail(reject(result.error()));
  std::vector<std::string> broken;
  if (*result) {
    // Only the names are returned to the caller, and the diffs are dropped.
    for (const auto& [name, diff] : **result) broken.push_back(name);
  }
  return broken;
}

// Example: {"a", "b"} is written as ["a","b"]; an empty vector gives [].
std::string names_json(const std::vector<std::string>& names) {
  pj::Writer w;
  w.begin_array();
  for (const auto& n : names) w.value(n);
  w.end_array();
  return w.take();
}

}  // namespace tessary::commands
