#pragma once
// The core's one error type.
#include "pursewarden/records.hpp"
#include "pursewarden/text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pursewarden {

// An error of a lower component carried by a core error: its text and diagnostic forms.
struct ForeignError {
  std::string text;
  std::string debug;
};

class CoreError {
 public:
  enum class Kind {
    IOPathError, IOError, DirectoryWalkError, SerializationError, JoinError, DecodeError, GlobError, GlobPattern,
    GraphError, SemVerError, Any, Generic, MasterRootInvalid, RootNotDirectory, VersionRootInvalid,
    PatchRootInvalid, GameRootInvalid, GameVersionFileMissing, VersionManifestNotFound, VersionItemReadError,
    PatchItemReadError, ItemHashingError, PatchBuilderInvalidOperation, PatchError, PatchVersionNoDiff,
    TimeoutError, ManifestValidationError, ValidationVersionMismatch, ValidationPatchItemMismatch,
    InvalidFileTypeError
  };

  CoreError() = default;

  static CoreError io_path(std::filesystem::path path, IoError err);
  static CoreError io(IoError err, std::string text);
  static CoreError directory_walk(ForeignError err);
  static CoreError serialization(ForeignError err);
  static CoreError join(ForeignError err);
  static CoreError decode(std::string path, ForeignError err);
  static CoreError glob(ForeignError err);
  static CoreError glob_pattern(ForeignError err);
  static CoreError graph(ForeignError err);
  static CoreError semver(ForeignError err);
  static CoreError any(std::string text);
  static CoreError generic(std::string text, std::string inner_text);
  // Variants that carry only a path.
  static CoreError with_path(Kind kind, std::filesystem::path path);
  static CoreError version_manifest_not_found(Version version);
  // Variants that carry only a text.
  static CoreError with_text(Kind kind, std::string text);
  static CoreError patch_item_read(std::filesystem::path path, IoError err);
  static CoreError patch_builder_invalid_operation();
  static CoreError patch_version_no_diff(Version prev, Version next, std::optional<std::string> msg);
  static CoreError manifest_validation(std::string reason, std::vector<ItemDiff> files);
  static CoreError validation_version_mismatch(Version expected, Version actual);
  static CoreError validation_patch_item_mismatch(std::vector<std::string> messages);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const IoError& io_error() const { return io_; }
  const std::string& message() const { return text_; }
  const std::vector<ItemDiff>& files() const { return files_; }
  const std::vector<std::string>& messages() const { return messages_; }
  // VersionManifestNotFound's version; PatchVersionNoDiff's prev and next; ValidationVersionMismatch's
  // expected (first) and actual (second).
  const Version& first_version() const { return prev_; }
  const Version& second_version() const { return next_; }
  const std::optional<std::string>& msg() const { return msg_; }
  // The carried error of variants 2 to 9 and the inner error of Generic.
  const ForeignError& foreign() const { return foreign_; }

  // The fixed English text with its payload.
  std::string text() const;
  // Variant name and payload.
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
  // The wrapped lower-level error's text, for the variants that have a cause.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);

 private:
  Kind kind_ = Kind::Any;
  std::filesystem::path path_;
  IoError io_;
  std::string text_;
  ForeignError foreign_;
  Version prev_, next_;
  std::optional<std::string> msg_;
  std::vector<ItemDiff> files_;
  std::vector<std::string> messages_;
};

// IOError whose text is the message in quoted form.
CoreError core_io_error(std::string_view message, IoError err);

// The core's JSON reader error as a foreign error: Error("message").
ForeignError json_foreign(const json::Error& e);

}  // namespace pursewarden
