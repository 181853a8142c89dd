/*
 * Builds and renders launcher errors. HttpError gets a message text and a debug form.
 * LauncherError is a tagged value: each factory function picks a Kind and a payload through make.
 * text, debug_node, cause and kind_name each switch over the kinds to produce a user message, a
 * debug tree, an optional underlying cause and a name. Free helpers wrap HTTP and I/O failures
 * together with a context string, and ErrorResponse serialises a message as {"msg":...}.
 */
#include "tessary/error.hpp"

#include "tessary/state.hpp"


namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::quote;

namespace {
// Used only by debug for non-Status kinds; a value outside the enumerators falls back to
// "Request".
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
  // Empty when there is no url. Builder and Decode messages never include the url.
  std::string for_url = url.empty() ? std::string() : " for url (" + url + ")";
  switch (kind) {
    // Example: a Builder error with the message "bad header" reads "builder error: bad header";
    // with an empty message it reads just "builder error".
    case Kind::Builder: return "builder error" + (message.empty() ? std::string() : ": " + message);
    case Kind::Request: return "error sending request" + for_url + (message.empty() ? "" : ": " + message);
    case Kind::Redirect: return "error following redirect" + for_url + (message.empty() ? "" : ": " + message);
    case Kind::Status: {
      // Codes of 500 and above count as server errors, and every lower code counts as client.
      // Example: status 404, message "Not Found", url "u" gives "HTTP status client error (404 Not
      // Found) for url (u)".
      std::string cls = status >= 500 ? "server" : "client";
      return "HTTP status " + cls + " error (" + std::to_string(status) + (message.empty() ? "" : " " + message) +
             ")" + for_url;
    }
    case Kind::Body: return "request or response body error" + for_url + (message.empty() ? "" : ": " + message);
    case Kind::Decode: return "error decoding response body" + (message.empty() ? "" : ": " + message);
  }
  // Reached only for a kind value outside the enumerators.
  return message;
}

std::string HttpError::debug() const {
  // A Status kind renders as a tuple carrying its code; every other kind renders as a bare name
  // atom.
  auto node = DebugNode::structure("HttpError").field("kind", kind == Kind::Status
                                                                    ? DebugNode::tuple("Status").item(DebugNode::signed_number(status))
                                                                    : DebugNode::atom(std::string(http_kind_name(kind))));
  // The url and source fields are left out when empty, not shown as empty strings.
  if (!url.empty()) node.field("url", DebugNode::str(url));
  if (!message.empty()) node.field("source", DebugNode::str(message));
  return node.render();
}

using Kind = LauncherError::Kind;
using pursewarden::payload::boxed;

// The core error is wrapped with boxed before being stored under CorePatcher.
LauncherError LauncherError::core(CoreError e) { return make<Kind::CorePatcher>(boxed(std::move(e))); }
LauncherError LauncherError::shell_event_emit(std::string event, std::string shell_error) {
  // The plain text is the shell's own message, and the debug form wraps the quoted message in
  // ShellError(...).
  ForeignError err{shell_error, "ShellError(" + quote(shell_error) + ")"};
  return make<Kind::ShellEventEmitError>(std::move(event), std::move(err));
}
LauncherError LauncherError::file_walk(ForeignError e) { return make<Kind::FileWalkError>(std::move(e)); }
// The context string is stored next to the HTTP error and shows up in text and debug_node.
LauncherError LauncherError::request(HttpError e, std::string context) {
  return make<Kind::RequestError>(std::move(e), std::move(context));
}
LauncherError LauncherError::url_parser(std::string text) { return make<Kind::UrlParserError>(std::move(text)); }
LauncherError LauncherError::json_parse(ForeignError e) { return make<Kind::JsonParseError>(std::move(e)); }
LauncherError LauncherError::io(IoError e, std::string context) {
  return make<Kind::IOError>(std::move(e), std::move(context));
}
LauncherError LauncherError::shell(ForeignError e) { return make<Kind::ShellError>(std::move(e)); }
LauncherError LauncherError::join(ForeignError e) { return make<Kind::JoinError>(std::move(e)); }
LauncherError LauncherError::acquire(ForeignError e) { return make<Kind::AcquireError>(std::move(e)); }
LauncherError LauncherError::version(ForeignError e) { return make<Kind::VersionError>(std::move(e)); }
// Stores the activity state that blocked the switch, so debug_node can show it.
LauncherError LauncherError::state_locked(const ActivityState& current) {
  return make<Kind::StateLocked>(boxed(current));
}
LauncherError LauncherError::origin_root_invalid(fs::path path) { return make<Kind::OriginRootInvalid>(std::move(path)); }
LauncherError LauncherError::master_manifest_not_initialized() { return make<Kind::MasterManifestNotInitialized>(); }
LauncherError LauncherError::master_manifest_version_missing(Version v) {
  return make<Kind::MasterManifestVersionMissing>(std::move(v));
}
LauncherError LauncherError::compressed_master_manifest_version_missing(Version v) {
  return make<Kind::CompressedMasterManifestVersionMissing>(std::move(v));
}
LauncherError LauncherError::master_manifest_variant_missing(std::string variant) {
  return make<Kind::MasterManifestVariantMissing>(std::move(variant));
}
LauncherError LauncherError::patch_missing(Patch patch) {
  return make<Kind::MasterManifestPatchMissing>(boxed(std::move(patch)));
}
LauncherError LauncherError::patcher_state_not_initialized() { return make<Kind::PatcherStateNotInitialized>(); }
LauncherError LauncherError::no_update_found(std::string variant) { return make<Kind::NoUpdateFound>(std::move(variant)); }
LauncherError LauncherError::no_install_found(std::string variant) {
  return make<Kind::NoInstallFound>(std::move(variant));
}
LauncherError LauncherError::no_patch_path(Version from, Version to) {
  // The two versions are packed into a Patch, so the text and debug forms read both ends from one
  // payload.
  return make<Kind::NoPatchPathFound>(boxed(Patch{std::move(from), std::move(to)}));
}
// count is the number of differing files, shown in both the text and the debug form.
LauncherError LauncherError::patch_verify(std::uint64_t count) { return make<Kind::PatchVerifyError>(count); }
LauncherError LauncherError::version_local_item_missing(fs::path path) {
  return make<Kind::VersionLocalItemMissing>(std::move(path));
}
LauncherError LauncherError::not_a_directory(fs::path path) { return make<Kind::NotADirectoryError>(std::move(path)); }
LauncherError LauncherError::invalid_directory(fs::path path) {
  return make<Kind::InvalidDirectoryError>(std::move(path));
}
LauncherError LauncherError::directory_permission(fs::path path) {
  return make<Kind::DirectoryPermissionError>(std::move(path));
}
LauncherError LauncherError::os_specific_folder_not_found() { return make<Kind::OsSpecificFolderNotFound>(); }
LauncherError LauncherError::directory_does_not_exist(fs::path path) {
  return make<Kind::DirectoryDoesNotExistError>(std::move(path));
}
LauncherError LauncherError::invalid_os_path(fs::path path) { return make<Kind::InvalidOsPath>(std::move(path)); }
LauncherError LauncherError::cloud_sync_path(fs::path path) { return make<Kind::CloudSyncPath>(std::move(path)); }

// Returns a pointer into this error's payload, which is usable only while the error lives, and
// null for any other kind.
const CoreError* LauncherError::core_error() const {
  const auto* p = get_if<Kind::CorePatcher>();
  return p ? &**p : nullptr;
}

// Same pattern as core_error, but for the StateLocked payload.
const ActivityState* LauncherError::locked_state() const {
  const auto* p = get_if<Kind::StateLocked>();
  return p ? &**p : nullptr;
}

// Only IOError and RequestError carry a context. Callers must hold one of those two kinds, because
// every other kind goes on to get for RequestError.
const std::string& LauncherError::context() const {
  if (const auto* p = get_if<Kind::IOError>()) return p->context;
  return get<Kind::RequestError>().context;
}

// Builds the user-facing message for each kind from its payload.
std::string LauncherError::text() const {
  switch (kind()) {
    // The core error's own text is nested after the prefix.
    case Kind::CorePatcher: return "internal patcher error: " + get<Kind::CorePatcher>()->text();
    case Kind::ShellEventEmitError: {
      const auto& p = get<Kind::ShellEventEmitError>();
      return "web view shell error: " + p.event + ", " + p.err.text;
    }
    case Kind::FileWalkError: return "error while walking through filesystem";
    case Kind::RequestError: {
      const auto& p = get<Kind::RequestError>();
      // Uses the HttpError debug form, not its text, followed by the context.
      return "request error: " + p.context + ", " + p.err.debug();
    }
    case Kind::UrlParserError: return "url parser error: " + get<Kind::UrlParserError>().text;
    case Kind::JsonParseError: return "failed to parse json: " + get<Kind::JsonParseError>().err.text;
    case Kind::IOError: {
      const auto& p = get<Kind::IOError>();
      // The IO error's debug form comes first, then the context quoted.
      return "io error detected: " + p.err.debug() + ", " + quote(p.context);
    }
    case Kind::ShellError: return "io error: " + get<Kind::ShellError>().err.text;
    case Kind::JoinError: return "join error: " + get<Kind::JoinError>().err.text;
    case Kind::AcquireError: return "error while acquiring cpu resources: " + get<Kind::AcquireError>().err.text;
    case Kind::VersionError: return "version parse error: " + get<Kind::VersionError>().err.text;
    // The blocking state is left out of the text; debug_node and locked_state expose it.
    case Kind::StateLocked: return "state is locked, cannot switch to other task!";
    case Kind::OriginRootInvalid:
      return "invalid origin folder for patcher: " + path_text(get<Kind::OriginRootInvalid>().path);
    case Kind::MasterManifestNotInitialized: return "master manifest is not yet initialized";
    case Kind::MasterManifestVersionMissing:
      // Example: version 1.2.0 reads "could not find version '1.2.0' in master manifest".
      return "could not find version '" + get<Kind::MasterManifestVersionMissing>().version.to_string() +
             "' in master manifest";
    case Kind::CompressedMasterManifestVersionMissing:
      return "could not find compressed version '" +
             get<Kind::CompressedMasterManifestVersionMissing>().version.to_string() + "' in master manifest";
    case Kind::MasterManifestVariantMissing:
      return "could not find variant '" + get<Kind::MasterManifestVariantMissing>().text + "' in master manifest";
    case Kind::MasterManifestPatchMissing:
      return "could not find patch '" + get<Kind::MasterManifestPatchMissing>()->text() + "' in master manifest";
    case Kind::PatcherStateNotInitialized: return "patcher state must be initialized!";
    case Kind::NoUpdateFound: return "could not find an update for current variant: " + get<Kind::NoUpdateFound>().text;
    case Kind::NoInstallFound: return "install not found: " + get<Kind::NoInstallFound>().text;
    case Kind::NoPatchPathFound: {
      const Patch& p = *get<Kind::NoPatchPathFound>();
      return "no patch path from " + p.from.to_string() + " to " + p.to.to_string() + " was found!";
    }
    case Kind::PatchVerifyError:
      // Example: a count of 3 reads "patch state is broken. different files: 3".
      return "patch state is broken. different files: " + std::to_string(get<Kind::PatchVerifyError>().count);
    case Kind::VersionLocalItemMissing:
      return "local version item is missing: " + path_debug(get<Kind::VersionLocalItemMissing>().path);
    case Kind::NotADirectoryError: return "path is not a directory: " + path_debug(get<Kind::NotADirectoryError>().path);
    case Kind::InvalidDirectoryError:
      return "path is not a valid directory: " + path_debug(get<Kind::InvalidDirectoryError>().path);
    case Kind::DirectoryPermissionError:
      return "user does not have permissions for this path: " + path_debug(get<Kind::DirectoryPermissionError>().path);
    case Kind::OsSpecificFolderNotFound: return "os specific folder does not exist";
    case Kind::DirectoryDoesNotExistError:
      return "this directory does not exist: " + path_debug(get<Kind::DirectoryDoesNotExistError>().path);
    case Kind::InvalidOsPath: return "this directory is not valid on this os: " + path_debug(get<Kind::InvalidOsPath>().path);
    case Kind::CloudSyncPath: return "cloud sync folders are not allowed: " + path_debug(get<Kind::CloudSyncPath>().path);
  }
  // A kind value outside the enumerators yields an empty string.
  return {};
}

DebugNode LauncherError::debug_node() const {
  // The kind's name becomes the tuple tag, for example IOError(...).
  const std::string name(kind_name(kind()));
  auto t = DebugNode::tuple(name);
  // Each of these helpers appends one payload item to the tuple t and returns the result, which
  // lets kinds with the same payload shape share one rendering.
  auto foreign = [&](const payload::Foreign& p) { return t.item(DebugNode::atom(p.err.debug)); };
  auto text_only = [&](const payload::Text& p) { return t.item(DebugNode::str(p.text)); };
  auto path_only = [&](const payload::Path& p) { return t.item(DebugNode::path(p.path)); };
  auto version_only = [&](const payload::OneVersion& p) { return t.item(DebugNode::atom(p.version.debug())); };
  switch (kind()) {
    case Kind::CorePatcher: return t.item(get<Kind::CorePatcher>()->debug_node());
    case Kind::ShellEventEmitError: {
      const auto& p = get<Kind::ShellEventEmitError>();
      // Two items: the event name as a string, then the shell error's debug form.
      return t.item(DebugNode::str(p.event)).item(DebugNode::atom(p.err.debug));
    }
    case Kind::FileWalkError: return foreign(get<Kind::FileWalkError>());
    case Kind::JsonParseError: return foreign(get<Kind::JsonParseError>());
    case Kind::ShellError: return foreign(get<Kind::ShellError>());
    case Kind::JoinError: return foreign(get<Kind::JoinError>());
    case Kind::AcquireError: return foreign(get<Kind::AcquireError>());
    case Kind::VersionError: return foreign(get<Kind::VersionError>());
    case Kind::RequestError: {
      const auto& p = get<Kind::RequestError>();
      // The HTTP debug form goes in as an atom, so it is not quoted again, and the context follows
      // as a string.
      return t.item(DebugNode::atom(p.err.debug())).item(DebugNode::str(p.context));
    }
    case Kind::IOError: {
      const auto& p = get<Kind::IOError>();
      return t.item(p.err.debug_node()).item(DebugNode::str(p.context));
    }
    case Kind::UrlParserError: return text_only(get<Kind::UrlParserError>());
    case Kind::MasterManifestVariantMissing: return text_only(get<Kind::MasterManifestVariantMissing>());
    case Kind::NoUpdateFound: return text_only(get<Kind::NoUpdateFound>());
    case Kind::NoInstallFound: return text_only(get<Kind::NoInstallFound>());
    case Kind::StateLocked: return t.item(get<Kind::StateLocked>()->debug_node());
    case Kind::OriginRootInvalid: return path_only(get<Kind::OriginRootInvalid>());
    case Kind::VersionLocalItemMissing: return path_only(get<Kind::VersionLocalItemMissing>());
    case Kind::NotADirectoryError: return path_only(get<Kind::NotADirectoryError>());
    case Kind::InvalidDirectoryError: return path_only(get<Kind::InvalidDirectoryError>());
    case Kind::DirectoryPermissionError: return path_only(get<Kind::DirectoryPermissionError>());
    case Kind::DirectoryDoesNotExistError: return path_only(get<Kind::DirectoryDoesNotExistError>());
    case Kind::InvalidOsPath: return path_only(get<Kind::InvalidOsPath>());
    case Kind::CloudSyncPath: return path_only(get<Kind::CloudSyncPath>());
    case Kind::MasterManifestVersionMissing: return version_only(get<Kind::MasterManifestVersionMissing>());
    case Kind::CompressedMasterManifestVersionMissing:
      return version_only(get<Kind::CompressedMasterManifestVersionMissing>());
    case Kind::MasterManifestPatchMissing: return t.item(get<Kind::MasterManifestPatchMissing>()->debug_node());
    case Kind::NoPatchPathFound: {
      const Patch& p = *get<Kind::NoPatchPathFound>();
      return t.item(DebugNode::atom(p.from.debug())).item(DebugNode::atom(p.to.debug()));
    }
    // The file count is rendered as an unsigned number.
    case Kind::PatchVerifyError: return t.item(DebugNode::number(get<Kind::PatchVerifyError>().count));
    case Kind::MasterManifestNotInitialized:
    case Kind::PatcherStateNotInitialized:
    // Kinds without a payload render as a bare atom rather than an empty tuple.
    case Kind::OsSpecificFolderNotFound: return DebugNode::atom(name);
  }
  // Reached only for a kind value outside the enumerators.
  return DebugNode::atom(name);
}

// Gives the underlying error text for kinds that wrap another error, and nullopt for kinds whose
// payload is only launcher data. verify_variants falls back to text() when this is empty.
std::optional<std::string> LauncherError::cause() const {
  switch (kind()) {
    case Kind::CorePatcher: return get<Kind::CorePatcher>()->text();
    case Kind::ShellEventEmitError: return get<Kind::ShellEventEmitError>().err.text;
    case Kind::FileWalkError: return get<Kind::FileWalkError>().err.text;
    case Kind::JsonParseError: return get<Kind::JsonParseError>().err.text;
    case Kind::ShellError: return get<Kind::ShellError>().err.text;
    case Kind::JoinError: return get<Kind::JoinError>().err.text;
    case Kind::AcquireError: return get<Kind::AcquireError>().err.text;
    case Kind::VersionError: return get<Kind::VersionError>().err.text;
    // Uses the HttpError's readable text here, while text() uses its debug form.
    case Kind::RequestError: return get<Kind::RequestError>().err.text();
    case Kind::IOError: return get<Kind::IOError>().err.text();
    case Kind::UrlParserError:
    case Kind::StateLocked:
    case Kind::OriginRootInvalid:
    case Kind::MasterManifestNotInitialized:
    case Kind::MasterManifestVersionMissing:
    case Kind::CompressedMasterManifestVersionMissing:
    case Kind::MasterManifestVariantMissing:
    case Kind::MasterManifestPatchMissing:
    case Kind::PatcherStateNotInitialized:
    case Kind::NoUpdateFound:
    case Kind::NoInstallFound:
    case Kind::NoPatchPathFound:
    case Kind::PatchVerifyError:
    case Kind::VersionLocalItemMissing:
    case Kind::NotADirectoryError:
    case Kind::InvalidDirectoryError:
    case Kind::DirectoryPermissionError:
    case Kind::OsSpecificFolderNotFound:
    case Kind::DirectoryDoesNotExistError:
    case Kind::InvalidOsPath:
    case Kind::CloudSyncPath: return std::nullopt;
  }
  return std::nullopt;
}

// The names match the enumerators and tag the debug tuples in debug_node.
std::string_view LauncherError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::CorePatcher: return "CorePatcher";
    case Kind::ShellEventEmitError: return "ShellEventEmitError";
    case Kind::FileWalkError: return "FileWalkError";
    case Kind::RequestError: return "RequestError";
    case Kind::UrlParserError: return "UrlParserError";
    case Kind::JsonParseError: return "JsonParseError";
    case Kind::IOError: return "IOError";
    case Kind::ShellError: return "ShellError";
    case Kind::JoinError: return "JoinError";
    case Kind::AcquireError: return "AcquireError";
    case Kind::VersionError: return "VersionError";
    case Kind::StateLocked: return "StateLocked";
    case Kind::OriginRootInvalid: return "OriginRootInvalid";
    case Kind::MasterManifestNotInitialized: return "MasterManifestNotInitialized";
    case Kind::MasterManifestVersionMissing: return "MasterManifestVersionMissing";
    case Kind::CompressedMasterManifestVersionMissing: return "CompressedMasterManifestVersionMissing";
    case Kind::MasterManifestVariantMissing: return "MasterManifestVariantMissing";
    case Kind::MasterManifestPatchMissing: return "MasterManifestPatchMissing";
    case Kind::PatcherStateNotInitialized: return "PatcherStateNotInitialized";
    case Kind::NoUpdateFound: return "NoUpdateFound";
    case Kind::NoInstallFound: return "NoInstallFound";
    case Kind::NoPatchPathFound: return "NoPatchPathFound";
    case Kind::PatchVerifyError: return "PatchVerifyError";
    case Kind::VersionLocalItemMissing: return "VersionLocalItemMissing";
    case Kind::NotADirectoryError: return "NotADirectoryError";
    case Kind::InvalidDirectoryError: return "InvalidDirectoryError";
    case Kind::DirectoryPermissionError: return "DirectoryPermissionError";
    case Kind::OsSpecificFolderNotFound: return "OsSpecificFolderNotFound";
    case Kind::DirectoryDoesNotExistError: return "DirectoryDoesNotExistError";
    case Kind::InvalidOsPath: return "InvalidOsPath";
    case Kind::CloudSyncPath: return "CloudSyncPath";
  }
  // Reached only for a kind value outside the enumerators.
  return "CorePatcher";
}

LauncherError request_error(HttpError e, std::string_view context) {
  // The string_view context is copied into an owned string before it is stored.
  return LauncherError::request(std::move(e), std::string(context));
}

LauncherError io_error(IoError e, std::string_view context) { return LauncherError::io(std::move(e), std::string(context)); }

// A zero error code means success and returns an empty status. Any other code is converted through
// IoError::from_error_code and paired with the context.
LStatus io_error(const std::error_code& ec, std::string_view context) {
  if (!ec) return {};
  return fail(io_error(IoError::from_error_code(ec), context));
}

// Returns the same string as text().
std::string error_message(const LauncherError& e) { return e.text(); }

std::string ErrorResponse::to_json() const {
  pursewarden::json::Writer w;
  // Example: msg "disk full" is written as {"msg":"disk full"}.
  w.begin_object().key("msg").value(msg).end_object();
  return w.take();
}

}  // namespace tessary
