#pragma once
// Compares an expected version manifest with one scanned from disk.
#include "pursewarden/error.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/semver.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace pursewarden {

struct ValidationReport {
  fs::path prev_root;
  fs::path next_root;
  std::optional<std::vector<ItemDiff>> diffs;  // absent when nothing differs
  Version prev_version;
  Version next_version;
  bool has_content_changes = false;

  // Copies the roots and versions of both manifests and the list of differences.
  static ValidationReport make(const VersionManifest& prev, const VersionManifest& next,
                               const std::vector<ItemDiff>& diffs);

  friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

// Removed and Added always change content; Modified when its checksums differ.
bool is_content_change(const ItemDiff& diff);

// Every file in which the expected manifest (`prev`) and the scanned one (`next`) disagree:
// first the Removed and Modified differences, then the Added ones, the scan's links last
// (a link is always extra; a file expected in its place is Removed). Checksums missing on the
// scanned side are computed from the files below `next.game_root` where a comparison needs them.
Result<std::vector<ItemDiff>, CoreError> diff_version_items(const VersionManifest& prev, const VersionManifest& next);

// diff_version_items summarised as a report.
Result<ValidationReport, CoreError> validate_manifest(const VersionManifest& prev, const VersionManifest& next);

// The report's differences whose content flag equals `content_changes`, in order; none when
// there are no such differences.
std::optional<std::vector<const ItemDiff*>> diffs_by_content(const ValidationReport& report, bool content_changes);

ItemDiffMetadata to_diff_metadata(const VersionItem& item);

}  // namespace pursewarden
