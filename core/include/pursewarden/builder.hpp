#pragma once
// Scans a folder into a version manifest: sizes, modification times and BLAKE3 checksums.
#include "pursewarden/error.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/semver.hpp"
#include "pursewarden/walk.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pursewarden {

enum class BuildMode { Shallow, Full };

// Diagnostic form: "Shallow" or "Full".
std::string_view build_mode_name(BuildMode mode);

// Computes file checksums with one read buffer that is reused from file to file.
class FileHasher {
 public:
  static constexpr std::size_t kBufferSize = 512'000;

  FileHasher();
  FileHasher(FileHasher&&) noexcept = default;
  FileHasher& operator=(FileHasher&&) noexcept = default;

  // The BLAKE3 hash of the whole file as 64 lowercase hexadecimal characters.
  Result<std::string, CoreError> checksum(const fs::path& path);

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept;
  };
  std::unique_ptr<std::byte, Free> buffer_;
};

// The state of one scan: the regular files and the links below the game root, in walk order.
// Links are listed, never followed.
class VersionBuilder {
 public:
  // Tests both roots and walks the game root (links not entered, names in byte order).
  static Result<VersionBuilder, CoreError> create(const fs::path& game_root, const fs::path& version_root);

  // Describes every walked file, one after the other, and assembles the manifest; the links
  // go to its `links`, described by the link itself (its size is that of its target text).
  Result<VersionManifest, CoreError> build_manifest(BuildMode mode) const;

  const fs::path& game_root() const { return game_root_; }
  const fs::path& version_root() const { return version_root_; }
  const std::vector<WalkEntry>& files() const { return files_; }
  const std::vector<WalkEntry>& links() const { return links_; }
  const Version& version() const { return version_; }
  bool compressed() const { return compressed_; }

 private:
  VersionBuilder() = default;

  fs::path game_root_;
  fs::path version_root_;
  std::vector<WalkEntry> files_;
  std::vector<WalkEntry> links_;
  Version version_;
  bool compressed_ = false;
};

// Describes one file: its path relative to `root`, modification time, size and, in a full
// scan, its checksum. `hasher` lends its buffer; without one a buffer is made for the call.
Result<VersionItem, CoreError> process_version_item(const fs::path& path, const fs::path& root, BuildMode mode,
                                                    FileHasher* hasher = nullptr);
Result<VersionItem, CoreError> process_version_item(const WalkEntry& entry, const fs::path& root, BuildMode mode,
                                                    FileHasher* hasher = nullptr);

// The BLAKE3 hash of the whole file as 64 lowercase hexadecimal characters.
Result<std::string, CoreError> compute_checksum(const fs::path& path);

// True without an extension and for the extensions txt, dat and json (case-sensitive).
bool is_text_file(const fs::path& path);

// The '/'-separated text of `path` relative to `root`; a relative path not under the root is
// converted as it stands. Fails with Generic for an absolute path outside the root and for a
// path that is not valid UTF-8.
Result<std::string, CoreError> relative_path_string(const fs::path& root, const fs::path& path);

// A copy of the metadata with the given checksum.
VersionItemMetadata with_checksum(VersionItemMetadata metadata, std::string checksum);

}  // namespace pursewarden
