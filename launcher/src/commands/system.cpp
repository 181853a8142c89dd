/*
 * Reports hardware and disk facts (RAM and VRAM in whole GiB, disk kind and space), finds and
 * terminates the current user's processes by name, and decides whether a folder may hold an
 * install. validate_install_path runs its checks in a fixed order: absolute path, existing
 * directory, outside the refused known folders, no cloud-sync word, not a system or hidden data
 * folder, then write permission. The first check that fails picks the error. Text checks work on
 * lexically normalised, lower-cased paths with backslashes read as slashes.
 */
#include "tessary/commands/system.hpp"

#include "platform/text.hpp"
#include "pursewarden/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace tessary::commands {

namespace {

using platform::KnownFolder;

// Shifts away 30 bits, which truncates: 17179869184 bytes gives 16, and anything under 1073741824
// gives 0.
constexpr std::uint64_t gib(std::uint64_t bytes) { return bytes >> 30; }

// The known folders that never hold an install: other programs' data and the user's media.
constexpr KnownFolder refused_known_folders[] = {
    KnownFolder::Data,  KnownFolder::Config,    KnownFolder::State,     KnownFolder::Cache,  KnownFolder::Music,
    KnownFolder::Downloads, KnownFolder::Pictures, KnownFolder::Templates, KnownFolder::Videos,
};

// Words of cloud-synchronised folders, anywhere in the lower-cased path.
constexpr std::string_view cloud_sync_words[] = {"onedrive", "dropbox", "google drive", "googledrive", "icloud"};

// System folders: these top-level folders and everything below them ("lib" stands for /lib*).
constexpr std::string_view system_top_folders[] = {"usr", "etc", "bin", "sbin", "boot", "dev",
                                                   "proc", "sys", "run", "var"};
// Any top folder whose name begins with "lib" matches, so /lib, /lib64 and /libexec are all
// refused.
constexpr std::string_view system_top_prefix = "lib";

// Folders refused only as themselves: the root and the folder of all homes.
constexpr std::string_view refused_exact_folders[] = {"/", "/home"};

// Hidden data folders of a home, at any depth.
constexpr std::string_view hidden_data_folders[] = {"/.local", "/.config", "/.cache"};

// Component-wise: "/home/u/Music" leads "/home/u/Music/x" but not "/home/u/Musicals".
bool leads(const fs::path& folder, const fs::path& path) {
  // A relative folder leads nothing, so a misconfigured relative known folder refuses no path.
  if (!folder.is_absolute()) return false;
  const fs::path f = folder.lexically_normal();
  const fs::path p = path.lexically_normal();
  auto fi = f.begin();
  auto pi = p.begin();
  // Walks only the folder's components, so the path may be longer. A folder also leads itself:
  // "/home/u/Music" against itself runs out of components with all of them equal and returns true.
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *fi != *pi) return false;
  }
  return true;
}

// The lower-cased, normalised path text: no trailing separator, '\' read as '/'.
std::string check_text(const fs::path& path) {
  std::string text = pursewarden::path_text(path.lexically_normal());
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return platform::unicode_lowercase(text).value_or(std::string());
}

bool is_system_folder(std::string_view text) {
  if (std::find(std::begin(refused_exact_folders), std::end(refused_exact_folders), text) !=
      std::end(refused_exact_folders))
    return true;
  // Examples: "/usr/share/x" has top "usr" and is refused; "/home/u" has top "home", which is only
  // refused as the exact "/home".
  if (!text.starts_with('/')) return false;
  const std::string_view rest = text.substr(1);
  // Without a further slash, find returns npos and the whole rest is the top folder, as with
  // "/var".
  const std::string_view top = rest.substr(0, rest.find('/'));
  return top.starts_with(system_top_prefix) ||
         std::find(std::begin(system_top_folders), std::end(system_top_folders), top) != std::end(system_top_folders);
}

bool is_hidden_data_folder(std::string_view text) {
  for (const std::string_view folder : hidden_data_folders) {
    // "/home/u/.config" matches by its ending and "/home/u/.config/x" by the inner "/.config/".
    // "/home/u/.configs" matches neither.
    if (text.ends_with(folder)) return true;
    if (text.find(std::string(folder) + "/") != std::string_view::npos) return true;
  }
  return false;
}

bool is_known_folder(const platform::KnownFolders& folders, const fs::path& path) {
  const auto home = folders.find(KnownFolder::Home);
  // A refused folder that the platform does not report is skipped; any one that leads the path
  // refuses it.
  for (const KnownFolder which : refused_known_folders) {
    const auto folder = folders.find(which);
    // A user folder set to the home itself is switched off, not the whole home refused.
    if (!folder || (home && folder->lexically_normal() == home->lexically_normal())) continue;
    if (leads(*folder, path)) return true;
  }
  return false;
}

}  // namespace

namespace json {

void write(pursewarden::json::Writer& w, const DiskSpace& v) {
  w.begin_object().key("total").value(v.total).key("available").value(v.available).key("used").value(v.used);
  w.end_object();
}

}  // namespace json

std::array<std::uint64_t, 2> get_ram(const Launcher& launcher) {
  const auto m = launcher.platform.memory->memory_status();
  // The first value is total memory, the second memory available, both truncated to GiB.
  return {gib(m.total), gib(m.available)};
}

std::array<std::uint64_t, 2> get_vram(const Launcher& launcher) {
  const auto detected = platform::detect_gpu(launcher.platform.gpu);
  // Without a detected adapter a fixed pair is returned instead of readings.
  if (!detected.adapter) return {24, 24};
  const auto readings = detected.adapter->readings();
  // The second value here is VRAM in use, while get_ram's second value is memory available.
  return {gib(readings->total_vram()), gib(readings->vram_in_use())};
}

Result<DiskKind, std::string> get_disk_kind(const Launcher& launcher, const PathArgs& args) {
  return tessary::get_disk_kind(launcher.disks(), args.path);
}

Result<DiskSpace, std::string> get_disk_space(const Launcher& launcher, const PathArgs& args) {
  auto disk = find_disk(launcher.disks().list_disks(), args.path);
  if (!disk) return fail(std::move(disk).error());
  // Clamped at zero when the reported available space exceeds the total.
  const std::uint64_t used = disk->total_space > disk->available_space ? disk->total_space - disk->available_space : 0;
  return DiskSpace{disk->total_space, disk->available_space, used};
}

std::vector<platform::ProcessEntry> matching_processes(const Launcher& launcher, std::string_view name) {
  std::vector<platform::ProcessEntry> matches;
  const auto wanted = platform::unicode_lowercase(name);
  // An empty name would be a substring of every process name, so it matches nothing. A name that
  // cannot be lower-cased matches nothing too.
  if (!wanted || wanted->empty()) return matches;
  const platform::ProcessTable& table = *launcher.platform.processes;
  const unsigned uid = table.current_uid();
  const int self = table.current_pid();
  // Case-insensitive substring test: "game" matches a process named "MyGame.exe" because
  // "mygame.exe" contains it.
  const auto named = [&](std::string_view process_name) {
    const auto lower = platform::unicode_lowercase(process_name);
    return lower && lower->find(*wanted) != std::string::npos;
  };
  for (auto& process : table.list_processes_named(named)) {
    // Processes of other users and the launcher's own process are left out.
    if (process.uid != uid || process.pid == self) continue;
    matches.push_back(std::move(process));
  }
  return matches;
}

bool is_process_running(const Launcher& launcher, const NameArgs& args) {
  return !matching_processes(launcher, args.name).empty();
}

std::uint64_t kill_process_by_name(const Launcher& launcher, const NameArgs& args) {
  const auto matches = matching_processes(launcher, args.name);
  for (const auto& process : matches) launcher.platform.processes->terminate(process);
  // The count is the number of matches that terminate was called on, whatever the outcome of each
  // call.
  return matches.size();
}

CommandStatus validate_install_path(const Launcher& launcher, const PathArgs& args) {
  const fs::path path = args.path;
  const auto refuse = [&](LauncherError (*refusal)(fs::path)) { return fail(reject(refusal(path))); };

  // A relative path would be read against the launcher's working folder.
  if (!path.is_absolute()) return refuse(LauncherError::invalid_os_path);
  struct stat st {};
  // stat follows links, so a link to a directory passes as a directory.
  if (::stat(path.c_str(), &st) != 0) return refuse(LauncherError::directory_does_not_exist);
  if (!S_ISDIR(st.st_mode)) return refuse(LauncherError::not_a_directory);
  if (is_known_folder(*launcher.platform.folders, path)) return refuse(LauncherError::invalid_os_path);

  const std::string text = check_text(path);
  for (const std::string_view word : cloud_sync_words)
    if (text.find(word) != std::string::npos) return refuse(LauncherError::cloud_sync_path);
  if (is_system_folder(text) || is_hidden_data_folder(text)) return refuse(LauncherError::invalid_os_path);

  // Write permission is checked last, after every check that needs no access to the folder.
  if (!has_write_permission(path)) return refuse(LauncherError::directory_permission);
  return {};
}

CommandResult<fs::path> get_default_install_path(const Launcher& launcher) {
  // Without a configured Documents folder the home stands in, as xdg-user-dir answers.
  for (const KnownFolder which : {KnownFolder::Documents, KnownFolder::Home})
    if (auto folder = launcher.platform.folders->find(which)) return *std::move(folder);
  // Reached only when the platform reports neither a Documents folder nor a home folder.
  return fail(reject(LauncherError::os_specific_folder_not_found()));
}

}  // namespace tessary::commands
