#include "tessary/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace tessary {

std::vector<JobOutcome> run_jobs(std::vector<std::function<LStatus()>> jobs, std::size_t threads) {
  std::vector<JobOutcome> outcomes(jobs.size());
  if (jobs.empty()) return outcomes;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      try {
        outcomes[i].result.emplace(jobs[i]());
      } catch (const std::exception& e) {
        outcomes[i].fault = std::string("task panicked: ") + e.what();
      } catch (...) {
        outcomes[i].fault = "task panicked";
      }
    }
  };
  std::size_t n = std::clamp<std::size_t>(threads, 1, jobs.size());
  {
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    for (std::size_t t = 1; t < n; ++t) pool.emplace_back(work);
    work();
  }
  return outcomes;
}

void start_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace tessary
