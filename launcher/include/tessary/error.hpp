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

class LauncherError {
 public:
  enum class Kind {
    CorePatcher, ShellEventEmitError, FileWalkError, RequestError, UrlParserError, JsonParseError, IOError,
    ShellError, JoinError, AcquireError, VersionError, StateLocked, OriginRootInvalid,
    MasterManifestNotInitialized, MasterManifestVersionMissing, CompressedMasterManifestVersionMissing,
    MasterManifestVariantMissing, MasterManifestPatchMissing, PatcherStateNotInitialized, NoUpdateFound,
    NoInstallFound, NoPatchPathFound, PatchVerifyError, VersionLocalItemMissing, NotADirectoryError,
    InvalidDirectoryError, DirectoryPermissionError, OsSpecificFolderNotFound, DirectoryDoesNotExistError,
    InvalidOsPath, CloudSyncPath
  };

  LauncherError() = default;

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
  static LauncherError with_path(Kind kind, fs::path path);  // path variants
  static LauncherError with_version(Kind kind, Version v);    // version-missing variants
  static LauncherError with_text(Kind kind, std::string text);  // name variants
  static LauncherError patch_missing(Patch patch);
  static LauncherError no_patch_path(Version from, Version to);
  static LauncherError patch_verify(std::uint64_t count);
  static LauncherError plain(Kind kind);  // variants without payload

  Kind kind() const { return kind_; }
  const CoreError* core_error() const { return core_.get(); }
  const HttpError& http_error() const { return http_; }
  const IoError& io_error() const { return io_; }
  const fs::path& path() const { return path_; }
  const std::string& context() const { return text_; }
  const ActivityState* locked_state() const { return state_.get(); }

  std::string text() const;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
  // The wrapped error's text, for the variants that have a cause.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);

 private:
  Kind kind_ = Kind::MasterManifestNotInitialized;
  std::shared_ptr<const CoreError> core_;
  std::shared_ptr<const ActivityState> state_;
  HttpError http_;
  IoError io_;
  ForeignError foreign_;
  std::string text_;
  fs::path path_;
  Version v1_, v2_;
  std::uint64_t count_ = 0;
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
