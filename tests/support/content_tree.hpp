#pragma once
// Builds a content tree for tests: each version as a plain folder and a
// Brotli-compressed folder with their version manifests, and the master
// manifest, all written with the project's own JSON writer.
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/semver.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessary::testing {

// Game files by '/'-separated relative path.
using Files = std::map<std::string, std::string>;

// One published version as written into the content root.
struct VersionContent {
  pursewarden::MasterVersionEntry plain;       // path "<folder>", not compressed
  pursewarden::MasterVersionEntry compressed;  // path "<folder>_compressed"
  pursewarden::VersionManifest manifest;       // sizes and checksums of the plain files
  pursewarden::VersionManifest compressed_manifest;  // sizes and checksums of the compressed files
  Files files;                                 // the plain files

  std::vector<pursewarden::MasterVersionEntry> entries() const { return {plain, compressed}; }
};

// Every regular file below `folder`, by relative path; throws on failure.
Files read_files(const std::filesystem::path& folder);

// Writes `files` under "<content_root>/<folder>/" and their Brotli-compressed copies
// (`quality`, default 9) under "<content_root>/<folder>_compressed/", each folder with its
// "version_manifest.json". `folder` defaults to the version's text. Items are listed in
// path order in both manifests. Throws on failure (also for a path that leaves the folder).
VersionContent write_version_content(const std::filesystem::path& content_root, const pursewarden::Version& version,
                                     const Files& files, std::string folder = {}, int quality = 9);
VersionContent write_version_content(const std::filesystem::path& content_root, const pursewarden::Version& version,
                                     const std::filesystem::path& source_folder, std::string folder = {});

// Writes "<content_root>/pursewarden_manifest.json" (compact).
void write_master_manifest(const std::filesystem::path& content_root, const pursewarden::MasterManifest& master);
void write_master_manifest(const std::filesystem::path& content_root,
                           const std::vector<pursewarden::MasterVersionEntry>& versions,
                           const std::vector<pursewarden::MasterPatchEntry>& patches,
                           const std::vector<pursewarden::VariantInfo>& variants);

// Collects versions, patch steps and variants of one content root.
class ContentTree {
 public:
  explicit ContentTree(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Writes the version's folders and lists both entries (plain first).
  const VersionContent& add_version(const pursewarden::Version& version, const Files& files, std::string folder = {},
                                    int quality = 9);
  // Adds a variant with its versions, the last being the latest.
  void add_variant(std::string name, std::vector<pursewarden::Version> versions);
  // Lists a patch step whose files are already in place.
  void add_patch_entry(pursewarden::MasterPatchEntry entry);

  // The version written by add_version; throws when there is none.
  const VersionContent& version(const pursewarden::Version& version) const;

  // The catalogue so far, with its version graph.
  pursewarden::MasterManifest master() const;
  // Writes "pursewarden_manifest.json" for the catalogue so far.
  void write_master() const;

 private:
  std::filesystem::path root_;
  std::deque<VersionContent> contents_;  // references stay valid
  std::vector<pursewarden::MasterVersionEntry> versions_;
  std::vector<pursewarden::MasterPatchEntry> patches_;
  std::vector<pursewarden::VariantInfo> variants_;
};

}  // namespace tessary::testing
