#pragma once
// Runs the workers of one transfer phase on a small pool of threads, and starts the
// detached thread of one command.
#include "tessary/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary {

// The end of one worker: its result, or the text of the fault that stopped it.
struct JobOutcome {
  std::optional<LStatus> result;  // empty when the worker threw
  std::string fault;
};

// Starts one pool thread running the given work; throws std::system_error when it cannot.
using ThreadStart = std::function<std::jthread(std::function<void()>)>;

// Runs every job, at most `threads` at a time, and waits for all of them.
// Outcomes come back in the order of `jobs`. A job that throws becomes a fault,
// never a crash. Jobs are started in order; none waits on a job queued behind it.
// The calling thread is one of the threads; when no more threads can be started,
// the jobs run on those that are. `start` replaces std::jthread's start (tests).
std::vector<JobOutcome> run_jobs(std::vector<std::function<LStatus()>> jobs, std::size_t threads,
                                 const ThreadStart& start = {});

// A job of two stages. The first stage either fails or yields the second, which may run on
// another thread while the next first stage goes on.
using SecondStage = std::function<LStatus()>;
using StagedJob = std::function<LResult<SecondStage>()>;

// Runs every job's first stage, at most `threads` at a time and started in job order, and
// hands each second stage to `finishers` threads of their own through a queue of at most
// `queued` second stages; a first stage whose second cannot be queued waits for room. Waits
// for all of them. Outcomes come back in the order of `jobs`: the first stage's error, or the
// second stage's result; a stage that throws becomes a fault. The calling thread runs first
// stages; when no finishing thread can be started, second stages run right after their first.
std::vector<JobOutcome> run_staged_jobs(std::vector<StagedJob> jobs, std::size_t threads, std::size_t finishers,
                                        std::size_t queued, const ThreadStart& start = {});

// The first fault (as a join failure) or else the first error, in job order.
// `as_join` builds the error for a fault.
template <class MakeJoinError>
LStatus first_failure(std::vector<JobOutcome>& outcomes, MakeJoinError&& as_join) {
  for (auto& o : outcomes)
    if (!o.result) return fail(as_join(o.fault));
  for (auto& o : outcomes)
    if (!*o.result) return fail(std::move(*o.result).error());
  return {};
}

// Runs `fn` on a new detached thread. Throws std::system_error when no thread can be
// started; `fn` has then not run.
void start_detached(std::function<void()> fn);

}  // namespace tessary
