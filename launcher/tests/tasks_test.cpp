#include "tessary/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace tessary;

TEST(RunJobs, BoundsConcurrencyKeepsOrderAndTurnsThrowsIntoFaults) {
  std::atomic<int> running{0}, peak{0};
  std::vector<std::function<LStatus()>> jobs;
  for (int i = 0; i < 20; ++i)
    jobs.push_back([&, i]() -> LStatus {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      if (i == 7) throw std::runtime_error("boom");
      if (i == 3 || i == 12) return fail(LauncherError::no_install_found(std::to_string(i)));
      return {};
    });
  auto outcomes = run_jobs(std::move(jobs), 4);
  ASSERT_EQ(outcomes.size(), 20u);
  EXPECT_LE(peak.load(), 4);
  EXPECT_FALSE(outcomes[7].result.has_value());
  EXPECT_EQ(outcomes[7].fault, "task panicked: boom");
  EXPECT_FALSE(*outcomes[3].result);
  auto first = first_failure(outcomes, [](const std::string& f) { return LauncherError::join({f, f}); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), LauncherError::Kind::JoinError);
  outcomes[7].result.emplace();
  auto second = first_failure(outcomes, [](const std::string& f) { return LauncherError::join({f, f}); });
  EXPECT_EQ(second.error().text(), "install not found: 3");
}

TEST(RunJobs, EmptyAndSingleThread) {
  EXPECT_TRUE(run_jobs({}, 4).empty());
  std::vector<int> order;
  std::vector<std::function<LStatus()>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back([&, i]() -> LStatus { order.push_back(i); return {}; });
  run_jobs(std::move(jobs), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// When no further thread can be started, the jobs run on the threads there are; none is lost.
TEST(RunJobs, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  for (int startable : {0, 1}) {
    SCOPED_TRACE(startable);
    int started = 0;
    const ThreadStart start = [&](std::function<void()> work) {
      if (started == startable)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
      ++started;
      return std::jthread(std::move(work));
    };
    std::atomic<int> done{0};
    std::vector<std::function<LStatus()>> jobs;
    for (int i = 0; i < 12; ++i) jobs.push_back([&]() -> LStatus { ++done; return {}; });
    auto outcomes = run_jobs(std::move(jobs), 4, start);
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(outcomes.size(), 12u);
    for (const auto& o : outcomes) EXPECT_TRUE(o.result && *o.result);
  }
}
