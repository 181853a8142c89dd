#pragma once
// The page's commands that run now, counted by the router from the call's arrival until its
// answer is handed over. The self-update's restart waits until none runs.
#include <cstddef>
#include <functional>
#include <mutex>

namespace tessary {

class CommandsInFlight {
 public:
  // Counts one command while it lives.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class CommandsInFlight;
    explicit Ticket(CommandsInFlight* owner) : owner_(owner) {}
    void release();
    CommandsInFlight* owner_ = nullptr;
  };

  CommandsInFlight() = default;
  CommandsInFlight(const CommandsInFlight&) = delete;
  CommandsInFlight& operator=(const CommandsInFlight&) = delete;

  // Counts a command that has arrived; waits while run_when_none runs its work.
  Ticket enter();

  // Runs `work` when no command runs, holding arriving commands back until it returns, and
  // answers true; answers false at once while a command runs.
  bool run_when_none(const std::function<void()>& work);

  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
};

}  // namespace tessary
