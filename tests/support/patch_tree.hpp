#pragma once
// Publishes patch steps into a content tree: for each file modified between two
// versions a Brotli-compressed binary patch, and the step's patch manifest
// "patch_{from}_{to}.json" with its Removed, Added and Modified items.
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/semver.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessary::testing {

struct PatchStepOptions {
  // The step's folder below the content root; default "patches/<from>_<to>".
  std::string folder;
  // Several records per file, add runs longer than 4,096 bytes and negative seeks.
  PatchMakerOptions maker{.max_add = 6'000, .copy_len = 97, .seek_back = 33, .seek_forward = 0,
                          .empty_records = false};
  int quality = 9;
  // Write every item's patch size as null.
  bool omit_patch_sizes = false;
  // Build these modified files' patches towards these bytes instead of the target's; the item's
  // next size is that of the bytes given (a patch that applies cleanly but gives a wrong file).
  Files wrong_output;
};

struct PatchStep {
  pursewarden::MasterPatchEntry entry;
  pursewarden::PatchManifest manifest;
  std::filesystem::path folder;       // the step folder on disk
  std::uint64_t patch_bytes = 0;      // all patch files, compressed
};

// The patch file of a modified file, relative to the step folder: "<relative_path>.patch".
std::string patch_file_name(const std::string& relative_path);

// Writes the patch files and the manifest of the step `from` -> `to` below `content_root`.
// Items are listed in path order. Throws on failure.
PatchStep write_patch_step(const std::filesystem::path& content_root, const VersionContent& from,
                           const VersionContent& to, const PatchStepOptions& options = {});

// The same for two versions of the tree, and lists the step's entry in it
// (call write_master() afterwards).
PatchStep add_patch_step(ContentTree& tree, const pursewarden::Version& from, const pursewarden::Version& to,
                         const PatchStepOptions& options = {});

}  // namespace tessary::testing
