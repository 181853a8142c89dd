/*
 * Tests the step that turns one patch item into files of a 1.0.0 install so that it matches 1.1.0:
 * the fixture builds both versions and their patch step on a loopback host, fills an install
 * folder with the old files and hands each test an HTTP client, a pool of four permits and two
 * progress probes, one for the download and one for the apply channel. `apply_patch_item` is
 * driven directly for modified files, while `patch_item_task` is driven per kind of item. The
 * checks cover rebuilt bytes, leftover temporary or patch files, paths outside the install folder,
 * folders that forbid deletion, links and what each channel received in which order. Each probe is
 * drained only after the call returns, so its loop ends once the call has dropped every sender
 * copy.
 */
#include "tessary/commands/update.hpp"

#include "content_host.hpp"
#include "test_launcher.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "patch_tree.hpp"
#include "pursewarden/semver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::ItemDiffType;
using pursewarden::PatchItem;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::read_file;
using testing::write_file;

// Dereferences the parsed result without a check, so it is only called with version strings the
// tests know to parse.
Version v(const char* text) { return *Version::parse(text); }

// Returns a copy of `bytes` with every `every`-th byte XORed and `tail` appended; for example
// 20'000 bytes with `every` 1'000 flip 20 bytes, and a 3'000-byte tail makes 23'000.
std::string changed(std::string bytes, std::size_t every, std::string tail) {
  // Starts at index 0, so the first byte is always flipped, and a flipped byte always differs from
  // its old value because 0x5a is not zero.
  for (std::size_t i = 0; i < bytes.size(); i += every) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  return bytes + tail;
}

// The four files of 1.0.0: two random binaries with fixed seeds, the lone file of `data/old`, and
// a file that 1.1.0 keeps as it is.
const Files& old_files() {
  static const Files files = {
      {"game.bin", testing::random_bytes(20'000, 1)},
      {"data/levels/01.bin", testing::random_bytes(15'000, 2)},
      {"data/old/only.txt", "the only file of its folder"},
      {"data/keep.txt", "unchanged"},
  };
  return files;
}

// 1.1.0 drops `data/old/only.txt`, so its folder empties, keeps `data/keep.txt`, grows `game.bin`
// and cuts `01.bin` to 12'000 bytes with 18 flipped bytes (indices 0 to 11'900 in steps of 700),
// and adds a file two folders deeper than anything in 1.0.0.
const Files& new_files() {
  static const Files files = {
      {"game.bin", changed(old_files().at("game.bin"), 1'000, testing::random_bytes(3'000, 3))},
      {"data/levels/01.bin", changed(old_files().at("data/levels/01.bin").substr(0, 12'000), 700, "")},
      {"data/keep.txt", "unchanged"},
      {"data/new/deep/added.bin", testing::random_bytes(9'000, 4)},
  };
  return files;
}

// What one progress channel received.
struct Received {
  // Sum of the byte counts of all `Bytes` messages.
  std::uint64_t bytes = 0;
  // Number of `Bytes` messages; tests compare it with zero to tell whether body chunks were
  // reported at all.
  std::size_t bytes_messages = 0;
  // Number of messages of any kind other than `Bytes`.
  std::size_t item_done = 0;
  // True only if at least one message arrived and the last one was `ItemDone`.
  bool item_done_last = false;
  // Every message in arrival order, for exact sequence checks.
  std::vector<ProgressUpdate> all;
};

// A progress channel whose messages are collected once every sender is gone.
class Probe {
 public:
  // Uses the same capacity as the launcher's own progress channels, so a full channel behaves as
  // it would in an update.
  Probe() {
    auto [s, r] = make_channel<ProgressUpdate>(kProgressChannelCapacity);
    sender = std::move(s);
    receiver_ = std::move(r);
  }
  // Drains the channel on the calling thread; call it only after the code under test has returned,
  // or it waits for that code's senders to go.
  Received drain() {
    // Drops the probe's own sender first; without it `recv` would never report the end and the
    // loop would not stop.
    sender.reset();
    Received out;
    // `recv` returns an empty optional once the queue is empty and no sender is left.
    while (auto m = receiver_.recv()) {
      out.all.push_back(*m);
      if (m->kind == ProgressUpdate::Kind::Bytes) {
        out.bytes += m->bytes;
        ++out.bytes_messages;
      } else {
        ++out.item_done;
      }
    }
    // Checked only on the message list, so an empty channel gives false rather than a stale value.
    out.item_done_last = !out.all.empty() && out.all.back().kind == ProgressUpdate::Kind::ItemDone;
    return out;
  }

  // Public so that tests can pass it, and copies of it, to the code under test.
  ProgressSender sender;

 private:
  // Private so that only `drain` reads it, after the sender is reset.
  Receiver<ProgressUpdate> receiver_;
};

// Versions 1.0.0 and 1.1.0 with their patch step on a loopback host, and 1.0.0 installed.
class PatchItemTest : public ::testing::Test {
 protected:
  // Order matters: both versions must be in the tree before the patch step is made from them, and
  // the master manifest is written last so that it lists the step.
  void SetUp() override {
    // `mkdtemp` replaces the six trailing X characters in place, which is why the string is built
    // first and handed over as a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "patch_item_test_XXXXXX").string();
    // ASSERT in SetUp ends SetUp only; gtest then skips the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    tree_->add_version(v("1.0.0"), old_files());
    tree_->add_version(v("1.1.0"), new_files());
    // Keeps the returned step, whose manifest and folder are what `item`, `patch_remote` and
    // `patch_size` read.
    step_ = testing::add_patch_step(*tree_, v("1.0.0"), v("1.1.0"));
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());

    install_ = root_ / "install";
    // The install starts as a copy of 1.0.0, so each test patches from the old bytes.
    for (const auto& [path, bytes] : old_files()) put(path, bytes);
    auto client = HttpClient::create(testing::content_at(host_->base_url()));
    ASSERT_TRUE(client);
    client_ = std::make_unique<HttpClient>(std::move(*client));
    // Four permits, matching the count that `expect_all_permits_free` tries to take back.
    permits_ = std::make_shared<Permits>(4);
  }
  void TearDown() override {
    // Stops the host before removing its folder, so that no request is served from a tree being
    // deleted.
    host_->stop();
    // Removes the content tree and the install together, as both live under `root_`.
    fs::remove_all(root_);
  }

  // Creates missing parent folders first, so paths such as `data/levels/01.bin` can be written
  // into an emptied install; `relative` may also climb out of it, as the refused-paths test does
  // with `../outside.bin`.
  void put(const std::string& relative, std::string_view bytes) {
    fs::create_directories((install_ / relative).parent_path());
    write_file(install_ / relative, bytes);
  }
  // Linear search by relative path; throws instead of returning a dangling reference when the step
  // has no such item.
  const PatchItem& item(const std::string& relative) const {
    for (const auto& i : step_.manifest.patch_items)
      if (i.diff.relative_path == relative) return i;
    throw std::runtime_error("no item " + relative);
  }
  // The remote path is the step's entry folder plus the item's patch file path, the same form that
  // the launcher requests from the host.
  std::string patch_remote(const PatchItem& i) const { return (step_.entry.entry / i.patch_file_path).string(); }
  // Size of the patch file as published on disk; tests compare progress byte counts with it.
  std::uint64_t patch_size(const PatchItem& i) const { return fs::file_size(step_.folder / i.patch_file_path); }
  // Passes the install folder and the item's target inside it, the 1.1.0 compressed folder from
  // which added files are fetched, and the shared permits, client and both probe senders.
  LStatus task(const PatchItem& i, Probe& down, Probe& up) {
    return patch_item_task({i, step_.entry.entry, install_, install_ / i.diff.relative_path,
                            tree_->version(v("1.1.0")).compressed.path, permits_, *client_, down.sender, up.sender});
  }
  // Every file below the folder whose name ends in `suffix`.
  static std::vector<std::string> files_ending(const fs::path& folder, std::string_view suffix) {
    std::vector<std::string> out;
    // Recursive, so temporary or patch files left in nested folders such as `data/levels` are
    // found too.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().string().ends_with(suffix)) out.push_back(e.path().string());
    }
    return out;
  }
  // Takes all four permits; if the task under test still held one, `try_acquire` would fail and
  // the loop reports which index.
  void expect_all_permits_free() {
    std::vector<Permits::Permit> held;
    // The permits taken here go back when `held` is destroyed at the end of the method, so the
    // next case starts with all four free.
    for (int i = 0; i < 4; ++i) {
      auto p = permits_->try_acquire();
      ASSERT_TRUE(p) << "permit " << i << " still held";
      held.push_back(std::move(*p));
    }
  }

  fs::path root_, install_;
  std::unique_ptr<ContentTree> tree_;
  testing::PatchStep step_;
  std::unique_ptr<ContentHost> host_;
  std::unique_ptr<HttpClient> client_;
  PermitsPtr permits_;
};

// Checks the published step that the other tests rely on, so a fixture mistake shows here instead
// of as a puzzling patch failure.
TEST_F(PatchItemTest, PublishedStepHasEveryKindAndMultiRecordPatches) {
  std::vector<std::pair<std::string, ItemDiffType::Kind>> kinds;
  // Items are compared in manifest order; the expected list is sorted by path and has no
  // `data/keep.txt`, since an unchanged file gets no item.
  for (const auto& i : step_.manifest.patch_items) kinds.emplace_back(i.diff.relative_path.string(), i.diff.diff.kind);
  const std::vector<std::pair<std::string, ItemDiffType::Kind>> expected = {
      {"data/levels/01.bin", ItemDiffType::Kind::Modified},
      {"data/new/deep/added.bin", ItemDiffType::Kind::Added},
      {"data/old/only.txt", ItemDiffType::Kind::Removed},
      {"game.bin", ItemDiffType::Kind::Modified},
  };
  EXPECT_EQ(kinds, expected);
  // The step's own manifest file is named after both versions.
  EXPECT_TRUE(fs::exists(step_.folder / "patch_1.0.0_1.1.0.json"));
  // The size recorded in the manifest must equal the patch file's size on disk, or byte progress
  // would not add up.
  EXPECT_EQ(item("game.bin").file_size, patch_size(item("game.bin")));
}

TEST_F(PatchItemTest, ApplyPatchItemRebuildsTheFileAndReportsOnBothChannels) {
  Probe down, up;
  const PatchItem& i = item("game.bin");
  // Applies the modified `game.bin` item directly, without permits, using the item's own remote
  // patch path.
  auto r = apply_patch_item({install_, *client_, patch_remote(i), i, down.sender, up.sender});
  ASSERT_TRUE(r) << r.error().text();

  EXPECT_EQ(read_file(install_ / "game.bin"), new_files().at("game.bin"));
  // Neither the patch file name nor any `.tmp` or `.patch` file may be left anywhere in the
  // install after success.
  EXPECT_FALSE(fs::exists(install_ / "game.bin.patch"));
  EXPECT_TRUE(files_ending(install_, ".tmp").empty());
  EXPECT_TRUE(files_ending(install_, ".patch").empty());

  const Received d = down.drain();
  // The download channel must add up to exactly the patch size and end with one `ItemDone`.
  EXPECT_EQ(d.bytes, patch_size(i));
  EXPECT_EQ(d.item_done, 1u);
  EXPECT_TRUE(d.item_done_last);
  const Received a = up.drain();
  // The apply channel gets one `Bytes` of the whole patch size, then `ItemDone`, and nothing else.
  EXPECT_EQ(a.all, (std::vector<ProgressUpdate>{ProgressUpdate::Bytes(patch_size(i)), ProgressUpdate::ItemDone()}));
}

// Sets or clears the append-only flag of a folder: names can be added to it, none removed.
bool set_append_only(const fs::path& folder, bool on) {
  // Opens the folder itself read-only; the flag ioctls work on a descriptor of the folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the current flags first so that every other flag is written back unchanged.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Sets or clears only the append-only bit.
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  // Setting the flag usually needs privileges, so a failure here makes the caller skip the test.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The patch is downloaded to a temporary file of the launcher's own beside the old file, not
// to its patch_file_path: a folder there in which nothing can be deleted is never used.
TEST_F(PatchItemTest, APatchFileFolderWhereNothingCanBeDeletedIsNeverUsed) {
  // A copy, so that `patch_file_path` can be changed without touching the step's manifest.
  PatchItem i = item("game.bin");
  const std::string remote = patch_remote(i);
  // Points the patch file into `patches`, a folder that will be made append-only before the apply
  // runs.
  i.patch_file_path = "patches/game.bin.patch";
  const fs::path folder = install_ / "patches";
  fs::create_directories(folder);
  // Skips instead of failing when the flag cannot be set.
  if (!set_append_only(folder, true)) GTEST_SKIP() << "no append-only folders on this file system or for this user";
  Probe down, up;
  auto r = apply_patch_item({install_, *client_, remote, i, down.sender, up.sender});
  // Clears the flag before any assertion can end the test, or TearDown could not remove the
  // folder.
  ASSERT_TRUE(set_append_only(folder, false));

  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(install_ / "game.bin"), new_files().at("game.bin"));
  // The append-only folder stays empty: nothing was created in it, so nothing needed deleting from
  // it.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(files_ending(install_, ".tmp").empty());
  // Two messages on the apply channel: `Bytes` and `ItemDone`.
  EXPECT_EQ(up.drain().all.size(), 2u);
}

TEST_F(PatchItemTest, MissingOldFileFailsBeforeAnyDownload) {
  // Removes the old file so that the item has nothing to patch.
  fs::remove(install_ / "game.bin");
  Probe down, up;
  const PatchItem& i = item("game.bin");
  auto r = apply_patch_item({install_, *client_, patch_remote(i), i, down.sender, up.sender});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LauncherError::Kind::VersionLocalItemMissing);
  EXPECT_EQ(r.error().text(), "local version item is missing: " + pursewarden::path_debug(install_ / "game.bin"));
  // The missing old file is found before any request reaches the host.
  EXPECT_EQ(host_->total_requests(), 0u);
  EXPECT_FALSE(fs::exists(install_ / "game.bin.patch"));
  EXPECT_TRUE(down.drain().all.empty());
  EXPECT_TRUE(up.drain().all.empty());
}

TEST_F(PatchItemTest, PathsLeavingTheInstallFolderAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* patch_file_path;
    const char* relative_path;
  };
  const Case cases[] = {
      {"../escape.patch", "game.bin"},
      {"/tmp/escape.patch", "game.bin"},
      {"game.bin.patch", "../outside.bin"},
      {"game.bin.patch", "data/../../outside.bin"},
  };
  // Puts a copy of the old game file one level above the install, where two of the crafted
  // relative paths point, to prove it is left unchanged.
  put("../outside.bin", old_files().at("game.bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patch_file_path) + " | " + c.relative_path);
    PatchItem i = item("game.bin");
    i.patch_file_path = c.patch_file_path;
    i.diff.relative_path = c.relative_path;
    Probe down, up;
    // Requests are made from the unmodified item's remote path, so the host could answer; zero
    // requests then shows the paths were refused before any download.
    auto r = apply_patch_item({install_, *client_, patch_remote(item("game.bin")), i, down.sender, up.sender});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("refused path outside the install folder"), std::string::npos)
        << r.error().text();
    // Each case must be refused before the host sees a request.
    EXPECT_EQ(host_->total_requests(), 0u);
    EXPECT_FALSE(fs::exists(root_ / "escape.patch"));
    // The file outside the install still holds the old bytes, so nothing was patched through a
    // climbing path.
    EXPECT_EQ(read_file(root_ / "outside.bin"), old_files().at("game.bin"));
    EXPECT_TRUE(down.drain().all.empty());
    EXPECT_TRUE(up.drain().all.empty());
  }
}

TEST_F(PatchItemTest, TemporaryPathIsBesideTheOldFileAndUnique) {
  const fs::path old_path = install_ / "data/levels/01.bin";
  // Only a name is returned; the assertions below check that nothing is created on disk.
  const fs::path a = patch_temp_path(old_path);
  const fs::path b = patch_temp_path(old_path);
  // Two calls on the same old file must give different names.
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), old_path.parent_path());
    EXPECT_EQ(p.extension(), ".tmp");
    // The name begins with the old file's name and a dot, and the `.tmp` extension check above
    // covers its end.
    EXPECT_TRUE(p.filename().string().starts_with("01.bin."));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_NE(p, old_path);
  }
}

TEST_F(PatchItemTest, PatchItemTaskByKind) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> prepare;
    std::optional<LauncherError::Kind> error;
    std::size_t download_done;
    bool download_bytes;  // body chunks reported
    std::vector<ProgressUpdate> apply;
    std::function<void()> check;
  };
  const std::string added = "data/new/deep/added.bin";
  // For an added file the apply channel reports the whole new file's size, not a patch size.
  const std::uint64_t added_size = new_files().at(added).size();
  const std::uint64_t removed_size = old_files().at("data/old/only.txt").size();
  const std::uint64_t patch01 = patch_size(item("data/levels/01.bin"));
  // Added files are fetched from the 1.1.0 compressed folder by their relative path; this is the
  // path the 404 fault is set on.
  const std::string added_remote = tree_->version(v("1.1.0")).compressed.path.string() + "/" + added;

  std::vector<Case> cases;
  // Fields in order: name, item path, preparation, expected error, download `ItemDone` count,
  // whether body chunks are reported, exact apply messages and final check.
  cases.push_back({"added into folders that do not exist yet", added, [] {}, std::nullopt, 1, true,
                   {ProgressUpdate::Bytes(added_size), ProgressUpdate::ItemDone()},
                   [&] { EXPECT_EQ(read_file(install_ / added), new_files().at(added)); }});
  // A 404 on the added file's body gives a request error, no download `ItemDone` and no apply
  // messages.
  cases.push_back({"added file missing on the host", added, [&] { host_->set_fault(added_remote, Fault::with_status(404)); },
                   LauncherError::Kind::RequestError, 0, false, {}, [&] {
                     // Clears the fault inside the check, so the cases after this one reach the
                     // file again.
                     host_->clear_faults();
                     EXPECT_FALSE(fs::exists(install_ / added));
                   }});
  // A removed item downloads nothing, still reports the old file's size on the apply channel, and
  // takes its emptied folder with it while leaving the parent `data` folder, which still holds
  // `keep.txt`.
  cases.push_back({"removed: the last file of its folder", "data/old/only.txt", [] {}, std::nullopt, 0, false,
                   {ProgressUpdate::Bytes(removed_size), ProgressUpdate::ItemDone()},
                   [&] {
                     EXPECT_FALSE(fs::exists(install_ / "data/old"));
                     EXPECT_TRUE(fs::exists(install_ / "data/keep.txt"));
                   }});
  // Removing a file that is already gone still succeeds with the same messages, and the empty
  // folder still goes.
  cases.push_back({"removed: already gone", "data/old/only.txt", [&] { fs::remove(install_ / "data/old/only.txt"); },
                   std::nullopt, 0, false, {ProgressUpdate::Bytes(removed_size), ProgressUpdate::ItemDone()},
                   [&] { EXPECT_FALSE(fs::exists(install_ / "data/old")); }});
  // A modified item downloads its patch and reports the patch size on the apply channel.
  cases.push_back({"modified", "data/levels/01.bin", [] {}, std::nullopt, 1, true,
                   {ProgressUpdate::Bytes(patch01), ProgressUpdate::ItemDone()}, [&] {
                     EXPECT_EQ(read_file(install_ / "data/levels/01.bin"), new_files().at("data/levels/01.bin"));
                     EXPECT_TRUE(files_ending(install_, ".patch").empty());
                   }});
  // A missing old file fails with `VersionLocalItemMissing` before any download, so neither
  // channel gets a message.
  cases.push_back({"modified: old file missing", "data/levels/01.bin",
                   [&] { fs::remove(install_ / "data/levels/01.bin"); }, LauncherError::Kind::VersionLocalItemMissing,
                   0, false, {}, [&] { EXPECT_TRUE(files_ending(install_, ".patch").empty()); }});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh 1.0.0 install, so the removals and additions of earlier cases
    // do not carry over.
    fs::remove_all(install_);
    for (const auto& [path, bytes] : old_files()) put(path, bytes);
    // Runs after the reset, so a case's changes are what the task sees.
    c.prepare();
    Probe down, up;
    auto r = task(item(c.path), down, up);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    const Received d = down.drain();
    // `ItemDone` on the download channel is counted per case: one for an item whose body was
    // fetched, zero otherwise.
    EXPECT_EQ(d.item_done, c.download_done);
    if (c.download_done) {
      EXPECT_TRUE(d.item_done_last);
    }
    // Checks only whether any body chunk was reported, since chunk counts depend on transfer
    // sizes.
    EXPECT_EQ(d.bytes_messages > 0, c.download_bytes);
    EXPECT_EQ(up.drain().all, c.apply);
    c.check();
    // After success and failure alike, every permit must have been given back.
    expect_all_permits_free();
  }
}

}  // namespace
}  // namespace tessary::commands

namespace tessary::commands {
namespace {

// A patch_file_path that names a file of the install: the download goes to a temporary file
// of the launcher's own, so that file is never replaced or deleted, on success or failure.
TEST_F(PatchItemTest, APatchPathNamingAnInstalledFileLeavesThatFileAlone) {
  struct Case {
    const char* patch_file_path;
    bool host_fails;
  };
  // Each case points `patch_file_path` at a file of the install, and two of them make the host
  // fail, so both the success and the failure path are checked against overwriting it.
  const Case cases[] = {{"data/keep.txt", false}, {"data/keep.txt", true}, {"game.bin", false},
                        {"data/levels/01.bin", false}, {"game.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patch_file_path) + (c.host_fails ? " / host fails" : ""));
    // Rewrites the old files before each case, so a `game.bin` patched by the previous case is old
    // again.
    for (const auto& [path, bytes] : old_files()) put(path, bytes);
    PatchItem i = item("game.bin");
    const std::string remote = patch_remote(i);
    i.patch_file_path = c.patch_file_path;
    // A 500 on the patch download turns this case into a failure.
    if (c.host_fails) host_->set_fault(remote, testing::Fault::with_status(500));
    Probe down, up;
    auto r = apply_patch_item({install_, *client_, remote, i, down.sender, up.sender});
    // Cleared right away, so the next case is served normally.
    host_->clear_faults();
    ASSERT_EQ(r.has_value(), !c.host_fails) << (r ? "" : r.error().text());
    const std::string named = c.patch_file_path;
    for (const auto& [path, bytes] : old_files()) {
      // On success `game.bin` is the rebuilt file and is checked below; every other file must keep
      // its old bytes whatever the patch file path named.
      if (path == "game.bin" && !c.host_fails) continue;
      EXPECT_EQ(read_file(install_ / path), bytes) << path;
    }
    if (!c.host_fails) {
      EXPECT_EQ(read_file(install_ / "game.bin"), new_files().at("game.bin"));
    }
    EXPECT_TRUE(files_ending(install_, ".tmp").empty());
  }
}

// The update's workers write and delete through no link: a removed file behind a linked
// folder, an added file in a linked folder and a modified file in a linked folder.
TEST_F(PatchItemTest, WorkersNeverReachThroughLinks) {
  const fs::path outside = root_ / "outside";
  // A folder outside the install stands in for places the links lead to; its contents are
  // snapshotted and must not change.
  fs::create_directories(outside / "old");
  write_file(outside / "old" / "only.txt", "the player's own");
  fs::remove_all(install_ / "data" / "old");
  // `data/old` becomes a link to an outside folder holding a file with the removed item's name.
  fs::create_directory_symlink(outside / "old", install_ / "data" / "old");
  fs::create_directories(outside / "new");
  // `data/new` becomes a link to an empty outside folder, right where the added file's folders
  // must go.
  fs::create_directory_symlink(outside / "new", install_ / "data" / "new");
  fs::create_directories(outside / "levels");
  write_file(outside / "levels" / "01.bin", old_files().at("data/levels/01.bin"));
  fs::remove_all(install_ / "data" / "levels");
  // `data/levels` becomes a link to an outside folder holding the old bytes of `01.bin`.
  fs::create_directory_symlink(outside / "levels", install_ / "data" / "levels");
  // Snapshot of every file under the outside folder, compared again at the end.
  const auto before = testing::read_files(outside);

  Probe down, up;
  // Removed: the file behind the link is no file of the install; nothing to delete.
  EXPECT_TRUE(task(item("data/old/only.txt"), down, up));
  // Added: the link in the way is replaced by a real folder.
  auto added = task(item("data/new/deep/added.bin"), down, up);
  ASSERT_TRUE(added) << added.error().text();
  // The link is no longer there: a real folder now holds the added file.
  EXPECT_FALSE(fs::is_symlink(install_ / "data" / "new"));
  EXPECT_EQ(read_file(install_ / "data/new/deep/added.bin"), new_files().at("data/new/deep/added.bin"));
  // Modified: the old file behind the link counts as missing; nothing is fetched or written.
  auto modified = task(item("data/levels/01.bin"), down, up);
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().kind(), LauncherError::Kind::VersionLocalItemMissing);

  // Nothing outside the install was written, replaced or removed by any of the three tasks.
  EXPECT_EQ(testing::read_files(outside), before);
  // The link of the failed modified item is left as it was.
  EXPECT_TRUE(fs::is_symlink(install_ / "data" / "levels"));
}

}  // namespace
}  // namespace tessary::commands
