/*
 * Writes test content trees to disk. write_version_content stores each file twice: as given under
 * the version's folder, and Brotli-compressed under "<folder>_compressed". describe then lists
 * each set with sizes and checksums, and write_manifest saves each list into its own folder.
 * ContentTree keeps every VersionContent it wrote, along with the master entries, patch steps and
 * variants added so far. master() passes those lists through make_master_manifest and throws on
 * its error, while write_master() writes them to "pursewarden_manifest.json" as they stand.
 */
#include "content_tree.hpp"

#include "patch_maker.hpp"
#include "pursewarden/builder.hpp"
#include "pursewarden/datetime.hpp"
#include "pursewarden/json.hpp"
#include "pursewarden/safe_path.hpp"

#include <stdexcept>
#include <utility>

namespace tessary::testing {
namespace fs = std::filesystem;
using namespace pursewarden;

namespace {

// Every path goes through safe_join, so a path it refuses, such as one leaving the folder, becomes
// a runtime_error carrying that error's text instead of a file written elsewhere.
fs::path checked_join(const fs::path& folder, const std::string& relative) {
  auto joined = safe_join(folder, relative);
  if (!joined) throw std::runtime_error("content tree: " + joined.error().text());
  return *joined;
}

// Missing parent folders are created first, so nested paths such as "a/b/c.bin" can be written in
// any order.
void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Describes the files as the version builder would, with checksums.
VersionManifest describe(const fs::path& folder, const Version& version, const Files& files, bool compressed) {
  VersionManifest m;
  m.version = version;
  m.created_at = DateTime::now();
  m.is_compressed = compressed;
  m.game_root = folder;
  m.manifest_path = folder / version_manifest_file_name();
  // Items follow the map's key order, so each manifest lists its paths sorted. For the compressed
  // manifest, the files described are the Brotli copies in packed_dir. A failure to describe or
  // checksum any file throws with that error's text.
  for (const auto& [relative, bytes] : files) {
    const fs::path path = checked_join(folder, relative);
    auto item = process_version_item(path, folder, BuildMode::Shallow);
    if (!item) throw std::runtime_error("content tree: " + item.error().text());
    auto checksum = compute_checksum(path);
    if (!checksum) throw std::runtime_error("content tree: " + checksum.error().text());
    item->metadata.checksum = std::move(*checksum);
    m.total_size += item->metadata.file_size;
    m.items.push_back(std::move(*item));
  }
  return m;
}

void write_manifest(const VersionManifest& m) { write_file(m.manifest_path, json::to_compact(m)); }

}  // namespace

// Keys are relative to folder in generic form, so '/' separates segments on every platform;
// folders and other non-regular entries are skipped.
Files read_files(const fs::path& folder) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files.emplace(fs::relative(entry.path(), folder).generic_string(), read_file(entry.path()));
  }
  return files;
}

VersionContent write_version_content(const fs::path& content_root, const Version& version, const Files& files,
                                     std::string folder, int quality) {
  // An empty folder name falls back to the version's text; with folder "v1" the files land in "v1"
  // and "v1_compressed" below content_root.
  if (folder.empty()) folder = version.to_string();
  const fs::path plain_dir = checked_join(content_root, folder);
  const fs::path packed_dir = checked_join(content_root, folder + "_compressed");
  fs::create_directories(plain_dir);
  fs::create_directories(packed_dir);

  Files packed;
  // Each file is written plain, then compressed at `quality` and written under the same relative
  // path in the packed folder; `packed` keeps the compressed bytes so describe can list them.
  for (const auto& [relative, bytes] : files) {
    put_file(checked_join(plain_dir, relative), bytes);
    std::string compressed = brotli_compress(bytes, quality);
    put_file(checked_join(packed_dir, relative), compressed);
    packed.emplace(relative, std::move(compressed));
  }

  VersionContent c;
  c.files = files;
  c.manifest = describe(plain_dir, version, files, false);
  c.compressed_manifest = describe(packed_dir, version, packed, true);
  write_manifest(c.manifest);
  write_manifest(c.compressed_manifest);
  // The entries hold the folder name relative to content_root, not the full path, with the
  // matching manifest's total size and the compressed flag.
  c.plain = MasterVersionEntry{version, fs::path(folder), c.manifest.total_size, false};
  c.compressed = MasterVersionEntry{version, fs::path(folder + "_compressed"), c.compressed_manifest.total_size, true};
  return c;
}

VersionContent write_version_content(const fs::path& content_root, const Version& version,
                                     const fs::path& source_folder, std::string folder) {
  return write_version_content(content_root, version, read_files(source_folder), std::move(folder));
}

void write_master_manifest(const fs::path& content_root, const MasterManifest& master) {
  fs::create_directories(content_root);
  write_file(content_root / "pursewarden_manifest.json", json::to_compact(master));
}

void write_master_manifest(const fs::path& content_root, const std::vector<MasterVersionEntry>& versions,
                           const std::vector<MasterPatchEntry>& patches, const std::vector<VariantInfo>& variants) {
  MasterManifest master;
  master.versions = versions;
  master.patches = patches;
  master.variants = variants;
  write_master_manifest(content_root, master);
}

ContentTree::ContentTree(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

// contents_ is a deque, so the returned reference stays valid as later versions are added; both
// entries join versions_, plain first.
const VersionContent& ContentTree::add_version(const Version& version, const Files& files, std::string folder,
                                               int quality) {
  contents_.push_back(write_version_content(root_, version, files, std::move(folder), quality));
  const VersionContent& c = contents_.back();
  versions_.push_back(c.plain);
  versions_.push_back(c.compressed);
  return c;
}

void ContentTree::add_variant(std::string name, std::vector<Version> versions) {
  variants_.push_back(VariantInfo{std::move(name), std::move(versions)});
}

void ContentTree::add_patch_entry(MasterPatchEntry entry) { patches_.push_back(std::move(entry)); }

// Matches on the plain entry's version and returns the first match when a version was added more
// than once.
const VersionContent& ContentTree::version(const Version& version) const {
  for (const auto& c : contents_) {
    if (c.plain.version == version) return c;
  }
  throw std::runtime_error("content tree: no version " + version.to_string());
}

MasterManifest ContentTree::master() const {
  auto master = make_master_manifest(versions_, patches_, variants_);
  if (!master) throw std::runtime_error("content tree: " + master.error().text());
  return std::move(*master);
}

void ContentTree::write_master() const { write_master_manifest(root_, versions_, patches_, variants_); }

}  // namespace tessary::testing
