/*
 * Tests the shared activity state: its JSON and debug text forms, how set_state and lock_state
 * switch it and emit app_state_changed, and how StateGuard returns it to Idle. Fixture holds one
 * SharedAppState starting Idle with no selection, a recording handle and a log capture; current()
 * reads the state under its lock. Concurrency tests check that exactly one of several simultaneous
 * lock_state calls wins, and that FifoMutex hands the lock to waiters in arrival order.
 */
#include "tessary/state.hpp"

#include "log_capture.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

using namespace tessary;
using pursewarden::Version;

namespace {
// Unwraps without a check; only literals that parse are passed.
Version v(const char* s) { return *Version::parse(s); }

struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  SharedAppState shared{AppState{ActivityState::idle(), std::nullopt}};
  pursewarden::log::ScopedCapture log;
  // Copies the state out under the lock, so checks never hold it.
  ActivityState current() { return shared.lock()->state; }
};
}  // namespace

// Each activity kind serialises as a single-key object except Idle, which is a bare string;
// pre-release and build parts of a version stay in its text, as "1.1.0-rc.1" and "1.0.0+b" show.
TEST(StateJson, Forms) {
  struct Case {
    ActivityState state;
    const char* json;
  } cases[] = {
      {ActivityState::idle(), R"("Idle")"},
      {ActivityState::refresh("Initialize manifests"), R"({"Refresh":"Initialize manifests"})"},
      {ActivityState::installing("release", v("1.2.3")), R"({"Installing":{"variant":"release","version":"1.2.3"}})"},
      {ActivityState::uninstalling("a", v("1.0.0")), R"({"UnInstalling":{"variant":"a","version":"1.0.0"}})"},
      {ActivityState::patching("a", {v("1.0.0"), v("1.1.0-rc.1")}),
       R"({"Patching":{"variant":"a","patch":{"from":"1.0.0","to":"1.1.0-rc.1"}}})"},
      {ActivityState::verify("a", v("1.0.0+b"), VerifyMode::Full), R"({"Verify":{"variant":"a","version":"1.0.0+b","mode":"Full"}})"},
      {ActivityState::repair("a", v("2.0.0")), R"({"Repair":{"variant":"a","version":"2.0.0"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.state), c.json);

  EXPECT_EQ(json::to_compact(AppState{ActivityState::idle(), std::nullopt}), R"({"state":"Idle","selected_variant":null})");
  EXPECT_EQ(json::to_compact(Update{"release", std::nullopt, v("1.0.0"), std::nullopt}),
            R"({"variant":"release","from":null,"to":"1.0.0","total_size":null})");
  EXPECT_EQ(json::to_compact(Update{"r", v("0.9.0"), v("1.0.0"), 42}), R"({"variant":"r","from":"0.9.0","to":"1.0.0","total_size":42})");

  // A path that is not valid UTF-8 makes serialisation return no value instead of altered text.
  PatcherState ps;
  ps.app_dir = "/data/app";
  EXPECT_EQ(*json::to_compact(ps), R"({"app_dir":"/data/app","master_manifest":null,"installed_variants":[],"possible_updates":[]})");
  ps.app_dir = std::string("/data/\xff");
  EXPECT_FALSE(json::to_compact(ps).has_value());
}

// Each case damages one path at a different depth of the patcher state, and each makes
// serialisation fail; emit_event then returns ShellEventEmitError, emits nothing and logs exactly
// the text it returns.
TEST_F(Fixture, PatcherStateWithAPathThatIsNotUnicodeIsNotSent) {
  auto record = [] {
    pursewarden::GameVariantManifest m;
    m.install_root = "/games/release";
    m.variant = "release";
    pursewarden::VersionItem item;
    item.relative_path = "Data/a.bin";
    m.manifest.items.push_back(item);
    return m;
  };
  const std::string bad = "/\xff";
  struct Case {
    const char* name;
    std::function<void(PatcherState&)> damage;
  } cases[] = {
      {"app_dir", [&](PatcherState& s) { s.app_dir = bad; }},
      {"install_root", [&](PatcherState& s) { s.installed_variants[0].install_root = bad; }},
      {"item path", [&](PatcherState& s) { s.installed_variants[0].manifest.items[0].relative_path = "Data" + bad; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatcherState ps;
    ps.app_dir = "/data/app";
    ps.installed_variants.push_back(record());
    // Checked undamaged first, so the failure afterwards comes from the damaged path alone.
    ASSERT_TRUE(json::to_compact(ps).has_value());
    c.damage(ps);
    EXPECT_FALSE(json::to_compact(ps).has_value());
    log.sink().clear();
    auto r = emit_event(*app, "patcher_state_changed", ps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::ShellEventEmitError);
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(log.messages("tessary_launcher_lib::utility"), std::vector<std::string>{r.error().text()});
  }
}

// Debug text uses a struct-like form: versions show their major, minor and patch, and optional
// values show as None or Some(...).
TEST(StateDebug, Forms) {
  EXPECT_EQ(ActivityState::idle().debug(), "Idle");
  EXPECT_EQ(ActivityState::refresh("x").debug(), R"(Refresh("x"))");
  EXPECT_EQ(ActivityState::verify("a", v("1.0.0"), VerifyMode::Metadata).debug(),
            R"(Verify { variant: "a", version: Version { major: 1, minor: 0, patch: 0 }, mode: Metadata })");
  EXPECT_EQ((Update{"a", std::nullopt, v("1.0.0"), 5}.debug()),
            R"(Update { variant: "a", from: None, to: Version { major: 1, minor: 0, patch: 0 }, total_size: Some(5) })");
}

// Three switches give three events in order, and each switch is logged with the old and new
// states' debug text.
TEST_F(Fixture, SetStateSwitchesAndEmitsInOrder) {
  ASSERT_TRUE(set_state(*app, shared, ActivityState::installing("a", v("1.0.0"))));
  ASSERT_TRUE(set_state(*app, shared, ActivityState::verify("a", v("1.0.0"), VerifyMode::Full)));
  ASSERT_TRUE(set_state(*app, shared, ActivityState::idle()));
  auto events = app->events("app_state_changed");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, R"({"state":{"Installing":{"variant":"a","version":"1.0.0"}},"selected_variant":null})");
  EXPECT_EQ(events[2].payload, R"({"state":"Idle","selected_variant":null})");
  EXPECT_TRUE(log.contains("Switching state from 'Idle to 'Installing { variant: \"a\", version: Version { major: 1, minor: 0, patch: 0 } }'"));
}

// Two states of the same kind count as equal even when their fields differ, so the second Verify
// is ignored: the stored variant stays A, nothing is emitted and the ignored state is logged. Idle
// to Idle is ignored the same way.
TEST_F(Fixture, SameVariantOfStateIsANoOp) {
  ASSERT_TRUE(set_state(*app, shared, ActivityState::verify("A", v("1.0.0"), VerifyMode::Full)));
  app->clear();
  ASSERT_TRUE(set_state(*app, shared, ActivityState::verify("B", v("2.0.0"), VerifyMode::Metadata)));
  EXPECT_EQ(current().variant, "A");
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(log.contains(
      "Will not switch between same states: Verify { variant: \"B\", version: Version { major: 2, minor: 0, patch: 0 }, mode: Metadata }"));
  ASSERT_TRUE(set_state(*app, shared, ActivityState::idle()));
  app->clear();
  ASSERT_TRUE(set_state(*app, shared, ActivityState::idle()));
  EXPECT_TRUE(app->events().empty());
}

// The refusal carries the state that holds the lock, here the repair of 'a', and the stored state
// is unchanged.
TEST_F(Fixture, LockStateRefusesWhileBusy) {
  ASSERT_TRUE(lock_state(*app, shared, ActivityState::repair("a", v("1.0.0"))));
  auto refused = lock_state(*app, shared, ActivityState::repair("b", v("1.0.0")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LauncherError::Kind::StateLocked);
  EXPECT_EQ(refused.error().text(), "state is locked, cannot switch to other task!");
  EXPECT_EQ(refused.error().locked_state()->variant, "a");
  EXPECT_EQ(current().variant, "a");
  // Idle is never refused.
  ASSERT_TRUE(lock_state(*app, shared, ActivityState::idle()));
  EXPECT_TRUE(current().is_idle());
}

// The new state is stored before emitting, so a refused event still leaves it switched.
TEST_F(Fixture, FailedEmitKeepsTheNewState) {
  app->refuse("app_state_changed");
  auto r = set_state(*app, shared, ActivityState::uninstalling("a", v("1.0.0")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LauncherError::Kind::ShellEventEmitError);
  EXPECT_EQ(current().kind, ActivityState::Kind::UnInstalling);
}

// The guard's destructor switches back to Idle and emits, giving two events: Installing, then
// Idle.
TEST_F(Fixture, GuardReturnsToIdleOnEveryPath) {
  {
    StateGuard guard(app, shared);
    ASSERT_TRUE(guard.lock_state(ActivityState::installing("a", v("1.0.0"))));
    // leaves scope as a failing operation would
  }
  EXPECT_TRUE(current().is_idle());
  auto events = app->events("app_state_changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().payload, R"({"state":"Idle","selected_variant":null})");
}

// A throwing handle becomes an error result rather than an exception; every emit of this event
// throws, so the following Idle switch reports failure too.
TEST_F(Fixture, HandleThatThrowsRefusesTheEventAndTheGuardStillEndsIdle) {
  app->throw_on("app_state_changed");
  auto r = set_state(*app, shared, ActivityState::refresh("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LauncherError::Kind::ShellEventEmitError);
  EXPECT_NE(r.error().text().find("emit threw: app_state_changed"), std::string::npos);
  EXPECT_FALSE(set_state(*app, shared, ActivityState::idle()));
  {
    StateGuard guard(app, shared);
    (void)guard.lock_state(ActivityState::installing("a", v("1.0.0")));
  }  // the destructor's emit throws: no termination, and the state is Idle
  EXPECT_TRUE(current().is_idle());
}

// A guard whose lock_state was refused does not reset to Idle when destroyed, so the first guard's
// Installing survives.
TEST_F(Fixture, RefusedGuardLeavesTheRunningOperationAlone) {
  StateGuard running(app, shared);
  ASSERT_TRUE(running.lock_state(ActivityState::installing("a", v("1.0.0"))));
  {
    StateGuard second(app, shared);
    EXPECT_FALSE(second.lock_state(ActivityState::repair("b", v("1.0.0"))));
  }
  EXPECT_EQ(current().kind, ActivityState::Kind::Installing);
}

// Fifty rounds of eight threads released together by a barrier: in each round exactly one
// lock_state call wins and the other seven fail with StateLocked, then Idle is restored for the
// next round.
TEST_F(Fixture, ConcurrentClaimsExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    constexpr int n = 8;
    std::atomic<int> won{0}, locked{0};
    std::barrier start(n);
    {
      // The jthreads join when this vector leaves scope, so both counters are final before they
      // are checked.
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto r = lock_state(*app, shared, ActivityState::installing("v" + std::to_string(i), v("1.0.0")));
          if (r) ++won;
          else if (r.error().kind() == LauncherError::Kind::StateLocked) ++locked;
        });
    }
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(locked.load(), n - 1);
    ASSERT_TRUE(set_state(*app, shared, ActivityState::idle()));
  }
}

// The main thread holds the lock while threads queue; each new thread starts only after waiters()
// shows the previous one queued, which fixes the arrival order 0 to 4 that the lock must then
// keep.
TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex m;
  std::vector<int> order;
  m.lock();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      m.lock();
      order.push_back(i);
      m.unlock();
    });
    while (m.waiters() != static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
  }
  m.unlock();
  // Clearing joins every thread before order is read.
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Releasing the first guard after a second guard has set state leaves the Verify state in place
// instead of returning to Idle.
TEST_F(Fixture, LateReleaseLeavesALaterOperationsStateAlone) {
  auto first = std::make_unique<StateGuard>(app, shared);
  ASSERT_TRUE(first->set_state(ActivityState::verify("a", v("1.0.0"), VerifyMode::Metadata)));
  // The next operation gets the records before the first one's guard is released.
  StateGuard second(app, shared);
  ASSERT_TRUE(second.set_state(ActivityState::verify("b", v("1.0.0"), VerifyMode::Metadata)));
  first.reset();
  EXPECT_EQ(current().kind, ActivityState::Kind::Verify);
  // A guard that never switched leaves the state alone too.
  { StateGuard idle_guard(app, shared); }
  EXPECT_EQ(current().kind, ActivityState::Kind::Verify);
}
