#include "pursewarden/validation.hpp"

#include "pursewarden/builder.hpp"
#include "pursewarden/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace pursewarden {
namespace {

constexpr std::string_view kTarget = "pursewarden_core::version::manifest";
// Most checksums computed at the same time for extra files.
constexpr std::size_t kMaxParallelChecksums = 4;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get(kTarget);
  return l;
}

// A key under which paths that differ only in repeated, trailing or inner "." separators
// compare equal; letter case matters.
std::string path_key(const fs::path& path) {
  std::string_view p = path.native();
  std::string key;
  key.reserve(p.size() + 1);
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    key += '/';
    while (i < p.size() && p[i] == '/') ++i;
  } else if (p == "." || p.starts_with("./")) {
    key += '.';
    i = 1;
  }
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    if (!part.empty() && part != ".") {
      // Names hold neither '/' nor NUL, so NUL keeps the components apart.
      key += '\0';
      key += part;
    }
    i = end + 1;
  }
  return key;
}

// Index of the last item listed under each key.
std::unordered_map<std::string, std::size_t> index_items(const std::vector<VersionItem>& items) {
  std::unordered_map<std::string, std::size_t> map;
  map.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) map.insert_or_assign(path_key(items[i].relative_path), i);
  return map;
}

CoreError join_error(const char* what) {
  std::string message = what ? what : "unknown exception";
  return CoreError::join(ForeignError{"task panicked: " + message, "JoinError::Panic(" + quote(message) + ")"});
}

Result<std::string, CoreError> checksum_guarded(FileHasher& hasher, const fs::path& path) {
  try {
    return hasher.checksum(path);
  } catch (const std::exception& e) {
    return fail(join_error(e.what()));
  } catch (...) {
    return fail(join_error(nullptr));
  }
}

// Checksums of `paths` on a small pool; results in the order of `paths`. Once a path fails,
// paths after it are left uncomputed (their result stays empty), since only the first
// failure in order is reported.
std::vector<std::optional<Result<std::string, CoreError>>> compute_checksums(const std::vector<fs::path>& paths) {
  std::vector<std::optional<Result<std::string, CoreError>>> results(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};

  auto work = [&] {
    std::optional<FileHasher> hasher;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      if (i > first_failed.load()) continue;
      if (!hasher) {
        try {
          hasher.emplace();
        } catch (const std::exception& e) {
          results[i].emplace(fail(join_error(e.what())));
        }
      }
      if (hasher) results[i].emplace(checksum_guarded(*hasher, paths[i]));
      if (!*results[i]) {
        std::size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  const std::size_t workers = std::min(kMaxParallelChecksums, paths.size());
  if (workers <= 1) {
    work();
    return results;
  }
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
  }
  return results;
}

}  // namespace

bool is_content_change(const ItemDiff& diff) {
  return diff.diff.kind != ItemDiffType::Kind::Modified || diff.diff.is_content_different;
}

ItemDiffMetadata to_diff_metadata(const VersionItem& item) {
  return ItemDiffMetadata{item.metadata.file_size, item.metadata.checksum, item.last_modified};
}

Result<std::vector<ItemDiff>, CoreError> diff_version_items(const VersionManifest& prev, const VersionManifest& next) {
  const auto prev_map = index_items(prev.items);
  auto next_map = index_items(next.items);
  const auto& log = logger();

  std::vector<ItemDiff> diffs;
  // Modified differences whose scanned checksum is still to be computed, with their files.
  std::vector<std::size_t> unhashed;
  std::vector<fs::path> unhashed_paths;
  for (std::size_t i = 0; i < prev.items.size(); ++i) {
    const VersionItem& p = prev.items[i];
    const std::string key = path_key(p.relative_path);
    if (prev_map.at(key) != i) continue;  // a later item with the same path is the one kept

    if (log->should_log(spdlog::level::debug)) log->debug("Validating file {}", path_debug(p.relative_path));

    auto found = next_map.find(key);
    if (found == next_map.end()) {
      if (log->should_log(spdlog::level::info)) {
        log->info("File {} only exists in previous version!", path_debug(p.relative_path));
      }
      diffs.push_back(ItemDiff{p.relative_path, ItemDiffType::removed(p.metadata)});
      continue;
    }

    const VersionItem& n = next.items[found->second];
    next_map.erase(found);
    if (n.metadata.file_size == p.metadata.file_size && n.last_modified == p.last_modified) {
      // Same size and time: only a checksum the scan already computed can tell a change.
      if (n.metadata.checksum && p.metadata.checksum && *n.metadata.checksum != *p.metadata.checksum) {
        diffs.push_back(ItemDiff{p.relative_path, ItemDiffType::modified(to_diff_metadata(p), to_diff_metadata(n), true)});
      }
      continue;
    }

    ItemDiffMetadata next_meta = to_diff_metadata(n);
    if (!next_meta.checksum) {
      unhashed.push_back(diffs.size());
      unhashed_paths.push_back(next.game_root / n.relative_path);
    }
    diffs.push_back(ItemDiff{p.relative_path, ItemDiffType::modified(to_diff_metadata(p), std::move(next_meta), false)});
  }
  auto hashed = compute_checksums(unhashed_paths);
  for (std::size_t k = 0; k < unhashed.size(); ++k) {
    // Every path before the first failure was computed.
    if (!*hashed[k]) return fail(std::move(*hashed[k]).error());
    diffs[unhashed[k]].diff.next.checksum = std::move(*hashed[k]).value();
  }
  for (ItemDiff& d : diffs) {
    if (d.diff.kind != ItemDiffType::Kind::Modified) continue;
    // Without an expected checksum, equal content cannot be shown.
    d.diff.is_content_different = !d.diff.prev.checksum || *d.diff.prev.checksum != *d.diff.next.checksum;
  }

  // Files on disk that prev does not list, in the order of next.
  std::vector<std::size_t> extra;
  for (std::size_t i = 0; i < next.items.size(); ++i) {
    auto it = next_map.find(path_key(next.items[i].relative_path));
    if (it != next_map.end() && it->second == i) extra.push_back(i);
  }
  std::vector<fs::path> to_hash;
  for (std::size_t i : extra) {
    if (!next.items[i].metadata.checksum) to_hash.push_back(next.game_root / next.items[i].relative_path);
  }
  auto computed = compute_checksums(to_hash);

  std::size_t c = 0;
  std::vector<ItemDiff> added;
  added.reserve(extra.size());
  for (std::size_t i : extra) {
    const VersionItem& n = next.items[i];
    if (n.metadata.checksum) {
      added.push_back(ItemDiff{n.relative_path, ItemDiffType::added(n.metadata)});
      continue;
    }
    auto& result = computed[c++];
    // Every path before the first failure was computed.
    if (!*result) return fail(std::move(*result).error());
    added.push_back(ItemDiff{n.relative_path, ItemDiffType::added(with_checksum(n.metadata, std::move(*result).value()))});
  }
  // A link is never taken for the file or folder it stands in place of: it is extra, to be
  // removed as a link, and whatever was expected at or below it is missing (Removed above).
  for (const VersionItem& link : next.links) added.push_back(ItemDiff{link.relative_path, ItemDiffType::added(link.metadata)});
  diffs.insert(diffs.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return diffs;
}

ValidationReport ValidationReport::make(const VersionManifest& prev, const VersionManifest& next,
                                        const std::vector<ItemDiff>& diffs) {
  ValidationReport report;
  report.prev_root = prev.game_root;
  report.next_root = next.game_root;
  report.prev_version = prev.version;
  report.next_version = next.version;
  if (!diffs.empty()) report.diffs = diffs;
  report.has_content_changes = std::any_of(diffs.begin(), diffs.end(), is_content_change);
  return report;
}

Result<ValidationReport, CoreError> validate_manifest(const VersionManifest& prev, const VersionManifest& next) {
  PW_TRY_ASSIGN(std::vector<ItemDiff> diffs, diff_version_items(prev, next));
  return ValidationReport::make(prev, next, diffs);
}

std::optional<std::vector<const ItemDiff*>> diffs_by_content(const ValidationReport& report, bool content_changes) {
  if (!report.diffs) return std::nullopt;
  std::vector<const ItemDiff*> out;
  for (const ItemDiff& d : *report.diffs) {
    if (is_content_change(d) == content_changes) out.push_back(&d);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pursewarden
