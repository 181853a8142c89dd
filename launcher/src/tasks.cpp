/*
 * Runs independent jobs on a pool of threads that includes the calling thread. Each job index is
 * claimed from an atomic counter, and the outcome slot with the same index is written only by the
 * thread that claimed it. guarded turns any exception into the outcome's fault text.
 * run_staged_jobs splits each job in two: a first stage on worker threads yields a SecondStage,
 * which goes through a bounded StageQueue to finisher threads. When no finisher thread can be
 * started, second stages run inline on the worker. Every pool is joined before the outcomes are
 * returned.
 */
#include "tessary/tasks.hpp"

#include "pursewarden/log.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tessary {

namespace {

// Runs `fn`; a throw becomes the outcome's fault. False when it threw.
template <class F>
bool guarded(JobOutcome& outcome, F&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    outcome.fault = std::string("task panicked: ") + e.what();
  } catch (...) {
    outcome.fault = "task panicked";
  }
  return false;
}

// Starts up to `count` threads running `work`; fewer when the system refuses one.
std::vector<std::jthread> start_threads(std::size_t count, const std::function<void()>& work, const ThreadStart& start,
                                        std::size_t already_running) {
  std::vector<std::jthread> pool;
  pool.reserve(count);
  for (std::size_t t = 0; t < count; ++t) {
    try {
      // A custom start function can wrap thread creation. The first exception stops further
      // starts, and the threads started so far are returned.
      pool.push_back(start ? start(work) : std::jthread(work));
    } catch (const std::exception& e) {
      pursewarden::log::get("tessary_launcher_lib::tasks")
          ->warn("No further worker thread could be started ({} running): {}", pool.size() + already_running,
                 e.what());
      break;
    }
  }
  return pool;
}

// Second stages waiting for a finishing thread.
class StageQueue {
 public:
  // The capacity is at least 1; with a capacity of 0, push would wait forever.
  explicit StageQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  void push(std::size_t index, SecondStage stage) {
    std::unique_lock lock(mutex_);
    // push blocks while the queue is full, which holds first-stage threads back until finishers
    // catch up.
    not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.emplace_back(index, std::move(stage));
    not_empty_.notify_one();
  }
  // The next stage; none once the queue is closed and empty.
  std::optional<std::pair<std::size_t, SecondStage>> pop() {
    std::unique_lock lock(mutex_);
    // After close, items still queued are handed out, and nullopt comes only once the queue is
    // empty.
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    auto out = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<std::pair<std::size_t, SecondStage>> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace

std::vector<JobOutcome> run_jobs(std::vector<std::function<LStatus()>> jobs, std::size_t threads,
                                 const ThreadStart& start) {
  std::vector<JobOutcome> outcomes(jobs.size());
  if (jobs.empty()) return outcomes;
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    // The post-increment hands each index to exactly one thread. A thread stops at its first index
    // past the end.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      guarded(outcomes[i], [&] { outcomes[i].result.emplace(jobs[i]()); });
    }
  };
  {
    // The calling thread also works, so one fewer thread is started. Example: 8 threads and 3 jobs
    // start 2 extra threads, and 0 threads starts none. Leaving the block joins the jthreads
    // before the outcomes are read.
    auto pool = start_threads(std::clamp<std::size_t>(threads, 1, jobs.size()) - 1, work, start, 1);
    work();
  }
  return outcomes;
}

std::vector<JobOutcome> run_staged_jobs(std::vector<StagedJob> jobs, std::size_t threads, std::size_t finishers,
                                        std::size_t queued, const ThreadStart& start) {
  std::vector<JobOutcome> outcomes(jobs.size());
  if (jobs.empty()) return outcomes;
  auto finish = [&](std::size_t i, SecondStage& stage) {
    guarded(outcomes[i], [&] { outcomes[i].result.emplace(stage()); });
  };
  StageQueue queue(queued);
  const std::function<void()> finishing = [&] {
    while (auto next = queue.pop()) finish(next->first, next->second);
  };
  std::atomic<std::size_t> next{0};
  // Written only before the first-stage threads start, so workers read it without a data race.
  bool inline_second = false;
  const std::function<void()> work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      std::optional<LResult<SecondStage>> first;
      if (!guarded(outcomes[i], [&] { first.emplace(jobs[i]()); })) continue;
      // A first stage that failed without throwing records its error directly, and it never gets a
      // second stage.
      if (!*first) {
        outcomes[i].result.emplace(fail(std::move(*first).error()));
        continue;
      }
      SecondStage stage = std::move(**first);
      if (inline_second) finish(i, stage);
      else guarded(outcomes[i], [&] { queue.push(i, std::move(stage)); });
    }
  };
  {
    std::vector<std::jthread> finishing_pool =
        start_threads(std::clamp<std::size_t>(finishers, 1, jobs.size()), finishing, start, 1);
    // No finisher thread could start, so workers run second stages themselves rather than filling
    // a queue that no one drains.
    inline_second = finishing_pool.empty();
    // However this block is left: the first-stage threads are joined, then the queue closes,
    // then the finishing threads drain it and are joined.
    struct CloseQueue {
      StageQueue& queue;
      ~CloseQueue() { queue.close(); }
    } close_queue{queue};
    auto pool = start_threads(std::clamp<std::size_t>(threads, 1, jobs.size()) - 1, work, start,
                              1 + finishing_pool.size());
    work();
  }
  return outcomes;
}

// The thread is detached, so nothing waits for fn or sees its result.
void start_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace tessary
