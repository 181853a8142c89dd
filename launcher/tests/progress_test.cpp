/*
 * Tests the progress task that turns `ProgressUpdate` messages into JSON events for the app, and
 * the bounded channel that carries them. A scripted clock supplies one reading for the task's
 * start and one per message, so each case fixes exactly when events are due; `run` sends the
 * messages, lets the task end and returns the payloads the recording handle got. The expected
 * sequences show the rules: one event at the start with no rate, one at the end with the totals
 * and a rate of 0, and in between an event only when more than 250 ms have passed since the last
 * one, with reported values capped at the totals. The channel tests cover blocking sends, closing
 * and merging chunk progress into a full queue.
 */
#include "tessary/progress.hpp"

#include "log_capture.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

// Hands out scripted times, one per call: the task reads the clock once when it starts
// and once per message, so the script decides what every message sees.
class ScriptedClock final : public Clock {
 public:
  // Offsets are added to a fixed base time; the vector must not be empty, since `now` falls back
  // to its last entry.
  explicit ScriptedClock(std::vector<std::chrono::nanoseconds> offsets) : offsets_(std::move(offsets)) {}
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    // Once the script runs out, every later call gets the last offset again.
    const auto offset = next_ < offsets_.size() ? offsets_[next_++] : offsets_.back();
    return base_ + offset;
  }

 private:
  std::mutex mutex_;
  // About fifty years after the epoch, so that negative offsets such as minus one hour still give
  // a valid time.
  const std::chrono::system_clock::time_point base_ = std::chrono::system_clock::time_point() + 24h * 365 * 50;
  std::vector<std::chrono::nanoseconds> offsets_;
  std::size_t next_ = 0;
};

using P = TransferProgress;
// Stands for an event whose rate is null.
constexpr auto kNull = std::nullopt;

struct Step {
  ProgressUpdate message;
  std::chrono::nanoseconds at;  // clock reading when the task takes it
};

// Runs one progress task over the messages and returns the payloads it emitted.
std::vector<std::string> run(std::uint64_t items_total, std::uint64_t bytes_total, const std::vector<Step>& steps,
                             std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>()) {
  // The first reading is the task's start at offset 0; each message then gets its own reading in
  // send order.
  std::vector<std::chrono::nanoseconds> times{0ms};
  for (const auto& s : steps) times.push_back(s.at);
  {
    // The event name is passed on as given and is what the payloads are read back by below.
    ProgressTask progress =
        spawn_progress_task(app, "install_progress", items_total, bytes_total, std::make_shared<ScriptedClock>(times));
    for (const auto& s : steps) EXPECT_TRUE(progress.sender.send(s.message));
  }  // the sender goes first, then the task is joined
  std::vector<std::string> out;
  // Only payloads under the name the task was spawned with are returned.
  for (const auto& e : app->events("install_progress")) out.push_back(e.payload);
  return out;
}

std::vector<std::string> json(std::vector<P> events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_json());
  return out;
}

TEST(TransferProgress, JsonForm) {
  // A null rate is written as JSON `null`.
  EXPECT_EQ((P{1, 2, 3, 4, kNull}.to_json()),
            R"({"items_current":1,"items_total":2,"bytes_current":3,"bytes_total":4,"bytes_per_second":null})");
  // The largest 64-bit value is written in full, as an unquoted number.
  EXPECT_EQ((P{0, 0, 0, 0, 18446744073709551615ull}.to_json()),
            R"({"items_current":0,"items_total":0,"bytes_current":0,"bytes_total":0,"bytes_per_second":18446744073709551615})");
}

TEST(ProgressTask, EventSequences) {
  const auto B = ProgressUpdate::Bytes;
  const auto D = ProgressUpdate::ItemDone();
  struct Case {
    std::string name;
    std::uint64_t items_total, bytes_total;
    std::vector<Step> steps;
    std::vector<P> expected;
  };
  // Second case: nothing fires at 100 ms or at exactly 250 ms; at 251 ms one event covers all 600
  // bytes and the `ItemDone`, with a rate of 600*1000/251. Fourth case: 100 bytes at 300 ms give
  // 333; 50 bytes at 400 ms are held; at 600 ms 60 bytes over 300 ms give 200. In the capping case
  // the three `ItemDone`s and 50 bytes show as 2 and 10, while the rate of 50 bytes over 300 ms
  // stays 166. In the set-back case the window still runs from the start, so 4 bytes at 260 ms
  // give 15.
  const std::vector<Case> cases = {
      {"no message: first and last only", 3, 100, {}, {{0, 3, 0, 100, kNull}, {3, 3, 100, 100, 0}}},
      {"within 250 ms nothing; the next one covers the whole window",
       5,
       10000,
       {{B(100), 100ms}, {B(200), 250ms}, {D, 250ms}, {B(300), 251ms}},
       {{0, 5, 0, 10000, kNull}, {1, 5, 600, 10000, 600 * 1000 / 251}, {5, 5, 10000, 10000, 0}}},
      {"rate over 400 ms",
       1,
       10'000'000,
       {{B(2'000'000), 400ms}},
       {{0, 1, 0, 10'000'000, kNull}, {0, 1, 2'000'000, 10'000'000, 5'000'000}, {1, 1, 10'000'000, 10'000'000, 0}}},
      {"the window restarts after each event",
       2,
       1000,
       {{B(100), 300ms}, {B(50), 400ms}, {B(10), 600ms}},
       {{0, 2, 0, 1000, kNull}, {0, 2, 100, 1000, 333}, {0, 2, 160, 1000, 200}, {2, 2, 1000, 1000, 0}}},
      {"reported values are capped at the totals",
       2,
       10,
       {{D, 10ms}, {D, 20ms}, {D, 30ms}, {B(50), 300ms}, {B(5), 600ms}},
       {{0, 2, 0, 10, kNull}, {2, 2, 10, 10, 166}, {2, 2, 10, 10, 16}, {2, 2, 10, 10, 0}}},
      {"an install sends no ItemDone: items stay 0 until the last event",
       10,
       1000,
       {{B(100), 300ms}, {B(100), 700ms}},
       {{0, 10, 0, 1000, kNull}, {0, 10, 100, 1000, 333}, {0, 10, 200, 1000, 250}, {10, 10, 1000, 1000, 0}}},
      {"a clock set back holds events until it passes the last one again",
       1,
       1000,
       {{B(1), -3'600'000ms}, {B(1), 100ms}, {B(1), 250ms}, {B(1), 260ms}},
       {{0, 1, 0, 1000, kNull}, {0, 1, 4, 1000, 15}, {1, 1, 1000, 1000, 0}}},
      {"250 ms are not enough, one nanosecond more is",
       1,
       1000,
       {{B(7), 250ms}, {B(7), 250ms + 1ns}},
       {{0, 1, 0, 1000, kNull}, {0, 1, 14, 1000, 56}, {1, 1, 1000, 1000, 0}}},
  };
  // Every case compares the whole payload sequence, so an extra or missing event fails too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.items_total, c.bytes_total, c.steps), json(c.expected));
  }
}

TEST(ProgressTask, RefusedEventsAreLoggedAndTheTaskGoesOn) {
  // Covers a handle that returns an error and one that throws; neither may stop the task.
  for (bool throws : {false, true}) {  // a handle that answers an error, one that throws
    pursewarden::log::ScopedCapture capture;
    auto app = std::make_shared<RecordingAppHandle>();
    if (throws) app->throw_on("install_progress");
    else app->refuse("install_progress");
    // No payload is recorded because every send was refused.
    EXPECT_TRUE(run(1, 10, {{ProgressUpdate::Bytes(5), 300ms}}, app).empty());
    int errors = 0;
    for (const auto& r : capture.sink().records())
      if (r.target == "tessary_launcher_lib::utility" && r.level == spdlog::level::err) ++errors;
    // Three events were due: the start, one at 300 ms and the last, and each refusal logs one
    // error.
    EXPECT_EQ(errors, 3) << "throws " << throws;  // first, one in between, last
  }
}

TEST(ProgressTask, LivesWhileAnyCopyOfTheSenderLives) {
  auto app = std::make_shared<RecordingAppHandle>();
  // Readings: start, then one per message at 1 and 2 ms, both inside 250 ms, so only the start and
  // end events are expected.
  ProgressTask progress = spawn_progress_task(app, "repair_progress", 1, 10, std::make_shared<ScriptedClock>(
                                                                                 std::vector<std::chrono::nanoseconds>{0ms, 1ms, 2ms}));
  // The copy keeps the channel open after the task's own sender is reset.
  ProgressSender copy = progress.sender;
  progress.sender.reset();
  EXPECT_TRUE(copy.send(ProgressUpdate::Bytes(3)));
  EXPECT_TRUE(copy.send(ProgressUpdate::ItemDone()));
  copy.reset();
  progress.task.join();
  const auto events = app->events("repair_progress");
  // Two events, the start and the end: the two messages came within 250 ms of the start.
  ASSERT_EQ(events.size(), 2u);
  // The last event reports the totals and a rate of 0.
  EXPECT_EQ(events.back().payload, (P{1, 1, 10, 10, 0}.to_json()));
}

TEST(ProgressTask, StartItemsProgressSumsTheItems) {
  auto app = std::make_shared<RecordingAppHandle>();
  // Three items whose sizes sum to 10 + 20 + 12 = 42 bytes.
  std::vector<pursewarden::VersionItem> items(3);
  items[0].metadata.file_size = 10;
  items[1].metadata.file_size = 20;
  items[2].metadata.file_size = 12;
  { ProgressTask progress = start_items_progress(app, "install_progress", items); }
  ASSERT_FALSE(app->events().empty());
  // The first event carries the item count and the summed size, with nothing done and no rate.
  EXPECT_EQ(app->events().front().payload, (P{0, 3, 0, 42, kNull}.to_json()));
}

TEST(Channel, SendWaitsForRoomAndFailsWithoutReceiver) {
  // Capacity 2 with five sends, so the producer must wait for the receiver to make room.
  auto [sender, receiver] = make_channel<int>(2);
  // The thread holds its own copy of the sender, so the channel ends only when the thread's
  // function is gone.
  std::thread producer([s = sender] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.send(i));
  });
  // Drops the main copy, so `recv` ends after the producer's copy goes as well.
  sender.reset();
  std::vector<int> got;
  while (auto v = receiver.recv()) got.push_back(*v);
  producer.join();
  // All five values arrive in send order, none lost while the producer waited.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));

  auto [s2, r2] = make_channel<int>(1);
  // `try_send` never waits: the first value fits in the capacity of one.
  EXPECT_EQ(s2.try_send(1), Sender<int>::TrySend::Sent);
  EXPECT_EQ(s2.try_send(2), Sender<int>::TrySend::Full);
  // This send waits on the full channel until the close wakes it, then reports failure.
  std::thread blocked([&s2 = s2] { EXPECT_FALSE(s2.send(3)); });
  // Closing from the receiving side also empties the channel of senders' hope: later sends fail.
  r2.close();  // wakes the blocked sender
  blocked.join();
  // After the close `try_send` reports `Closed` rather than `Full`.
  EXPECT_EQ(s2.try_send(4), Sender<int>::TrySend::Closed);
}

TEST(Channel, ChunkProgressNeverWaitsOnAFullChannel) {
  // Capacity 2, filled by the two sends below.
  auto [sender, receiver] = make_channel<ProgressUpdate>(2);
  ASSERT_TRUE(sender.send(ProgressUpdate::Bytes(1)));
  ASSERT_TRUE(sender.send(ProgressUpdate::ItemDone()));
  // With no room, the 5 bytes are added to the queued `Bytes(1)` instead of waiting, which gives
  // `Bytes(6)` ahead of the `ItemDone`.
  send_chunk_progress(sender, 5);  // full: joins the queued Bytes message
  send_chunk_progress(sender, 0);  // nothing to report
  sender.reset();
  std::vector<ProgressUpdate> got;
  while (auto v = receiver.recv()) got.push_back(*v);
  // Merging keeps the order: the bytes stay ahead of `ItemDone`, and no message for zero bytes
  // appears.
  EXPECT_EQ(got, (std::vector{ProgressUpdate::Bytes(6), ProgressUpdate::ItemDone()}));

  auto [s2, r2] = make_channel<ProgressUpdate>(4);
  r2.close();
  // Sending into a channel whose receiver is closed must return without blocking or failing.
  send_chunk_progress(s2, 5);  // a gone progress task is ignored
}

}  // namespace
