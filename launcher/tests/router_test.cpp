/*
 * Tests dispatch_command, which maps a command name and its JSON arguments to a launcher operation
 * and answers through a CommandResolver. RouterTest builds on the operations fixture: a Launcher
 * wired to fake folders and a fake process table, disk and opener doubles that can be held at a
 * Gate, memory figures that can throw, and an app handle that can throw on chosen state events. A
 * RecordingResolver writes into a shared Reply, which holds the first answer and the thread it
 * came from. check() dispatches one Case and asserts its timing and result: a sync command answers
 * on the calling thread before the router returns, a task command answers from another thread, and
 * there is exactly one answer.
 */
#include "tessary/router.hpp"

#include "operations_fixture.hpp"
#include "pursewarden/json.hpp"
#include "tessary/folders.hpp"
#include "tessary/self_update.hpp"
#include "pursewarden/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tessary::commands::test {
namespace {

namespace pj = pursewarden::json;
using platform::KnownFolder;
using testing::FakeKnownFolders;
using testing::FakeOpener;
using testing::FakeProcessTable;

// What a call's resolver saw.
struct Reply {
  // The router may answer from another thread, so every field is read and written under this
  // mutex.
  std::mutex mutex;
  std::condition_variable cv;
  // Counts every answer. Only the first one fills ok, json and thread, so a second answer shows up
  // as answers > 1.
  int answers = 0;
  bool ok = false;
  std::string json;
  std::thread::id thread;
  // Set by the resolver's destructor, which shows the router released the resolver.
  bool dropped = false;

  // Waits for the first answer (the bound only ends a test that hangs).
  bool wait() {
    std::unique_lock lock(mutex);
    // Returns false if the bound runs out with no answer.
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return answers > 0; });
  }
  bool answered() {
    std::lock_guard lock(mutex);
    return answers > 0;
  }
};

class RecordingResolver final : public CommandResolver {
 public:
  explicit RecordingResolver(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  // The Reply outlives the resolver through the shared pointer, so the test can still read
  // `dropped` after the router destroys it.
  ~RecordingResolver() override {
    std::lock_guard lock(reply_->mutex);
    reply_->dropped = true;
  }
  void resolve(std::string json) override { record(true, std::move(json)); }
  void reject(std::string json) override { record(false, std::move(json)); }

 private:
  void record(bool ok, std::string json) {
    {
      std::lock_guard lock(reply_->mutex);
      if (++reply_->answers == 1) {
        reply_->ok = ok;
        reply_->json = std::move(json);
        reply_->thread = std::this_thread::get_id();
      }
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    reply_->cv.notify_all();
  }
  std::shared_ptr<Reply> reply_;
};

// Holds every caller that passes it while it is armed, until it is opened.
class Gate {
 public:
  // Resets open_ too, so a gate that was opened before holds callers again.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    open_ = false;
  }
  // Also disarms, so callers that arrive later pass straight through instead of waiting for
  // another open.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      armed_ = false;
    }
    cv_.notify_all();
  }
  // Unarmed, it returns at once. Armed, it counts the caller in and notifies wait_inside, which
  // shares this condition variable, then blocks until open() sets open_.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  // True once at least n callers are held; false if the bound runs out.
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return inside_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false, open_ = false;
  int inside_ = 0;
};

class GatedDisks final : public platform::DiskProvider {
 public:
  explicit GatedDisks(Gate& gate) : gate_(gate) {}
  // Every disk listing passes the gate, so an armed gate holds any command that looks up disks.
  std::vector<platform::Disk> list_disks() const override {
    gate_.pass();
    auto disk = testing::root_disk();
    // 100 << 30 is 107,374,182,400 bytes total and 40 << 30 is 42,949,672,960 available;
    // get_disk_space is expected to report their difference, 64,424,509,440, as used.
    disk.total_space = 100ull << 30;
    disk.available_space = 40ull << 30;
    return {disk};
  }

 private:
  Gate& gate_;
};

class GatedOpener final : public platform::Opener {
 public:
  explicit GatedOpener(Gate& gate) : gate_(gate) {}
  std::optional<std::string> open_folder(const fs::path& folder) const override {
    // The gate comes first, so a call can be held even when the fault will make it throw.
    gate_.pass();
    return inner.open_folder(folder);
  }
  std::optional<std::string> open_uri(std::string_view uri) const override {
    gate_.pass();
    if (fault) throw std::runtime_error("opener gone");
    return inner.open_uri(uri);
  }
  FakeOpener inner;
  // Atomic, because the test sets it while task threads may read it.
  std::atomic<bool> fault{false};

 private:
  Gate& gate_;
};

// Memory figures that can be made to throw.
class Memory final : public platform::MemoryInfo {
 public:
  platform::MemoryStatus memory_status() const override {
    if (fault) throw std::runtime_error("meminfo unreadable");
    // 16 GiB total and 8.5 GiB available; get_ram is expected to answer [16,8].
    return {16ull << 30, (8ull << 30) + (512ull << 20)};
  }
  std::atomic<bool> fault{false};
};

// Passes events on to the recording handle; throws bad_alloc for a state switch naming `fault_on`.
class FaultyAppHandle final : public AppHandle {
 public:
  explicit FaultyAppHandle(std::shared_ptr<RecordingAppHandle> inner) : inner_(std::move(inner)) {}
  pursewarden::Result<void, std::string> emit(std::string_view event, const std::string& payload) override {
    {
      std::lock_guard lock(mutex_);
      // Only an "app_state_changed" event whose payload contains fault_on throws; an empty
      // fault_on turns the fault off. The lock keeps set_fault on the test thread from racing task
      // threads.
      if (!fault_on.empty() && event == "app_state_changed" && payload.find(fault_on) != std::string::npos)
        throw std::bad_alloc();
    }
    // Events that do not throw reach the recording handle, so tests still see them in app_.
    return inner_->emit(event, payload);
  }
  void set_fault(std::string word) {
    std::lock_guard lock(mutex_);
    fault_on = std::move(word);
  }

 private:
  std::shared_ptr<RecordingAppHandle> inner_;
  std::mutex mutex_;
  std::string fault_on;
};

// One call and how it should end: the exact JSON text, or its beginning when `json` ends with "...".
struct Case {
  const char* name;
  std::string args;
  bool ok;
  std::string json;
};

// The commands that check() expects to answer on the calling thread before dispatch returns; every
// other name is treated as a task command.
bool sync_command(std::string_view name) {
  for (const char* s : {"get_ram", "get_vram", "get_disk_kind", "get_disk_space", "is_process_running",
                        "kill_process_by_name", "validate_install_path", "get_default_install_path"})
    if (name == s) return true;
  return false;
}

// Writes `text` as a JSON string literal with escapes, so paths and manifest text can be placed
// inside argument JSON.
std::string quoted(const std::string& text) {
  std::string out;
  pj::write_string(out, text);
  return out;
}

// The published content of the fixture on the loopback host, a launcher around it whose machine
// parts are doubles, and a way to call the router and see the answer.
class RouterTest : public OperationsTest {
 public:
  void SetUp() override {
    OperationsTest::SetUp();
    // The logs folder under state is the one open_launcher_log_file_folder is expected to open.
    for (const char* sub : {"config", "state/TessaryLauncher/logs", "documents", "games"})
      fs::create_directories(root_ / sub);
    // Only Config, State and Documents are known; clearing this map makes every folder lookup fail
    // in the failure test.
    folders_ = std::make_shared<FakeKnownFolders>(std::map<KnownFolder, fs::path>{
        {KnownFolder::Config, root_ / "config"},
        {KnownFolder::State, root_ / "state"},
        {KnownFolder::Documents, root_ / "documents"}});
    // The game data folder is derived from the fake folders and must exist before
    // open_game_log_file_folder can open it.
    fs::create_directories(*game_data_dir(*folders_));
    // Two processes named Morrowgale.exe, pids 40 and 41; killing by name is expected to terminate
    // only pid 40.
    processes_ = std::make_shared<FakeProcessTable>(
        1000, 1, std::vector<platform::ProcessEntry>{{40, 1000, "Morrowgale.exe"}, {41, 0, "Morrowgale.exe"}});
    // Wraps the recording handle, so events still land in app_ while state switches can be made to
    // throw.
    faulty_ = std::make_shared<FaultyAppHandle>(app_);
    PlatformServices services = testing::fixed_platform();
    services.disks = std::make_shared<GatedDisks>(gate_);
    services.memory = memory_;
    services.processes = processes_;
    services.folders = folders_;
    services.opener = opener_;
    // The patcher state comes from the fixture's app folder, and the launcher gets the content
    // host's address.
    auto state = new_patcher_state(app_dir_);
    ASSERT_TRUE(state);
    launcher_ = std::make_shared<Launcher>(faulty_, std::move(state).value(), testing::content_at(host_->base_url()),
                                           std::move(services));
    patcher_ = &launcher_->patcher;
  }

  // Dispatches one call; whether the name was a command.
  bool dispatch(std::string_view name, const std::string& args, std::shared_ptr<Reply>& reply,
                const TaskStarter* start = nullptr) {
    // A fresh Reply for each call. The caller keeps it while the router owns the resolver, so the
    // answer can be read after the resolver is gone.
    reply = std::make_shared<Reply>();
    auto resolver = std::make_unique<RecordingResolver>(reply);
    // With a TaskStarter, the router starts task threads through it; without one, it uses its
    // default.
    return start ? dispatch_command(name, args, launcher_, std::move(resolver), *start)
                 : dispatch_command(name, args, launcher_, std::move(resolver));
  }

  // Dispatches the call and checks its answer: sync commands answer on this thread before the
  // router returns, task commands from a thread of their own; exactly one answer.
  void check(const Case& c) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    std::shared_ptr<Reply> reply;
    ASSERT_TRUE(dispatch(c.name, c.args, reply));
    // Taken before waiting: a sync command must already have answered by the time dispatch
    // returns.
    const bool before_return = reply->answered();
    ASSERT_TRUE(reply->wait());
    // Held while the fields are compared, so a late answer cannot change them halfway.
    std::lock_guard lock(reply->mutex);
    if (sync_command(c.name)) {
      EXPECT_TRUE(before_return);
      EXPECT_EQ(reply->thread, std::this_thread::get_id());
    } else {
      EXPECT_NE(reply->thread, std::this_thread::get_id());
    }
    EXPECT_EQ(reply->answers, 1);
    EXPECT_EQ(reply->ok, c.ok);
    // A trailing "..." turns the expected text into a prefix, for answers that hold sizes, paths
    // or system messages.
    if (c.json.ends_with("...")) {
      EXPECT_TRUE(reply->json.starts_with(c.json.substr(0, c.json.size() - 3))) << reply->json;
    } else {
      EXPECT_EQ(reply->json, c.json);
    }
  }
  void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) check(c);
  }

  std::string games() const { return (root_ / "games").string(); }
  std::string path_args(const std::string& path) const { return "{\"path\":" + quoted(path) + "}"; }

  // Declared before opener_, whose initializer takes a reference to it; members are built in
  // declaration order.
  Gate gate_;
  std::shared_ptr<GatedOpener> opener_ = std::make_shared<GatedOpener>(gate_);
  std::shared_ptr<Memory> memory_ = std::make_shared<Memory>();
  std::shared_ptr<FakeKnownFolders> folders_;
  std::shared_ptr<FakeProcessTable> processes_;
  std::shared_ptr<FaultyAppHandle> faulty_;
};

TEST_F(RouterTest, EveryCommandAnswersWithItsResult) {
  pj::Writer master;
  pj::write(master, tree_->master());
  const std::string dev_manifest = read_file(tree_->root() / "pursewarden_manifest.json");
  const std::string release_root = install_root("release").string();
  const std::string install_args = "{\"variant\":\"release\",\"installRoot\":" + quoted(games()) + ",\"force\":false}";

  // The calls run in order and build on each other. update_patcher loads the content, the install
  // turns the variant state from Install to Ready, and switching to "offline" and back checks that
  // the current variant is kept.
  check_all({
      {"get_app_state", "{}", true, "\"Idle\""},
      {"update_patcher", "{}", true, "null"},
      {"get_master_manifest", "{}", true, master.str()},
      {"get_installed_variants", "{}", true, "[]"},
      {"get_current_variant", "{}", true, "\"release\""},
      {"get_variant_state", "{}", true, "{\"type\":\"Install\"}"},
      {"get_available_variants", "{}", true, "[{\"variant\":\"release\",\"from\":null,\"to\":\"1.0.0\",\"total_size\":..."},
      {"install_variant", install_args, true, "null"},
      {"get_installed_variants", "{}", true, "[\"release\"]"},
      {"update_patcher", "{}", true, "null"},
      {"get_variant_state", "{}", true, "{\"type\":\"Ready\"}"},
      {"set_current_variant", "{\"variant\":\"offline\"}", true, "null"},
      {"get_current_variant", "{}", true, "\"offline\""},
      {"get_variant_state", "{}", true, "{\"type\":\"Install\"}"},
      {"set_current_variant", "{\"variant\":\"release\"}", true, "null"},

      {"get_ram", "{}", true, "[16,8]"},
      {"get_vram", "{}", true, "[24,24]"},
      {"get_disk_kind", path_args(games()), true, "{\"type\":\"SSD\"}"},
      {"get_disk_space", path_args(games()), true,
       "{\"total\":107374182400,\"available\":42949672960,\"used\":64424509440}"},
      {"is_process_running", "{\"name\":\"morrowgale\"}", true, "true"},
      {"kill_process_by_name", "{\"name\":\"MORROWGALE\"}", true, "1"},
      {"is_process_running", "{\"name\":\"morrowgale\"}", true, "false"},
      {"kill_process_by_name", "{\"name\":\"morrowgale\"}", true, "0"},
      {"validate_install_path", path_args(games()), true, "null"},
      {"get_default_install_path", "{}", true, quoted((root_ / "documents").string())},

      {"open_url_command", "{\"url\":\"https://example.org/news\"}", true, "null"},
      {"open_install_folder", "{\"variant\":\"release\"}", true, "null"},
      {"open_game_log_file_folder", "{}", true, "null"},
      {"open_launcher_log_file_folder", "{}", true, "null"},
      {"reset_user_settings", "{}", true, "null"},
      {"is_dev_mode", "{}", true, "false"},
      {"get_dev_manifest", "{}", true, "null"},
      {"set_dev_manifest", "{\"content\":" + quoted(dev_manifest) + "}", true, "null"},
      {"is_dev_mode", "{}", true, "true"},
      {"get_dev_manifest", "{}", true, quoted(dev_manifest)},
      {"clear_dev_manifest", "{}", true, "null"},
      {"is_dev_mode", "{}", true, "false"},

      {"verify_variant", "{\"variant\":\"release\"}", true, "null"},
      {"verify_variant_all", "{}", true, "[]"},
  });
  // The opener saw, in call order, the address, the install folder, the game data folder and the
  // launcher log folder.
  EXPECT_EQ(opener_->inner.opened(),
            (std::vector<std::string>{"https://example.org/news", release_root, game_data_dir(*folders_)->string(),
                                      (root_ / "state/TessaryLauncher/logs").string()}));
  // Only pid 40 was terminated, matching the single kill counted above.
  EXPECT_EQ(processes_->terminated(), std::vector<int>{40});

  // Damages the installed variant, so verify_variant_all reports it and repair_variant has
  // something to restore.
  damage("release");
  check_all({
      {"verify_variant_all", "{}", true, "[\"release\"]"},
      {"get_variant_state", "{}", true, "{\"type\":\"Invalid\",\"state\":{\"Broken\":{\"diff\":[..."},
      {"repair_variant", "{\"variant\":\"release\"}", true, "null"},
      {"verify_variant_all", "{}", true, "[]"},
      {"update_variant", "{\"variant\":\"release\"}", false,
       "{\"msg\":\"could not find an update for current variant: release\"}"},
  });
  // The repair put the published content back.
  EXPECT_EQ(read_file(install_root("release") / "data/level1.dat"), "level one");
  check_all({
      {"uninstall_variant", "{\"variant\":\"release\"}", true, "null"},
      {"get_installed_variants", "{}", true, "[]"},
      {"get_app_state", "{}", true, "\"Idle\""},
  });
  EXPECT_FALSE(fs::exists(release_root));
}

// Each command's own failures in its form: {"msg": text}, or the bare text for the disk lookups and
// the address opener.
TEST_F(RouterTest, CommandFailuresRejectInTheCommandsForm) {
  // An empty machine: no known folders, no master manifest, nothing installed, a development
  // manifest path that is a folder, a content host that is gone.
  folders_->folders.clear();
  // A folder where the development manifest file is expected makes reading and removing it fail.
  fs::create_directories(app_dir_ / "dev_manifest.json/inside");
  // With the host gone, every command that needs content fails.
  host_->stop();
  const std::string missing = (root_ / "missing").string();
  check_all({
      {"get_disk_kind", "{\"path\":\"relative/games\"}", false,
       "\"Could not find disk information for path: relative/games\""},
      {"get_disk_space", "{\"path\":\"relative/games\"}", false,
       "\"Could not find disk information for path: relative/games\""},
      {"validate_install_path", path_args(missing), false,
       "{\"msg\":" + quoted("this directory does not exist: \"" + missing + "\"") + "}"},
      {"get_default_install_path", "{}", false, "{\"msg\":\"os specific folder does not exist\"}"},
      {"open_url_command", "{\"url\":\"file:///etc/passwd\"}", false, "\"Fehler beim Öffnen der URL: ..."},
      {"get_master_manifest", "{}", false, "{\"msg\":\"master manifest is not yet initialized\"}"},
      {"get_variant_state", "{}", false, "{\"msg\":\"No variant selected and no variants available\"}"},
      {"open_install_folder", "{\"variant\":\"release\"}", false, "{\"msg\":..."},
      {"open_game_log_file_folder", "{}", false, "{\"msg\":\"os specific folder does not exist\"}"},
      {"open_launcher_log_file_folder", "{}", false, "{\"msg\":\"os specific folder does not exist\"}"},
      {"reset_user_settings", "{}", false, "{\"msg\":\"os specific folder does not exist\"}"},
      {"set_dev_manifest", "{\"content\":\"{}\"}", false, "{\"msg\":\"Invalid manifest JSON: ..."},
      {"get_dev_manifest", "{}", false, "{\"msg\":\"Failed to read dev manifest: ..."},
      {"clear_dev_manifest", "{}", false, "{\"msg\":\"Failed to remove dev manifest: ..."},
      {"install_variant", "{\"variant\":\"release\",\"installRoot\":" + quoted(games()) + ",\"force\":false}", false,
       "{\"msg\":..."},
      {"update_variant", "{\"variant\":\"release\"}", false, "{\"msg\":..."},
      {"verify_variant", "{\"variant\":\"release\"}", false, "{\"msg\":..."},
      {"uninstall_variant", "{\"variant\":\"release\"}", false, "{\"msg\":..."},
      {"repair_variant", "{\"variant\":\"release\"}", false, "{\"msg\":..."},
      {"update_patcher", "{}", false, "{\"msg\":..."},
      {"verify_variant_all", "{}", false, "{\"msg\":\"master manifest is not yet initialized\"}"},
  });
  // The recording handle refuses state events, so setting the current variant fails when it
  // announces its switch.
  app_->refuse("app_state_changed");
  check({"set_current_variant", "{\"variant\":\"release\"}", false,
         "{\"msg\":\"web view shell error: app_state_changed, event refused: app_state_changed\"}"});
  // None of the failed calls opened anything or created the games folder, and the activity is back
  // to Idle.
  EXPECT_TRUE(opener_->inner.opened().empty());
  EXPECT_FALSE(fs::exists(root_ / "games/TessaryStudios"));
  EXPECT_TRUE(idle());
}

TEST_F(RouterTest, NamesMatchExactly) {
  // Each near-miss differs from a real command by case, spacing, a character or punctuation; the
  // last two are not commands here.
  for (const char* name : {"Get_ram", "GET_RAM", "get_ram ", " get_ram", "get_ra", "get_ramm", "get-ram", "",
                           "get_ram\n", "check_launcher_update", "test_sync_echo"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<Reply> reply;
    // False means the name was not a command: nothing answers, and the resolver is destroyed.
    EXPECT_FALSE(dispatch(name, "{}", reply));
    // The call is released unanswered: the shell answers it with its not-found text.
    std::lock_guard lock(reply->mutex);
    EXPECT_EQ(reply->answers, 0);
    EXPECT_TRUE(reply->dropped);
  }
  std::shared_ptr<Reply> reply;
  // An eight-character name ending in a NUL byte does not match get_ram, even though its C-string
  // prefix is the same.
  EXPECT_FALSE(dispatch(std::string_view("get_ram\0", 8), "{}", reply));
}

// Argument errors are the shell's bare texts, from the calling thread for a sync command and from
// the task for a task command; nothing runs.
TEST_F(RouterTest, ArgumentErrorsAreBareTexts) {
  const std::string games_arg = quoted(games());
  // Missing keys, wrong JSON types, a misnamed key and input that is not an object or not JSON all
  // reject with the shell's bare text.
  check_all({
      {"install_variant", "{\"variant\":\"release\",\"installRoot\":" + games_arg + "}", false,
       "\"command install_variant missing required key force\""},
      {"install_variant", "{\"installRoot\":" + games_arg + ",\"force\":false}", false,
       "\"command install_variant missing required key variant\""},
      {"install_variant", "{\"variant\":\"release\",\"installRoot\":" + games_arg + ",\"force\":\"yes\"}", false,
       "\"invalid args `force` for command `install_variant`: invalid type: string \\\"yes\\\", expected a boolean\""},
      {"install_variant", "{\"variant\":\"release\",\"installRoot\":7,\"force\":true}", false,
       "\"invalid args `installRoot` for command `install_variant`: invalid type: integer `7`, expected a string\""},
      {"install_variant", "{\"variant\":\"release\",\"install_root\":" + games_arg + ",\"force\":true}", false,
       "\"command install_variant missing required key installRoot\""},
      {"validate_install_path", "{\"path\":5}", false,
       "\"invalid args `path` for command `validate_install_path`: invalid type: integer `5`, expected a string\""},
      {"validate_install_path", "{\"path\":null}", false,
       "\"invalid args `path` for command `validate_install_path`: invalid type: null, expected a string\""},
      {"validate_install_path", "{\"Path\":\"/tmp\"}", false,
       "\"command validate_install_path missing required key path\""},
      {"get_disk_space", "[\"/tmp\"]", false, "\"command get_disk_space missing required key path\""},
      {"get_disk_kind", "not json", false, "\"command get_disk_kind missing required key path\""},
      {"open_url_command", "{\"url\":[\"https://example.org\"]}", false,
       "\"invalid args `url` for command `open_url_command`: invalid type: sequence, expected a string\""},
      {"set_current_variant", "{}", false, "\"command set_current_variant missing required key variant\""},
      {"uninstall_variant", "{\"variant\":false}", false,
       "\"invalid args `variant` for command `uninstall_variant`: invalid type: boolean `false`, expected a string\""},
  });
  // No command body ran: nothing installed, nothing opened, no event sent.
  EXPECT_FALSE(fs::exists(root_ / "games/TessaryStudios"));
  EXPECT_TRUE(opener_->inner.opened().empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(RouterTest, UnknownKeysAreIgnored) {
  // Keys a command does not read are ignored whatever their type, and "null" as the whole argument
  // works for a command that takes none.
  check_all({
      {"get_ram", "{\"path\":5,\"extra\":{\"a\":[1]}}", true, "[16,8]"},
      {"validate_install_path", "{\"force\":\"x\",\"path\":" + quoted(games()) + ",\"variant\":null}", true, "null"},
      // A key given twice counts with its last value.
      {"validate_install_path", "{\"path\":5,\"path\":" + quoted(games()) + "}", true, "null"},
      {"get_app_state", "{\"variant\":3}", true, "\"Idle\""},
      {"is_dev_mode", "null", true, "false"},
  });
}

// Two task commands are under way at once while a sync command and another task command answer:
// an install holding PatcherState inside its transfer phase and an address opener.
TEST_F(RouterTest, LongTasksRunSideBySideAndNeverDelayShortCommands) {
  // update_patcher runs first so the master manifest is loaded before the install starts.
  check({"update_patcher", "{}", true, "null"});
  // From here, disk listings and opener calls are held, which keeps both task commands running.
  gate_.arm();
  std::shared_ptr<Reply> install, open;
  ASSERT_TRUE(dispatch("install_variant",
                       "{\"variant\":\"release\",\"installRoot\":" + quoted(games()) + ",\"force\":false}", install));
  // The install must be held before the opener is dispatched, so both are running at once.
  ASSERT_TRUE(gate_.wait_inside(1));
  ASSERT_TRUE(dispatch("open_url_command", "{\"url\":\"https://example.org/\"}", open));
  ASSERT_TRUE(gate_.wait_inside(2));

  // While both tasks are held, a sync command, the activity state and the current variant still
  // answer at once.
  check({"get_ram", "{}", true, "[16,8]"});
  check({"get_app_state", "{}", true, "{\"Installing\":{\"variant\":\"release\",\"version\":\"1.0.0\"}}"});
  check({"get_current_variant", "{}", true, "\"release\""});
  EXPECT_FALSE(install->answered());
  EXPECT_FALSE(open->answered());

  gate_.open();
  ASSERT_TRUE(install->wait());
  ASSERT_TRUE(open->wait());
  EXPECT_EQ(install->json, "null");
  EXPECT_EQ(open->json, "null");
  // Each task command ran on a thread of its own.
  EXPECT_NE(install->thread, open->thread);
  EXPECT_TRUE(idle());
  EXPECT_EQ(read_file(install_root("release") / "data/level1.dat"), "level one");
}

// The self-update's restart waits for every command under way, also one that leaves the
// activity Idle; a command that arrives while it restarts is answered once the restart is over.
TEST_F(RouterTest, TheSelfUpdateRestartWaitsUntilNoCommandRuns) {
  // The held opener keeps one command running while the activity stays Idle.
  gate_.arm();
  std::shared_ptr<Reply> open, ram;
  ASSERT_TRUE(dispatch("open_url_command", "{\"url\":\"https://example.org/\"}", open));
  ASSERT_TRUE(gate_.wait_inside(1));
  ASSERT_TRUE(idle());
  EXPECT_EQ(launcher_->commands_in_flight.count(), 1u);

  int pauses = 0;
  bool answered_before_restart = false;
  std::thread arriving;
  // The first callback runs when the restart happens: it records whether the held call had already
  // answered and dispatches get_ram from another thread. The second callback runs on each pause:
  // the second pause opens the gate, and that pause and later ones wait for the held answer.
  restart_when_no_command_runs(launcher_->commands_in_flight,
                               {[&] {
                                  std::lock_guard lock(open->mutex);
                                  answered_before_restart = open->answers == 1;
                                  arriving = std::thread([&] { dispatch("get_ram", "{}", ram); });
                                },
                                [&] {
                                  if (++pauses == 2) gate_.open();
                                  if (pauses >= 2) open->wait();
                                }});
  // Joined so that `ram` is set before it is read.
  arriving.join();
  // The gate is open already if the restart happened; opening it again only makes sure nothing
  // stays held.
  gate_.open();
  ASSERT_TRUE(open->wait());
  EXPECT_GE(pauses, 2);
  EXPECT_TRUE(answered_before_restart);
  EXPECT_EQ(open->json, "null");
  // get_ram, dispatched during the restart, has answered once the restart is over.
  ASSERT_TRUE(ram->answered());
  EXPECT_EQ(ram->json, "[16,8]");
  EXPECT_EQ(launcher_->commands_in_flight.count(), 0u);
}

// A fault outside the command's own error path (a thread that cannot start, a throw in a body)
// ends the call with a rejection in the command's form, and the activity state is Idle again.
TEST_F(RouterTest, FaultsEndAsRejectionsAndTheStateReturnsToIdle) {
  check({"update_patcher", "{}", true, "null"});
  // A starter that always fails, as if no thread could be created.
  const TaskStarter no_threads = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
  };
  const std::string install_args = "{\"variant\":\"release\",\"installRoot\":" + quoted(games()) + ",\"force\":false}";
  // Install rejects in its {"msg"} form, while the opener and is_dev_mode reject with bare text.
  // is_dev_mode is not in the sync list, so it is a task command too.
  const struct {
    const char* name;
    std::string args;
    std::string rejection;
  } unstarted[] = {
      {"install_variant", install_args,
       "{\"msg\":\"command install_variant could not be started: thread start: Resource temporarily unavailable\"}"},
      {"open_url_command", "{\"url\":\"https://example.org/\"}",
       "\"command open_url_command could not be started: thread start: Resource temporarily unavailable\""},
      {"is_dev_mode", "{}",
       "\"command is_dev_mode could not be started: thread start: Resource temporarily unavailable\""},
  };
  // Each rejection comes on the calling thread, since no task thread ever started.
  for (const auto& c : unstarted) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Reply> reply;
    ASSERT_TRUE(dispatch(c.name, c.args, reply, &no_threads));
    std::lock_guard lock(reply->mutex);
    EXPECT_EQ(reply->answers, 1);
    EXPECT_EQ(reply->thread, std::this_thread::get_id());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->json, c.rejection);
  }
  // A sync command needs no thread.
  std::shared_ptr<Reply> ram;
  // The failing starter is never used for a sync command, so get_ram still answers.
  ASSERT_TRUE(dispatch("get_ram", "{}", ram, &no_threads));
  EXPECT_EQ(ram->json, "[16,8]");
  EXPECT_TRUE(idle());
  EXPECT_FALSE(fs::exists(root_ / "games/TessaryStudios"));

  // A state switch whose event cannot be built is a refused event; throws in a body (a platform
  // reading, the opener) end in the command's form.
  faulty_->set_fault("Installing");
  memory_->fault = true;
  opener_->fault = true;
  check({"install_variant", install_args, false,
         "{\"msg\":\"web view shell error: app_state_changed, std::bad_alloc\"}"});
  check({"get_ram", "{}", false, "\"command get_ram failed: meminfo unreadable\""});
  check({"open_url_command", "{\"url\":\"https://example.org/news\"}", false,
         "\"command open_url_command failed: opener gone\""});
  opener_->fault = false;
  EXPECT_TRUE(idle());
  // The last state event is the Idle payload for release, so the failed install returned the
  // activity to Idle.
  EXPECT_EQ(app_->events("app_state_changed").back().payload, idle_payload("release"));

  // Nothing is left locked: the same install runs once the fault is gone.
  faulty_->set_fault("");
  // The same install succeeds once the fault is gone, which shows nothing was left held.
  check({"install_variant", install_args, true, "null"});
  EXPECT_TRUE(idle());
}

// A resolver that throws is the shell's fault; the router passes nothing on.
TEST_F(RouterTest, AThrowingResolverDoesNotEscape) {
  // Both answer methods throw, as a resolver might if its window is gone.
  class Throwing final : public CommandResolver {
   public:
    void resolve(std::string) override { throw std::runtime_error("window gone"); }
    void reject(std::string) override { throw std::runtime_error("window gone"); }
  };
  // get_ram answers through resolve. The second call has no path and answers through reject. Both
  // names are commands, so dispatch returns true without letting the throw out.
  EXPECT_NO_THROW(EXPECT_TRUE(dispatch_command("get_ram", "{}", launcher_, std::make_unique<Throwing>())));
  EXPECT_NO_THROW(EXPECT_TRUE(dispatch_command("get_disk_kind", "{}", launcher_, std::make_unique<Throwing>())));
}

}  // namespace
}  // namespace tessary::commands::test
