#pragma once
// Transfer progress: workers send small messages into one bounded channel per
// phase, and one progress thread per channel turns them into events for the page.
#include "pursewarden/records.hpp"
#include "tessary/app_handle.hpp"
#include "tessary/channel.hpp"
#include "tessary/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary {

// Payload of the progress events.
struct TransferProgress {
  std::uint64_t items_current = 0;
  std::uint64_t items_total = 0;
  std::uint64_t bytes_current = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::uint64_t> bytes_per_second;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
  // {"items_current":..,"items_total":..,"bytes_current":..,"bytes_total":..,"bytes_per_second":..|null}
  std::string to_json() const;
};

// A message on a progress channel.
struct ProgressUpdate {
  enum class Kind { Bytes, ItemDone };
  Kind kind = Kind::ItemDone;
  std::uint64_t bytes = 0;  // Bytes

  static ProgressUpdate Bytes(std::uint64_t n) { return {Kind::Bytes, n}; }
  static ProgressUpdate ItemDone() { return {Kind::ItemDone, 0}; }
  friend bool operator==(const ProgressUpdate&, const ProgressUpdate&) = default;
};

inline constexpr std::size_t kProgressChannelCapacity = 1024;
// At most one event per this interval besides the first and the last.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Copies share one channel; it closes when the last copy is dropped. `send` waits
// for room and fails only when the progress task is gone.
using ProgressSender = Sender<ProgressUpdate>;

// The wall clock of the progress task (UTC); tests drive their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<Clock> system_clock();

// The sending end and the thread that drains the channel. The thread ends once every
// copy of the sender is gone; destroying the handle joins it, so drop the sender first
// (member order does that for a whole ProgressTask).
struct ProgressTask {
  std::jthread task;
  ProgressSender sender;
};

// Emits the first event at once, then at most one per 250 ms as messages arrive,
// and the last one (the totals, rate 0) when the channel closes.
ProgressTask spawn_progress_task(AppHandlePtr app, std::string_view event, std::uint64_t items_total,
                                 std::uint64_t bytes_total, std::shared_ptr<Clock> clock = system_clock());

// spawn_progress_task over the items: their count and the sum of their file sizes.
ProgressTask start_items_progress(AppHandlePtr app, std::string_view event,
                                  const std::vector<pursewarden::VersionItem>& items,
                                  std::shared_ptr<Clock> clock = system_clock());

// Reports one body chunk without holding the transfer back: while the channel is
// full the count joins a queued Bytes message. A gone progress task is ignored.
void send_chunk_progress(const ProgressSender& sender, std::uint64_t count);

// Sends the event with the payload's JSON form; ShellEventEmitError (logged) on refusal.
LStatus emit_event(AppHandle& app, std::string_view event, const TransferProgress& payload);

}  // namespace tessary
