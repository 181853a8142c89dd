/*
 * Reports transfer progress to the app as JSON events from a background thread.
 * spawn_progress_task opens a bounded channel and starts run_progress on a jthread with the
 * receiving end. Workers push byte counts and item completions through the sender. run_progress
 * sums them, emits throttled events with a transfer rate, and sends a final event once the channel
 * yields nothing.
 */
#include "tessary/progress.hpp"

#include "pursewarden/json.hpp"
#include "tessary/state.hpp"

#include <algorithm>

namespace tessary {

std::string TransferProgress::to_json() const {
  pursewarden::json::Writer w;
  w.begin_object();
  w.key("items_current").value(items_current);
  w.key("items_total").value(items_total);
  w.key("bytes_current").value(bytes_current);
  w.key("bytes_total").value(bytes_total);
  w.key("bytes_per_second");
  // A missing rate is written as JSON null.
  if (bytes_per_second) w.value(*bytes_per_second);
  else w.null();
  w.end_object();
  return w.take();
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

LStatus emit_event(AppHandle& app, std::string_view event, const TransferProgress& payload) {
  return emit_json(app, event, payload.to_json());
}

namespace {

std::uint64_t rate(std::uint64_t window, std::int64_t ms) {
  // Widening to 128 bits keeps window * 1000 from overflowing, and anything under 1 ms counts as 1
  // ms. For example, 5,000,000 bytes over 250 ms gives 20,000,000 bytes per second.
  const unsigned __int128 divisor = ms < 1 ? 1 : static_cast<unsigned __int128>(ms);
  const unsigned __int128 r = static_cast<unsigned __int128>(window) * 1000 / divisor;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

void run_progress(AppHandlePtr app, std::string event, std::uint64_t items_total, std::uint64_t bytes_total,
                  std::shared_ptr<Clock> clock, Receiver<ProgressUpdate> receiver) {
  std::uint64_t items_current = 0;
  std::uint64_t bytes_current = 0;
  // Counts bytes since the last emitted event; the reported rate covers only this window.
  std::uint64_t window = 0;
  auto last = clock->now();

  // A refused event is logged by emit_event and otherwise ignored.
  (void)emit_event(*app, event, TransferProgress{0, items_total, 0, bytes_total, std::nullopt});

  // Runs until recv yields nothing. After that, a final event reports full totals and rate 0,
  // whatever was actually counted.
  while (auto message = receiver.recv()) {
    if (message->kind == ProgressUpdate::Kind::Bytes) {
      bytes_current += message->bytes;
      window += message->bytes;
    } else {
      ++items_current;
    }
    const auto now = clock->now();
    const auto elapsed = now - last;
    // An event goes out only after more than kProgressInterval since the last one, and updates in
    // between are only summed. Counts are clamped to the totals, so an undercounted total never
    // shows more than 100%.
    if (elapsed > kProgressInterval) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      (void)emit_event(*app, event,
                       TransferProgress{std::min(items_current, items_total), items_total,
                                        std::min(bytes_current, bytes_total), bytes_total, rate(window, ms)});
      last = now;
      window = 0;
    }
  }

  (void)emit_event(*app, event, TransferProgress{items_total, items_total, bytes_total, bytes_total, 0});
}

}  // namespace

ProgressTask spawn_progress_task(AppHandlePtr app, std::string_view event, std::uint64_t items_total,
                                 std::uint64_t bytes_total, std::shared_ptr<Clock> clock) {
  auto [sender, receiver] = make_channel<ProgressUpdate>(kProgressChannelCapacity);
  if (!clock) clock = system_clock();
  ProgressTask out;
  // A jthread joins in its destructor, so destroying it waits for run_progress to return.
  out.task = std::jthread(run_progress, std::move(app), std::string(event), items_total, bytes_total,
                          std::move(clock), std::move(receiver));
  out.sender = std::move(sender);
  return out;
}

ProgressTask start_items_progress(AppHandlePtr app, std::string_view event,
                                  const std::vector<pursewarden::VersionItem>& items, std::shared_ptr<Clock> clock) {
  std::uint64_t bytes_total = 0;
  // The byte total is the sum of expected file sizes, and items.size() is the item total.
  for (const auto& item : items) bytes_total += item.metadata.file_size;
  return spawn_progress_task(std::move(app), event, items.size(), bytes_total, std::move(clock));
}

void send_chunk_progress(const ProgressSender& sender, std::uint64_t count) {
  if (count == 0) return;
  (void)sender.send_or_merge(ProgressUpdate::Bytes(count), [](ProgressUpdate& queued, const ProgressUpdate& value) {
    // The callback refuses to merge into a queued ItemDone, so only byte counts are folded
    // together.
    if (queued.kind != ProgressUpdate::Kind::Bytes) return false;
    queued.bytes += value.bytes;
    return true;
  });
}

}  // namespace tessary
