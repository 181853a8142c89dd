/*
 * Exercises the tasks module's job runners. run_jobs runs plain jobs on a bounded number of
 * threads; run_staged_jobs runs jobs whose first stage hands back a second stage to run later.
 * Both return one outcome per job in job order, holding either the job's result or a fault text
 * made from an exception it threw. first_failure then reduces the outcomes, turning fault texts
 * into an error through the given callback. An injectable ThreadStart lets tests make thread
 * creation fail, and every job is still expected to run.
 */
#include "tessary/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace tessary;

namespace {

// Starts threads until `startable` have been started, then fails as the system would.
ThreadStart starting_at_most(int startable, int& started) {
  // started is shared through a reference, so the caller can read how many threads were made. Once
  // it reaches startable, each further start throws the system_error a failed thread creation
  // raises, and no thread is made.
  return [startable, &started](std::function<void()> work) {
    if (started == startable)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
    ++started;
    return std::jthread(std::move(work));
  };
}

}  // namespace

TEST(RunJobs, BoundsConcurrencyKeepsOrderAndTurnsThrowsIntoFaults) {
  std::atomic<int> running{0}, peak{0};
  std::vector<std::function<LStatus()>> jobs;
  for (int i = 0; i < 20; ++i)
    jobs.push_back([&, i]() -> LStatus {
      int now = ++running;
      // Raises peak to now without a lock: a failed exchange reloads p, and the loop stops once
      // peak is at least now.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // The sleep keeps jobs alive long enough to overlap, so peak would exceed 4 if the bound
      // were not kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      // Throws only after decrementing, so the running count stays balanced.
      if (i == 7) throw std::runtime_error("boom");
      if (i == 3 || i == 12) return fail(LauncherError::no_install_found(std::to_string(i)));
      return {};
    });
  auto outcomes = run_jobs(std::move(jobs), 4);
  ASSERT_EQ(outcomes.size(), 20u);
  EXPECT_LE(peak.load(), 4);
  EXPECT_FALSE(outcomes[7].result.has_value());
  EXPECT_EQ(outcomes[7].fault, "task panicked: boom");
  // Job 3 returned a failure, so its result is present but holds an error.
  EXPECT_FALSE(*outcomes[3].result);
  // Job 3 failed before job 7 in order, yet the answer is the join error built from job 7's fault:
  // a fault anywhere outranks returned errors.
  auto first = first_failure(outcomes, [](const std::string& f) { return LauncherError::join({f, f}); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), LauncherError::Kind::JoinError);
  // Giving job 7 a successful result takes its fault out of consideration, leaving job 3's error
  // as the first failure.
  outcomes[7].result.emplace();
  auto second = first_failure(outcomes, [](const std::string& f) { return LauncherError::join({f, f}); });
  EXPECT_EQ(second.error().text(), "install not found: 3");
}

TEST(RunJobs, EmptyAndSingleThread) {
  // No jobs give no outcomes.
  EXPECT_TRUE(run_jobs({}, 4).empty());
  std::vector<int> order;
  std::vector<std::function<LStatus()>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back([&, i]() -> LStatus { order.push_back(i); return {}; });
  // With one thread the jobs run one after another in list order.
  run_jobs(std::move(jobs), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// When no further thread can be started, the jobs run on the threads there are; none is lost.
TEST(RunJobs, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  // With 0 or 1 startable threads out of 4 requested, all 12 jobs still run and succeed.
  for (int startable : {0, 1}) {
    SCOPED_TRACE(startable);
    int started = 0;
    const ThreadStart start = starting_at_most(startable, started);
    std::atomic<int> done{0};
    std::vector<std::function<LStatus()>> jobs;
    for (int i = 0; i < 12; ++i) jobs.push_back([&]() -> LStatus { ++done; return {}; });
    auto outcomes = run_jobs(std::move(jobs), 4, start);
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(outcomes.size(), 12u);
    for (const auto& o : outcomes) EXPECT_TRUE(o.result && *o.result);
  }
}

namespace {

// Wraps two status functions as a staged job. A failing first stage returns its error and the
// second never runs; otherwise the second is handed back for the runner to call later.
StagedJob staged(std::function<LStatus()> first, std::function<LStatus()> second) {
  return [first = std::move(first), second = std::move(second)]() -> LResult<SecondStage> {
    if (auto r = first(); !r) return fail(std::move(r).error());
    return SecondStage(second);
  };
}

LauncherError numbered(int i) { return LauncherError::no_install_found(std::to_string(i)); }

}  // namespace

// Across 12 jobs with failures and throws in either stage, each outcome stays at its job's index.
TEST(RunStagedJobs, OutcomesComeInJobOrderWhicheverStageFails) {
  std::atomic<int> seconds{0};
  std::vector<StagedJob> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(staged(
        [i]() -> LStatus {
          if (i == 2) return fail(numbered(i));
          if (i == 5) throw std::runtime_error("first");
          return {};
        },
        [&, i]() -> LStatus {
          ++seconds;
          if (i == 7) return fail(numbered(i));
          if (i == 9) throw std::runtime_error("second");
          return {};
        }));
  }
  auto outcomes = run_staged_jobs(std::move(jobs), 2, 2, 2);
  ASSERT_EQ(outcomes.size(), 12u);
  // 12 jobs minus job 2 (first stage failed) and job 5 (first stage threw) leave 10 second stages.
  EXPECT_EQ(seconds.load(), 10);  // every job whose first stage succeeded
  EXPECT_EQ(outcomes[2].result->error().text(), "install not found: 2");
  EXPECT_EQ(outcomes[5].fault, "task panicked: first");
  EXPECT_EQ(outcomes[7].result->error().text(), "install not found: 7");
  EXPECT_EQ(outcomes[9].fault, "task panicked: second");
  for (int i : {0, 1, 3, 4, 6, 8, 10, 11}) EXPECT_TRUE(outcomes[i].result && *outcomes[i].result) << i;
  outcomes[5].result.emplace();
  outcomes[9].result.emplace();
  // With both faults cleared, job 2's first-stage error comes before job 7's second-stage error.
  auto first = first_failure(outcomes, [](const std::string& f) { return LauncherError::join({f, f}); });
  EXPECT_EQ(first.error().text(), "install not found: 2");
}

// One slot: the second job's first stage starts while the first job's second stage works.
TEST(RunStagedJobs, TheNextFirstStageRunsWhileASecondStageWorks) {
  std::mutex m;
  std::condition_variable cv;
  bool second_job_started = false;
  bool overlapped = false;
  std::vector<StagedJob> jobs;
  jobs.push_back(staged([]() -> LStatus { return {}; },
                        [&]() -> LStatus {
                          std::unique_lock lock(m);
                          // Bounded only so that a run without overlap fails instead of hanging.
                          overlapped = cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_job_started; });
                          return {};
                        }));
  jobs.push_back(staged(
      [&]() -> LStatus {
        std::lock_guard lock(m);
        second_job_started = true;
        cv.notify_all();
        return {};
      },
      []() -> LStatus { return {}; }));
  // Passes only if job 2's first stage runs while job 1's second stage is still waiting. A runner
  // that finished one job fully before starting the next would time out and leave overlapped
  // false.
  auto outcomes = run_staged_jobs(std::move(jobs), 1, 1, 1);
  EXPECT_TRUE(overlapped);
  for (const auto& o : outcomes) EXPECT_TRUE(o.result && *o.result);
}

// At most `threads` first stages at once; while second stages cannot go on, first stages stop
// once the finishing thread, the queue and each first-stage thread hold one job each.
TEST(RunStagedJobs, FirstStagesAreBoundedByTheirThreadsAndTheQueue) {
  // Every second stage blocks until released, so finished first stages pile up and show how far
  // the runner lets them get ahead.
  constexpr int kJobs = 20;
  std::atomic<int> running{0}, peak{0}, firsts{0}, seconds{0};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<StagedJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(staged(
        [&]() -> LStatus {
          int now = ++running;
          for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --running;
          ++firsts;
          return {};
        },
        [&]() -> LStatus {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return released; });
          ++seconds;
          return {};
        }));
  }
  std::thread release([&] {
    // One second stage in the finishing thread, two queued, one waiting in each of two threads.
    while (firsts.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The extra 50 ms gives a sixth first stage time to start if the bound failed. Exactly 5 = 1
    // in the finishing thread + 2 queued + 1 held in each of the 2 first-stage threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(firsts.load(), 5);
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  });
  auto outcomes = run_staged_jobs(std::move(jobs), 2, 1, 2);
  // run_staged_jobs cannot return before the release, since every second stage waits for it.
  release.join();
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(seconds.load(), kJobs);
  for (const auto& o : outcomes) EXPECT_TRUE(o.result && *o.result);
}

// Without a finishing thread second stages run right after their first; without further
// first-stage threads the calling thread does them all. Nothing is lost either way.
TEST(RunStagedJobs, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  // With 0, 1 or 2 threads allowed to start, every first and second stage of the 12 jobs still
  // runs exactly once.
  for (int startable : {0, 1, 2}) {
    SCOPED_TRACE(startable);
    int started = 0;
    const ThreadStart start = starting_at_most(startable, started);
    std::atomic<int> firsts{0}, seconds{0};
    std::vector<StagedJob> jobs;
    for (int i = 0; i < 12; ++i) {
      jobs.push_back(staged([&]() -> LStatus { ++firsts; return {}; }, [&]() -> LStatus { ++seconds; return {}; }));
    }
    auto outcomes = run_staged_jobs(std::move(jobs), 4, 2, 2, start);
    EXPECT_EQ(firsts.load(), 12);
    EXPECT_EQ(seconds.load(), 12);
    for (const auto& o : outcomes) EXPECT_TRUE(o.result && *o.result);
  }
}
