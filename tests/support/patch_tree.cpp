/*
 * Builds one patch step on disk from two in-memory versions. It walks the union of both versions'
 * file paths in sorted order and records a removed or added item for a path found on one side
 * only. For a changed file it writes a Brotli-compressed binary patch and records a modified item.
 * Item metadata is looked up in each version's manifest by generic path string, and a file without
 * a manifest item throws. The step manifest is written as JSON only after every patch file, and
 * add_patch_step then lists the step's entry in the tree.
 */
#include "patch_tree.hpp"

#include "pursewarden/json.hpp"
#include "pursewarden/safe_path.hpp"
#include "pursewarden/validation.hpp"

#include <map>
#include <set>
#include <stdexcept>

namespace tessary::testing {
namespace fs = std::filesystem;
using namespace pursewarden;

namespace {

// Turns a failed safe_join into an exception carrying its error text, so every caller either gets
// a joined path or stops the step.
fs::path checked_join(const fs::path& folder, const std::string& relative) {
  auto joined = safe_join(folder, relative);
  if (!joined) throw std::runtime_error("patch tree: " + joined.error().text());
  return *joined;
}

// Keys are generic strings, with forward slashes, so they match the keys of the file maps. On a
// duplicate path emplace keeps the first item. The pointers stay valid only while the manifest
// lives.
std::map<std::string, const VersionItem*> items_by_path(const VersionManifest& manifest) {
  std::map<std::string, const VersionItem*> out;
  for (const auto& item : manifest.items) out.emplace(item.relative_path.generic_string(), &item);
  return out;
}

const VersionItem& item_of(const std::map<std::string, const VersionItem*>& items, const std::string& path) {
  auto it = items.find(path);
  if (it == items.end()) throw std::runtime_error("patch tree: no manifest item for " + path);
  return *it->second;
}

}  // namespace

std::string patch_file_name(const std::string& relative_path) { return relative_path + ".patch"; }

PatchStep write_patch_step(const fs::path& content_root, const VersionContent& from, const VersionContent& to,
                           const PatchStepOptions& options) {
  const Version& v_from = from.manifest.version;
  const Version& v_to = to.manifest.version;
  // For versions that print as 1.0.0 and 1.1.0, the default folder is "patches/1.0.0_1.1.0".
  const std::string folder =
      options.folder.empty() ? "patches/" + v_from.to_string() + "_" + v_to.to_string() : options.folder;
  PatchStep step;
  step.folder = checked_join(content_root, folder);
  // The entry keeps the folder relative to the content root, while step.folder holds the joined
  // on-disk path.
  step.entry = MasterPatchEntry{fs::path(folder), Patch{v_from, v_to}};
  step.manifest.from_version = v_from;
  step.manifest.to_version = v_to;
  fs::create_directories(step.folder);

  const auto old_items = items_by_path(from.manifest);
  const auto new_items = items_by_path(to.manifest);
  // A std::set both sorts and deduplicates the paths, which is why the items come out in path
  // order.
  std::set<std::string> paths;
  for (const auto& [path, bytes] : from.files) paths.insert(path);
  for (const auto& [path, bytes] : to.files) paths.insert(path);

  for (const std::string& path : paths) {
    auto old_file = from.files.find(path);
    auto new_file = to.files.find(path);
    PatchItem item;
    item.diff.relative_path = path;
    if (new_file == to.files.end()) {
      item.patch_file_path = path;
      item.diff.diff = ItemDiffType::removed(item_of(old_items, path).metadata);
    } else if (old_file == from.files.end()) {
      item.patch_file_path = path;
      item.diff.diff = ItemDiffType::added(item_of(new_items, path).metadata);
    } else {
      auto wrong = options.wrong_output.find(path);
      const bool is_wrong = wrong != options.wrong_output.end();
      // Unchanged files get no item at all. A requested wrong output still forces a patch, even
      // when the old and new bytes are equal.
      if (old_file->second == new_file->second && !is_wrong) continue;
      const std::string& target = is_wrong ? wrong->second : new_file->second;
      const std::string compressed =
          brotli_compress(make_patch(old_file->second, target, options.maker), options.quality);
      const std::string name = patch_file_name(path);
      const fs::path on_disk = checked_join(step.folder, name);
      // The patch name keeps the file's subfolders, so "data/a.bin" becomes "data/a.bin.patch" and
      // its folder must be created first.
      fs::create_directories(on_disk.parent_path());
      write_file(on_disk, compressed);
      step.patch_bytes += compressed.size();

      // Every field of the new metadata comes from the real new file except the size, which is
      // replaced when the patch aims at wrong bytes.
      ItemDiffMetadata next = to_diff_metadata(item_of(new_items, path));
      if (is_wrong) next.file_size = target.size();
      item.patch_file_path = name;
      if (!options.omit_patch_sizes) item.file_size = compressed.size();
      item.diff.diff = ItemDiffType::modified(to_diff_metadata(item_of(old_items, path)), next, true);
    }
    step.manifest.patch_items.push_back(std::move(item));
  }

  // The manifest is written last, after all patch files and size totals are known.
  write_file(step.folder / patch_manifest_file_name(v_from, v_to), json::to_pretty(step.manifest));
  return step;
}

PatchStep add_patch_step(ContentTree& tree, const Version& from, const Version& to, const PatchStepOptions& options) {
  // The patch files are written before the entry is added, so a throw while writing leaves the
  // tree's entry list unchanged.
  PatchStep step = write_patch_step(tree.root(), tree.version(from), tree.version(to), options);
  tree.add_patch_entry(step.entry);
  return step;
}

}  // namespace tessary::testing
