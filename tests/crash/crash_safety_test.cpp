// An install or an update running in its own process is killed (SIGKILL) at random moments.
// After each kill a fresh set of records runs the start-up refresh and the repair; the variant
// must then be installed at the version its manifest names, byte for byte, or (for an install
// killed before its manifest was written) not be installed at all, and a new install succeed.
//
// The kill moments are drawn uniformly over the measured length of the operation from a seed
// printed in the output; TESSARY_CRASH_SEED replays a run, TESSARY_CRASH_KILLS sets the count.
#include "content_host.hpp"
#include "content_tree.hpp"
#include "root_disk.hpp"
#include "patch_maker.hpp"
#include "patch_tree.hpp"
#include "test_launcher.hpp"
#include "pursewarden/json.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/semver.hpp"
#include "tessary/app_handle.hpp"
#include "tessary/commands/init.hpp"
#include "tessary/commands/install.hpp"
#include "tessary/commands/manage.hpp"
#include "tessary/commands/update.hpp"
#include "tessary/http.hpp"
#include "tessary/state.hpp"
#include "tessary/variants.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TESSARY_CRASH_DRIVER
#error "TESSARY_CRASH_DRIVER must name the crash_driver executable"
#endif

extern char** environ;

namespace tessary::crash {
namespace {

namespace fs = std::filesystem;
using pursewarden::GameVariantManifest;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::read_file;
using testing::write_file;

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

const Version kV100 = *Version::parse("1.0.0");
const Version kV110 = *Version::parse("1.1.0");
const Version kV120 = *Version::parse("1.2.0");
constexpr const char* kVariant = "release";
// Installed files of the old version were written long before the update runs.
constexpr std::int64_t kLongAgo = 1'600'000'000;
constexpr std::uint64_t kDefaultSeed = 0x7e55a11;

bool sanitized_build() {
#if defined(TESSARY_CRASH_SANITIZED) || defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return std::getenv("TESSARY_SANITIZE_BUILD") != nullptr;
#endif
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 0);
}

std::string flipped(std::string bytes, std::size_t every, const std::string& tail = {}) {
  for (std::size_t i = 0; i < bytes.size(); i += every) bytes[i] = static_cast<char>(bytes[i] ^ 0x5c);
  return bytes + tail;
}

// Three versions: every kind of change, same-size and resized modifications, files that
// come and go, a folder emptied by removals.
const Files& files_100() {
  static const Files files = [] {
    Files f = {
        {"Morrowgale.exe", testing::random_bytes(48'000, 101)},
        {"data/levels/01.bin", testing::random_bytes(24'000, 102)},
        {"data/levels/02.bin", testing::random_bytes(12'000, 103)},
        {"data/old/gone.txt", "gone with 1.1.0"},
        {"data/keep.txt", "kept in every version"},
        {"readme.txt", "version 1.0.0"},
    };
    for (int i = 0; i < 4; ++i) f["data/many/" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    return f;
  }();
  return files;
}

const Files& files_110() {
  static const Files files = {
      {"Morrowgale.exe", flipped(files_100().at("Morrowgale.exe"), 700, testing::random_bytes(2'000, 111))},
      {"data/levels/01.bin", flipped(files_100().at("data/levels/01.bin"), 500)},  // same size
      {"data/levels/02.bin", files_100().at("data/levels/02.bin")},
      {"data/keep.txt", "kept in every version"},
      {"mods/pack.bin", testing::random_bytes(16'000, 112)},
      {"readme.txt", "version 1.1.0"},
  };
  return files;
}

const Files& files_120() {
  static const Files files = {
      {"Morrowgale.exe", flipped(files_110().at("Morrowgale.exe"), 900, testing::random_bytes(1'000, 121))},
      {"data/levels/01.bin", files_110().at("data/levels/01.bin").substr(0, 20'000)},
      {"data/levels/02.bin", files_110().at("data/levels/02.bin")},
      {"data/levels/03.bin", testing::random_bytes(10'000, 122)},
      {"data/keep.txt", "kept in every version"},
      {"mods/pack.bin", flipped(files_110().at("mods/pack.bin"), 400)},  // same size
      {"readme.txt", "version 1.2.0"},
  };
  return files;
}

platform::Disk ssd() { return testing::root_disk(platform::MediaKind::SolidState, "/dev/crash-test"); }

// A running crash_driver with its stdout on a pipe.
class Driver {
 public:
  Driver(const std::vector<std::string>& args, const fs::path& stderr_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> all{TESSARY_CRASH_DRIVER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(out_);
      throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
    }
  }
  ~Driver() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The next line of its output; none at the end of the output or at the deadline.
  std::optional<std::string> line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // The wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string text_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  return read_file(file);
}

// Differences between two file sets, one line per path.
std::string files_diff(const Files& expected, const Files& actual) {
  std::string out;
  for (const auto& [path, bytes] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) out += "  missing " + path + "\n";
    else if (it->second != bytes)
      out += "  differs " + path + " (" + std::to_string(it->second.size()) + " of " + std::to_string(bytes.size()) +
             " bytes)\n";
  }
  for (const auto& [path, bytes] : actual) {
    if (!expected.count(path)) out += "  extra " + path + " (" + std::to_string(bytes.size()) + " bytes)\n";
  }
  return out;
}

enum class Op { Install, Update };
const char* op_name(Op op) { return op == Op::Install ? "install" : "update"; }

// What one run of the driver gave.
struct RunOutcome {
  bool killed = false;        // our SIGKILL ended it
  Millis took{0};             // from "start" to its end or the kill
  std::string last_line;      // its last output line
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "crash_safety_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    tree_->add_version(kV100, files_100());
    tree_->add_version(kV110, files_110());
    tree_->add_version(kV120, files_120());
    testing::add_patch_step(*tree_, kV100, kV110);
    testing::add_patch_step(*tree_, kV110, kV120);
    tree_->add_variant(kVariant, {kV100, kV110, kV120});
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());
  }
  void TearDown() override {
    host_->stop();
    if (!HasFailure()) fs::remove_all(root_);
    else std::cout << "kept for inspection: " << root_ << "\n";
  }

  // Every content file but the master manifest comes slowly, so an operation takes one to two
  // seconds; manifests come late, so a fair part of the window lies before the first write.
  void throttle() {
    Fault slow;
    slow.delay = Millis(25);
    slow.bytes_per_second = 70'000;
    const Fault late = Fault::delayed(Millis(80));
    for (const auto& e : fs::recursive_directory_iterator(tree_->root())) {
      if (!e.is_regular_file()) continue;
      const std::string relative = fs::relative(e.path(), tree_->root()).generic_string();
      if (relative == "pursewarden_manifest.json") continue;
      host_->set_fault(relative, e.path().extension() == ".json" ? late : slow);
    }
  }

  fs::path variant_root(const fs::path& run) const {
    return run / "games" / "TessaryStudios" / "Morrowgale" / kVariant;
  }
  fs::path manifest_file(const fs::path& run) const { return run / "app" / "variant_manifest_release.json"; }

  // Version 1.0.0 installed and verified long ago, as the update starts from.
  void preinstall(const fs::path& run) {
    const auto& content = tree_->version(kV100);
    const fs::path folder = variant_root(run);
    GameVariantManifest record;
    record.install_root = folder;
    record.variant = kVariant;
    record.current_version = kV100;
    record.manifest = content.manifest;
    record.manifest.game_root.clear();
    record.manifest.manifest_path.clear();
    record.compressed_manifest = content.compressed_manifest;
    record.compressed_manifest->game_root.clear();
    record.compressed_manifest->manifest_path.clear();
    record.file_path = manifest_file(run);
    for (auto& item : record.manifest.items) {
      const fs::path file = folder / item.relative_path;
      fs::create_directories(file.parent_path());
      write_file(file, content.files.at(item.relative_path.generic_string()));
      const timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      item.last_modified = kLongAgo;
    }
    ASSERT_TRUE(write_variant_manifest(record));
  }

  fs::path new_run(Op op, const std::string& name) {
    const fs::path run = root_ / (std::string(op_name(op)) + "_" + name);
    fs::create_directories(run / "app");
    fs::create_directories(run / "games");
    if (op == Op::Update) preinstall(run);
    return run;
  }

  // Starts the driver and kills it `kill_after` after it announced the start (never when none).
  RunOutcome run_driver(Op op, const fs::path& run, std::optional<Millis> kill_after) {
    RunOutcome outcome;
    Driver driver({"--base-url", host_->base_url(), "--app-dir", (run / "app").string(), "--install-root",
                   (run / "games").string(), "--op", op_name(op), "--variant", kVariant},
                  run / "driver.log");
    const auto started = driver.line(Clock::now() + std::chrono::seconds(60));
    if (started != "start") {
      ADD_FAILURE() << "driver did not start: " << started.value_or("<no output>") << "\n"
                    << text_of(run / "driver.log");
      return outcome;
    }
    const auto t0 = Clock::now();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      driver.kill();
    }
    // Without a kill the operation must end on its own: a watchdog turns a hang into a failure.
    while (auto l = driver.line(t0 + std::chrono::seconds(120))) outcome.last_line = *l;
    const auto end = Clock::now();
    if (!kill_after && end - t0 >= std::chrono::seconds(120)) driver.kill();
    const int status = driver.wait();
    outcome.took = std::chrono::duration_cast<Millis>(end - t0);
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && kill_after;
    if (!outcome.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && outcome.last_line == "ok")) {
      ADD_FAILURE() << "driver ended with " << describe_status(status) << ", last line \"" << outcome.last_line
                    << "\"\n"
                    << text_of(run / "driver.log");
    }
    return outcome;
  }

  // What the killed process left must be a readable manifest (or none): checked before any
  // reader gets the chance to repair it. Returns the version it names, if any.
  std::optional<Version> manifest_left(const fs::path& run, std::string& summary) {
    const fs::path file = manifest_file(run);
    if (!fs::exists(file)) {
      summary += "no manifest";
      return std::nullopt;
    }
    const std::string text = read_file(file);
    auto doc = pursewarden::json::parse(text);
    EXPECT_TRUE(doc) << "the variant manifest left by the killed process is no JSON:\n" << text;
    if (!doc) return std::nullopt;
    auto record = pursewarden::json::read_game_variant_manifest(*doc);
    EXPECT_TRUE(record) << "the variant manifest left by the killed process is not a record:\n" << text;
    if (!record) return std::nullopt;
    summary += "manifest " + record->current_version.to_string();
    if (record->state) summary += record->state->kind == pursewarden::VersionState::Kind::Broken ? " Broken" : " Patching";
    return record->current_version;
  }

  // The install must be byte-equal to the version its (readable, unmarked) manifest names.
  void expect_intact(const fs::path& run, const Version& expected, const std::string& when) {
    SCOPED_TRACE(when);
    auto stored = read_variant_manifest(manifest_file(run));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->current_version, expected);
    EXPECT_FALSE(stored->state) << stored->state->debug();
    const Files& want = tree_->version(stored->current_version).files;
    const Files have = testing::read_files(variant_root(run));
    EXPECT_TRUE(have == want) << "install differs from " << stored->current_version.to_string() << ":\n"
                              << files_diff(want, have);
  }

  // The start-up of a new launcher process: fresh records, the refresh, and the player's repair.
  // Returns the installed version, none when no variant is installed.
  std::optional<Version> recover(const fs::path& run) {
    auto loaded = new_patcher_state(run / "app");
    EXPECT_TRUE(loaded) << loaded.error().text();
    if (!loaded) return std::nullopt;
    auto launcher = context(std::move(loaded).value());

    auto refreshed = commands::update_patcher(*launcher);
    EXPECT_TRUE(refreshed) << refreshed.error().msg;
    std::optional<Version> installed;
    {
      auto locked = launcher->patcher.lock();
      if (const auto* record = find_installed_variant(*locked, kVariant)) installed = record->current_version;
    }
    if (installed) {
      auto repaired = commands::repair_variant(*launcher, {kVariant});
      EXPECT_TRUE(repaired) << repaired.error().msg;
    }
    EXPECT_TRUE(launcher->app_state.lock()->state.is_idle());
    return installed;
  }

  // A later operation on the same folders must work: the install or the update, unthrottled.
  void follow_up(Op op, const fs::path& run) {
    auto loaded = new_patcher_state(run / "app");
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto launcher = context(std::move(loaded).value());
    auto refreshed = commands::update_patcher(*launcher);
    ASSERT_TRUE(refreshed) << refreshed.error().msg;
    auto done = op == Op::Install ? commands::install_variant(*launcher, {kVariant, run / "games", false})
                                  : commands::update_variant(*launcher, {kVariant});
    ASSERT_TRUE(done) << op_name(op) << " after recovery: " << done.error().msg;
    expect_intact(run, kV120, std::string(op_name(op)) + " after recovery");
  }

  // Stray temporary files of the manifest writer in the application data folder.
  static int stray_temp_files(const fs::path& app_dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(app_dir)) {
      if (e.path().filename().native().starts_with(".variant_manifest_")) ++n;
    }
    return n;
  }

  void kill_and_recover(Op op) {
    const std::uint64_t seed = env_number("TESSARY_CRASH_SEED", kDefaultSeed);
    const std::uint64_t kills = std::max<std::uint64_t>(3, env_number("TESSARY_CRASH_KILLS", sanitized_build() ? 3 : 10));
    std::cout << "[crash] " << op_name(op) << ": seed " << seed << " (replay with TESSARY_CRASH_SEED=" << seed
              << "), " << kills << " kills" << std::endl;

    // One uninterrupted run measures the window the kills are drawn from.
    throttle();
    Millis window{0};
    {
      const fs::path run = new_run(op, "calibration");
      const RunOutcome full = run_driver(op, run, std::nullopt);
      ASSERT_FALSE(HasFailure());
      window = full.took;
      expect_intact(run, kV120, "uninterrupted run");
      std::cout << "[crash] " << op_name(op) << " takes " << window.count() << " ms uninterrupted" << std::endl;
      ASSERT_FALSE(HasFailure());
    }

    std::mt19937_64 random(seed + (op == Op::Update ? 1 : 0));
    std::uniform_real_distribution<double> moment(0.0, 1.0);
    for (std::uint64_t i = 0; i < kills; ++i) {
      const double fraction = moment(random);
      const Millis kill_after(static_cast<std::int64_t>(fraction * static_cast<double>(window.count())));
      std::ostringstream label;
      label << op_name(op) << " kill " << (i + 1) << "/" << kills << " at " << kill_after.count() << " ms ("
            << fraction << " of the window, seed " << seed << ")";
      SCOPED_TRACE(label.str());

      throttle();
      const fs::path run = new_run(op, std::to_string(i + 1));
      const RunOutcome outcome = run_driver(op, run, kill_after);
      ASSERT_FALSE(HasFailure()) << label.str();

      std::string summary = outcome.killed ? "killed, " : "completed before the kill, ";
      const std::optional<Version> named = manifest_left(run, summary);
      const int strays = stray_temp_files(run / "app");
      if (strays) summary += ", " + std::to_string(strays) + " stray manifest temp file(s)";

      host_->clear_faults();
      const std::optional<Version> installed = recover(run);
      if (op == Op::Update) {
        // The update never loses the installed variant.
        ASSERT_TRUE(installed) << label.str() << ": " << summary;
      }
      if (installed) {
        EXPECT_EQ(installed, named) << label.str();
        expect_intact(run, *installed, label.str() + ", after refresh and repair");
        summary += ", repaired to " + installed->to_string();
      } else {
        // Killed before the manifest was written: nothing is installed and a new install cleans up.
        EXPECT_FALSE(fs::exists(manifest_file(run)));
        summary += ", nothing installed";
      }
      ASSERT_FALSE(HasFailure()) << label.str() << ": " << summary;

      if (!installed || *installed != kV120) {
        follow_up(op, run);
        summary += ", then " + std::string(op_name(op)) + " to 1.2.0";
      }
      std::cout << "[crash] " << label.str() << ": " << summary << std::endl;
      ASSERT_FALSE(HasFailure()) << label.str();
      fs::remove_all(run);
    }
  }

  // A launcher context on the loopback host and a solid-state disk.
  std::shared_ptr<Launcher> context(PatcherState state) {
    return testing::make_launcher(std::make_shared<RecordingAppHandle>(), std::move(state), host_->base_url(),
                                  {ssd()});
  }

  fs::path root_;
  std::unique_ptr<ContentTree> tree_;
  std::unique_ptr<ContentHost> host_;
};

TEST_F(CrashSafetyTest, KilledInstallIsMendedByRefreshAndRepair) { kill_and_recover(Op::Install); }

TEST_F(CrashSafetyTest, KilledUpdateIsMendedByRefreshAndRepair) { kill_and_recover(Op::Update); }

}  // namespace
}  // namespace tessary::crash
