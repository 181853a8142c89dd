/*
 * Counts running commands under a mutex. enter raises the count and returns a move-only ticket
 * that lowers it exactly once, when the ticket is released or destroyed. run_when_none runs its
 * work only while the count is zero and holds the mutex throughout, so no command can enter
 * meanwhile.
 */
#include "tessary/commands_in_flight.hpp"

#include <utility>

namespace tessary {

// Clearing the moved-from ticket's owner means only this ticket will decrement the count.
CommandsInFlight::Ticket::Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

CommandsInFlight::Ticket& CommandsInFlight::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Any count this ticket already held is given back before it takes over the other ticket's.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

CommandsInFlight::Ticket::~Ticket() { release(); }

void CommandsInFlight::Ticket::release() {
  // A ticket that was moved from or already released does nothing here.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  --owner_->running_;
  owner_ = nullptr;
}

CommandsInFlight::Ticket CommandsInFlight::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
  return Ticket(this);
}

bool CommandsInFlight::run_when_none(const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  if (running_ != 0) return false;
  work();
  return true;
}

std::size_t CommandsInFlight::count() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace tessary
