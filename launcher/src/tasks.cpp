#include "tessary/tasks.hpp"

#include "pursewarden/log.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace tessary {

std::vector<JobOutcome> run_jobs(std::vector<std::function<LStatus()>> jobs, std::size_t threads,
                                 const ThreadStart& start) {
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
    for (std::size_t t = 1; t < n; ++t) {
      try {
        pool.push_back(start ? start(work) : std::jthread(work));
      } catch (const std::system_error& e) {
        pursewarden::log::get("tessary_launcher_lib::tasks")
            ->warn("No further worker thread could be started ({} running): {}", pool.size() + 1, e.what());
        break;
      }
    }
    work();
  }
  return outcomes;
}

void start_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace tessary
