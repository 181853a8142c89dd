// Long operations started at the same time from several threads: they take turns as the locks
// say, none deadlocks, a claim made while another operation runs is refused, and the activity
// state ends Idle.
#include "content_host.hpp"
#include "content_tree.hpp"
#include "root_disk.hpp"
#include "patch_maker.hpp"
#include "patch_tree.hpp"
#include "test_launcher.hpp"
#include "pursewarden/json.hpp"
#include "pursewarden/semver.hpp"
#include "tessary/commands/init.hpp"
#include "tessary/commands/install.hpp"
#include "tessary/commands/manage.hpp"
#include "tessary/commands/update.hpp"
#include "tessary/commands/verify.hpp"
#include "tessary/http.hpp"
#include "tessary/state.hpp"
#include "tessary/variants.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::GameVariantManifest;
using pursewarden::VersionState;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::write_file;
using Millis = std::chrono::milliseconds;

const Version kV100 = *Version::parse("1.0.0");
const Version kV110 = *Version::parse("1.1.0");
const Version kV120 = *Version::parse("1.2.0");
constexpr std::int64_t kLongAgo = 1'600'000'000;
const std::string kLocked = "state is locked, cannot switch to other task!";
const std::string kOfflineMissing = "could not find variant 'offline' in master manifest";

const Files& files_100() {
  static const Files files = {
      {"Morrowgale.exe", testing::random_bytes(20'000, 1)},
      {"data/level1.dat", "level one"},
      {"data/levels/02.bin", testing::random_bytes(8'000, 2)},
      {"data/old.txt", "gone with 1.1.0"},
  };
  return files;
}
const Files& files_110() {
  static const Files files = {
      {"Morrowgale.exe", testing::random_bytes(20'000, 1).substr(0, 15'000) + testing::random_bytes(3'000, 11)},
      {"data/level1.dat", "level one, revised"},
      {"data/levels/02.bin", testing::random_bytes(8'000, 2)},
      {"data/new.bin", testing::random_bytes(6'000, 12)},
  };
  return files;
}
const Files& files_120() {
  static const Files files = {
      {"Offline.exe", testing::random_bytes(18'000, 21)},
      {"data/offline.dat", testing::random_bytes(9'000, 22)},
  };
  return files;
}

// Ends the process when the guarded block does not finish in time, so a deadlock fails the
// test instead of hanging the run.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::cerr << "watchdog: " << what << " did not finish within " << limit.count()
                      << " s; the operations deadlocked" << std::endl;
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// One activity state as announced to the page.
struct Shown {
  std::string kind;     // "Idle", "Installing", ...
  std::string variant;  // empty for Idle and Refresh
  std::string detail;   // the mode of Verify, the text of Refresh
  std::string text() const { return kind + (variant.empty() ? "" : " " + variant) + (detail.empty() ? "" : " " + detail); }
};

std::vector<Shown> shown_states(const RecordingAppHandle& app) {
  std::vector<Shown> out;
  for (const auto& e : app.events("app_state_changed")) {
    auto doc = pursewarden::json::parse(e.payload);
    EXPECT_TRUE(doc) << e.payload;
    if (!doc) continue;
    for (const auto& [key, value] : doc->members()) {
      if (key != "state") continue;
      Shown s;
      if (value.is_string()) {
        s.kind = value.as_string();
      } else {
        const auto& [kind, fields] = value.members().front();
        s.kind = kind;
        if (fields.is_string()) s.detail = fields.as_string();
        for (const auto& [name, field] : fields.members()) {
          if (name == "variant") s.variant = field.as_string();
          if (name == "mode") s.detail = field.as_string();
        }
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Cuts the announced states at every Idle; each run between two Idles must be the states of
// one command, so that no two operations ever showed their states at once. Returns what breaks
// that rule. Two things the locks allow are accepted:
// - a refresh's claim overwritten by a verification that held PatcherState before it
//   (verifications switch without a claim);
// - a repair's or an uninstall's run cut in two by a stray Idle: a guard is dropped after its
//   command released PatcherState, and a verification that failed before it switched still
//   returns the state to Idle, over the claim of the command that took the lock next.
std::vector<std::string> interleavings(const std::vector<Shown>& states) {
  std::vector<std::string> broken;
  std::vector<Shown> run, previous;
  auto judge = [&] {
    if (run.empty()) return;
    const Shown& first = run.front();
    const bool cut = previous.size() == 1 && run.size() == 1 &&
                     ((previous[0].kind == "Repair" && first.kind == "Verify" && first.detail == "Full" &&
                       previous[0].variant == first.variant) ||
                      (previous[0].kind == "UnInstalling" && first.kind == "Refresh" &&
                       first.detail == "Refreshing after uninstall"));
    previous = run;
    if (cut) {
      run.clear();
      return;
    }
    auto allowed = [&](const Shown& s, std::size_t i) {
      const bool same = s.variant == first.variant;
      if (first.kind == "Installing") return same && (s.kind == "Repair" || (s.kind == "Verify" && s.detail == "Full"));
      if (first.kind == "Patching") {
        if (s.kind == "Refresh") return s.detail == "Refreshing patcher after update" && i + 1 == run.size();
        return same && (s.kind == "Patching" || s.kind == "Repair" || (s.kind == "Verify" && s.detail == "Metadata"));
      }
      if (first.kind == "Repair") return same && i == 1 && s.kind == "Verify" && s.detail == "Full";
      if (first.kind == "UnInstalling") return i == 1 && s.kind == "Refresh" && s.detail == "Refreshing after uninstall";
      if (first.kind == "Refresh" && first.detail == "Initialize manifests") return i == 1 && s.kind == "Verify";
      return false;  // a verification, or a state no command starts with, stands alone
    };
    // A verification of either mode stands alone (a repair starts with a Full one).
    bool ok = true;
    for (std::size_t i = 1; i < run.size(); ++i) ok = ok && allowed(run[i], i);
    if (!ok) {
      std::string text;
      for (const auto& s : run) text += (text.empty() ? "" : " -> ") + s.text();
      broken.push_back(text);
    }
    run.clear();
  };
  for (const auto& s : states) {
    if (s.kind == "Idle") judge();
    else run.push_back(s);
  }
  judge();
  return broken;
}

std::size_t runs_starting_with(const std::vector<Shown>& states, const std::string& kind) {
  std::size_t n = 0;
  bool after_idle = true;
  for (const auto& s : states) {
    if (after_idle && s.kind == kind) ++n;
    after_idle = s.kind == "Idle";
  }
  return n;
}

// An error text, or none for success.
using Outcome = std::optional<std::string>;
template <class T>
Outcome outcome_of(const CommandResult<T>& r) {
  return r ? Outcome{} : Outcome{r.error().msg};
}
std::string show(const Outcome& o) { return o ? "rejected: " + *o : "resolved"; }

// Runs every call on its own thread, all released at once; waits for all of them.
std::vector<Outcome> run_together(const std::vector<std::function<Outcome()>>& calls) {
  std::vector<Outcome> outcomes(calls.size());
  std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = calls[i]();
      });
    }
  }
  return outcomes;
}

platform::Disk ssd() { return testing::root_disk(platform::MediaKind::SolidState, "/dev/concurrency-test"); }

// Versions 1.0.0 and 1.1.0 of "release" (with the patch step) and 1.2.0 of "offline" on a
// loopback host where every request takes a little while.
class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "concurrency_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    tree_->add_version(kV100, files_100());
    tree_->add_version(kV110, files_110());
    tree_->add_version(kV120, files_120());
    testing::add_patch_step(*tree_, kV100, kV110);
    tree_->add_variant("release", {kV100, kV110});
    tree_->add_variant("offline", {kV120});
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());
    for (const auto& e : fs::recursive_directory_iterator(tree_->root())) {
      if (e.is_regular_file()) slow_.push_back(fs::relative(e.path(), tree_->root()).generic_string());
    }
    slow_down(Millis(15));
  }
  void TearDown() override {
    host_->stop();
    fs::remove_all(root_);
  }

  void slow_down(Millis delay) {
    for (const auto& path : slow_) host_->set_fault(path, Fault::delayed(delay));
  }

  // Fresh folders and records for one round.
  void new_round(const std::string& name) {
    round_ = root_ / name;
    fs::create_directories(round_ / "app");
    app_ = std::make_shared<RecordingAppHandle>();
  }
  void load_records() {
    auto state = new_patcher_state(round_ / "app");
    ASSERT_TRUE(state) << state.error().text();
    state->master_manifest = tree_->master();
    ASSERT_TRUE(check_for_updates(*state));
    launcher_ = testing::make_launcher(app_, std::move(state).value(), host_->base_url(), {ssd()});
    app_state_ = &launcher_->app_state;
    patcher_ = &launcher_->patcher;
  }

  fs::path variant_root(const std::string& variant) const {
    return round_ / "games" / "TessaryStudios" / "Morrowgale" / variant;
  }
  fs::path manifest_file(const std::string& variant) const {
    return round_ / "app" / ("variant_manifest_" + variant + ".json");
  }

  // The version's files and a variant manifest, as a finished install leaves them.
  void install_directly(const std::string& variant, const Version& version) {
    const auto& content = tree_->version(version);
    GameVariantManifest record;
    record.install_root = variant_root(variant);
    record.variant = variant;
    record.current_version = version;
    record.manifest = content.manifest;
    record.manifest.game_root.clear();
    record.manifest.manifest_path.clear();
    record.compressed_manifest = content.compressed_manifest;
    record.compressed_manifest->game_root.clear();
    record.compressed_manifest->manifest_path.clear();
    record.file_path = manifest_file(variant);
    for (auto& item : record.manifest.items) {
      const fs::path file = record.install_root / item.relative_path;
      fs::create_directories(file.parent_path());
      write_file(file, content.files.at(item.relative_path.generic_string()));
      const timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      item.last_modified = kLongAgo;
    }
    ASSERT_TRUE(write_variant_manifest(record));
  }
  void damage_release() { write_file(variant_root("release") / "data/level1.dat", "level one, damaged"); }

  void expect_installed(const std::string& variant, const Version& version) {
    SCOPED_TRACE(variant + " " + version.to_string());
    auto stored = read_variant_manifest(manifest_file(variant));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->current_version, version);
    EXPECT_FALSE(stored->state);
    EXPECT_TRUE(testing::read_files(variant_root(variant)) == tree_->version(version).files);
  }

  std::vector<std::string> installed_names() {
    std::vector<std::string> names;
    for (const auto& r : patcher_->lock()->installed_variants) names.push_back(r.variant);
    return names;
  }

  // The shared checks after a race: one command's states at a time, Idle at the end.
  void expect_took_turns() {
    const auto states = shown_states(*app_);
    std::string all;
    for (const auto& s : states) all += "  " + s.text() + "\n";
    EXPECT_TRUE(interleavings(states).empty()) << "states of two operations overlapped:\n"
                                               << ::testing::PrintToString(interleavings(states)) << "\nall:\n"
                                               << all;
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().kind, "Idle") << all;
    EXPECT_TRUE(app_state_->lock()->state.is_idle());
  }

  // Waits until some operation shows a non-Idle state; false after `limit`.
  bool busy_within(Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!app_state_->lock()->state.is_idle()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  fs::path root_, round_;
  std::unique_ptr<ContentTree> tree_;
  std::unique_ptr<ContentHost> host_;
  std::vector<std::string> slow_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<Launcher> launcher_;
  SharedAppState* app_state_ = nullptr;
  SharedPatcherState* patcher_ = nullptr;
};

TEST_F(ConcurrencyTest, InstallAndUpdateTakeTurnsAndAClaimMeanwhileIsRefused) {
  // Each operation keeps its state for a while: one file of each comes late.
  host_->set_fault("1.2.0_compressed/Offline.exe", Fault::delayed(Millis(400)));
  host_->set_fault("patches/1.0.0_1.1.0/Morrowgale.exe.patch", Fault::delayed(Millis(400)));

  for (const bool install_first : {true, false}) {
    SCOPED_TRACE(install_first ? "install started first" : "update started first");
    new_round(install_first ? "install_first" : "update_first");
    install_directly("release", kV100);
    load_records();
    Watchdog watchdog(std::chrono::seconds(90), "install and update");

    auto install = [&] {
      return outcome_of(install_variant(*launcher_, {"offline", round_ / "games", false}));
    };
    auto update = [&] { return outcome_of(update_variant(*launcher_, {"release"})); };

    Outcome first, second, refresh;
    {
      std::jthread a([&] { first = install_first ? install() : update(); });
      ASSERT_TRUE(busy_within(Millis(30'000)));
      std::jthread b([&] { second = install_first ? update() : install(); });
      // A refresh claims the activity state before it waits for PatcherState: refused at once.
      host_->reset_counters();
      refresh = outcome_of(update_patcher(*launcher_));
      EXPECT_EQ(host_->requests("pursewarden_manifest.json"), 0u);
    }
    EXPECT_EQ(refresh, kLocked);
    EXPECT_FALSE(first) << show(first);
    EXPECT_FALSE(second) << show(second);

    expect_installed("offline", kV120);
    expect_installed("release", kV110);
    expect_took_turns();
    const auto states = shown_states(*app_);
    EXPECT_EQ(runs_starting_with(states, "Installing"), 1u);
    EXPECT_EQ(runs_starting_with(states, "Patching"), 1u);
    // The one started first ran first.
    for (const auto& s : states) {
      if (s.kind == "Installing" || s.kind == "Patching") {
        EXPECT_EQ(s.kind, install_first ? "Installing" : "Patching");
        break;
      }
    }
  }
}

TEST_F(ConcurrencyTest, ManyVerificationsAtOnceTakeTurns) {
  new_round("verifies");
  install_directly("release", kV100);
  install_directly("offline", kV120);
  damage_release();
  load_records();
  Watchdog watchdog(std::chrono::seconds(90), "verifications");

  std::vector<std::vector<std::string>> broken(8);
  std::vector<std::function<Outcome()>> calls;
  for (std::size_t i = 0; i < broken.size(); ++i) {
    if (i % 2 == 0) {
      calls.push_back([&, i] {
        auto r = verify_variant_all(*launcher_);
        if (r) broken[i] = *r;
        return outcome_of(r);
      });
    } else {
      const std::string name = i % 4 == 1 ? "release" : "offline";
      calls.push_back([&, name] { return outcome_of(verify_variant(*launcher_, {name})); });
    }
  }
  const auto outcomes = run_together(calls);

  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_FALSE(outcomes[i]) << i << ": " << show(outcomes[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(broken[i], std::vector<std::string>{"release"}) << i;
    }
  }
  // Every run ended with its own report.
  EXPECT_EQ(app_->events("patcher_state_changed").size(), calls.size());
  {
    auto locked = patcher_->lock();
    const auto* release = find_installed_variant(*locked, "release");
    const auto* offline = find_installed_variant(*locked, "offline");
    ASSERT_TRUE(release && offline);
    ASSERT_TRUE(release->state);
    EXPECT_EQ(release->state->kind, VersionState::Kind::Broken);
    EXPECT_FALSE(offline->state);
  }
  expect_took_turns();
  for (const auto& s : shown_states(*app_)) EXPECT_TRUE(s.kind == "Idle" || s.kind == "Verify") << s.text();
}

TEST_F(ConcurrencyTest, VerifyAllRepairUninstallAndRefreshRacing) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    new_round("race_" + std::to_string(round));
    install_directly("release", kV100);
    install_directly("offline", kV120);
    damage_release();
    load_records();
    Watchdog watchdog(std::chrono::seconds(90), "verify, repair, uninstall and refresh");

    std::vector<std::string> broken;
    std::vector<std::function<Outcome()>> calls = {
        [&] {
          auto r = verify_variant_all(*launcher_);
          if (r) broken = *r;
          return outcome_of(r);
        },
        [&] { return outcome_of(repair_variant(*launcher_, {"release"})); },
        [&] { return outcome_of(uninstall_variant(*launcher_, {"offline"})); },
        [&] { return outcome_of(repair_variant(*launcher_, {"offline"})); },
        [&] { return outcome_of(verify_variant(*launcher_, {"release"})); },
    };
    // The refresh joins in every other round: it claims the state before it waits for the lock.
    if (round % 2 == 1) calls.push_back([&] { return outcome_of(update_patcher(*launcher_)); });
    const auto outcomes = run_together(calls);
    const Outcome &verify_all = outcomes[0], &repair_release = outcomes[1], &uninstall = outcomes[2],
                  &repair_offline = outcomes[3], &verify_release = outcomes[4];

    // A claim made while another operation showed its state is refused; a name removed by
    // the uninstall is missing for whoever comes after it. Nothing else may go wrong.
    EXPECT_TRUE(!verify_all || *verify_all == kOfflineMissing) << show(verify_all);
    if (!verify_all) {
      EXPECT_TRUE(broken.empty() || broken == std::vector<std::string>{"release"}) << ::testing::PrintToString(broken);
    }
    EXPECT_TRUE(!repair_release || *repair_release == kLocked) << show(repair_release);
    EXPECT_TRUE(!uninstall || *uninstall == kLocked) << show(uninstall);
    EXPECT_TRUE(!repair_offline || *repair_offline == kLocked || *repair_offline == kOfflineMissing)
        << show(repair_offline);
    EXPECT_FALSE(verify_release) << show(verify_release);
    // The refresh verifies the names it read; one uninstalled meanwhile is missing then.
    if (calls.size() > 5) {
      EXPECT_TRUE(!outcomes[5] || *outcomes[5] == kLocked || *outcomes[5] == kOfflineMissing) << show(outcomes[5]);
    }

    // What is on disk and in the records agrees with the outcomes.
    if (!repair_release) expect_installed("release", kV100);
    if (!uninstall) {
      EXPECT_FALSE(fs::exists(variant_root("offline")));
      EXPECT_FALSE(fs::exists(manifest_file("offline")));
    } else {
      expect_installed("offline", kV120);
    }
    const auto names = installed_names();
    const std::set<std::string> expected_names =
        uninstall ? std::set<std::string>{"release", "offline"} : std::set<std::string>{"release"};
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected_names);
    expect_took_turns();
  }
}

}  // namespace
}  // namespace tessary::commands
