#include "tessary/file_helpers.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;

namespace {

auto utility_log() { return pursewarden::log::get("tessary_launcher_lib::utility"); }

// Opens a listing of the folder; the error is that of read_directory.
LResult<fs::directory_iterator> open_listing(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return fail(io_error(IoError::from_error_code(ec), "Could not read entries of directory: " + path_debug(folder)));
  }
  return it;
}

}  // namespace

LResult<fs::path> game_folder(const fs::path& base) { return base / "TessaryStudios" / "Morrowgale"; }

LResult<std::vector<fs::path>> read_directory(const fs::path& folder) {
  PW_TRY_ASSIGN(auto it, open_listing(folder));
  std::vector<fs::path> entries;
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    return fail(io_error(IoError::from_error_code(ec), "Could not read entries of directory: " + path_debug(folder)));
  }
  return entries;
}

std::regex file_name_regex(std::string_view prefix, std::string_view extension) {
  std::string pattern = "^";
  pattern += prefix;
  pattern += "[^.]+\\.";
  pattern += extension;
  return std::regex(pattern);
}

Result<fs::path, std::string> install_root_of_variant(const std::vector<pursewarden::GameVariantManifest>& installed,
                                                      std::string_view name) {
  for (const auto& m : installed) {
    if (m.variant == name) return m.install_root;
  }
  return fail(error_message(LauncherError::master_manifest_variant_missing(std::string(name))));
}

LStatus remove_file_and_prune(const fs::path& path) {
  auto log = utility_log();
  log->trace("Removing file at path: {}", path_debug(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    auto os_error = IoError::last_os_error();
    auto err = io_error(std::move(os_error), path_text(path));
    log->error("Failed to remove file: {} | {}", path_debug(path), err.debug());
    return fail(std::move(err));
  }

  if (!path.has_parent_path()) return {};
  fs::path parent = path.parent_path();
  auto listing = open_listing(parent);
  if (!listing) {
    // Another removal in the same folder may have pruned it already.
    const auto* io = listing.error().get_if<LauncherError::Kind::IOError>();
    if (io && io->err.kind() == IoError::Kind::NotFound) return {};
    return fail(std::move(listing).error());
  }
  if (*listing != fs::directory_iterator()) return {};

  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return {};
  log->info("Removing empty directory: {}", path_debug(parent));
  // A folder that is gone or no longer empty is left to whoever changed it.
  if (::rmdir(parent.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    auto os_error = IoError::last_os_error();
    return fail(io_error(std::move(os_error), "Failed to delete empty directory: " + path_debug(parent)));
  }
  return {};
}

}  // namespace tessary
