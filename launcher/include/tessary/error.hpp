#pragma once
// The launcher's error type and the rejection value of a failed command.
#include "pursewarden/error.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace tessary {

using pursewarden::CoreError;
using pursewarden::DebugNode;
using pursewarden::fail;
using pursewarden::ForeignError;
using pursewarden::IoError;
using pursewarden::Patch;
using pursewarden::Result;
using pursewarden::Version;
namespace fs = std::filesystem;

struct ActivityState;

// An error of the HTTP client.
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode };
  Kind kind = Kind::Request;
  std::string url;
  long status = 0;       // Status
  std::string message;   // what the transport said

  std::string text() const;
  std::string debug() const;
};

enum class LauncherErrorKind {
  CorePatcher, ShellEventEmitError, FileWalkError, RequestError, UrlParserError, JsonParseError, IOError,
  ShellError, JoinError, AcquireError, VersionError, StateLocked, OriginRootInvalid,
  MasterManifestNotInitialized, MasterManifestVersionMissing, CompressedMasterManifestVersionMissing,
  MasterManifestVariantMissing, MasterManifestPatchMissing, PatcherStateNotInitialized, NoUpdateFound,
  NoInstallFound, NoPatchPathFound, PatchVerifyError, VersionLocalItemMissing, NotADirectoryError,
  InvalidDirectoryError, DirectoryPermissionError, OsSpecificFolderNotFound, DirectoryDoesNotExistError,
  InvalidOsPath, CloudSyncPath
};

namespace payload {
using pursewarden::payload::Boxed;
using pursewarden::payload::Foreign;
using pursewarden::payload::None;
using pursewarden::payload::OneVersion;
using pursewarden::payload::Path;
using pursewarden::payload::Text;
struct ShellEmit {
  std::string event;
  ForeignError err;
};
struct Request {
  HttpError err;
  std::string context;
};
struct IoContext {
  IoError err;
  std::string context;
};
struct Count {
  std::uint64_t count = 0;
};

// One alternative per launcher error kind, in the order of LauncherErrorKind.
using LauncherErrorPayload = std::variant<
    Boxed<CoreError>,      // CorePatcher
    ShellEmit,             // ShellEventEmitError
    Foreign,               // FileWalkError
    Request,               // RequestError
    Text,                  // UrlParserError
    Foreign,               // JsonParseError
    IoContext,             // IOError
    Foreign,               // ShellError
    Foreign,               // JoinError
    Foreign,               // AcquireError
    Foreign,               // VersionError
    Boxed<ActivityState>,  // StateLocked
    Path,                  // OriginRootInvalid
    None,                  // MasterManifestNotInitialized
    OneVersion,            // MasterManifestVersionMissing
    OneVersion,            // CompressedMasterManifestVersionMissing
    Text,                  // MasterManifestVariantMissing
    Boxed<Patch>,          // MasterManifestPatchMissing
    None,                  // PatcherStateNotInitialized
    Text,                  // NoUpdateFound
    Text,                  // NoInstallFound
    Boxed<Patch>,          // NoPatchPathFound: from and to
    Count,                 // PatchVerifyError
    Path,                  // VersionLocalItemMissing
    Path,                  // NotADirectoryError
    Path,                  // InvalidDirectoryError
    Path,                  // DirectoryPermissionError
    None,                  // OsSpecificFolderNotFound
    Path,                  // DirectoryDoesNotExistError
    Path,                  // InvalidOsPath
    Path>;                 // CloudSyncPath
static_assert(std::variant_size_v<LauncherErrorPayload> == static_cast<std::size_t>(LauncherErrorKind::CloudSyncPath) + 1);
}  // namespace payload

class LauncherError : public pursewarden::ByKind<LauncherError, LauncherErrorKind, payload::LauncherErrorPayload> {
 public:
  using Kind = LauncherErrorKind;

  LauncherError() { set<Kind::MasterManifestNotInitialized>(); }

  static LauncherError core(CoreError e);
  static LauncherError shell_event_emit(std::string event, std::string shell_error);
  static LauncherError file_walk(ForeignError e);
  static LauncherError request(HttpError e, std::string context);
  static LauncherError url_parser(std::string text);
  static LauncherError json_parse(ForeignError e);
  static LauncherError io(IoError e, std::string context);
  static LauncherError shell(ForeignError e);
  static LauncherError join(ForeignError e);
  static LauncherError acquire(ForeignError e);
  static LauncherError version(ForeignError e);
  static LauncherError state_locked(const ActivityState& current);
  static LauncherError origin_root_invalid(fs::path path);
  static LauncherError master_manifest_not_initialized();
  static LauncherError master_manifest_version_missing(Version v);
  static LauncherError compressed_master_manifest_version_missing(Version v);
  static LauncherError master_manifest_variant_missing(std::string variant);
  static LauncherError patch_missing(Patch patch);
  static LauncherError patcher_state_not_initialized();
  static LauncherError no_update_found(std::string variant);
  static LauncherError no_install_found(std::string variant);
  static LauncherError no_patch_path(Version from, Version to);
  static LauncherError patch_verify(std::uint64_t count);
  static LauncherError version_local_item_missing(fs::path path);
  static LauncherError not_a_directory(fs::path path);
  static LauncherError invalid_directory(fs::path path);
  static LauncherError directory_permission(fs::path path);
  static LauncherError os_specific_folder_not_found();
  static LauncherError directory_does_not_exist(fs::path path);
  static LauncherError invalid_os_path(fs::path path);
  static LauncherError cloud_sync_path(fs::path path);

  // CorePatcher's error, or null.
  const CoreError* core_error() const;
  // StateLocked's state, or null.
  const ActivityState* locked_state() const;
  // RequestError's HTTP error; throws std::bad_variant_access for another kind.
  const HttpError& http_error() const { return get<Kind::RequestError>().err; }
  // IOError's error; throws std::bad_variant_access for another kind.
  const IoError& io_error() const { return get<Kind::IOError>().err; }
  // The context of IOError and RequestError; throws std::bad_variant_access for another kind.
  const std::string& context() const;

  std::string text() const;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
  // The wrapped error's text, for the variants that have a cause.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);
};

template <class T>
using LResult = Result<T, LauncherError>;
using LStatus = Result<void, LauncherError>;

LauncherError request_error(HttpError e, std::string_view context);
LauncherError io_error(IoError e, std::string_view context);
// IOError from a std::error_code; success stays success.
LStatus io_error(const std::error_code& ec, std::string_view context);

// The text a failed command hands to the page.
std::string error_message(const LauncherError& e);

// {"msg": text}
struct ErrorResponse {
  std::string msg;
  std::string to_json() const;
};

}  // namespace tessary
