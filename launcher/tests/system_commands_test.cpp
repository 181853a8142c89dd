/*
 * Checks the launcher's system commands against a fake machine: RAM and VRAM figures, finding and
 * killing processes by name, validating an install folder, disk space, and the default install
 * folder. Each test builds its launcher through launcher_with, which starts from the fixed fake
 * platform and lets a lambda swap in one service (memory, GPU sources, process table, known
 * folders or disks). The real-process test instead replaces every service with the system's own,
 * so it sees live children of this test run. Install-path cases are laid out under a temporary
 * home, so the expected refusals do not depend on the real user's folders.
 */
#include "tessary/commands/system.hpp"

#include "child_processes.hpp"
#include "fake_nvml_library.hpp"
#include "fake_platform.hpp"
#include "pursewarden/text.hpp"
#include "temp_dir.hpp"
#include "test_launcher.hpp"
#include "tessary/app_handle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tessary::commands {
namespace {

using platform::KnownFolder;
using platform::ProcessEntry;
using testing::FakeKnownFolders;
using testing::FakeMemory;
using testing::FakeProcessTable;
using testing::TempDir;

// Event sink whose emit always reports success and drops the event, so commands that emit need no
// listener.
class NoEvents final : public AppHandle {
 public:
  pursewarden::Result<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// A launcher around the given machine; what is not given is the empty fake machine.
std::shared_ptr<Launcher> launcher_with(std::function<void(PlatformServices&)> adjust) {
  // The adjust lambda runs after the fixed platform is in place, so any field it sets overrides
  // the fake default and the rest stay fake.
  PlatformServices services = testing::fixed_platform();
  adjust(services);
  return std::make_shared<Launcher>(std::make_shared<NoEvents>(), PatcherState{}, testing::content_at("http://127.0.0.1:9/"),
                                    std::move(services));
}

// Parent folders are created first, so a deep sysfs-style path can be written in one call; an
// existing file is overwritten.
void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Both figures are whole GiB rounded down. 17179869184 / 2^30 is exactly 16, and 9000000000 /
// 1073741824 is 8.38, giving 8. One byte under a GiB gives 0, and an all-zero reading also yields
// zeros rather than an error.
TEST(SystemCommandsTest, RamInWholeGibRoundedDown) {
  const struct {
    platform::MemoryStatus memory;
    std::array<std::uint64_t, 2> answer;
  } cases[] = {
      {{17179869184, 9000000000}, {16, 8}},
      {{(1ull << 30) - 1, 0}, {0, 0}},
      {{0, 0}, {0, 0}},  // unreadable
  };
  for (const auto& c : cases) {
    auto launcher = launcher_with([&](PlatformServices& s) { s.memory = std::make_shared<FakeMemory>(c.memory); });
    EXPECT_EQ(get_ram(*launcher), c.answer) << c.memory.total;
  }
}

// Sources are tried in order: the NVML library, then DRM sysfs cards, then fixed 24/24 figures. A
// failed init falls through to sysfs, but a library that initialises and then fails the memory
// reading yields 0/0 and does not fall through. From sysfs, card1 gives 8 GiB total and 2 GiB plus
// 5 bytes used, rounded down to 8 and 2. A card with only a vendor file is passed over, so a tree
// holding only such a card reaches the fixed figures.
TEST(SystemCommandsTest, VramFromNvidiaElseDrmElseTheFixedFallback) {
  testing::FakeNvmlLibrary nvml;
  // A hybrid machine: an integrated card without graphics memory figures before the discrete one.
  TempDir sysfs;
  write_file(sysfs.path() / "class/drm/card0/device/vendor", "0x8086\n");
  write_file(sysfs.path() / "class/drm/card1/device/vendor", "0x1002\n");
  write_file(sysfs.path() / "class/drm/card1/device/mem_info_vram_total", std::to_string(8ull << 30) + "\n");
  write_file(sysfs.path() / "class/drm/card1/device/mem_info_vram_used", std::to_string((2ull << 30) + 5) + "\n");
  TempDir integrated_only;
  write_file(integrated_only.path() / "class/drm/card0/device/vendor", "0x8086\n");
  TempDir empty_sysfs;

  const struct {
    const char* name;
    const char* failing_call;
    std::string library;
    fs::path sysfs;
    std::array<std::uint64_t, 2> answer;
  } cases[] = {
      {"nvidia present", nullptr, testing::FakeNvmlLibrary::path, sysfs.path(), {10, 3}},
      {"nvidia failing", "nvmlInit_v2", testing::FakeNvmlLibrary::path, sysfs.path(), {8, 2}},
      {"nvidia readings failing", "nvmlDeviceGetMemoryInfo", testing::FakeNvmlLibrary::path, sysfs.path(), {0, 0}},
      {"nvidia absent", nullptr, "libtessary-absent-nvml.so.1", sysfs.path(), {8, 2}},
      {"nothing", "nvmlInit_v2", testing::FakeNvmlLibrary::path, empty_sysfs.path(), {24, 24}},
      {"no card with figures", "nvmlInit_v2", testing::FakeNvmlLibrary::path, integrated_only.path(), {24, 24}},
  };
  for (const auto& c : cases) {
    // A null name makes no call fail; the same fake library object serves every case, so it is
    // reset each round.
    nvml.set(c.failing_call);
    auto launcher = launcher_with([&](PlatformServices& s) { s.gpu = {c.library, c.sysfs}; });
    EXPECT_EQ(get_vram(*launcher), c.answer) << c.name;
  }
}

// Only processes of user 1000 other than the launcher's own pid count, and names compare after
// lower-casing both sides, including non-ASCII letters. So "morrowgale" hits 10, 12 and 13 but not
// 14 (another user) or 50 (self), while "MORROWGALE.EXE" misses the crash handler. An empty name
// matches nothing.
TEST(SystemCommandsTest, ProcessesOfTheUserMatchByLowerCasedNameAndAreAllKilled) {
  constexpr unsigned me = 1000;
  constexpr int self = 50;
  const std::vector<ProcessEntry> table = {
      {10, me, "Morrowgale.exe"},
      {11, me, "bash"},
      {12, me, "Morrowgale.exe"},
      {13, me, "MorrowgaleCrashHandler64.exe"},
      {14, 1001, "Morrowgale.exe"},     // another user's
      {self, me, "morrowgale-launcher"},  // the launcher itself
      {16, me, "ÄRGER.exe"},
  };
  const struct {
    std::string name;
    std::uint64_t count;
    std::vector<int> killed;
  } cases[] = {
      {"morrowgale", 3, {10, 12, 13}},
      {"MORROWGALE.EXE", 2, {10, 12}},
      {"ärger", 1, {16}},
      {"", 0, {}},
      {"notepad", 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh table per case keeps terminations from earlier cases out of the comparison.
    auto processes = std::make_shared<FakeProcessTable>(me, self, table);
    // Pid 12 is still expected in the terminated list, so a process that does not die is not
    // dropped from the answer.
    processes->unkillable = {12};  // counted all the same
    auto launcher = launcher_with([&](PlatformServices& s) { s.processes = processes; });
    // is_process_running is expected to report exactly whether the kill count is non-zero.
    EXPECT_EQ(is_process_running(*launcher, {c.name}), c.count > 0) << c.name;
    EXPECT_EQ(kill_process_by_name(*launcher, {c.name}), c.count) << c.name;
    EXPECT_EQ(processes->terminated(), c.killed) << c.name;
  }
}

// Runs against the real process table. Two children whose names contain this test's pid must be
// killed, one unrelated child must survive, and once the kill call returns neither target may
// still be listed.
TEST(SystemCommandsTest, RealGameProcessesAreKilledBeforeTheAnswer) {
  auto launcher = launcher_with([](PlatformServices& s) { s = PlatformServices::system(); });
  testing::ChildProcesses children;
  // Appending the pid keeps processes of other test runs from matching.
  const std::string game = "TessaryTestGame" + std::to_string(::getpid());
  const pid_t first = children.spawn("/opt/" + game + ".exe");
  const pid_t second = children.spawn(game + "CrashHandler");
  const pid_t other = children.spawn("unrelated-sleeper");
  ASSERT_TRUE(first && second && other);

  NameArgs args{pursewarden::utf8_lossy(game)};
  // Lower-cased byte by byte in ASCII, so the query is already in the lower-cased form names are
  // compared in.
  for (char& ch : args.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Polls up to 200 times at 10 ms each, about two seconds, until both spawned children show up in
  // the table.
  for (int i = 0; i < 200 && matching_processes(*launcher, args.name).size() < 2; ++i) ::usleep(10'000);
  ASSERT_TRUE(is_process_running(*launcher, args));
  EXPECT_EQ(kill_process_by_name(*launcher, args), 2u);
  EXPECT_TRUE(children.ended(first));
  EXPECT_TRUE(children.ended(second));
  EXPECT_FALSE(children.ended(other));
  // Checked right after the kill returns, so the kill must have waited for both processes to end.
  EXPECT_FALSE(is_process_running(*launcher, args));
}

// The cases fix the refusal order. A relative path is refused before anything else, and existence
// and file-type checks come before the cloud check. A known folder is refused before cloud words
// are looked at, and the write check comes last. Folder and dot-folder names match whole path
// components only.
TEST(SystemCommandsTest, InstallPathChecksInTheirOrder) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  // Videos maps to the home itself. Such an entry must not count as a refused folder, or every
  // path under the home would be refused; /Videos is expected to pass.
  auto folders = std::make_shared<FakeKnownFolders>(std::map<KnownFolder, fs::path>{
      {KnownFolder::Home, home},
      {KnownFolder::Data, home / ".local/share"},
      {KnownFolder::Config, home / ".config"},
      {KnownFolder::State, home / ".local/state"},
      {KnownFolder::Cache, home / ".cache"},
      {KnownFolder::Documents, home / "Documents"},
      {KnownFolder::Music, home / "Music"},
      {KnownFolder::Downloads, home / "Downloads"},
      {KnownFolder::Pictures, home / "Pictures"},
      {KnownFolder::Templates, home / "Templates"},
      {KnownFolder::Videos, home},  // switched off: the home itself
  });
  // Every directory a case expects to exist is created, plus readonly for the permission check at
  // the end.
  for (const char* dir : {"Documents/Games", "Musicals", "Music/OneDrive", "Downloads/x", "Pictures", "Templates",
                          ".local/share/Games", ".local/state", ".cache/x", ".config",
                          "OneDrive/Games", "Work/My GOOGLE Drive/x", "iCloud", "x/.config/y", "x/.cache", "x/.configs",
                          ".local/bin", "Videos", "readonly"})
    fs::create_directories(home / dir);
  write_file(home / "file.txt", "x");
  auto launcher = launcher_with([&](PlatformServices& s) { s.folders = folders; });

  const auto h = home.native();
  // The values index the expected messages below, so this order must match that array.
  enum Answer { Ok, Missing, NotDir, Os, Cloud, Perm };
  const std::vector<std::pair<std::string, Answer>> cases = {
      {h + "/missing", Missing},
      {h + "/OneDrive/missing", Missing},
      {h + "/file.txt", NotDir},
      {h + "/Music", Os},
      {h + "/Music/", Os},
      {h + "/Music/OneDrive", Os},  // a known folder is refused before the cloud words
      {h + "/Downloads/x", Os},
      {h + "/Pictures", Os},
      {h + "/Templates", Os},
      {h + "/.local/share/Games", Os},
      {h + "/.local/state", Os},
      {h + "/.cache/x", Os},
      {h + "/.config", Os},
      {h + "/Musicals", Ok},  // whole components only
      {h + "/OneDrive/Games", Cloud},
      {h + "/Work/My GOOGLE Drive/x", Cloud},
      {h + "//Work//My GOOGLE Drive", Cloud},
      {h + "/iCloud", Cloud},
      {h + "/x/.config/y", Os},
      {h + "/x/.cache", Os},
      {h + "/.local/bin", Os},
      {h + "/x/.configs", Ok},
      {h + "/Videos", Ok},
      {h + "/Documents/Games", Ok},
      {"/", Os},
      {"/usr", Os},
      {"/usr/share", Os},
      {"/etc/", Os},
      {"/lib", Os},
      {"/var", Os},
      {"/proc/self", Os},
      {"/sys", Os},
      {"/dev", Os},
      {"/run", Os},
      {"/home", Os},
      {"/home/", Os},
      // Not absolute: refused before the folder is looked at, also where it exists and is writable.
      {(home.lexically_relative(fs::current_path()) / "Documents/Games").native(), Os},
      {"Games/x", Os},
      {"./x", Os},
      {"~/Games", Os},
      {"", Os},
  };
  // Guards the relative-path case: that folder exists and is writable, so its refusal can only
  // come from the path not being absolute.
  ASSERT_TRUE(fs::is_directory(cases[cases.size() - 5].first));
  for (const auto& [path, answer] : cases) {
    struct stat st {};
    // Absolute paths outside the temporary home that do not exist on this machine are skipped,
    // since their answer would depend on the machine.
    if (path.starts_with('/') && path.rfind(h, 0) != 0 && ::stat(path.c_str(), &st) != 0) continue;  // not on this machine
    const std::string shown = pursewarden::path_debug(path);
    const std::string expected[] = {"",
                                    "this directory does not exist: " + shown,
                                    "path is not a directory: " + shown,
                                    "this directory is not valid on this os: " + shown,
                                    "cloud sync folders are not allowed: " + shown,
                                    "user does not have permissions for this path: " + shown};
    const auto result = validate_install_path(*launcher, {path});
    // A success compares as the empty string, which is the Ok slot of the expected array.
    EXPECT_EQ(result ? std::string() : result.error().msg, expected[answer]) << path;
  }
  // Passing folders are tested by writing into them, and that must leave nothing behind.
  EXPECT_TRUE(fs::is_empty(home / "Documents/Games"));  // the write probe is gone again

  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(home / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    const auto result = validate_install_path(*launcher, {(home / "readonly").native()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().msg, "user does not have permissions for this path: " + pursewarden::path_debug(home / "readonly"));
    // Owner permissions are restored so the temporary directory can be removed afterwards.
    fs::permissions(home / "readonly", fs::perms::owner_all);
  }
}

// A path is matched to its disk by mount point: /data/Games lies on /data, giving used = 1000 -
// 400 = 600. On /odd the available 1200 exceeds the total of 1000, and used is 0 rather than a
// wrapped value. A relative path matches no mount and yields an error naming it.
TEST(SystemCommandsTest, DiskSpaceAndDefaultInstallPath) {
  platform::Disk data = testing::root_disk();
  data.mount_point = "/data";
  data.total_space = 1000;
  data.available_space = 400;
  platform::Disk odd = data;
  odd.mount_point = "/odd";
  odd.available_space = 1200;
  auto folders = std::make_shared<FakeKnownFolders>();
  auto launcher = launcher_with([&](PlatformServices& s) {
    s.disks = std::make_shared<testing::FixedDiskProvider>(std::vector<platform::Disk>{data, odd});
    s.folders = folders;
  });

  EXPECT_EQ(get_disk_space(*launcher, {"/data/Games"}).value(), (DiskSpace{1000, 400, 600}));
  EXPECT_EQ(get_disk_space(*launcher, {"/odd"}).value(), (DiskSpace{1000, 1200, 0}));
  const auto none = get_disk_space(*launcher, {"Games"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not find disk information for path: Games");
  pursewarden::json::Writer w;
  json::write(w, DiskSpace{1000, 400, 600});
  // The serialised keys come in the order total, available, used.
  EXPECT_EQ(w.str(), R"({"total":1000,"available":400,"used":600})");

  // The configured Documents folder, else the home (as xdg-user-dir answers); no home, no folder.
  const struct {
    std::optional<fs::path> documents, home;
    std::optional<fs::path> answer;
  } defaults[] = {
      {"/home/player/Documents", "/home/player", "/home/player/Documents"},
      {std::nullopt, "/home/player", "/home/player"},
      {"/srv/docs", std::nullopt, "/srv/docs"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : defaults) {
    // Cleared so each case sees only the folders it sets.
    folders->folders.clear();
    if (c.documents) folders->folders[KnownFolder::Documents] = *c.documents;
    if (c.home) folders->folders[KnownFolder::Home] = *c.home;
    const auto answer = get_default_install_path(*launcher);
    if (c.answer) {
      EXPECT_EQ(answer.value(), *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().msg, "os specific folder does not exist");
    }
  }
}

}  // namespace
}  // namespace tessary::commands
