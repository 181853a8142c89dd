#include "tessary/file_helpers.hpp"

#include "pursewarden/beneath.hpp"
#include "pursewarden/file.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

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

// Whether the process has ended: gone, or ended and not yet reaped. This process counts as ended.
bool process_ended(pid_t pid) {
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (name) state ...": the name may hold anything, so the state follows the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace

std::vector<fs::path> remove_leftover_temporaries(const fs::path& folder,
                                                  const std::function<bool(std::string_view target)>& is_target) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = pursewarden::parse_temp_beside_name(it->path().filename().native());
    if (!name || !is_target(name->target) || !process_ended(name->pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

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

LStatus remove_file_and_prune(const fs::path& root, const fs::path& path) {
  auto log = utility_log();
  log->trace("Removing file at path: {}", path_debug(path));
  auto failed = [&](IoError e) {
    auto err = io_error(std::move(e), path_text(path));
    log->error("Failed to remove file: {} | {}", path_debug(path), err.debug());
    return err;
  };
  auto folder = pursewarden::Beneath::open(root);
  if (!folder) {
    if (folder.error().kind() == IoError::Kind::NotFound) return {};
    return fail(failed(std::move(folder).error()));
  }
  auto parent = folder->open_parent(path);
  if (!parent) {
    // A missing folder holds no file; a link on the way leads out of the folder, so
    // nothing of the folder is there either.
    const IoError::Kind kind = parent.error().kind();
    if (kind == IoError::Kind::NotFound || kind == IoError::Kind::FilesystemLoop) return {};
    return fail(failed(std::move(parent).error()));
  }
  if (auto removed = pursewarden::remove_name(*parent); !removed && removed.error().kind() != IoError::Kind::NotFound) {
    return fail(failed(std::move(removed).error()));
  }

  // The folder that held the file goes when it is left empty (the root too: rmdir never
  // follows a link in its place).
  const fs::path folder_path = path.parent_path();
  int pruned = -1;
  if (folder->names_below(folder_path)) {
    auto above = folder->open_parent(folder_path);
    if (!above) return {};
    pruned = ::unlinkat(above->dir.get(), above->name.c_str(), AT_REMOVEDIR);
  } else {
    pruned = ::rmdir(folder_path.c_str());
  }
  if (pruned == 0) {
    log->info("Removing empty directory: {}", path_debug(folder_path));
    return {};
  }
  // A folder that is gone or no longer empty is left to whoever changed it.
  if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    auto os_error = IoError::last_os_error();
    return fail(io_error(std::move(os_error), "Failed to delete empty directory: " + path_debug(folder_path)));
  }
  return {};
}

LStatus remove_file_and_prune(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return remove_file_and_prune(folder.has_parent_path() ? folder.parent_path() : folder, path);
}

}  // namespace tessary
