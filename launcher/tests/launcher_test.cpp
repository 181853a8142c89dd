/*
 * Checks that a Launcher built from only an app handle and a patcher state picks up the build's
 * content URL and timeouts, this machine's disks and the system clock, and starts Idle. It also
 * checks that launchers made by the test helper each keep their own disk list and base URL.
 */
#include "tessary/launcher.hpp"

#include "tessary/config.hpp"
#include "tessary/disk_permits.hpp"
#include "test_launcher.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(LauncherContext, DefaultsAreTheBuildSettingsAndThisMachine) {
  Launcher launcher(std::make_shared<RecordingAppHandle>(), PatcherState{});
  EXPECT_EQ(&launcher.disks(), &platform::system_disks());
  EXPECT_EQ(launcher.content.base_url, config::content_base_url);
  EXPECT_EQ(launcher.content.client.connect_timeout_s, config::connect_timeout_s);
  EXPECT_EQ(launcher.content.client.low_speed_time_s, config::low_speed_time_s);
  EXPECT_EQ(launcher.clock, system_clock());
  EXPECT_TRUE(launcher.app_state.lock()->state.is_idle());
}

TEST(LauncherContext, EachContextSeesItsOwnDisksAndHost) {
  auto ssd = testing::make_launcher(std::make_shared<RecordingAppHandle>(), PatcherState{}, "http://127.0.0.1:1/a/",
                                    {testing::root_disk(platform::MediaKind::SolidState)});
  auto hdd = testing::make_launcher(std::make_shared<RecordingAppHandle>(), PatcherState{}, "http://127.0.0.1:2/b/",
                                    {testing::root_disk(platform::MediaKind::Rotating)});
  EXPECT_EQ(get_disk_kind(ssd->disks(), "/games").value(), DiskKind::ssd());
  EXPECT_EQ(get_disk_kind(hdd->disks(), "/games").value(), DiskKind::hdd());
  // A solid-state root disk gives four download permits under "/games" and a rotating one gives
  // one, so each launcher answers from its own disks rather than the machine's.
  EXPECT_EQ(download_permits(ssd->disks(), "/games")->count(), 4);
  EXPECT_EQ(download_permits(hdd->disks(), "/games")->count(), 1);
  EXPECT_EQ(ssd->content.base_url, "http://127.0.0.1:1/a/");
  EXPECT_EQ(hdd->content.base_url, "http://127.0.0.1:2/b/");
}

}  // namespace
}  // namespace tessary
