#pragma once
// The commands about the machine: memory, graphics memory, disks, the game's processes, the
// install folder checks and the folder to propose. They run on the caller's thread and take no lock.
#include "pursewarden/json.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/launcher.hpp"
#include "tessary/disk_permits.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessary::commands {

// A disk's size and free bytes; used is total - available, 0 when that would be negative.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

namespace json {
// {"total":..,"available":..,"used":..}
void write(pursewarden::json::Writer& w, const DiskSpace& v);
}  // namespace json

struct PathArgs {
  std::string path;
};

struct NameArgs {
  std::string name;
};

// [total GiB, available GiB], rounded down.
std::array<std::uint64_t, 2> get_ram(const Launcher& launcher);

// [total GiB, in-use GiB] of the detected graphics adapter; [24, 24] when none is found.
std::array<std::uint64_t, 2> get_vram(const Launcher& launcher);

// The kind of the disk that holds the path, or the bare lookup text.
Result<DiskKind, std::string> get_disk_kind(const Launcher& launcher, const PathArgs& args);

// The space of the disk that holds the path, or the bare lookup text.
Result<DiskSpace, std::string> get_disk_space(const Launcher& launcher, const PathArgs& args);

// The user's own processes (never the launcher) whose executable name contains `name`, both
// lower-cased; an empty name matches nothing.
std::vector<platform::ProcessEntry> matching_processes(const Launcher& launcher, std::string_view name);

bool is_process_running(const Launcher& launcher, const NameArgs& args);

// Kills every matching process, one after the other, each awaited; answers how many matched,
// whether or not each kill succeeded.
std::uint64_t kill_process_by_name(const Launcher& launcher, const NameArgs& args);

// Null when the folder may hold an install: its path is absolute, it exists, is a folder, is not
// a known folder of the user's data, not a cloud-synchronised folder, not a system folder, and the
// user may write to it. A path that is not absolute is refused before the folder is looked at.
CommandStatus validate_install_path(const Launcher& launcher, const PathArgs& args);

// The user's Documents folder, else the home folder; fails only when there is no home folder.
CommandResult<fs::path> get_default_install_path(const Launcher& launcher);

}  // namespace tessary::commands
