#pragma once
// The two shared records, the activity state and its machine.
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/records.hpp"
#include "tessary/app_handle.hpp"
#include "tessary/error.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

using pursewarden::GameVariantManifest;
using pursewarden::MasterManifest;

enum class VerifyMode { Metadata, Full };
std::string_view verify_mode_name(VerifyMode mode);

struct ActivityState {
  enum class Kind { Idle, Refresh, Installing, UnInstalling, Patching, Verify, Repair };
  Kind kind = Kind::Idle;
  std::string text;     // Refresh
  std::string variant;  // all but Idle and Refresh
  Version version;      // Installing, UnInstalling, Verify, Repair
  Patch patch;          // Patching
  VerifyMode mode = VerifyMode::Metadata;  // Verify

  static ActivityState idle() { return {}; }
  static ActivityState refresh(std::string why);
  static ActivityState installing(std::string variant, Version version);
  static ActivityState uninstalling(std::string variant, Version version);
  static ActivityState patching(std::string variant, Patch patch);
  static ActivityState verify(std::string variant, Version version, VerifyMode mode);
  static ActivityState repair(std::string variant, Version version);

  bool is_idle() const { return kind == Kind::Idle; }
  friend bool operator==(const ActivityState&, const ActivityState&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

struct Update {
  std::string variant;
  std::optional<Version> from;
  Version to;
  std::optional<std::uint64_t> total_size;

  friend bool operator==(const Update&, const Update&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

struct AppState {
  ActivityState state;
  std::optional<std::string> selected_variant;
  // The guard whose operation the current state belongs to (0: none); not part of any JSON form.
  std::uint64_t owner = 0;
};

struct PatcherState {
  fs::path app_dir;
  std::optional<MasterManifest> master_manifest;
  std::vector<GameVariantManifest> installed_variants;
  std::vector<Update> possible_updates;
};

namespace json {
using pursewarden::json::Writer;
void write(Writer& w, VerifyMode v);
void write(Writer& w, const ActivityState& v);
void write(Writer& w, const Update& v);
void write(Writer& w, const AppState& v);
// Fails when a path in it is not valid Unicode.
pursewarden::Result<void, std::string> write(Writer& w, const PatcherState& v);
std::string to_compact(const ActivityState& v);
std::string to_compact(const AppState& v);
std::string to_compact(const Update& v);
std::string to_compact(const std::vector<Update>& v);
pursewarden::Result<std::string, std::string> to_compact(const PatcherState& v);
}  // namespace json

// A mutex that serves waiters first come, first served.
class FifoMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // Threads waiting for the lock now.
  std::uint64_t waiters();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A record behind its own lock; `lock()` gives exclusive access until the handle ends.
template <class T, class Mutex>
class Shared {
 public:
  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), value_(&v) {}
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Locked lock() { return Locked(mutex_, value_); }

 private:
  Mutex mutex_;
  T value_;
};

using SharedAppState = Shared<AppState, std::mutex>;
using SharedPatcherState = Shared<PatcherState, FifoMutex>;

// Events to the page.
LStatus emit_event(AppHandle& app, std::string_view event, const AppState& payload);
LStatus emit_event(AppHandle& app, std::string_view event, const PatcherState& payload);
// Sends an already written compact JSON payload; logs and returns ShellEventEmitError on refusal.
LStatus emit_json(AppHandle& app, std::string_view event, std::string payload);

// Switch the activity state; same variant of state: no change, no event.
LStatus set_state(AppHandle& app, SharedAppState& app_state, ActivityState new_state);
// Like set_state, but refused with StateLocked while another non-Idle state is current.
LStatus lock_state(AppHandle& app, SharedAppState& app_state, ActivityState new_state);

// Held by a long operation; returns the activity state to Idle when the operation ends.
// Its release touches the state only while the state is still its own operation's: once a
// later operation has switched it, a late release must not take that operation's state away.
class StateGuard {
 public:
  StateGuard(AppHandlePtr app, SharedAppState& app_state);
  ~StateGuard();
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

  LStatus set_state(ActivityState new_state);
  LStatus lock_state(ActivityState new_state);
  LStatus reset_to_idle();

 private:
  AppHandlePtr app_;
  SharedAppState* app_state_;
  std::uint64_t id_;
};

}  // namespace tessary
