/*
 * Reads, repairs, validates and writes the per-variant manifests kept in the launcher's app
 * folder, and works out which variants the master manifest can update. new_patcher_state checks
 * the folder, clears crash leftovers, and then calls load_installed_variants. That function lists
 * matching files, reads each through read_variant_manifest, which makes up to three parse
 * attempts, and drops records whose install folder is gone. Every write goes through replace_file.
 * check_for_updates needs state.master_manifest to be set before it runs, and it replaces
 * state.possible_updates as a whole.
 */
#include "tessary/variants.hpp"

#include "pursewarden/file.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "pursewarden/walk.hpp"
#include "tessary/file_helpers.hpp"
#include "tessary/json_repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <regex>

namespace tessary {

namespace pj = pursewarden::json;
using pursewarden::GameVariantManifest;
using pursewarden::is_valid_utf8;
using pursewarden::path_debug;
using pursewarden::path_text;

namespace {

auto patcher_log() { return pursewarden::log::get("tessary_launcher_lib::patcher"); }
auto variant_log() { return pursewarden::log::get("tessary_launcher_lib::patcher::game_variant"); }

LResult<std::string> read_file(const fs::path& path) {
  // The maximum uint64 is passed as the size limit, so any file size is accepted.
  auto bytes = pursewarden::read_whole_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail(io_error(std::move(bytes).error(), path_text(path)));
  return std::move(bytes).value();
}

pj::JsonResult<GameVariantManifest> parse_record(std::string_view text) {
  return pj::parse_document(text, pj::read_game_variant_manifest);
}

// True for a byte below 0x20 or DEL, or for a two-byte UTF-8 sequence 0xC2 0x80..0x9F. In
// "a\xC2\x85", position 1 is a control.
bool is_control(std::string_view name, std::size_t i) {
  auto c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // C1 controls, U+0080..U+009F.
  return c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(name[i + 1]) <= 0x9f;
}

// Temporary files of replace_file_atomically for variant manifests that a crash left behind:
// ".variant_manifest_<name>.json.<pid>.<counter>.tmp".
void remove_temporary_manifests(const fs::path& app_dir) {
  // Static, so the pattern is compiled once. The predicate decides from a target name whether a
  // leftover belongs to a variant manifest.
  static const std::regex manifest(R"(^variant_manifest_.+\.json$)");
  const auto is_manifest = [](std::string_view target) {
    return std::regex_match(target.begin(), target.end(), manifest);
  };
  for (const fs::path& removed : remove_leftover_temporaries(app_dir, is_manifest))
    patcher_log()->info("Removed leftover temporary manifest file {}", path_debug(removed));
}

}  // namespace

// The temporary name starts with a dot, so it never looks like a variant manifest.
LStatus replace_file(const fs::path& target, std::string_view bytes) {
  // The error is wrapped with the target path so logs show which manifest failed.
  auto replaced = pursewarden::replace_file_atomically(target, bytes);
  if (!replaced) return fail(io_error(std::move(replaced).error(), path_text(target)));
  return {};
}

// Accepts only names that form a single path component: no empty name, "." or "..", no '/' or '\',
// and no controls. "a/b" is rejected.
LStatus validate_variant_name(std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos;
  for (std::size_t i = 0; !bad && i < name.size(); ++i) bad = is_control(name, i);
  if (bad) return fail(io_error(IoError::simple(IoError::Kind::InvalidInput, "invalid variant name"), name));
  return {};
}

// replace_extension swaps out whatever follows the last dot. "beta" gives
// "variant_manifest_beta.json", but "beta.2" gives "variant_manifest_beta.json" as well.
fs::path variant_manifest_file_name(std::string_view variant) {
  fs::path name = "variant_manifest_" + std::string(variant);
  name.replace_extension("json");
  return name;
}

LResult<fs::path> variant_manifest_path(const fs::path& folder, std::string_view variant) {
  // The name is validated before it joins the path, so a variant cannot point outside folder.
  PW_TRY(validate_variant_name(variant));
  return folder / variant_manifest_file_name(variant);
}

fs::path version_manifest_path(const fs::path& folder) { return folder / pursewarden::version_manifest_file_name(); }

LResult<PatcherState> new_patcher_state(const fs::path& app_dir) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted.
  if (::stat(app_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(LauncherError::origin_root_invalid(app_dir));
  }
  // Leftover temporaries are removed before the listing, so they never reach the manifest reader.
  remove_temporary_manifests(app_dir);
  PatcherState state;
  state.app_dir = app_dir;
  PW_TRY(load_installed_variants(state));
  return state;
}

LStatus load_installed_variants(PatcherState& state) {
  auto log = patcher_log();
  log->info("Reading game manifests at {}", path_debug(state.app_dir));
  const std::regex pattern = file_name_regex("variant_manifest", "json");

  struct Listed {
    fs::path path;
    bool is_file;
    std::string name;
  };
  std::vector<Listed> listed;
  pursewarden::WalkOptions options;
  // The whole listing is collected first, so a walk error fails the load before any manifest is
  // read.
  options.max_depth = 1;
  options.follow_links = true;
  pursewarden::WalkError walk_error;
  bool ok = pursewarden::walk(
      state.app_dir, options,
      [&](const pursewarden::WalkEntry& e) {
        listed.push_back({e.path, e.is_file(), e.file_name.native()});
        return true;
      },
      &walk_error);
  if (!ok) return fail(LauncherError::file_walk({walk_error.text(), walk_error.debug()}));

  std::vector<GameVariantManifest> loaded;
  for (const auto& entry : listed) {
    // Entries that are not files, that have a non-UTF-8 name, or that do not match the pattern are
    // skipped.
    if (!entry.is_file || !is_valid_utf8(entry.name) || !std::regex_search(entry.name, pattern)) continue;
    auto record = read_variant_manifest(entry.path);
    // A manifest that cannot be read is logged and skipped; it is not fatal to the load.
    if (!record) {
      log->error("Failed to read manifest at {}: {}. Skipping this variant.", path_debug(entry.path),
                 record.error().text());
      continue;
    }
    log->info("Read game variant manifest: {}, {}", record->variant, record->current_version.debug());
    loaded.push_back(std::move(record).value());
  }

  // Drop records whose install folder is gone, with their own file. Any other failure to
  // look at the folder keeps the record.
  std::vector<GameVariantManifest> kept;
  for (auto& m : loaded) {
    struct stat st {};
    if (::stat(m.install_root.c_str(), &st) == 0) {
      kept.push_back(std::move(m));
      continue;
    }
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      log->error("Could not read the install folder of variant '{}' at '{}': {}. Keeping its manifest.", m.variant,
                 path_debug(m.install_root), IoError::from_errno(err).text());
      kept.push_back(std::move(m));
      continue;
    }
    // A dropped record stays out of state even when removing its file fails.
    if (::unlink(m.file_path.c_str()) == 0) {
      log->error("Encountered dangling manifest for variant '{}' at '{}' and removed it", m.variant,
                 path_debug(m.install_root));
    } else {
      int unlink_err = errno;
      log->error("Encountered error while attempting to clean up dangling manifest: '{}' for '{}'. Error: {}",
                 m.variant, path_debug(m.install_root), IoError::from_errno(unlink_err).text());
    }
  }

  state.installed_variants = std::move(kept);
  return {};
}

// Tries three parses. The first is on the raw bytes. The second runs after repair_trailing_commas.
// The third cuts the items list away. Each successful repair is written back, so the next read
// succeeds on the first parse.
LResult<GameVariantManifest> read_variant_manifest(const fs::path& path) {
  auto log = variant_log();
  log->info("Reading game version manifest");
  PW_TRY_ASSIGN(std::string bytes, read_file(path));

  auto first = parse_record(bytes);
  if (first) {
    log->info("Read game version manifest: {}", variant_manifest_text(*first));
    first->file_path = path;
    return std::move(first).value();
  }
  const pj::Error first_error = first.error();
  log->warn("Failed to parse manifest: {}, attempting to fix...", first_error.text());
  // Bytes that are not UTF-8 end the read before any repair is tried.
  if (!is_valid_utf8(bytes)) {
    return fail(io_error(IoError::simple(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"),
                         path_text(path)));
  }

  std::string repaired = repair_trailing_commas(std::move(bytes));
  if (auto second = parse_record(repaired)) {
    log->info("Successfully parsed manifest after fixing");
    PW_TRY(replace_file(path, repaired));
    log->info("Fixed manifest saved to disk");
    second->file_path = path;
    return std::move(second).value();
  }

  // Cuts the text at the first "items": key and closes it with an empty array and two braces. For
  // example, ..."manifest": {"items": [ broken becomes ..."manifest": {"items": [] } }. Everything
  // after that key is lost. Failures here report the first parse error.
  std::size_t items = repaired.find("\"items\":");
  if (items == std::string::npos) return fail(LauncherError::json_parse(pursewarden::json_foreign(first_error)));
  std::string cut = repaired.substr(0, items) + "\"items\": []\n  }\n}";
  auto third = parse_record(cut);
  if (!third) {
    log->error("Final repair attempt failed: {}", third.error().text());
    return fail(LauncherError::json_parse(pursewarden::json_foreign(first_error)));
  }
  log->info("Successfully parsed manifest after clearing items");
  PW_TRY(replace_file(path, cut));
  third->file_path = path;
  return std::move(third).value();
}

// Checks the name and that a file name is present before serializing, and writes pretty JSON to
// file_path.
LStatus write_variant_manifest(const GameVariantManifest& manifest) {
  variant_log()->info("Writing game version manifest for: {}", manifest.variant);
  PW_TRY(validate_variant_name(manifest.variant));
  if (!manifest.file_path.has_filename()) {
    return fail(io_error(IoError::simple(IoError::Kind::InvalidInput, "variant manifest has no file path"),
                         path_text(manifest.file_path)));
  }
  auto text = pj::try_to_pretty(manifest);
  if (!text) return fail(LauncherError::json_parse(pursewarden::json_foreign(text.error())));
  return replace_file(manifest.file_path, *text);
}

// The in-memory manifest is changed even when the write then fails.
LStatus update_variant_manifest(GameVariantManifest& manifest, Version version, VersionManifest plain,
                                std::optional<VersionManifest> compressed) {
  manifest.current_version = std::move(version);
  manifest.manifest = std::move(plain);
  manifest.compressed_manifest = std::move(compressed);
  return write_variant_manifest(manifest);
}

// Returns the first match. The pointer stays valid only while the vector is not changed.
const GameVariantManifest* find_installed_variant(const std::vector<GameVariantManifest>& installed,
                                                  std::string_view name) {
  for (const auto& m : installed) {
    if (m.variant == name) return &m;
  }
  return nullptr;
}

const GameVariantManifest* find_installed_variant(const PatcherState& state, std::string_view name) {
  return find_installed_variant(state.installed_variants, name);
}

// Returns the first variant at this version; other variants at the same version are not found.
const GameVariantManifest* find_installed_variant_by_version(const std::vector<GameVariantManifest>& installed,
                                                             const Version& version) {
  for (const auto& m : installed) {
    if (m.current_version == version) return &m;
  }
  return nullptr;
}

const GameVariantManifest* find_installed_variant_by_version(const PatcherState& state, const Version& version) {
  return find_installed_variant_by_version(state.installed_variants, version);
}

std::string variant_manifest_text(const GameVariantManifest& manifest) {
  return "Game variant manifest: Variant: " + manifest.variant + ", Version: " +
         manifest.current_version.to_string() + ", Items: " + std::to_string(manifest.manifest.items.size());
}

// The last entry of each variant's versions is taken as the latest. A variant already at latest
// gets no update. An installed variant gets from set to its current version, and a fresh install
// leaves from empty.
LStatus check_for_updates(PatcherState& state) {
  if (!state.master_manifest) return fail(LauncherError::master_manifest_not_initialized());
  auto log = patcher_log();
  const MasterManifest& master = *state.master_manifest;
  std::vector<Update> updates;
  for (const auto& info : master.variants) {
    if (info.versions.empty()) {
      log->warn("Variant '{}' lists no versions in the master manifest, skipping it", info.variant);
      continue;
    }
    const Version& latest = info.versions.back();
    log->info("Checking for updates to latest master version '{} 'on variant '{}'", latest.to_string(),
              info.variant);
    const GameVariantManifest* installed = find_installed_variant(state, info.variant);
    if (installed && installed->current_version == latest) continue;

    Update update;
    update.variant = info.variant;
    update.to = latest;
    // total_size is filled in only when the master manifest has an entry for latest.
    if (const auto* entry = pursewarden::find_version_entry(master, latest, false)) {
      update.total_size = entry->total_size;
    }
    if (installed) {
      log->info("Update '{}' -> '{}' for variant '{}' can be installed!", installed->current_version.debug(),
                latest.debug(), pursewarden::quote(info.variant));
      update.from = installed->current_version;
    } else {
      log->info("Found fresh install for variant! Variant: {}", info.debug());
    }
    updates.push_back(std::move(update));
  }
  state.possible_updates = std::move(updates);
  return {};
}

std::optional<Patch> update_patch(const Update& update) {
  // A fresh install has no starting version, so there is no patch.
  if (!update.from) return std::nullopt;
  return Patch{*update.from, update.to};
}

LResult<std::vector<Patch>> require_patch_path(std::optional<std::vector<Patch>> path, const Version& from,
                                               const Version& to) {
  if (!path) return fail(LauncherError::no_patch_path(from, to));
  return std::move(*path);
}

}  // namespace tessary
