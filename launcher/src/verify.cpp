/*
 * Checks a variant's install folder against its manifest. It scans the folder with VersionBuilder,
 * compares the scan with the stored items, and then either marks the variant broken or clears its
 * state. It next copies new modification times into items that differ only in metadata, and
 * finally writes the manifest. path_key lets report paths that are spelled differently find their
 * manifest item.
 */
#include "tessary/verify.hpp"

#include "pursewarden/builder.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "tessary/variants.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary {
namespace {

using pursewarden::BuildMode;
using pursewarden::ItemDiff;
using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::VersionBuilder;

auto variant_log() { return pursewarden::log::get("tessary_launcher_lib::patcher::game_variant"); }

// A key under which manifest paths compare equal when their components do, without empty and
// "." parts, so that "a//b/" and "a/b" share one key. Names hold neither '/' nor NUL.
std::string path_key(const fs::path& path) {
  // For example, "/a//./b/" gives "/" followed by "\0a\0b", and "a/b" gives "\0a\0b", so an
  // absolute path and a relative path never share a key.
  std::string key;
  std::string_view p = path.native();
  if (p.starts_with('/')) key += '/';
  while (!p.empty()) {
    const std::size_t end = p.find('/');
    const std::string_view part = p.substr(0, end);
    if (!part.empty() && part != ".") {
      key += '\0';
      key += part;
    }
    if (end == std::string_view::npos) break;
    p.remove_prefix(end + 1);
  }
  return key;
}

}  // namespace

LResult<pursewarden::ValidationReport> verify_variant_files(pursewarden::GameVariantManifest& manifest,
                                                            VerifyMode mode) {
  auto log = variant_log();

  std::error_code ec;
  // A failed check is reported as an I/O error, which is kept apart from a folder that is simply
  // absent.
  const bool exists = fs::exists(manifest.install_root, ec);
  if (ec) return fail(io_error(IoError::from_error_code(ec), path_text(manifest.install_root)));
  if (!exists) {
    auto error = LauncherError::no_install_found("Variant: " + manifest.variant + ", Path: " + path_debug(manifest.install_root));
    log->error("{}", error.text());
    return fail(std::move(error));
  }

  log->info("Verifying game version manifest: {} at {} for install root {}", manifest.variant,
            path_debug(manifest.file_path), path_debug(manifest.install_root));

  auto builder = VersionBuilder::create(manifest.install_root, manifest.install_root);
  if (!builder) return fail(LauncherError::core(std::move(builder).error()));
  // Full mode maps to a full build and any other mode maps to a shallow one.
  auto scanned = builder->build_manifest(mode == VerifyMode::Full ? BuildMode::Full : BuildMode::Shallow);
  if (!scanned) return fail(LauncherError::core(std::move(scanned).error()));

  // The scan never lists a file named like the version manifest, wherever it lies: an expected
  // item of that name is left out of the comparison, or no repair could ever settle it.
  const fs::path unseen = pursewarden::version_manifest_file_name();
  const auto is_unseen = [&](const pursewarden::VersionItem& item) { return item.relative_path.filename() == unseen; };
  std::optional<pursewarden::VersionManifest> seen;
  // The manifest is copied only when it holds such an item; otherwise the stored one is compared
  // as it is.
  if (std::any_of(manifest.manifest.items.begin(), manifest.manifest.items.end(), is_unseen)) {
    seen = manifest.manifest;
    std::erase_if(seen->items, is_unseen);
  }

  auto validated = pursewarden::validate_manifest(seen ? *seen : manifest.manifest, *scanned);
  if (!validated) return fail(LauncherError::core(std::move(validated).error()));
  pursewarden::ValidationReport report = std::move(validated).value();

  // When the content diffs call returns any diffs, copies of them become the broken state.
  // Otherwise the state is cleared.
  if (auto content = pursewarden::diffs_by_content(report, true)) {
    std::vector<ItemDiff> broken;
    broken.reserve(content->size());
    for (const ItemDiff* d : *content) broken.push_back(*d);
    if (log->should_log(spdlog::level::err)) {
      log->error("Updating game variant to broken state: {}", pursewarden::diff_list_debug_node(broken).render_pretty());
    }
    manifest.state = pursewarden::VersionState::broken(std::move(broken));
    if (auto written = write_variant_manifest(manifest); !written) return fail(std::move(written).error());
  } else {
    // In Full mode the stored items are replaced by the scan after this write, and the write at
    // the end saves them.
    manifest.state.reset();
    if (auto written = write_variant_manifest(manifest); !written) return fail(std::move(written).error());
    if (mode == VerifyMode::Full) {
      log->info("Updating entire game variant manifest ('{}') with updated manifest contents", manifest.variant);
      manifest.manifest = std::move(scanned).value();
    }
    log->info("Updating metadata of version items of game variant manifest ('{}')", manifest.variant);
  }

  if (auto metadata_only = pursewarden::diffs_by_content(report, false)) {
    // The first item listed under each path; one pass, however many times moved.
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(manifest.manifest.items.size());
    for (std::size_t i = 0; i < manifest.manifest.items.size(); ++i) {
      // emplace keeps the first index for a repeated key, so duplicates resolve to the earliest
      // item.
      index.emplace(path_key(manifest.manifest.items[i].relative_path), i);
    }
    const bool debug = log->should_log(spdlog::level::debug);
    for (const ItemDiff* d : *metadata_only) {
      if (debug) {
        log->debug("Updating modified metadata for {} ({} -> {})", path_debug(d->relative_path),
                   d->diff.prev.last_modified, d->diff.next.last_modified);
      }
      auto found = index.find(path_key(d->relative_path));
      // A diff whose path has no item in the manifest is ignored.
      if (found != index.end()) manifest.manifest.items[found->second].last_modified = d->diff.next.last_modified;
    }
  }

  // Written in every branch, so metadata updates are saved even for a broken variant.
  if (auto written = write_variant_manifest(manifest); !written) return fail(std::move(written).error());
  return report;
}

}  // namespace tessary
