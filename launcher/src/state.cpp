/*
 * Models what the launcher is busy with as an ActivityState, built by named factories, and renders
 * it, Update, AppState and PatcherState as debug trees and compact JSON. Changes to the shared
 * AppState go through switch_locked while its lock is held, and each real change is sent to the
 * AppHandle as an "app_state_changed" event. StateGuard gives each guard a unique id. A guard that
 * sets a non-Idle state becomes its owner, and its destructor returns the state to Idle only while
 * it still owns it. FifoMutex is a ticket lock that admits lockers in the order they arrived.
 */
#include "tessary/state.hpp"

#include "pursewarden/log.hpp"

#include <atomic>
#include <exception>

namespace tessary {

namespace pj = pursewarden::json;

namespace {
auto state_log() { return pursewarden::log::get("tessary_launcher_lib::state"); }
auto utility_log() { return pursewarden::log::get("tessary_launcher_lib::utility"); }

// The return after the switch covers a value outside the listed kinds.
std::string_view kind_name(ActivityState::Kind k) {
  switch (k) {
    case ActivityState::Kind::Idle: return "Idle";
    case ActivityState::Kind::Refresh: return "Refresh";
    case ActivityState::Kind::Installing: return "Installing";
    case ActivityState::Kind::UnInstalling: return "UnInstalling";
    case ActivityState::Kind::Patching: return "Patching";
    case ActivityState::Kind::Verify: return "Verify";
    case ActivityState::Kind::Repair: return "Repair";
  }
  return "Idle";
}

DebugNode version_node(const Version& v) { return DebugNode::atom(v.debug()); }
}  // namespace

std::string_view verify_mode_name(VerifyMode mode) { return mode == VerifyMode::Full ? "Full" : "Metadata"; }

// Only `text` is set; the factories leave every other field default-constructed.
ActivityState ActivityState::refresh(std::string why) {
  ActivityState s;
  s.kind = Kind::Refresh;
  s.text = std::move(why);
  return s;
}

ActivityState ActivityState::installing(std::string variant, Version version) {
  ActivityState s;
  s.kind = Kind::Installing;
  s.variant = std::move(variant);
  s.version = std::move(version);
  return s;
}

ActivityState ActivityState::uninstalling(std::string variant, Version version) {
  // Reuses installing to fill variant and version, then overrides the kind. verify and repair are
  // built the same way.
  auto s = installing(std::move(variant), std::move(version));
  s.kind = Kind::UnInstalling;
  return s;
}

ActivityState ActivityState::patching(std::string variant, Patch patch) {
  ActivityState s;
  s.kind = Kind::Patching;
  s.variant = std::move(variant);
  s.patch = std::move(patch);
  return s;
}

ActivityState ActivityState::verify(std::string variant, Version version, VerifyMode mode) {
  auto s = installing(std::move(variant), std::move(version));
  s.kind = Kind::Verify;
  s.mode = mode;
  return s;
}

ActivityState ActivityState::repair(std::string variant, Version version) {
  auto s = installing(std::move(variant), std::move(version));
  s.kind = Kind::Repair;
  return s;
}

// Idle becomes a bare atom and Refresh a tuple with its reason. Patching shows the patch, Verify
// adds the mode, and the remaining kinds show variant and version.
DebugNode ActivityState::debug_node() const {
  std::string name(kind_name(kind));
  switch (kind) {
    case Kind::Idle: return DebugNode::atom(name);
    case Kind::Refresh: return DebugNode::tuple(name).item(DebugNode::str(text));
    case Kind::Patching:
      return DebugNode::structure(name).field("variant", DebugNode::str(variant)).field("patch", patch.debug_node());
    case Kind::Verify:
      return DebugNode::structure(name)
          .field("variant", DebugNode::str(variant))
          .field("version", version_node(version))
          .field("mode", DebugNode::atom(std::string(verify_mode_name(mode))));
    default:
      return DebugNode::structure(name).field("variant", DebugNode::str(variant)).field("version", version_node(version));
  }
}

DebugNode Update::debug_node() const {
  return DebugNode::structure("Update")
      .field("variant", DebugNode::str(variant))
      .field("from", DebugNode::optional(from, version_node))
      .field("to", version_node(to))
      .field("total_size", DebugNode::optional(total_size, [](std::uint64_t n) { return DebugNode::number(n); }));
}

namespace json {

void write(Writer& w, VerifyMode v) { w.value(verify_mode_name(v)); }

// Idle is written as the bare string "Idle". Any other kind is an object with one key, the kind
// name, e.g. {"Refresh":"why"} or {"Installing":{"variant":"v","version":"..."}}.
void write(Writer& w, const ActivityState& v) {
  std::string name(kind_name(v.kind));
  if (v.kind == ActivityState::Kind::Idle) {
    w.value(name);
    return;
  }
  w.begin_object().key(name);
  switch (v.kind) {
    case ActivityState::Kind::Refresh: w.value(v.text); break;
    case ActivityState::Kind::Patching:
      w.begin_object().key("variant").value(v.variant).key("patch");
      pj::write(w, v.patch);
      w.end_object();
      break;
    case ActivityState::Kind::Verify:
      w.begin_object().key("variant").value(v.variant).key("version").value(v.version.to_string()).key("mode");
      write(w, v.mode);
      w.end_object();
      break;
    default:
      w.begin_object().key("variant").value(v.variant).key("version").value(v.version.to_string()).end_object();
  }
  w.end_object();
}

void write(Writer& w, const Update& v) {
  w.begin_object().key("variant").value(v.variant).key("from");
  w.optional(v.from, [](Writer& x, const Version& ver) { x.value(ver.to_string()); });
  w.key("to").value(v.to.to_string()).key("total_size");
  w.optional(v.total_size, [](Writer& x, std::uint64_t n) { x.value(n); });
  w.end_object();
}

void write(Writer& w, const AppState& v) {
  w.begin_object().key("state");
  write(w, v.state);
  w.key("selected_variant");
  w.optional(v.selected_variant, [](Writer& x, const std::string& s) { x.value(s); });
  w.end_object();
}

// Returns a Result, unlike the other writers, because this record holds paths and the writer can
// fail on them.
pursewarden::Result<void, std::string> write(Writer& w, const PatcherState& v) {
  w.begin_object().key("app_dir").path(v.app_dir).key("master_manifest");
  w.optional(v.master_manifest, [](Writer& x, const MasterManifest& m) { pj::write(x, m); });
  w.key("installed_variants").begin_array();
  for (const auto& m : v.installed_variants) pj::write(w, m);
  w.end_array().key("possible_updates").begin_array();
  for (const auto& u : v.possible_updates) write(w, u);
  w.end_array().end_object();
  // Any path that is not valid Unicode (the folder, an install root, an item path) refuses the record.
  if (!w.ok()) return fail(w.error()->text());
  return {};
}

// Each to_compact builds a fresh Writer, so one value's output never mixes with another's.
std::string to_compact(const ActivityState& v) {
  Writer w;
  write(w, v);
  return w.take();
}

std::string to_compact(const AppState& v) {
  Writer w;
  write(w, v);
  return w.take();
}

std::string to_compact(const Update& v) {
  Writer w;
  write(w, v);
  return w.take();
}

std::string to_compact(const std::vector<Update>& v) {
  Writer w;
  w.begin_array();
  for (const auto& u : v) write(w, u);
  w.end_array();
  return w.take();
}

pursewarden::Result<std::string, std::string> to_compact(const PatcherState& v) {
  Writer w;
  auto r = write(w, v);
  // A writer error is passed on as text, and nothing partial is returned.
  if (!r) return fail(std::move(r).error());
  return w.take();
}

}  // namespace json

// Each caller takes the next ticket and waits until serving_ reaches it, so lockers get in
// strictly in the order they arrived.
void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  auto ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    // The increment happens under the mutex, and notify_all follows after the mutex is released.
    // Every waiter wakes, but only the one holding the matching ticket passes its predicate.
    ++serving_;
  }
  cv_.notify_all();
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mutex_);
  // Succeeds only when nobody holds the lock or waits for it. The ticket it takes is the one being
  // served, so the caller owns the lock at once.
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

std::uint64_t FifoMutex::waiters() {
  std::lock_guard lock(mutex_);
  // next_ticket_ - serving_ counts the holder plus the waiters, and the holder is subtracted when
  // there is one. Example: next 5, serving 2 means ticket 2 holds and tickets 3 and 4 wait, so 5 -
  // 2 - 1 = 2.
  return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
}

LStatus emit_json(AppHandle& app, std::string_view event, std::string payload) {
  // A handle that throws refuses the event like one that answers an error: callers run in
  // destructors and on threads of their own, where an escaped exception ends the process.
  pursewarden::Result<void, std::string> r;
  try {
    r = app.emit(event, payload);
  } catch (const std::exception& e) {
    r = pursewarden::fail(std::string(e.what()));
  } catch (...) {
    r = pursewarden::fail(std::string("unknown exception"));
  }
  // Both a returned error and a thrown one are logged here and handed back to the caller as a
  // shell_event_emit error.
  if (r) return {};
  auto err = LauncherError::shell_event_emit(std::string(event), std::move(r).error());
  utility_log()->error("{}", err.text());
  return fail(std::move(err));
}

LStatus emit_event(AppHandle& app, std::string_view event, const AppState& payload) {
  return emit_json(app, event, json::to_compact(payload));
}

LStatus emit_event(AppHandle& app, std::string_view event, const PatcherState& payload) {
  auto text = json::to_compact(payload);
  // Serialization failed, so the handle is never called. The failure is logged and reported as the
  // same kind of emit error.
  if (!text) {
    auto err = LauncherError::shell_event_emit(std::string(event), std::move(text).error());
    utility_log()->error("{}", err.text());
    return fail(std::move(err));
  }
  return emit_json(app, event, std::move(*text));
}

namespace {

// Switches under a held AppState lock; same variant of state: no change.
// `owner` is the guard that takes the state over (0 for a switch outside any guard).
LStatus switch_locked(AppHandle& app, AppState& current, ActivityState new_state, std::uint64_t owner) {
  // Only the kind is compared, so Installing of variant A followed by Installing of variant B
  // keeps A and emits nothing. A guard can still take over ownership of a busy state.
  if (current.state.kind == new_state.kind) {
    state_log()->debug("Will not switch between same states: {}", new_state.debug());
    if (owner && !current.state.is_idle()) current.owner = owner;
    return {};
  }
  state_log()->info("Switching state from '{} to '{}'", current.state.debug(), new_state.debug());
  current.state = std::move(new_state);
  // Idle clears ownership. A switch with owner 0 to a busy state leaves the previous owner in
  // place.
  if (current.state.is_idle()) current.owner = 0;
  else if (owner) current.owner = owner;
  // The event is emitted while the AppState lock is still held, so events go out in the same order
  // as the changes they report.
  return emit_event(app, "app_state_changed", current);
}

LStatus lock_locked(AppHandle& app, AppState& current, ActivityState new_state, std::uint64_t owner) {
  // Refuses moving from one busy state to another. Idle to busy, busy to Idle, and Idle to Idle
  // are all let through to switch_locked.
  if (!current.state.is_idle() && !new_state.is_idle()) {
    state_log()->info("cannot switch from state {} to {}", current.state.debug(), new_state.debug());
    return fail(LauncherError::state_locked(current.state));
  }
  return switch_locked(app, current, std::move(new_state), owner);
}

// Starts at 1 because an owner of 0 means that no guard owns the state.
std::atomic<std::uint64_t> next_guard_id{1};

}  // namespace

LStatus set_state(AppHandle& app, SharedAppState& app_state, ActivityState new_state) {
  auto locked = app_state.lock();
  return switch_locked(app, *locked, std::move(new_state), 0);
}

LStatus lock_state(AppHandle& app, SharedAppState& app_state, ActivityState new_state) {
  auto locked = app_state.lock();
  return lock_locked(app, *locked, std::move(new_state), 0);
}

StateGuard::StateGuard(AppHandlePtr app, SharedAppState& app_state)
    : app_(std::move(app)), app_state_(&app_state), id_(next_guard_id++) {}

StateGuard::~StateGuard() {
  auto locked = app_state_->lock();
  // Only the owning guard resets the state. If another guard took the state over, or it already
  // went Idle, leaving does nothing.
  if (locked->owner != id_) return;
  // A failed emit has been logged; the state is Idle all the same.
  try {
    (void)switch_locked(*app_, *locked, ActivityState::idle(), id_);
  } catch (...) {
    // When the switch itself throws, the state is forced to Idle without an event, so no exception
    // escapes the destructor.
    locked->state = ActivityState::idle();
    locked->owner = 0;
  }
}

LStatus StateGuard::set_state(ActivityState new_state) {
  auto locked = app_state_->lock();
  return switch_locked(*app_, *locked, std::move(new_state), id_);
}

LStatus StateGuard::lock_state(ActivityState new_state) {
  auto locked = app_state_->lock();
  return lock_locked(*app_, *locked, std::move(new_state), id_);
}

LStatus StateGuard::reset_to_idle() { return set_state(ActivityState::idle()); }

}  // namespace tessary
