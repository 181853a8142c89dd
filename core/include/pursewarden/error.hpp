#pragma once
// The core's one error type.
#include "pursewarden/records.hpp"
#include "pursewarden/text.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pursewarden {

// An error of a lower component carried by a core error: its text and diagnostic forms.
struct ForeignError {
  std::string text;
  std::string debug;
};

// Payloads shared by the error kinds of the core and of the launcher.
namespace payload {
struct None {};
struct Text {
  std::string text;
};
struct Path {
  std::filesystem::path path;
};
struct Foreign {
  ForeignError err;
};
struct OneVersion {
  Version version;
};
// A payload too large to keep inline; errors are rare, so it lives on the heap and is shared by copies.
template <class T>
struct Boxed {
  std::shared_ptr<const T> box;
  const T& operator*() const { return *box; }
  const T* operator->() const { return box.get(); }
};
template <class T>
Boxed<T> boxed(T value) {
  return {std::make_shared<const T>(std::move(value))};
}
}  // namespace payload

// An error whose kind is the index of its payload in Variant: each kind has its own payload and
// switches over the kind are checked for completeness by the compiler.
template <class Derived, class KindT, class Variant>
class ByKind {
 public:
  template <KindT K>
  using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Variant>;

  KindT kind() const { return static_cast<KindT>(payload_.index()); }
  // The payload of kind K; throws std::bad_variant_access for another kind.
  template <KindT K>
  const PayloadOf<K>& get() const {
    return std::get<static_cast<std::size_t>(K)>(payload_);
  }
  // The payload of kind K, or null for another kind.
  template <KindT K>
  const PayloadOf<K>* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }

 protected:
  template <KindT K, class... Args>
  void set(Args&&... args) {
    payload_.template emplace<static_cast<std::size_t>(K)>(PayloadOf<K>{std::forward<Args>(args)...});
  }
  template <KindT K, class... Args>
  static Derived make(Args&&... args) {
    Derived d;
    static_cast<ByKind&>(d).template set<K>(std::forward<Args>(args)...);
    return d;
  }

 private:
  Variant payload_;
};

enum class CoreErrorKind {
  IOPathError, IOError, DirectoryWalkError, SerializationError, JoinError, DecodeError, GlobError, GlobPattern,
  GraphError, SemVerError, Any, Generic, MasterRootInvalid, RootNotDirectory, VersionRootInvalid,
  PatchRootInvalid, GameRootInvalid, GameVersionFileMissing, VersionManifestNotFound, VersionItemReadError,
  PatchItemReadError, ItemHashingError, PatchBuilderInvalidOperation, PatchError, PatchVersionNoDiff,
  TimeoutError, ManifestValidationError, ValidationVersionMismatch, ValidationPatchItemMismatch,
  InvalidFileTypeError
};

namespace payload {
struct PathIo {
  std::filesystem::path path;
  IoError err;
};
struct IoText {
  IoError err;
  std::string text;
};
struct Decode {
  std::string path;
  ForeignError err;
};
struct TextInner {
  std::string text;
  ForeignError inner;
};
struct NoDiff {
  Version prev, next;
  std::optional<std::string> msg;
};
struct Validation {
  std::string reason;
  std::vector<ItemDiff> files;
};
struct Mismatch {
  Version expected, actual;
};
struct Messages {
  std::vector<std::string> messages;
};

// One alternative per core error kind, in the order of CoreErrorKind.
using CoreErrorPayload = std::variant<
    PathIo,            // IOPathError
    IoText,            // IOError
    Foreign,           // DirectoryWalkError
    Foreign,           // SerializationError
    Foreign,           // JoinError
    Decode,            // DecodeError
    Foreign,           // GlobError
    Foreign,           // GlobPattern
    Foreign,           // GraphError
    Foreign,           // SemVerError
    Text,              // Any
    TextInner,         // Generic
    Path,              // MasterRootInvalid
    Path,              // RootNotDirectory
    Path,              // VersionRootInvalid
    Path,              // PatchRootInvalid
    Path,              // GameRootInvalid
    Path,              // GameVersionFileMissing
    OneVersion,        // VersionManifestNotFound
    Text,              // VersionItemReadError
    PathIo,            // PatchItemReadError
    Text,              // ItemHashingError
    None,              // PatchBuilderInvalidOperation
    Path,              // PatchError
    Boxed<NoDiff>,     // PatchVersionNoDiff
    Text,              // TimeoutError
    Validation,        // ManifestValidationError
    Boxed<Mismatch>,   // ValidationVersionMismatch
    Messages,          // ValidationPatchItemMismatch
    Text>;             // InvalidFileTypeError
static_assert(std::variant_size_v<CoreErrorPayload> == static_cast<std::size_t>(CoreErrorKind::InvalidFileTypeError) + 1);
}  // namespace payload

class CoreError : public ByKind<CoreError, CoreErrorKind, payload::CoreErrorPayload> {
 public:
  using Kind = CoreErrorKind;

  CoreError() { set<Kind::Any>(); }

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
  static CoreError master_root_invalid(std::filesystem::path path);
  static CoreError root_not_directory(std::filesystem::path path);
  static CoreError version_root_invalid(std::filesystem::path path);
  static CoreError patch_root_invalid(std::filesystem::path path);
  static CoreError game_root_invalid(std::filesystem::path path);
  static CoreError game_version_file_missing(std::filesystem::path path);
  static CoreError version_manifest_not_found(Version version);
  static CoreError version_item_read(std::string text);
  static CoreError patch_item_read(std::filesystem::path path, IoError err);
  static CoreError item_hashing(std::string text);
  static CoreError patch_builder_invalid_operation();
  static CoreError patch_error(std::filesystem::path path);
  static CoreError patch_version_no_diff(Version prev, Version next, std::optional<std::string> msg);
  static CoreError timeout(std::string text);
  static CoreError manifest_validation(std::string reason, std::vector<ItemDiff> files);
  static CoreError validation_version_mismatch(Version expected, Version actual);
  static CoreError validation_patch_item_mismatch(std::vector<std::string> messages);
  static CoreError invalid_file_type(std::string text);

  // The fixed English text with its payload.
  std::string text() const;
  // Variant name and payload.
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
  // The wrapped lower-level error's text, for the variants that have a cause.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);
};

// IOError whose text is the message in quoted form.
CoreError core_io_error(std::string_view message, IoError err);

// The core's JSON reader error as a foreign error: Error("message").
ForeignError json_foreign(const json::Error& e);

}  // namespace pursewarden
