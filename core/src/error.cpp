/*
 * Builds and describes CoreError values. Each factory stores one Kind together with its payload.
 * text, debug_node, cause and kind_name each switch over every Kind. text gives the display
 * message, and debug_node a tree of the payload headed by kind_name. cause gives the display text
 * of a wrapped lower-level error where one exists. A new Kind needs a case in each switch, or it
 * falls through to the fallback returns after them.
 */
#include "pursewarden/error.hpp"

namespace pursewarden {

using Kind = CoreError::Kind;

// Factories take their arguments by value and move them into the payload stored under the kind's
// tag.
CoreError CoreError::io_path(std::filesystem::path path, IoError err) {
  return make<Kind::IOPathError>(std::move(path), std::move(err));
}
CoreError CoreError::io(IoError err, std::string text) { return make<Kind::IOError>(std::move(err), std::move(text)); }
CoreError CoreError::directory_walk(ForeignError err) { return make<Kind::DirectoryWalkError>(std::move(err)); }
CoreError CoreError::serialization(ForeignError err) { return make<Kind::SerializationError>(std::move(err)); }
CoreError CoreError::join(ForeignError err) { return make<Kind::JoinError>(std::move(err)); }
CoreError CoreError::decode(std::string path, ForeignError err) {
  return make<Kind::DecodeError>(std::move(path), std::move(err));
}
CoreError CoreError::glob(ForeignError err) { return make<Kind::GlobError>(std::move(err)); }
CoreError CoreError::glob_pattern(ForeignError err) { return make<Kind::GlobPattern>(std::move(err)); }
CoreError CoreError::graph(ForeignError err) { return make<Kind::GraphError>(std::move(err)); }
CoreError CoreError::semver(ForeignError err) { return make<Kind::SemVerError>(std::move(err)); }
CoreError CoreError::any(std::string text) { return make<Kind::Any>(std::move(text)); }
// Only the inner text is supplied, so its debug form is made by quoting that text.
CoreError CoreError::generic(std::string text, std::string inner_text) {
  ForeignError inner{inner_text, quote(inner_text)};
  return make<Kind::Generic>(std::move(text), std::move(inner));
}
CoreError CoreError::master_root_invalid(std::filesystem::path path) {
  return make<Kind::MasterRootInvalid>(std::move(path));
}
CoreError CoreError::root_not_directory(std::filesystem::path path) {
  return make<Kind::RootNotDirectory>(std::move(path));
}
CoreError CoreError::version_root_invalid(std::filesystem::path path) {
  return make<Kind::VersionRootInvalid>(std::move(path));
}
CoreError CoreError::patch_root_invalid(std::filesystem::path path) {
  return make<Kind::PatchRootInvalid>(std::move(path));
}
CoreError CoreError::game_root_invalid(std::filesystem::path path) {
  return make<Kind::GameRootInvalid>(std::move(path));
}
CoreError CoreError::game_version_file_missing(std::filesystem::path path) {
  return make<Kind::GameVersionFileMissing>(std::move(path));
}
CoreError CoreError::version_manifest_not_found(Version version) {
  return make<Kind::VersionManifestNotFound>(std::move(version));
}
CoreError CoreError::version_item_read(std::string text) { return make<Kind::VersionItemReadError>(std::move(text)); }
CoreError CoreError::patch_item_read(std::filesystem::path path, IoError err) {
  return make<Kind::PatchItemReadError>(std::move(path), std::move(err));
}
CoreError CoreError::item_hashing(std::string text) { return make<Kind::ItemHashingError>(std::move(text)); }
CoreError CoreError::patch_builder_invalid_operation() { return make<Kind::PatchBuilderInvalidOperation>(); }
CoreError CoreError::patch_error(std::filesystem::path path) { return make<Kind::PatchError>(std::move(path)); }
// The two versions and the optional message are stored boxed, as is the pair at
// ValidationVersionMismatch. text and debug_node read them through a dereference.
CoreError CoreError::patch_version_no_diff(Version prev, Version next, std::optional<std::string> msg) {
  return make<Kind::PatchVersionNoDiff>(payload::boxed(payload::NoDiff{std::move(prev), std::move(next), std::move(msg)}));
}
CoreError CoreError::timeout(std::string text) { return make<Kind::TimeoutError>(std::move(text)); }
// The reason and the list of differing files are both kept. text shows only the reason, while
// debug_node shows both.
CoreError CoreError::manifest_validation(std::string reason, std::vector<ItemDiff> files) {
  return make<Kind::ManifestValidationError>(std::move(reason), std::move(files));
}
CoreError CoreError::validation_version_mismatch(Version expected, Version actual) {
  return make<Kind::ValidationVersionMismatch>(payload::boxed(payload::Mismatch{std::move(expected), std::move(actual)}));
}
CoreError CoreError::validation_patch_item_mismatch(std::vector<std::string> messages) {
  return make<Kind::ValidationPatchItemMismatch>(std::move(messages));
}
CoreError CoreError::invalid_file_type(std::string text) { return make<Kind::InvalidFileTypeError>(std::move(text)); }

namespace {
// Debug list of the strings, in their given order.
DebugNode string_list(const std::vector<std::string>& items) {
  auto list = DebugNode::list();
  for (const auto& s : items) list.item(DebugNode::str(s));
  return list;
}

// Debug form of an optional message, showing either its absence or the string.
DebugNode optional_str(const std::optional<std::string>& msg) {
  return DebugNode::optional(msg, [](const std::string& s) { return DebugNode::str(s); });
}
}  // namespace

// Display message for the error. Wrapped errors contribute their display text, except IOPathError,
// which appends the inner error's debug form after " | ".
std::string CoreError::text() const {
  switch (kind()) {
    case Kind::IOPathError: {
      const auto& p = get<Kind::IOPathError>();
      return "could not read item at: " + path_debug(p.path) + " | " + p.err.debug();
    }
    case Kind::IOError: return "io error: " + get<Kind::IOError>().err.text() + ", " + get<Kind::IOError>().text;
    case Kind::DirectoryWalkError: return "directory walk error: " + get<Kind::DirectoryWalkError>().err.text;
    case Kind::SerializationError: return "manifest is malformed: " + get<Kind::SerializationError>().err.text;
    case Kind::JoinError: return "failure while generating version item: " + get<Kind::JoinError>().err.text;
    case Kind::DecodeError: {
      const auto& p = get<Kind::DecodeError>();
      return "could not decode patch '" + p.path + "': " + p.err.text;
    }
    case Kind::GlobError: return "Glob error: " + get<Kind::GlobError>().err.text;
    case Kind::GlobPattern: return "Glob pattern error: " + get<Kind::GlobPattern>().err.text;
    case Kind::GraphError: return "Version/Patch graph error: " + get<Kind::GraphError>().err.text;
    case Kind::SemVerError: return "version could not be parsed: " + get<Kind::SemVerError>().err.text;
    case Kind::Any: return "generic error: " + get<Kind::Any>().text;
    // Both the outer text and the inner text appear, joined by ", ".
    case Kind::Generic: return "generic error: " + get<Kind::Generic>().text + ", " + get<Kind::Generic>().inner.text;
    case Kind::MasterRootInvalid:
      return "invalid path for master manifest: " + path_text(get<Kind::MasterRootInvalid>().path);
    // RootNotDirectory and GameVersionFileMissing leave their stored path out of the message.
    case Kind::RootNotDirectory: return "given root path is not a directory!";
    case Kind::VersionRootInvalid:
      return "given version root is not valid: " + path_text(get<Kind::VersionRootInvalid>().path);
    case Kind::PatchRootInvalid: return "given patches root is not valid: " + path_text(get<Kind::PatchRootInvalid>().path);
    case Kind::GameRootInvalid: return "given game root path is not valid: " + path_text(get<Kind::GameRootInvalid>().path);
    case Kind::GameVersionFileMissing: return "given root path does not contain game version files";
    case Kind::VersionManifestNotFound:
      return "manifest missing where it was expected: " + get<Kind::VersionManifestNotFound>().version.to_string();
    case Kind::VersionItemReadError: return "could not read manifest item: " + get<Kind::VersionItemReadError>().text;
    case Kind::PatchItemReadError: return "could not read patch item: " + path_text(get<Kind::PatchItemReadError>().path);
    case Kind::ItemHashingError: return "could not create hash for file: " + get<Kind::ItemHashingError>().text;
    case Kind::PatchBuilderInvalidOperation: return "Must generate manifest first, before generating patch files";
    case Kind::PatchError:
      return "patch file could not be created and/or written to: " + path_text(get<Kind::PatchError>().path);
    case Kind::PatchVersionNoDiff: {
      const payload::NoDiff& p = *get<Kind::PatchVersionNoDiff>();
      return "Patch versions (" + p.prev.to_string() + " -> " + p.next.to_string() +
             ") are matching, cannot generate patch: " + optional_str(p.msg).render() + "!";
    }
    case Kind::TimeoutError: return "task had a timeout: " + get<Kind::TimeoutError>().text;
    // The reason is quoted, and the differing files are not listed.
    case Kind::ManifestValidationError: return "validation failed " + quote(get<Kind::ManifestValidationError>().reason);
    case Kind::ValidationVersionMismatch: {
      const payload::Mismatch& p = *get<Kind::ValidationVersionMismatch>();
      return "mismatch between expected '" + p.expected.debug() + "' and actual " + p.actual.debug() + " version";
    }
    case Kind::ValidationPatchItemMismatch:
      return "mismatch between patch item and local state: " +
             string_list(get<Kind::ValidationPatchItemMismatch>().messages).render();
    case Kind::InvalidFileTypeError: return "invalid file type: " + get<Kind::InvalidFileTypeError>().text;
  }
  // Reached only for a kind value outside the enumeration, and gives empty text.
  return {};
}

// Produces one of three shapes: a tuple of the kind name and items, a structure with named fields,
// or the bare name. Foreign errors contribute their stored debug text unchanged, while IoError
// payloads give their own debug node.
DebugNode CoreError::debug_node() const {
  const std::string name(kind_name(kind()));
  // Helpers for the kinds whose payload is just a foreign error, a path or a text, all rendered as
  // one-item tuples.
  auto foreign = [&](const payload::Foreign& p) { return DebugNode::tuple(name).item(DebugNode::atom(p.err.debug)); };
  auto path_only = [&](const payload::Path& p) { return DebugNode::tuple(name).item(DebugNode::path(p.path)); };
  auto text_only = [&](const payload::Text& p) { return DebugNode::tuple(name).item(DebugNode::str(p.text)); };
  switch (kind()) {
    case Kind::IOPathError: {
      const auto& p = get<Kind::IOPathError>();
      return DebugNode::structure(name).field("path", DebugNode::path(p.path)).field("err", p.err.debug_node());
    }
    case Kind::IOError:
      return DebugNode::tuple(name).item(get<Kind::IOError>().err.debug_node()).item(DebugNode::str(get<Kind::IOError>().text));
    case Kind::DirectoryWalkError: return foreign(get<Kind::DirectoryWalkError>());
    case Kind::SerializationError: return foreign(get<Kind::SerializationError>());
    case Kind::JoinError: return foreign(get<Kind::JoinError>());
    case Kind::GlobError: return foreign(get<Kind::GlobError>());
    case Kind::GlobPattern: return foreign(get<Kind::GlobPattern>());
    case Kind::GraphError: return foreign(get<Kind::GraphError>());
    case Kind::SemVerError: return foreign(get<Kind::SemVerError>());
    case Kind::DecodeError: {
      const auto& p = get<Kind::DecodeError>();
      return DebugNode::structure(name).field("path", DebugNode::str(p.path)).field("err", DebugNode::atom(p.err.debug));
    }
    case Kind::Generic: {
      const auto& p = get<Kind::Generic>();
      return DebugNode::tuple(name).item(DebugNode::str(p.text)).item(DebugNode::atom(p.inner.debug));
    }
    case Kind::MasterRootInvalid: return path_only(get<Kind::MasterRootInvalid>());
    case Kind::RootNotDirectory: return path_only(get<Kind::RootNotDirectory>());
    case Kind::VersionRootInvalid: return path_only(get<Kind::VersionRootInvalid>());
    case Kind::PatchRootInvalid: return path_only(get<Kind::PatchRootInvalid>());
    case Kind::GameRootInvalid: return path_only(get<Kind::GameRootInvalid>());
    // GameVersionFileMissing and RootNotDirectory show their path here even though text omits it.
    case Kind::GameVersionFileMissing: return path_only(get<Kind::GameVersionFileMissing>());
    case Kind::PatchError: return path_only(get<Kind::PatchError>());
    case Kind::VersionManifestNotFound:
      return DebugNode::tuple(name).item(get<Kind::VersionManifestNotFound>().version.debug_node());
    case Kind::Any: return text_only(get<Kind::Any>());
    case Kind::VersionItemReadError: return text_only(get<Kind::VersionItemReadError>());
    case Kind::ItemHashingError: return text_only(get<Kind::ItemHashingError>());
    case Kind::TimeoutError: return text_only(get<Kind::TimeoutError>());
    case Kind::InvalidFileTypeError: return text_only(get<Kind::InvalidFileTypeError>());
    case Kind::PatchItemReadError: {
      const auto& p = get<Kind::PatchItemReadError>();
      return DebugNode::tuple(name).item(DebugNode::path(p.path)).item(p.err.debug_node());
    }
    // The only kind without a payload prints just its name.
    case Kind::PatchBuilderInvalidOperation: return DebugNode::atom(name);
    case Kind::PatchVersionNoDiff: {
      const payload::NoDiff& p = *get<Kind::PatchVersionNoDiff>();
      return DebugNode::structure(name)
          .field("prev", p.prev.debug_node())
          .field("next", p.next.debug_node())
          .field("msg", optional_str(p.msg));
    }
    case Kind::ManifestValidationError: {
      const auto& p = get<Kind::ManifestValidationError>();
      return DebugNode::structure(name).field("reason", DebugNode::str(p.reason)).field("files", diff_list_debug_node(p.files));
    }
    case Kind::ValidationVersionMismatch: {
      const payload::Mismatch& p = *get<Kind::ValidationVersionMismatch>();
      return DebugNode::structure(name).field("expected", p.expected.debug_node()).field("actual", p.actual.debug_node());
    }
    case Kind::ValidationPatchItemMismatch:
      return DebugNode::tuple(name).item(string_list(get<Kind::ValidationPatchItemMismatch>().messages));
  }
  // Reached only for a kind value outside the enumeration.
  return DebugNode::atom(name);
}

// Only kinds that wrap another error have a cause, namely that error's display text. Every other
// kind returns none, and the list is written out in full so each kind is handled explicitly.
std::optional<std::string> CoreError::cause() const {
  switch (kind()) {
    case Kind::IOPathError: return get<Kind::IOPathError>().err.text();
    case Kind::IOError: return get<Kind::IOError>().err.text();
    case Kind::PatchItemReadError: return get<Kind::PatchItemReadError>().err.text();
    case Kind::DirectoryWalkError: return get<Kind::DirectoryWalkError>().err.text;
    case Kind::SerializationError: return get<Kind::SerializationError>().err.text;
    case Kind::JoinError: return get<Kind::JoinError>().err.text;
    case Kind::DecodeError: return get<Kind::DecodeError>().err.text;
    case Kind::GlobError: return get<Kind::GlobError>().err.text;
    case Kind::GlobPattern: return get<Kind::GlobPattern>().err.text;
    case Kind::GraphError: return get<Kind::GraphError>().err.text;
    case Kind::SemVerError: return get<Kind::SemVerError>().err.text;
    case Kind::Any:
    case Kind::Generic:
    case Kind::MasterRootInvalid:
    case Kind::RootNotDirectory:
    case Kind::VersionRootInvalid:
    case Kind::PatchRootInvalid:
    case Kind::GameRootInvalid:
    case Kind::GameVersionFileMissing:
    case Kind::VersionManifestNotFound:
    case Kind::VersionItemReadError:
    case Kind::ItemHashingError:
    case Kind::PatchBuilderInvalidOperation:
    case Kind::PatchError:
    case Kind::PatchVersionNoDiff:
    case Kind::TimeoutError:
    case Kind::ManifestValidationError:
    case Kind::ValidationVersionMismatch:
    case Kind::ValidationPatchItemMismatch:
    case Kind::InvalidFileTypeError: return std::nullopt;
  }
  return std::nullopt;
}

// Names match the enumerator spellings. These are the heads of debug trees.
std::string_view CoreError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::IOPathError: return "IOPathError";
    case Kind::IOError: return "IOError";
    case Kind::DirectoryWalkError: return "DirectoryWalkError";
    case Kind::SerializationError: return "SerializationError";
    case Kind::JoinError: return "JoinError";
    case Kind::DecodeError: return "DecodeError";
    case Kind::GlobError: return "GlobError";
    case Kind::GlobPattern: return "GlobPattern";
    case Kind::GraphError: return "GraphError";
    case Kind::SemVerError: return "SemVerError";
    case Kind::Any: return "Any";
    case Kind::Generic: return "Generic";
    case Kind::MasterRootInvalid: return "MasterRootInvalid";
    case Kind::RootNotDirectory: return "RootNotDirectory";
    case Kind::VersionRootInvalid: return "VersionRootInvalid";
    case Kind::PatchRootInvalid: return "PatchRootInvalid";
    case Kind::GameRootInvalid: return "GameRootInvalid";
    case Kind::GameVersionFileMissing: return "GameVersionFileMissing";
    case Kind::VersionManifestNotFound: return "VersionManifestNotFound";
    case Kind::VersionItemReadError: return "VersionItemReadError";
    case Kind::PatchItemReadError: return "PatchItemReadError";
    case Kind::ItemHashingError: return "ItemHashingError";
    case Kind::PatchBuilderInvalidOperation: return "PatchBuilderInvalidOperation";
    case Kind::PatchError: return "PatchError";
    case Kind::PatchVersionNoDiff: return "PatchVersionNoDiff";
    case Kind::TimeoutError: return "TimeoutError";
    case Kind::ManifestValidationError: return "ManifestValidationError";
    case Kind::ValidationVersionMismatch: return "ValidationVersionMismatch";
    case Kind::ValidationPatchItemMismatch: return "ValidationPatchItemMismatch";
    case Kind::InvalidFileTypeError: return "InvalidFileTypeError";
  }
  // An unknown value reports "Any".
  return "Any";
}

// The message is quoted before it is stored, so an IOError's text shows it in quotes after the
// inner error's text.
CoreError core_io_error(std::string_view message, IoError err) { return CoreError::io(std::move(err), quote(message)); }

// Keeps the JSON error message as the display text and wraps it, quoted, in Error(...) for the
// debug form.
ForeignError json_foreign(const json::Error& e) { return {e.message, "Error(" + quote(e.message) + ")"}; }

}  // namespace pursewarden
