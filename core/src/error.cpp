#include "pursewarden/error.hpp"

namespace pursewarden {


CoreError CoreError::io_path(std::filesystem::path path, IoError err) {
  CoreError e;
  e.kind_ = Kind::IOPathError;
  e.path_ = std::move(path);
  e.io_ = std::move(err);
  return e;
}

CoreError CoreError::io(IoError err, std::string text) {
  CoreError e;
  e.kind_ = Kind::IOError;
  e.io_ = std::move(err);
  e.text_ = std::move(text);
  return e;
}

#define PW_FOREIGN(fn, k)                  \
  CoreError CoreError::fn(ForeignError err) { \
    CoreError e;                             \
    e.kind_ = Kind::k;                       \
    e.foreign_ = std::move(err);             \
    return e;                                \
  }
PW_FOREIGN(directory_walk, DirectoryWalkError)
PW_FOREIGN(serialization, SerializationError)
PW_FOREIGN(join, JoinError)
PW_FOREIGN(glob, GlobError)
PW_FOREIGN(glob_pattern, GlobPattern)
PW_FOREIGN(graph, GraphError)
PW_FOREIGN(semver, SemVerError)
#undef PW_FOREIGN

CoreError CoreError::decode(std::string path, ForeignError err) {
  CoreError e;
  e.kind_ = Kind::DecodeError;
  e.text_ = std::move(path);
  e.foreign_ = std::move(err);
  return e;
}

CoreError CoreError::any(std::string text) { return with_text(Kind::Any, std::move(text)); }

CoreError CoreError::generic(std::string text, std::string inner_text) {
  CoreError e;
  e.kind_ = Kind::Generic;
  e.text_ = std::move(text);
  e.foreign_ = ForeignError{inner_text, quote(inner_text)};
  return e;
}

CoreError CoreError::with_path(Kind kind, std::filesystem::path path) {
  CoreError e;
  e.kind_ = kind;
  e.path_ = std::move(path);
  return e;
}

CoreError CoreError::version_manifest_not_found(Version version) {
  CoreError e;
  e.kind_ = Kind::VersionManifestNotFound;
  e.prev_ = std::move(version);
  return e;
}

CoreError CoreError::with_text(Kind kind, std::string text) {
  CoreError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::patch_item_read(std::filesystem::path path, IoError err) {
  CoreError e;
  e.kind_ = Kind::PatchItemReadError;
  e.path_ = std::move(path);
  e.io_ = std::move(err);
  return e;
}

CoreError CoreError::patch_builder_invalid_operation() {
  CoreError e;
  e.kind_ = Kind::PatchBuilderInvalidOperation;
  return e;
}

CoreError CoreError::patch_version_no_diff(Version prev, Version next, std::optional<std::string> msg) {
  CoreError e;
  e.kind_ = Kind::PatchVersionNoDiff;
  e.prev_ = std::move(prev);
  e.next_ = std::move(next);
  e.msg_ = std::move(msg);
  return e;
}

CoreError CoreError::manifest_validation(std::string reason, std::vector<ItemDiff> files) {
  CoreError e;
  e.kind_ = Kind::ManifestValidationError;
  e.text_ = std::move(reason);
  e.files_ = std::move(files);
  return e;
}

CoreError CoreError::validation_version_mismatch(Version expected, Version actual) {
  CoreError e;
  e.kind_ = Kind::ValidationVersionMismatch;
  e.prev_ = std::move(expected);
  e.next_ = std::move(actual);
  return e;
}

CoreError CoreError::validation_patch_item_mismatch(std::vector<std::string> messages) {
  CoreError e;
  e.kind_ = Kind::ValidationPatchItemMismatch;
  e.messages_ = std::move(messages);
  return e;
}

namespace {
DebugNode string_list(const std::vector<std::string>& items) {
  auto list = DebugNode::list();
  for (const auto& s : items) list.item(DebugNode::str(s));
  return list;
}
}  // namespace

std::string CoreError::text() const {
  switch (kind_) {
    case Kind::IOPathError: return "could not read item at: " + path_debug(path_) + " | " + io_.debug();
    case Kind::IOError: return "io error: " + io_.text() + ", " + text_;
    case Kind::DirectoryWalkError: return "directory walk error: " + foreign_.text;
    case Kind::SerializationError: return "manifest is malformed: " + foreign_.text;
    case Kind::JoinError: return "failure while generating version item: " + foreign_.text;
    case Kind::DecodeError: return "could not decode patch '" + text_ + "': " + foreign_.text;
    case Kind::GlobError: return "Glob error: " + foreign_.text;
    case Kind::GlobPattern: return "Glob pattern error: " + foreign_.text;
    case Kind::GraphError: return "Version/Patch graph error: " + foreign_.text;
    case Kind::SemVerError: return "version could not be parsed: " + foreign_.text;
    case Kind::Any: return "generic error: " + text_;
    case Kind::Generic: return "generic error: " + text_ + ", " + foreign_.text;
    case Kind::MasterRootInvalid: return "invalid path for master manifest: " + path_text(path_);
    case Kind::RootNotDirectory: return "given root path is not a directory!";
    case Kind::VersionRootInvalid: return "given version root is not valid: " + path_text(path_);
    case Kind::PatchRootInvalid: return "given patches root is not valid: " + path_text(path_);
    case Kind::GameRootInvalid: return "given game root path is not valid: " + path_text(path_);
    case Kind::GameVersionFileMissing: return "given root path does not contain game version files";
    case Kind::VersionManifestNotFound: return "manifest missing where it was expected: " + prev_.to_string();
    case Kind::VersionItemReadError: return "could not read manifest item: " + text_;
    case Kind::PatchItemReadError: return "could not read patch item: " + path_text(path_);
    case Kind::ItemHashingError: return "could not create hash for file: " + text_;
    case Kind::PatchBuilderInvalidOperation: return "Must generate manifest first, before generating patch files";
    case Kind::PatchError: return "patch file could not be created and/or written to: " + path_text(path_);
    case Kind::PatchVersionNoDiff: {
      auto msg = DebugNode::optional(msg_, [](const std::string& s) { return DebugNode::str(s); }).render();
      return "Patch versions (" + prev_.to_string() + " -> " + next_.to_string() +
             ") are matching, cannot generate patch: " + msg + "!";
    }
    case Kind::TimeoutError: return "task had a timeout: " + text_;
    case Kind::ManifestValidationError: return "validation failed " + quote(text_);
    case Kind::ValidationVersionMismatch:
      return "mismatch between expected '" + prev_.debug() + "' and actual " + next_.debug() + " version";
    case Kind::ValidationPatchItemMismatch:
      return "mismatch between patch item and local state: " + string_list(messages_).render();
    case Kind::InvalidFileTypeError: return "invalid file type: " + text_;
  }
  return {};
}

DebugNode CoreError::debug_node() const {
  std::string name(kind_name(kind_));
  auto foreign = [&] { return DebugNode::tuple(name).item(DebugNode::atom(foreign_.debug)); };
  auto path_only = [&] { return DebugNode::tuple(name).item(DebugNode::path(path_)); };
  auto text_only = [&] { return DebugNode::tuple(name).item(DebugNode::str(text_)); };
  switch (kind_) {
    case Kind::IOPathError:
      return DebugNode::structure(name).field("path", DebugNode::path(path_)).field("err", io_.debug_node());
    case Kind::IOError: return DebugNode::tuple(name).item(io_.debug_node()).item(DebugNode::str(text_));
    case Kind::DirectoryWalkError:
    case Kind::SerializationError:
    case Kind::JoinError:
    case Kind::GlobError:
    case Kind::GlobPattern:
    case Kind::GraphError:
    case Kind::SemVerError: return foreign();
    case Kind::DecodeError:
      return DebugNode::structure(name).field("path", DebugNode::str(text_)).field("err", DebugNode::atom(foreign_.debug));
    case Kind::Generic: return DebugNode::tuple(name).item(DebugNode::str(text_)).item(DebugNode::atom(foreign_.debug));
    case Kind::MasterRootInvalid:
    case Kind::RootNotDirectory:
    case Kind::VersionRootInvalid:
    case Kind::PatchRootInvalid:
    case Kind::GameRootInvalid:
    case Kind::GameVersionFileMissing:
    case Kind::PatchError: return path_only();
    case Kind::VersionManifestNotFound: return DebugNode::tuple(name).item(prev_.debug_node());
    case Kind::Any:
    case Kind::VersionItemReadError:
    case Kind::ItemHashingError:
    case Kind::TimeoutError:
    case Kind::InvalidFileTypeError: return text_only();
    case Kind::PatchItemReadError: return DebugNode::tuple(name).item(DebugNode::path(path_)).item(io_.debug_node());
    case Kind::PatchBuilderInvalidOperation: return DebugNode::atom(name);
    case Kind::PatchVersionNoDiff:
      return DebugNode::structure(name)
          .field("prev", prev_.debug_node())
          .field("next", next_.debug_node())
          .field("msg", DebugNode::optional(msg_, [](const std::string& s) { return DebugNode::str(s); }));
    case Kind::ManifestValidationError:
      return DebugNode::structure(name).field("reason", DebugNode::str(text_)).field("files", diff_list_debug_node(files_));
    case Kind::ValidationVersionMismatch:
      return DebugNode::structure(name)
          .field("expected", prev_.debug_node())
          .field("actual", next_.debug_node());
    case Kind::ValidationPatchItemMismatch: return DebugNode::tuple(name).item(string_list(messages_));
  }
  return DebugNode::atom(name);
}

std::optional<std::string> CoreError::cause() const {
  switch (kind_) {
    case Kind::IOPathError:
    case Kind::IOError:
    case Kind::PatchItemReadError: return io_.text();
    case Kind::DirectoryWalkError:
    case Kind::SerializationError:
    case Kind::JoinError:
    case Kind::DecodeError:
    case Kind::GlobError:
    case Kind::GlobPattern:
    case Kind::GraphError:
    case Kind::SemVerError: return foreign_.text;
    default: return std::nullopt;
  }
}

std::string_view CoreError::kind_name(Kind kind) {
  static constexpr std::string_view names[] = {
      "IOPathError", "IOError", "DirectoryWalkError", "SerializationError", "JoinError", "DecodeError", "GlobError",
      "GlobPattern", "GraphError", "SemVerError", "Any", "Generic", "MasterRootInvalid", "RootNotDirectory",
      "VersionRootInvalid", "PatchRootInvalid", "GameRootInvalid", "GameVersionFileMissing",
      "VersionManifestNotFound", "VersionItemReadError", "PatchItemReadError", "ItemHashingError",
      "PatchBuilderInvalidOperation", "PatchError", "PatchVersionNoDiff", "TimeoutError",
      "ManifestValidationError", "ValidationVersionMismatch", "ValidationPatchItemMismatch",
      "InvalidFileTypeError"};
  return names[static_cast<std::size_t>(kind)];
}

CoreError core_io_error(std::string_view message, IoError err) { return CoreError::io(std::move(err), quote(message)); }

ForeignError json_foreign(const json::Error& e) { return {e.message, "Error(" + quote(e.message) + ")"}; }

}  // namespace pursewarden
