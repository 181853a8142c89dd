#include "tessary/error.hpp"

#include "tessary/state.hpp"


namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::quote;

namespace {
std::string_view http_kind_name(HttpError::Kind k) {
  switch (k) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Redirect: return "Redirect";
    case HttpError::Kind::Status: return "Status";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
  }
  return "Request";
}
}  // namespace

std::string HttpError::text() const {
  std::string for_url = url.empty() ? std::string() : " for url (" + url + ")";
  switch (kind) {
    case Kind::Builder: return "builder error" + (message.empty() ? std::string() : ": " + message);
    case Kind::Request: return "error sending request" + for_url + (message.empty() ? "" : ": " + message);
    case Kind::Redirect: return "error following redirect" + for_url + (message.empty() ? "" : ": " + message);
    case Kind::Status: {
      std::string cls = status >= 500 ? "server" : "client";
      return "HTTP status " + cls + " error (" + std::to_string(status) + (message.empty() ? "" : " " + message) +
             ")" + for_url;
    }
    case Kind::Body: return "request or response body error" + for_url + (message.empty() ? "" : ": " + message);
    case Kind::Decode: return "error decoding response body" + (message.empty() ? "" : ": " + message);
  }
  return message;
}

std::string HttpError::debug() const {
  auto node = DebugNode::structure("HttpError").field("kind", kind == Kind::Status
                                                                    ? DebugNode::tuple("Status").item(DebugNode::signed_number(status))
                                                                    : DebugNode::atom(std::string(http_kind_name(kind))));
  if (!url.empty()) node.field("url", DebugNode::str(url));
  if (!message.empty()) node.field("source", DebugNode::str(message));
  return node.render();
}

LauncherError LauncherError::core(CoreError e) {
  LauncherError l;
  l.kind_ = Kind::CorePatcher;
  l.core_ = std::make_shared<const CoreError>(std::move(e));
  return l;
}

LauncherError LauncherError::shell_event_emit(std::string event, std::string shell_error) {
  LauncherError l;
  l.kind_ = Kind::ShellEventEmitError;
  l.text_ = std::move(event);
  l.foreign_ = ForeignError{shell_error, "ShellError(" + quote(shell_error) + ")"};
  return l;
}

#define TESSARY_FOREIGN(fn, k)                          \
  LauncherError LauncherError::fn(ForeignError e) {    \
    LauncherError l;                                   \
    l.kind_ = Kind::k;                                 \
    l.foreign_ = std::move(e);                         \
    return l;                                          \
  }
TESSARY_FOREIGN(file_walk, FileWalkError)
TESSARY_FOREIGN(json_parse, JsonParseError)
TESSARY_FOREIGN(shell, ShellError)
TESSARY_FOREIGN(join, JoinError)
TESSARY_FOREIGN(acquire, AcquireError)
TESSARY_FOREIGN(version, VersionError)
#undef TESSARY_FOREIGN

LauncherError LauncherError::request(HttpError e, std::string context) {
  LauncherError l;
  l.kind_ = Kind::RequestError;
  l.http_ = std::move(e);
  l.text_ = std::move(context);
  return l;
}

LauncherError LauncherError::url_parser(std::string text) { return with_text(Kind::UrlParserError, std::move(text)); }

LauncherError LauncherError::io(IoError e, std::string context) {
  LauncherError l;
  l.kind_ = Kind::IOError;
  l.io_ = std::move(e);
  l.text_ = std::move(context);
  return l;
}

LauncherError LauncherError::state_locked(const ActivityState& current) {
  LauncherError l;
  l.kind_ = Kind::StateLocked;
  l.state_ = std::make_shared<const ActivityState>(current);
  return l;
}

LauncherError LauncherError::with_path(Kind kind, fs::path path) {
  LauncherError l;
  l.kind_ = kind;
  l.path_ = std::move(path);
  return l;
}

LauncherError LauncherError::with_version(Kind kind, Version v) {
  LauncherError l;
  l.kind_ = kind;
  l.v1_ = std::move(v);
  return l;
}

LauncherError LauncherError::with_text(Kind kind, std::string text) {
  LauncherError l;
  l.kind_ = kind;
  l.text_ = std::move(text);
  return l;
}

LauncherError LauncherError::patch_missing(Patch patch) {
  LauncherError l;
  l.kind_ = Kind::MasterManifestPatchMissing;
  l.v1_ = std::move(patch.from);
  l.v2_ = std::move(patch.to);
  return l;
}

LauncherError LauncherError::no_patch_path(Version from, Version to) {
  LauncherError l;
  l.kind_ = Kind::NoPatchPathFound;
  l.v1_ = std::move(from);
  l.v2_ = std::move(to);
  return l;
}

LauncherError LauncherError::patch_verify(std::uint64_t count) {
  LauncherError l;
  l.kind_ = Kind::PatchVerifyError;
  l.count_ = count;
  return l;
}

LauncherError LauncherError::plain(Kind kind) {
  LauncherError l;
  l.kind_ = kind;
  return l;
}

std::string LauncherError::text() const {
  switch (kind_) {
    case Kind::CorePatcher: return "internal patcher error: " + core_->text();
    case Kind::ShellEventEmitError: return "web view shell error: " + text_ + ", " + foreign_.text;
    case Kind::FileWalkError: return "error while walking through filesystem";
    case Kind::RequestError: return "request error: " + text_ + ", " + http_.debug();
    case Kind::UrlParserError: return "url parser error: " + text_;
    case Kind::JsonParseError: return "failed to parse json: " + foreign_.text;
    case Kind::IOError: return "io error detected: " + io_.debug() + ", " + quote(text_);
    case Kind::ShellError: return "io error: " + foreign_.text;
    case Kind::JoinError: return "join error: " + foreign_.text;
    case Kind::AcquireError: return "error while acquiring cpu resources: " + foreign_.text;
    case Kind::VersionError: return "version parse error: " + foreign_.text;
    case Kind::StateLocked: return "state is locked, cannot switch to other task!";
    case Kind::OriginRootInvalid: return "invalid origin folder for patcher: " + path_text(path_);
    case Kind::MasterManifestNotInitialized: return "master manifest is not yet initialized";
    case Kind::MasterManifestVersionMissing: return "could not find version '" + v1_.to_string() + "' in master manifest";
    case Kind::CompressedMasterManifestVersionMissing:
      return "could not find compressed version '" + v1_.to_string() + "' in master manifest";
    case Kind::MasterManifestVariantMissing: return "could not find variant '" + text_ + "' in master manifest";
    case Kind::MasterManifestPatchMissing:
      return "could not find patch '" + Patch{v1_, v2_}.text() + "' in master manifest";
    case Kind::PatcherStateNotInitialized: return "patcher state must be initialized!";
    case Kind::NoUpdateFound: return "could not find an update for current variant: " + text_;
    case Kind::NoInstallFound: return "install not found: " + text_;
    case Kind::NoPatchPathFound:
      return "no patch path from " + v1_.to_string() + " to " + v2_.to_string() + " was found!";
    case Kind::PatchVerifyError: return "patch state is broken. different files: " + std::to_string(count_);
    case Kind::VersionLocalItemMissing: return "local version item is missing: " + path_debug(path_);
    case Kind::NotADirectoryError: return "path is not a directory: " + path_debug(path_);
    case Kind::InvalidDirectoryError: return "path is not a valid directory: " + path_debug(path_);
    case Kind::DirectoryPermissionError: return "user does not have permissions for this path: " + path_debug(path_);
    case Kind::OsSpecificFolderNotFound: return "os specific folder does not exist";
    case Kind::DirectoryDoesNotExistError: return "this directory does not exist: " + path_debug(path_);
    case Kind::InvalidOsPath: return "this directory is not valid on this os: " + path_debug(path_);
    case Kind::CloudSyncPath: return "cloud sync folders are not allowed: " + path_debug(path_);
  }
  return {};
}

DebugNode LauncherError::debug_node() const {
  std::string name(kind_name(kind_));
  auto t = DebugNode::tuple(name);
  switch (kind_) {
    case Kind::CorePatcher: return t.item(core_->debug_node());
    case Kind::ShellEventEmitError: return t.item(DebugNode::str(text_)).item(DebugNode::atom(foreign_.debug));
    case Kind::FileWalkError:
    case Kind::JsonParseError:
    case Kind::ShellError:
    case Kind::JoinError:
    case Kind::AcquireError:
    case Kind::VersionError: return t.item(DebugNode::atom(foreign_.debug));
    case Kind::RequestError: return t.item(DebugNode::atom(http_.debug())).item(DebugNode::str(text_));
    case Kind::IOError: return t.item(io_.debug_node()).item(DebugNode::str(text_));
    case Kind::UrlParserError:
    case Kind::MasterManifestVariantMissing:
    case Kind::NoUpdateFound:
    case Kind::NoInstallFound: return t.item(DebugNode::str(text_));
    case Kind::StateLocked: return t.item(state_->debug_node());
    case Kind::OriginRootInvalid:
    case Kind::VersionLocalItemMissing:
    case Kind::NotADirectoryError:
    case Kind::InvalidDirectoryError:
    case Kind::DirectoryPermissionError:
    case Kind::DirectoryDoesNotExistError:
    case Kind::InvalidOsPath:
    case Kind::CloudSyncPath: return t.item(DebugNode::path(path_));
    case Kind::MasterManifestVersionMissing:
    case Kind::CompressedMasterManifestVersionMissing: return t.item(DebugNode::atom(v1_.debug()));
    case Kind::MasterManifestPatchMissing: return t.item(Patch{v1_, v2_}.debug_node());
    case Kind::NoPatchPathFound: return t.item(DebugNode::atom(v1_.debug())).item(DebugNode::atom(v2_.debug()));
    case Kind::PatchVerifyError: return t.item(DebugNode::number(count_));
    case Kind::MasterManifestNotInitialized:
    case Kind::PatcherStateNotInitialized:
    case Kind::OsSpecificFolderNotFound: return DebugNode::atom(name);
  }
  return DebugNode::atom(name);
}

std::optional<std::string> LauncherError::cause() const {
  switch (kind_) {
    case Kind::CorePatcher: return core_->text();
    case Kind::ShellEventEmitError:
    case Kind::FileWalkError:
    case Kind::JsonParseError:
    case Kind::ShellError:
    case Kind::JoinError:
    case Kind::AcquireError:
    case Kind::VersionError: return foreign_.text;
    case Kind::RequestError: return http_.text();
    case Kind::IOError: return io_.text();
    default: return std::nullopt;
  }
}

std::string_view LauncherError::kind_name(Kind kind) {
  static constexpr std::string_view names[] = {
      "CorePatcher", "ShellEventEmitError", "FileWalkError", "RequestError", "UrlParserError", "JsonParseError",
      "IOError", "ShellError", "JoinError", "AcquireError", "VersionError", "StateLocked", "OriginRootInvalid",
      "MasterManifestNotInitialized", "MasterManifestVersionMissing", "CompressedMasterManifestVersionMissing",
      "MasterManifestVariantMissing", "MasterManifestPatchMissing", "PatcherStateNotInitialized", "NoUpdateFound",
      "NoInstallFound", "NoPatchPathFound", "PatchVerifyError", "VersionLocalItemMissing", "NotADirectoryError",
      "InvalidDirectoryError", "DirectoryPermissionError", "OsSpecificFolderNotFound", "DirectoryDoesNotExistError",
      "InvalidOsPath", "CloudSyncPath"};
  return names[static_cast<std::size_t>(kind)];
}

LauncherError request_error(HttpError e, std::string_view context) {
  return LauncherError::request(std::move(e), std::string(context));
}

LauncherError io_error(IoError e, std::string_view context) { return LauncherError::io(std::move(e), std::string(context)); }

LStatus io_error(const std::error_code& ec, std::string_view context) {
  if (!ec) return {};
  return fail(io_error(IoError::from_error_code(ec), context));
}

std::string error_message(const LauncherError& e) { return e.text(); }

std::string ErrorResponse::to_json() const {
  pursewarden::json::Writer w;
  w.begin_object().key("msg").value(msg).end_object();
  return w.take();
}

}  // namespace tessary
