#pragma once
// A bounded multi-producer, single-consumer channel. Senders are copied freely;
// the channel closes when the last sender is gone, and the receiver then drains
// what is left. A send fails once the receiver is gone.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessary {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now; the channel closes when it was the last one.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for room; false when the receiver is gone (or this sender is empty).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mutex);
      state_->not_full.wait(lock, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->not_empty.notify_one();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };

  // Never waits.
  TrySend try_send(T value) const {
    if (!state_) return TrySend::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySend::Closed;
      if (state_->queue.size() >= state_->capacity) return TrySend::Full;
      state_->queue.push_back(std::move(value));
    }
    state_->not_empty.notify_one();
    return TrySend::Sent;
  }

  // Sends without waiting while there is room; when the channel is full, offers the
  // value to `merge(queued, value)` for the queued messages from the newest back,
  // and waits for room only when none of them takes it. False when the receiver is gone.
  template <class Merge>
  bool send_or_merge(T value, Merge&& merge) const {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->queue.size() >= state_->capacity) {
        for (auto it = state_->queue.rbegin(); it != state_->queue.rend(); ++it)
          if (merge(*it, value)) return true;
        state_->not_full.wait(lock, [&] {
          return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
      }
      state_->queue.push_back(std::move(value));
    }
    state_->not_empty.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next message; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::optional<T> out;
    {
      std::unique_lock lock(state_->mutex);
      state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    state_->not_full.notify_one();
    return out;
  }

  // Drops the receiving end: pending and later sends fail.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tessary
