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
#include <utility>
#include <vector>

namespace pursewarden {

enum class BuildMode { Shallow, Full };

// Diagnostic form: "Shallow" or "Full".
std::string_view build_mode_name(BuildMode mode);

// The BLAKE3 hash of bytes given piece by piece.
class Checksum {
 public:
  Checksum();
  ~Checksum();
  Checksum(Checksum&&) noexcept;
  Checksum& operator=(Checksum&&) noexcept;

  void update(const void* data, std::size_t n);
  // The bytes given so far.
  std::uint64_t length() const { return length_; }
  // The hash of the bytes given so far as 64 lowercase hexadecimal characters.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t length_ = 0;
};

// Computes file checksums with one read buffer that is reused from file to file.
class FileHasher {
 public:
  static constexpr std::size_t kBufferSize = 512'000;

  // `buffer_size`: a multiple of 4096.
  explicit FileHasher(std::size_t buffer_size = kBufferSize);
  FileHasher(FileHasher&&) noexcept = default;
  FileHasher& operator=(FileHasher&&) noexcept = default;

  // The BLAKE3 hash of the whole file as 64 lowercase hexadecimal characters.
  Result<std::string, CoreError> checksum(const fs::path& path);
  // The hash of what an open file holds from its current position to its end, and the
  // number of those bytes; `path` names the file in errors.
  Result<std::pair<std::string, std::uint64_t>, CoreError> checksum(int fd, const fs::path& path);

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept;
  };
  std::unique_ptr<std::byte, Free> buffer_;
  std::size_t size_ = kBufferSize;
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

// Describes a file from the bytes written into it, with the checks process_version_item
// makes of its path: a checksum made as the file was written stands for one read from it.
// The modification time is not read (0).
Result<VersionItem, CoreError> describe_written_item(const fs::path& path, std::uint64_t file_size,
                                                     std::string checksum);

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
