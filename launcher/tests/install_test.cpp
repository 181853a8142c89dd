/*
 * Tests the install command end to end against a loopback content host that serves a published
 * version from a fresh temporary folder. A fixture builds the content tree and host, then a
 * launcher context with one disk of a chosen kind, and reloads the patcher state from the tree.
 * Each test installs through the fixture's helper and then checks several things: the files under
 * the variant root, the stored variant manifest in the application folder, the ordered events
 * recorded by the app handle, and captured log lines. An inotify watcher counts how many files are
 * written and staged at once. A separate test drives download_file_task directly to check that its
 * permits come back. Tests that loop over cases share one fixture, so they remove the games folder
 * and manifest file and reload the patcher between cases.
 */
#include "tessary/commands/install.hpp"

#include "tessary/commands/manage.hpp"

#include "content_host.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "test_launcher.hpp"
#include "log_capture.hpp"
#include "pursewarden/semver.hpp"
#include "tessary/channel.hpp"
#include "tessary/fetch.hpp"
#include "tessary/variants.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessary::commands {
namespace {

using namespace std::chrono_literals;
using pursewarden::GameVariantManifest;
using pursewarden::VersionItem;
using pursewarden::VersionManifest;
using pursewarden::VersionState;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::read_file;
using testing::VersionContent;
using testing::write_file;

// Log target whose messages the tests read back through capture.messages and compare line by line.
constexpr std::string_view kTarget = "tessary_launcher_lib::commands";
// Every fixture publishes and installs this one version, and the expected state payloads below are
// built with it.
const Version kV1 = *Version::parse("1.0.0");

// Built once on first call and returned by reference, so every test and the content tree compare
// against the same bytes. Larger binary files sit next to short text files, so transfers of
// different lengths happen.
const Files& game_files() {
  static const Files files = {
      {"Morrowgale.exe", testing::random_bytes(30'000, 1)},
      {"data/level1.dat", "level one"},
      {"data/levels/01.bin", testing::random_bytes(20'000, 2)},
      {"readme.txt", "hello"},
  };
  return files;
}

// Every file below a folder with its bytes; empty when the folder is missing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Directories get a trailing slash and empty bytes, so a newly created empty folder also changes
  // the snapshot.
  std::map<std::string, std::string> out;
  // A missing folder yields an empty map, so a before/after comparison also catches a folder that
  // appears.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_file(e.path());
    else if (e.is_directory()) out[fs::relative(e.path(), folder).string() + "/"] = "";
  }
  return out;
}

// Compact JSON of the app state with the second member empty. Tests compare these strings with the
// recorded app_state_changed payloads exactly, so the serialization must match byte for byte.
std::string app_state_json(const ActivityState& state) { return json::to_compact(AppState{state, std::nullopt}); }
// The variant defaults to "release"; tests of other variants pass their name so the expected
// payload names them.
std::string installing(std::string_view variant = "release") { return app_state_json(ActivityState::installing(std::string(variant), kV1)); }
std::string verifying() { return app_state_json(ActivityState::verify("release", kV1, VerifyMode::Full)); }
std::string repairing() { return app_state_json(ActivityState::repair("release", kV1)); }
std::string idle() { return app_state_json(ActivityState::idle()); }

// A single disk mounted at the filesystem root. Going by the tests below, a rotating disk gives
// one transfer permit and a solid state disk gives four.
platform::Disk disk(platform::MediaKind kind) {
  platform::Disk d;
  d.mount_point = "/";
  d.kind = kind;
  d.unknown_code = 0;
  d.device = "/dev/test";
  return d;
}

// Version 1.0.0 of "release" published on a loopback content host, an empty application
// data folder and a chosen install folder; the disk list says SSD.
class InstallTest : public ::testing::Test {
 protected:
  // Runs before each test: creates the temporary tree, publishes the version, starts the host and
  // builds the launcher, in that order.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "install_test_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a mutable std::string
    // passed through data().
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    // publish is virtual and called from SetUp, not from a constructor, so InstallWritesTest's
    // override runs here.
    content_ = &publish();
    // The variant and master manifest must come after the version they list, and before the host
    // starts serving them.
    tree_->add_variant("release", {kV1});
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());

    app_dir_ = root_ / "app";
    games_ = root_ / "games";
    fs::create_directories(app_dir_);
    app_ = std::make_shared<RecordingAppHandle>();
    // Must follow the host's creation, because the launcher is built with the host's base URL.
    use_disk(platform::MediaKind::SolidState);
  }
  void TearDown() override {
    // The host is stopped before the folder it serves is removed.
    host_->stop();
    fs::remove_all(root_);
  }

  // Version 1.0.0 as the host serves it.
  virtual const VersionContent& publish() { return tree_->add_version(kV1, game_files()); }

  // A fresh context whose one disk is of this kind.
  void use_disk(platform::MediaKind kind) {
    // Replaces the whole launcher, so patcher and activity state start fresh. The shared app
    // handle keeps its recorded events across the swap.
    launcher_ = testing::make_launcher(app_, PatcherState{}, host_->base_url(), {disk(kind)});
    reset_patcher();
  }

  // Reloads the installed variants and recomputes the possible updates.
  void reset_patcher() {
    // The patcher stays locked for as long as p lives, which covers the whole reload.
    auto p = launcher_->patcher.lock();
    p->app_dir = app_dir_;
    // Copies the master manifest from the tree, not from the host. Any test that edits the tree
    // must call reset_patcher before the edit is seen.
    p->master_manifest = tree_->master();
    // An ASSERT inside a void helper only returns from the helper, and the calling test carries on
    // with a failure recorded.
    ASSERT_TRUE(load_installed_variants(*p));
    ASSERT_TRUE(check_for_updates(*p));
  }

  // Lists the fresh install of 1.0.0 again, as a list computed before the install did: an install
  // recomputes the list, and a forced install over the same version needs the entry.
  void list_fresh_install() {
    // Appends a fresh-install entry for "release" at 1.0.0 with no current version, so the install
    // finds an update to run instead of answering "install not found".
    launcher_->patcher.lock()->possible_updates.push_back(Update{"release", std::nullopt, kV1, std::nullopt});
  }

  // Installs into games_ unless another folder is given, and without force by default.
  CommandStatus install(std::string variant = "release", bool force = false, std::optional<fs::path> where = {}) {
    return install_variant(*launcher_, {std::move(variant), where.value_or(games_), force});
  }
  // Maps success to a fixed marker, so an unexpected success shows up as a mismatching text in
  // EXPECT_EQ against an error message.
  static std::string msg(const CommandStatus& r) { return r ? std::string("<resolved>") : r.error().msg; }

  // The folder the launcher lays out under a chosen install folder: two fixed folder levels, then
  // the variant name.
  fs::path variant_root(const fs::path& where, std::string_view variant = "release") {
    return where / "TessaryStudios" / "Morrowgale" / std::string(variant);
  }
  fs::path variant_root() { return variant_root(games_); }
  // The record file for a variant in the application folder. The name is used as given, so
  // manifest_file("beta") names the file shared by "beta.1" and "beta.2".
  fs::path manifest_file(std::string_view variant = "release") {
    return app_dir_ / ("variant_manifest_" + std::string(variant) + ".json");
  }
  std::string compressed_path(const std::string& relative) {
    // Path on the host of a game file's compressed copy; tests aim faults at it and count requests
    // to it.
    return content_->compressed.path.string() + "/" + relative;
  }

  // Payloads of all recorded events with this name, in the order they were sent.
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (auto& e : app_->events(event)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> state_events() { return payloads("app_state_changed"); }
  ActivityState current_state() { return launcher_->app_state.lock()->state; }

  // Sum of the compressed sizes, because install progress counts transferred compressed bytes, not
  // plain ones.
  std::uint64_t compressed_bytes() {
    std::uint64_t n = 0;
    for (const auto& item : content_->compressed_manifest.items) n += item.metadata.file_size;
    return n;
  }
  // Looks an item up by path so that order is not assumed. It throws instead of returning null, so
  // a missing path fails the test with its name.
  const VersionItem& item_of(const VersionManifest& m, const std::string& relative) {
    for (const auto& item : m.items)
      if (item.relative_path == relative) return item;
    throw std::runtime_error("no item " + relative);
  }

  // Rewrites a version manifest on the content host.
  void publish_manifest(const fs::path& folder, const VersionManifest& m) {
    // Writes straight into the served tree, so later requests for this manifest get the rewritten
    // list.
    write_file(tree_->root() / folder / "version_manifest.json", pursewarden::json::to_compact(m));
  }

  // root_ holds every other folder and is removed whole in TearDown.
  fs::path root_, app_dir_, games_;
  std::unique_ptr<ContentTree> tree_;
  // Points into the content owned by tree_, so it stays valid only while tree_ lives.
  const VersionContent* content_ = nullptr;
  std::unique_ptr<ContentHost> host_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<Launcher> launcher_;
};

TEST_F(InstallTest, FreshInstallWritesThePublishedVersionAndReportsItsWay) {
  // Captures info and above, both to find the expected lines and to check that nothing at warn or
  // above was logged.
  pursewarden::log::ScopedCapture capture(spdlog::level::info);
  auto r = install();
  ASSERT_TRUE(r) << msg(r);

  EXPECT_EQ(testing::read_files(variant_root()), game_files());  // no staging file left either

  auto stored = read_variant_manifest(manifest_file());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->variant, "release");
  EXPECT_EQ(stored->install_root, variant_root());
  EXPECT_EQ(stored->current_version, kV1);
  EXPECT_FALSE(stored->state);
  // The stored compressed manifest keeps no game_root or manifest_path, so these fields are
  // cleared in the published copy before comparing.
  VersionManifest published = content_->compressed_manifest;
  published.game_root.clear();
  published.manifest_path.clear();
  EXPECT_EQ(stored->compressed_manifest, published);
  // Plain items are matched by path through item_of, so the stored order may differ from the
  // published one.
  ASSERT_EQ(stored->manifest.items.size(), content_->manifest.items.size());
  for (const auto& item : content_->manifest.items) {
    EXPECT_EQ(item_of(stored->manifest, item.relative_path.string()).metadata, item.metadata) << item.relative_path;
  }

  // Installing, Verify, then Idle as the very last event, with the one patcher_state_changed before it.
  EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), verifying(), idle()}));
  auto events = app_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, idle());
  ASSERT_EQ(payloads("patcher_state_changed").size(), 1u);
  // The one patcher event carries the patcher state as it stands after the install.
  EXPECT_EQ(payloads("patcher_state_changed")[0], *json::to_compact(*launcher_->patcher.lock()));
  // Finds the last patcher_state_changed and the verify state. After the patcher event, only the
  // final idle event may be an app_state_changed, which is why the loop stops one short of the
  // end.
  std::size_t patcher_at = 0, verify_at = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "patcher_state_changed") patcher_at = i;
    if (events[i].payload == verifying()) verify_at = i;
  }
  for (std::size_t i = patcher_at + 1; i + 1 < events.size(); ++i) EXPECT_NE(events[i].name, "app_state_changed");
  EXPECT_GT(patcher_at, verify_at);

  auto progress = payloads("install_progress");
  ASSERT_GE(progress.size(), 2u);
  const std::uint64_t items = content_->compressed_manifest.items.size();
  // The first progress message has nothing done yet and totals of 4 items and compressed_bytes();
  // the last one has everything done.
  EXPECT_EQ(progress.front(), (TransferProgress{0, items, 0, compressed_bytes(), std::nullopt}.to_json()));
  EXPECT_EQ(progress.back(), (TransferProgress{items, items, compressed_bytes(), compressed_bytes(), 0}.to_json()));
  EXPECT_TRUE(payloads("repair_progress").empty());

  {
    auto p = launcher_->patcher.lock();
    ASSERT_EQ(p->installed_variants.size(), 1u);
    EXPECT_EQ(p->installed_variants[0].install_root, variant_root());
    // The fresh install offered before is gone, also from the event: no update of 1.0.0 to itself.
    EXPECT_TRUE(p->possible_updates.empty());
  }
  EXPECT_TRUE(current_state().is_idle());

  auto lines = capture.messages(kTarget);
  // Exact whole-line match, so a change in spacing or quoting of a log line fails the test.
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Installing variant \"release\"!"));
  EXPECT_TRUE(has("Download: Attempting to download 4 files based on fetched version manifest"));
  EXPECT_TRUE(has("Creating installed variant root at: '" + pursewarden::path_debug(variant_root()) + "'"));
  EXPECT_TRUE(has("Download: Completed download of all files (4)  for version '1.0.0' of variant 'release' at '" +
                  pursewarden::path_debug(variant_root()) + "'"));
  // The completion line names the file by its last component only, wrapped as shown.
  EXPECT_TRUE(has("Download: Completed download of 'Some(\"01.bin\")'"));
  for (const auto& r : capture.sink().records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
}

TEST_F(InstallTest, OnARotatingDiskOneFileTransfersAtATime) {
  // A rotating disk gets a single transfer permit.
  use_disk(platform::MediaKind::Rotating);
  // Every game file waits a while before its answer, so that two asked at once would overlap.
  for (const auto& [path, bytes] : game_files()) host_->set_fault(compressed_path(path), Fault::delayed(30ms));
  auto r = install();
  ASSERT_TRUE(r) << msg(r);
  EXPECT_EQ(testing::read_files(variant_root()), game_files());
  // Version manifest requests are left out because they are fetched together by design, as a later
  // test shows.
  EXPECT_EQ(host_->max_in_flight([](const std::string& path) { return !path.ends_with("version_manifest.json"); }),
            1u);
}

// Follows the files of one folder through inotify, in the order the kernel saw them.
class FolderWatch {
 public:
  // Non-blocking, so read_events stops when the queue is empty instead of waiting; close-on-exec
  // keeps the descriptor out of child processes.
  explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The watch covers this folder only, not subfolders. Files written deeper down are never seen,
    // which is why InstallWritesTest puts every file at the top.
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_OPEN | IN_CLOSE | IN_DELETE) < 0) {
      throw std::runtime_error("cannot watch " + folder.string());
    }
  }
  // Closing the descriptor also drops its watch.
  ~FolderWatch() { ::close(fd_); }

  struct Peaks {
    // Counted from opens whose matching close was a close after writing.
    std::size_t writers = 0;  // files open for writing at once
    // Counted from create and delete events of names ending in ".tmp".
    std::size_t staging = 0;  // staging files present at once
  };

  // What the events so far show; throws when the kernel dropped some.
  Peaks peaks() {
    read_events();
    // Each open is matched with the next close of the same name: a close after writing marks
    // its open as one for writing.
    std::map<std::string, std::deque<std::size_t>> open;
    // Indexed by event, and true only at the open event a write close was matched to.
    std::vector<bool> writing(events_.size());
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const auto& [mask, name] = events_[i];
      if (mask & IN_OPEN) open[name].push_back(i);
      // IN_CLOSE covers both kinds of close, so a read-only open is matched and popped too, and
      // stays marked false.
      if ((mask & IN_CLOSE) && !open[name].empty()) {
        // The front of the queue is the earliest unmatched open of that name, so a reopen after a
        // close is paired with its own close.
        writing[open[name].front()] = (mask & IN_CLOSE_WRITE) != 0;
        open[name].pop_front();
      }
    }
    Peaks peaks;
    std::size_t writers = 0, staging = 0;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const auto& [mask, name] = events_[i];
      // Example: open a, open b, close-write a, close-write b raises the count to 2 before it
      // falls, giving writers == 2.
      if ((mask & IN_OPEN) && writing[i]) peaks.writers = std::max(peaks.writers, ++writers);
      if (mask & IN_CLOSE_WRITE) --writers;
      // Example: four creates of .tmp names before any delete give staging == 4.
      if (name.ends_with(".tmp") && (mask & IN_CREATE)) peaks.staging = std::max(peaks.staging, ++staging);
      if (name.ends_with(".tmp") && (mask & IN_DELETE)) --staging;
    }
    return peaks;
  }

 private:
  void read_events() {
    // Aligned for inotify_event so that records can be read in place through the cast below.
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // With IN_NONBLOCK, an empty queue makes read fail with EAGAIN, which ends the loop, as does
      // any other read error.
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // A queue overflow means events were lost, so any peak would be too low; the test fails
        // instead.
        if (e->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify dropped events");
        // Skips records without a name, which are events on the watched folder itself, and events
        // on subfolders.
        if (e->len > 0 && !(e->mask & IN_ISDIR)) events_.emplace_back(e->mask, e->name);
        // Each record is a fixed header followed by len bytes of padded name, so this steps to the
        // next record.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

  int fd_;
  // Mask and name of each kept event, in kernel order; it grows across calls to peaks.
  std::vector<std::pair<std::uint32_t, std::string>> events_;
};

// Game files too long to wait in memory, half of each compressible, among short ones; all in
// the variant's own folder, so that one watch sees every file the install writes.
class InstallWritesTest : public InstallTest {
 protected:
  const VersionContent& publish() override {
    Files files;
    // More of them than 2 x 4 permits, so that the staging files' bound is a bound.
    for (int i = 0; i < 12; ++i) {
      // Each large file is 2 MiB: 1 MiB of random bytes followed by 1 MiB of text-like bytes.
      files["large_" + std::to_string(i) + ".bin"] =
          testing::random_bytes(1024 * 1024, 100 + i) + testing::text_like_bytes(1024 * 1024, 200 + i);
    }
    // Short files from 3000 to 5300 bytes give the install many quick writes among the long ones.
    for (int i = 0; i < 24; ++i) files["small_" + std::to_string(i) + ".dat"] = testing::random_bytes(3000 + 100 * i, i);
    return tree_->add_version(kV1, files, {}, 1);
  }
};

TEST_F(InstallWritesTest, NoMoreFilesAreWrittenAtOnceThanTheDiskHasPermits) {
  struct Case {
    platform::MediaKind disk;
    std::size_t permits;
  };
  // Each disk kind with the permit count the launcher is expected to give it.
  for (const Case& c : {Case{platform::MediaKind::Rotating, 1}, Case{platform::MediaKind::SolidState, 4}}) {
    SCOPED_TRACE(std::to_string(c.permits) + " permit(s)");
    // Each case starts without an install and with a fresh launcher for its disk kind.
    fs::remove_all(games_);
    fs::remove(manifest_file());
    use_disk(c.disk);
    // The watch needs the folder to exist, so it is created before the install.
    fs::create_directories(variant_root());
    FolderWatch watch(variant_root());

    auto r = install();
    ASSERT_TRUE(r) << msg(r);
    EXPECT_EQ(testing::read_files(variant_root()), content_->files);  // no staging file left either
    const FolderWatch::Peaks peaks = watch.peaks();
    // At least one write must be seen, otherwise the upper bound would hold trivially.
    EXPECT_GE(peaks.writers, 1u);
    EXPECT_LE(peaks.writers, c.permits);
    // Two staging files per permit: 2 with one permit and 8 with four, both below the 12 large
    // files.
    EXPECT_LE(peaks.staging, 2 * c.permits);
  }
}

// The two version manifests are asked for at once, through the install's own client: with one
// transfer slot the game files then reuse one of their two connections.
TEST_F(InstallTest, TheVersionManifestsComeTogetherOverTheInstallsConnections) {
  // One permit, so game files go one at a time and reuse the connections the manifests opened.
  use_disk(platform::MediaKind::Rotating);
  const std::vector<std::string> manifests = {"1.0.0/version_manifest.json", "1.0.0_compressed/version_manifest.json"};
  // Each waits long enough before its answer for the other to be asked for meanwhile.
  for (const auto& path : manifests) host_->set_fault(path, Fault::delayed(1s));
  // Zeroes the counters, so the connection count covers this install only.
  host_->reset_counters();
  auto r = install();
  ASSERT_TRUE(r) << msg(r);
  EXPECT_EQ(testing::read_files(variant_root()), game_files());
  EXPECT_EQ(host_->max_in_flight([](const std::string& path) { return path.ends_with("version_manifest.json"); }), 2u);
  // Both manifests together opened two connections, and the game files opened none beyond them.
  EXPECT_EQ(host_->connections(), 2u);
}

TEST_F(InstallTest, AnExistingVersionIsRefusedAndNothingChanges) {
  // The second variant is added after this install, so "release" already has its record.
  ASSERT_TRUE(install());
  // A second variant publishes the same version.
  tree_->add_variant("offline", {kV1});
  reset_patcher();

  struct Case {
    std::string variant;
    bool force;
    bool stale_update;  // the possible updates still list the update just installed
  };
  for (const Case& c : {Case{"release", false, true}, Case{"offline", false, false}, Case{"offline", true, false}}) {
    SCOPED_TRACE(c.variant + (c.force ? " forced" : ""));
    // Re-adds the entry for "release", which the first install dropped from the list, so the
    // command reaches the existing-manifest check instead of "install not found".
    if (c.stale_update) list_fresh_install();
    app_->clear();
    auto before_games = snapshot(games_);
    auto before_app = snapshot(app_dir_);
    pursewarden::log::ScopedCapture capture(spdlog::level::info);

    EXPECT_EQ(msg(install(c.variant, c.force)), "Version '1.0.0' already exists!");
    EXPECT_TRUE(capture.contains("Detected existing variant manifest, will check for redownload"));
    EXPECT_EQ(snapshot(games_), before_games);
    EXPECT_EQ(snapshot(app_dir_), before_app);
    // The command switches to installing before the check and back to idle after it, with nothing
    // in between.
    EXPECT_EQ(state_events(), (std::vector<std::string>{installing(c.variant), idle()}));
    EXPECT_TRUE(payloads("patcher_state_changed").empty());
    EXPECT_TRUE(current_state().is_idle());
    // Reloads the patcher so that an entry added for this case does not carry over into the next
    // one.
    reset_patcher();
  }
}

TEST_F(InstallTest, AForcedInstallReplacesTheFoundVariantFolder) {
  for (bool other_folder : {false, true}) {
    SCOPED_TRACE(other_folder ? "into another folder" : "into the same folder");
    // Removes both install folders and the record, so each case starts from a fresh install.
    fs::remove_all(games_);
    fs::remove_all(root_ / "games2");
    fs::remove(manifest_file());
    reset_patcher();
    ASSERT_TRUE(install());
    write_file(variant_root() / "data/level1.dat", "tampered");
    // A tampered file and an extra folder; the final comparison with game_files shows the forced
    // install rebuilt the folder instead of patching it.
    fs::create_directories(variant_root() / "mods");
    write_file(variant_root() / "mods/extra.txt", "left over");
    app_->clear();

    list_fresh_install();
    const fs::path where = other_folder ? root_ / "games2" : games_;
    auto r = install("release", true, where);
    ASSERT_TRUE(r) << msg(r);

    EXPECT_EQ(testing::read_files(variant_root(where)), game_files());
    if (other_folder) {
      // Installing elsewhere also removes the variant folder found at the old place.
      EXPECT_FALSE(fs::exists(variant_root()));
    }
    auto stored = read_variant_manifest(manifest_file());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->install_root, variant_root(where));
    EXPECT_FALSE(stored->state);
    // The application folder holds only the variant record after the forced install.
    EXPECT_EQ(snapshot(app_dir_).size(), 1u);
    EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), verifying(), idle()}));
  }
}

TEST_F(InstallTest, AForcedInstallDeletesNoFolderOutsideTheLayout) {
  // A record that names a folder the launcher did not lay out.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.txt", "precious");
  GameVariantManifest record;
  // A record pointing at a folder outside the fixed layout under any install folder.
  record.install_root = elsewhere;
  record.variant = "release";
  record.current_version = kV1;
  record.manifest = content_->manifest;
  record.file_path = manifest_file();
  ASSERT_TRUE(write_variant_manifest(record));
  reset_patcher();
  list_fresh_install();
  const std::string stored = read_file(manifest_file());

  auto r = install("release", true);
  ASSERT_FALSE(r);
  // The error text is the io-error prefix, the refusal reason, and a quoted context line naming
  // the folder.
  EXPECT_TRUE(r.error().msg.starts_with("io error detected: ")) << r.error().msg;
  EXPECT_NE(r.error().msg.find("refusing to delete a folder outside the launcher's install layout"), std::string::npos)
      << r.error().msg;
  EXPECT_TRUE(r.error().msg.ends_with(pursewarden::quote("Failed to remove directory for variant release at " +
                                                         pursewarden::path_debug(elsewhere))))
      << r.error().msg;
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "precious");
  EXPECT_EQ(read_file(manifest_file()), stored);
  // The refusal comes before anything is created under the install folder.
  EXPECT_FALSE(fs::exists(games_));
  EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), idle()}));
}

TEST_F(InstallTest, AForcedInstallOverAFolderThatIsGoneFailsAndKeepsTheManifest) {
  ASSERT_TRUE(install());
  // The record still names a root that no longer exists.
  fs::remove_all(variant_root());
  const std::string stored = read_file(manifest_file());
  list_fresh_install();
  app_->clear();

  auto r = install("release", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("io error detected: ")) << r.error().msg;
  EXPECT_NE(r.error().msg.find("Failed to remove directory for variant release at"), std::string::npos)
      << r.error().msg;
  EXPECT_EQ(read_file(manifest_file()), stored);
  EXPECT_FALSE(fs::exists(variant_root()));
  // One request for this file means the failed forced install fetched no game file.
  EXPECT_EQ(host_->requests(compressed_path("Morrowgale.exe")), 1u);  // only the first install's
  EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), idle()}));
}

TEST_F(InstallTest, AnUnnormalRootBecomesAFolderUninstallCanRemove) {
  // Both spellings resolve to root_/games, and the second one ends in a separator.
  for (const fs::path& where : {root_ / "x" / ".." / "games" / ".", root_ / "." / "sub" / ".." / "games" / ""}) {
    SCOPED_TRACE(where.string());
    reset_patcher();
    auto r = install("release", false, where);
    ASSERT_TRUE(r) << msg(r);
    auto stored = read_variant_manifest(manifest_file());
    ASSERT_TRUE(stored) << stored.error().text();
    // The stored root is the normalized layout path, not the spelling that was passed in.
    EXPECT_EQ(stored->install_root, variant_root());
    EXPECT_EQ(testing::read_files(variant_root()), game_files());

    // A forced install replaces the folder, and the uninstall removes it.
    list_fresh_install();
    r = install("release", true, where);
    ASSERT_TRUE(r) << msg(r);
    // Uninstall removes the root the record names, so the record must hold a path it can find.
    auto removed = uninstall_variant(*launcher_, {"release"});
    ASSERT_TRUE(removed) << removed.error().msg;
    EXPECT_FALSE(fs::exists(variant_root()));
    EXPECT_FALSE(fs::exists(manifest_file()));
  }
}

// A relative root would land below the launcher's working folder: refused before anything is
// written, requested or announced.
TEST_F(InstallTest, ARelativeRootIsRefusedBeforeAnything) {
  // root_ expressed relative to the working folder, so the first case is a real relative path to
  // an otherwise valid place.
  const fs::path relative = root_.lexically_relative(fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const std::uint64_t requests = host_->total_requests();
  // "~" is not expanded, and an empty path fails with its own io error instead of the OS-validity
  // text.
  const std::pair<fs::path, std::string> cases[] = {
      {relative / "games", "this directory is not valid on this os: " + pursewarden::path_debug(relative / "games")},
      {"Games/x", "this directory is not valid on this os: \"Games/x\""},
      {"./x", "this directory is not valid on this os: \"./x\""},
      {"~/Games", "this directory is not valid on this os: \"~/Games\""},
      {"", "io error detected: Error { kind: InvalidInput, message: \"no install folder given\" }, \"\""},
  };
  for (const auto& [where, text] : cases) {
    // Force changes nothing: the path check runs before anything else.
    for (const bool force : {false, true}) {
      SCOPED_TRACE(where.string());
      app_->clear();
      EXPECT_EQ(msg(install("release", force, where)), text);
      EXPECT_TRUE(app_->events().empty());
    }
  }
  // Relative names are checked against the working folder, where a relative install would have
  // written.
  for (const char* written : {"TessaryStudios", "Games", "x", "~"}) EXPECT_FALSE(fs::exists(written)) << written;
  EXPECT_FALSE(fs::exists(root_ / "games"));
  EXPECT_FALSE(fs::exists(manifest_file()));
  // No request reached the host, not even one for a version manifest.
  EXPECT_EQ(host_->total_requests(), requests);
}

TEST_F(InstallTest, AVariantWhoseManifestFileBelongsToAnotherInstalledVariantIsRefused) {
  // "beta.1" and "beta.2" both map to variant_manifest_beta.json.
  const Version v2 = *Version::parse("1.1.0");
  tree_->add_version(v2, game_files());
  tree_->add_variant("beta.1", {kV1});
  tree_->add_variant("beta.2", {v2});
  tree_->write_master();
  reset_patcher();
  ASSERT_TRUE(install("beta.1")) << "first install";
  reset_patcher();
  const std::string stored = read_file(manifest_file("beta"));
  auto before_games = snapshot(games_);
  app_->clear();

  auto r = install("beta.2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("io error detected: ")) << r.error().msg;
  // The quotes come out escaped because the reason text is embedded quoted in the error message.
  EXPECT_NE(r.error().msg.find("belongs to installed variant \\\"beta.1\\\""), std::string::npos) << r.error().msg;
  EXPECT_EQ(read_file(manifest_file("beta")), stored);
  EXPECT_EQ(snapshot(games_), before_games);
  // Refused before the switch to installing, so no state event is sent.
  EXPECT_TRUE(state_events().empty());
  reset_patcher();
  EXPECT_NE(find_installed_variant(*launcher_->patcher.lock(), "beta.1"), nullptr);
}

TEST_F(InstallTest, RejectionsBeforeTheSwitchLeaveEverythingAlone) {
  struct Case {
    std::string name;
    std::string variant;
    // Set-up run on the shared fixture before the install. An ASSERT inside it returns only from
    // the lambda.
    std::function<void()> setup;
    std::string message;
  };
  // Cases run in order on one fixture. From the second case on, "release" stays installed; the
  // reset after each case restores the master manifest that the third case drops.
  std::vector<Case> cases = {
      {"unknown variant", "unknown", [] {}, "install not found: unknown"},
      {"installed at the latest version", "release",
       [&] {
         ASSERT_TRUE(install());
         reset_patcher();
       },
       "install not found: release"},
      {"no master manifest", "release", [&] { launcher_->patcher.lock()->master_manifest.reset(); },
       "master manifest is not yet initialized"},
      {"published name that is no folder name", "../evil",
       [&] {
         tree_->add_variant("../evil", {kV1});
         reset_patcher();
       },
       "io error detected: Error { kind: InvalidInput, message: \"invalid variant name\" }, \"../evil\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    app_->clear();
    // Snapshots the whole temporary tree, content included, so any written file shows up.
    auto before = snapshot(root_);
    EXPECT_EQ(msg(install(c.variant)), c.message);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(current_state().is_idle());
    reset_patcher();
  }
}

TEST_F(InstallTest, RejectionsAfterTheSwitchEndIdleAndWriteNothing) {
  // The variant lists the version, the master manifest's entries of it are cut. The plain entry
  // is looked up without the compressed flag and so is found whenever a compressed one is: a
  // missing compressed entry is the one rejection of the two.
  for (const bool keep_plain : {false, true}) {
    SCOPED_TRACE(keep_plain ? "only the plain entry" : "no entry");
    reset_patcher();
    {
      // Edits only the patcher's copy of the master manifest, which the reset at the top of each
      // case reloads.
      auto& versions = launcher_->patcher.lock()->master_manifest->versions;
      // With keep_plain, only the compressed entry of 1.0.0 is removed; without it, both entries
      // go.
      std::erase_if(versions, [&](const auto& e) { return e.version == kV1 && (e.is_compressed || !keep_plain); });
    }
    app_->clear();
    auto before = snapshot(root_);
    EXPECT_EQ(msg(install()), "could not find compressed version '1.0.0' in master manifest");
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), idle()}));
    EXPECT_TRUE(current_state().is_idle());
    // Zero requests overall: the manifests are looked up before anything is fetched, and
    // reset_patcher reads the tree directly.
    EXPECT_EQ(host_->total_requests(), 0u);
  }
}

TEST_F(InstallTest, AListedFileNamedLikeTheVersionManifestSettles) {
  // The scan never lists a file of that name: verification and repair must still agree on it.
  Files files = game_files();
  // A listed file whose name equals the version manifest's name, in a subfolder of the version.
  files["data/version_manifest.json"] = "{\"not\": \"a manifest\"}";
  const Version v2 = *Version::parse("1.1.0");
  tree_->add_version(v2, files);
  tree_->add_variant("modded", {v2});
  tree_->write_master();
  reset_patcher();

  auto r = install("modded");
  ASSERT_TRUE(r) << msg(r);
  EXPECT_EQ(testing::read_files(variant_root(games_, "modded")), files);
  // No repair was started, so verification accepted the file as written.
  EXPECT_TRUE(payloads("repair_progress").empty());
  auto stored = read_variant_manifest(manifest_file("modded"));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(stored->state);
}

TEST_F(InstallTest, FilesTheHostServesWrongAreRepairedUpToFiveTimes) {
  const std::string& good = game_files().at("data/levels/01.bin");
  std::string flipped = good;
  // Flipping bits in every byte keeps the size but changes the content, so only the checksum can
  // tell.
  for (auto& c : flipped) c = static_cast<char>(c ^ 0x5a);
  struct Case {
    std::string name;
    Fault fault;
    int repairs;
    bool fixed;
  };
  const std::vector<Case> cases = {
      {"cut short once", Fault::replace_body(testing::brotli_compress(good.substr(0, good.size() / 2))).once(), 1, true},
      {"wrong checksum once", Fault::replace_body(testing::brotli_compress(flipped)).once(), 1, true},
      {"wrong always", Fault::replace_body(testing::brotli_compress(flipped)), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(games_);
    fs::remove(manifest_file());
    reset_patcher();
    app_->clear();
    host_->set_fault(compressed_path("data/levels/01.bin"), c.fault);
    pursewarden::log::ScopedCapture capture(spdlog::level::info);

    auto r = install();
    // Each case ends in success, even when the repairs give up.
    ASSERT_TRUE(r) << msg(r);
    // Faults are cleared before the checks so that direct reads are not affected.
    host_->clear_faults();

    std::vector<std::string> warns, expected_warns;
    for (const auto& rec : capture.sink().records())
      if (rec.target == kTarget && rec.level == spdlog::level::warn) warns.push_back(rec.message);
    std::vector<std::string> expected_states = {installing(), verifying()};
    // Each repair adds a warning, a repairing state and a new verify. Five repairs give 13 states
    // in all: installing, verifying, five pairs, then idle.
    for (int i = 1; i <= c.repairs; ++i) {
      expected_warns.push_back("Broken state detected! Will repair! Attempt: " + std::to_string(i) + " of 5");
      expected_states.push_back(repairing());
      expected_states.push_back(verifying());
    }
    expected_states.push_back(idle());
    EXPECT_EQ(warns, expected_warns);
    EXPECT_EQ(state_events(), expected_states);
    EXPECT_FALSE(payloads("repair_progress").empty());

    auto stored = read_variant_manifest(manifest_file());
    ASSERT_TRUE(stored) << stored.error().text();
    if (c.fixed) {
      EXPECT_EQ(testing::read_files(variant_root()), game_files());
      EXPECT_FALSE(stored->state);
    } else {
      ASSERT_TRUE(stored->state);
      EXPECT_EQ(stored->state->kind, VersionState::Kind::Broken);
      ASSERT_EQ(stored->state->diff.size(), 1u);
      EXPECT_EQ(stored->state->diff[0].relative_path, "data/levels/01.bin");
      auto p = launcher_->patcher.lock();
      ASSERT_EQ(p->installed_variants.size(), 1u);
      // The patcher's installed entry holds the same broken state as the file on disk.
      EXPECT_EQ(p->installed_variants[0].state, stored->state);
    }
    EXPECT_TRUE(current_state().is_idle());
  }
}

TEST_F(InstallTest, AGameFileTheHostCannotServeFailsTheInstallAndKeepsWhatArrived) {
  struct Case {
    std::string name;
    Fault fault;
    bool exact;  // the text of a fetch of the same path is the command's text
  };
  const std::vector<Case> cases = {
      {"404", Fault::with_status(404), true},
      {"connection cut mid-body", Fault::cut(100).once(), false},
  };
  // Only this file's compressed copy is faulted; the other three are served normally.
  const std::string faulty = compressed_path("data/levels/01.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(games_);
    fs::remove(manifest_file());
    reset_patcher();
    app_->clear();
    host_->set_fault(faulty, c.fault);

    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with("request error: ")) << r.error().msg;
    if (c.exact) {
      // A direct fetch of the same path through a client on the same content settings gives the
      // text the command must pass on unchanged.
      auto client = HttpClient::create(launcher_->content);
      ASSERT_TRUE(client);
      auto direct = fetch_file(std::nullopt, root_ / "probe.bin", *client, faulty, ProgressSender{}, Transfer::Staged);
      ASSERT_FALSE(direct);
      EXPECT_EQ(r.error().msg, error_message(direct.error()));
    }
    host_->clear_faults();

    // The other workers went on; the record names the target version.
    for (const auto& [path, bytes] : game_files()) {
      if (path != "data/levels/01.bin") {
        EXPECT_EQ(read_file(variant_root() / path), bytes) << path;
      }
    }
    auto stored = read_variant_manifest(manifest_file());
    ASSERT_TRUE(stored) << stored.error().text();
    // The record is written even though the install failed, and it holds no state.
    EXPECT_EQ(stored->current_version, kV1);
    EXPECT_FALSE(stored->state);
    // No verify follows a failed transfer.
    EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), idle()}));
    EXPECT_TRUE(payloads("patcher_state_changed").empty());
    EXPECT_TRUE(current_state().is_idle());
  }
}

TEST_F(InstallTest, AVersionManifestTheHostCannotServeFailsBeforeAnythingIsWritten) {
  // Either manifest failing ends the install, each in turn.
  for (const std::string path : {"1.0.0/version_manifest.json", "1.0.0_compressed/version_manifest.json"}) {
    SCOPED_TRACE(path);
    app_->clear();
    host_->set_fault(path, Fault::with_status(404));
    auto r = install();
    ASSERT_FALSE(r);
    // Direct fetch of the same manifest through the launcher's content settings, for the exact
    // error text.
    auto direct = fetch_json(launcher_->content, path, pursewarden::json::read_version_manifest);
    ASSERT_FALSE(direct);
    EXPECT_EQ(r.error().msg, error_message(direct.error()));
    host_->clear_faults();

    // Neither the install folder nor the record exists, since both manifests come first.
    EXPECT_FALSE(fs::exists(games_));
    EXPECT_FALSE(fs::exists(manifest_file()));
    EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), idle()}));
    EXPECT_TRUE(current_state().is_idle());
  }
}

TEST_F(InstallTest, AManifestPathLeavingTheInstallFolderIsRefused) {
  // A parent step at the top, one that climbs out through a subfolder, and an absolute path.
  for (const std::string hostile : {"../escape", "data/../../escape", "/escape"}) {
    SCOPED_TRACE(hostile);
    VersionManifest m = content_->manifest;
    // Only the plain list is changed; the compressed list still matches the served files.
    m.items[0].relative_path = hostile;
    publish_manifest(content_->plain.path, m);
    app_->clear();
    host_->reset_counters();

    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find("refused path outside the install folder"), std::string::npos) << r.error().msg;
    EXPECT_FALSE(fs::exists(games_));
    EXPECT_FALSE(fs::exists(manifest_file()));
    EXPECT_FALSE(fs::exists(root_ / "escape"));
    // Only the two manifests were requested, so the paths are checked before any game file is
    // fetched.
    EXPECT_EQ(host_->total_requests(), 2u);  // the two version manifests, no game file
    EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), idle()}));
  }
}

TEST_F(InstallTest, ManifestsThatDoNotPairUpAreCompletedByTheRepair) {
  // The plain list in reverse order, the compressed one without its last file.
  VersionManifest plain = content_->manifest;
  // Reversing the plain list tests that items are paired by path, not by position.
  std::reverse(plain.items.begin(), plain.items.end());
  publish_manifest(content_->plain.path, plain);
  VersionManifest compressed = content_->compressed_manifest;
  // The compressed list lacks a file, so only three are downloaded and one repair must fetch the
  // fourth.
  compressed.items.pop_back();
  publish_manifest(content_->compressed.path, compressed);
  pursewarden::log::ScopedCapture capture(spdlog::level::info);

  auto r = install();
  ASSERT_TRUE(r) << msg(r);
  EXPECT_TRUE(capture.contains("Download: Attempting to download 3 files based on fetched version manifest"));
  EXPECT_TRUE(capture.contains("Broken state detected! Will repair! Attempt: 1 of 5"));
  EXPECT_FALSE(capture.contains("Broken state detected! Will repair! Attempt: 2 of 5"));
  EXPECT_EQ(testing::read_files(variant_root()), game_files());
  std::uint64_t bytes = 0;
  for (const auto& item : compressed.items) bytes += item.metadata.file_size;
  // The install's own progress counts only the three listed compressed files.
  EXPECT_EQ(payloads("install_progress").back(), (TransferProgress{3, 3, bytes, bytes, 0}.to_json()));
}

TEST_F(InstallTest, AnInstallWaitsForThePatcherStateThenChecksTheActivityState) {
  // Both cases show the activity state is read only after the patcher lock has been gained.
  for (bool still_busy : {true, false}) {
    SCOPED_TRACE(still_busy ? "state still busy" : "state idle again");
    fs::remove_all(games_);
    fs::remove(manifest_file());
    reset_patcher();
    app_->clear();
    const ActivityState busy = ActivityState::verify("offline", kV1, VerifyMode::Metadata);
    // A busy state for another variant, set before the install starts.
    launcher_->app_state.lock()->state = busy;

    pursewarden::log::ScopedCapture capture(spdlog::level::info);
    std::future<CommandStatus> running;
    {
      // Holding the patcher lock makes the install block after its first log line.
      auto held = launcher_->patcher.lock();
      running = std::async(std::launch::async, [&] { return install(); });
      while (!capture.contains("Installing variant \"release\"!")) std::this_thread::yield();
      EXPECT_NE(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
      // Frees the activity state while the patcher is still held, before the install can read it.
      if (!still_busy) launcher_->app_state.lock()->state = ActivityState::idle();
    }
    // The lock was released when the block ended, so the install can now finish.
    auto r = running.get();
    if (still_busy) {
      EXPECT_EQ(msg(r), "state is locked, cannot switch to other task!");
      // A refused switch leaves the busy state in place and sends nothing.
      EXPECT_EQ(current_state(), busy);
      EXPECT_TRUE(app_->events().empty());
      EXPECT_FALSE(fs::exists(games_));
    } else {
      ASSERT_TRUE(r) << msg(r);
      EXPECT_EQ(state_events(), (std::vector<std::string>{installing(), verifying(), idle()}));
    }
  }
}

TEST(DownloadFileTask, FetchesOneFileUnderItsPermitsAndAlwaysGivesThemBack) {
  std::string tmpl = (fs::temp_directory_path() / "download_task_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  ContentTree tree(root / "content");
  const VersionContent& content = tree.add_version(kV1, game_files());
  ContentHost host(tree.root());

  auto client = HttpClient::create(testing::content_at(host.base_url()));
  ASSERT_TRUE(client);
  // A single disk permit, so try_acquire below succeeding shows the task gave it back.
  auto writes = std::make_shared<const DiskWrites>(std::make_shared<Permits>(1));
  auto find = [](const VersionManifest& m, const std::string& p) {
    for (const auto& item : m.items)
      if (item.relative_path == p) return item;
    throw std::runtime_error(p);
  };
  const VersionItem plain = find(content.manifest, "data/levels/01.bin");
  const VersionItem compressed = find(content.compressed_manifest, "data/levels/01.bin");
  const fs::path local = root / "install" / "data/levels/01.bin";

  {
    pursewarden::log::ScopedCapture capture(spdlog::level::info);
    auto [sender, receiver] = make_channel<ProgressUpdate>(kProgressChannelCapacity);
    // Downloads the compressed copy into local and checks it against the plain item.
    auto r = download_file_task(
        {local, content.compressed.path, compressed, plain, writes, *client, std::move(sender), root / "install", {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_file(local), game_files().at("data/levels/01.bin"));
    EXPECT_EQ(capture.messages(kTarget),
              (std::vector<std::string>{"Starting to download file: '" + pursewarden::path_debug(local) + "'",
                                        "Download: Completed download of 'Some(\"01.bin\")'"}));
    std::uint64_t bytes = 0;
    // The loop ends once the task has finished and the moved-in sender is gone.
    while (auto m = receiver.recv()) {
      EXPECT_EQ(m->kind, ProgressUpdate::Kind::Bytes);  // the install counts bytes only
      bytes += m->bytes;
    }
    // Byte updates add up to exactly the compressed size.
    EXPECT_EQ(bytes, compressed.metadata.file_size);
    EXPECT_TRUE(writes->disk->try_acquire());
    EXPECT_TRUE(writes->staging->try_acquire());
  }
  {
    // A 404 on the compressed copy makes the second download fail.
    host.set_fault(content.compressed.path.string() + "/data/levels/01.bin", Fault::with_status(404));
    auto r = download_file_task(
        {root / "install" / "other.bin", content.compressed.path, compressed, plain, writes, *client, ProgressSender{},
         root / "install", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::RequestError);
    // The permits come back on failure as well as on success.
    EXPECT_TRUE(writes->disk->try_acquire());
    EXPECT_TRUE(writes->staging->try_acquire());
  }
  // The host is stopped before its folder is removed.
  host.stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessary::commands
