/*
 * Turns a named call from the page into an Answer and hands it to a CommandResolver. The name
 * picks a row of a static table, the row's keys are read from the JSON arguments into Values, and
 * the row's body calls the command and encodes its outcome. Sync rows run on the caller's thread,
 * while Task rows are packed into a shared Call that a TaskStarter runs on another thread. A
 * CommandsInFlight ticket is taken before any body runs and released once the answer has gone out.
 * Argument errors, exceptions, unwritable results and threads that fail to start all end as
 * rejections instead of escaping.
 */
#include "tessary/router.hpp"

#include "pursewarden/json.hpp"
#include "pursewarden/log.hpp"
#include "tessary/commands/init.hpp"
#include "tessary/commands/install.hpp"
#include "tessary/commands/manage.hpp"
#include "tessary/commands/short_commands.hpp"
#include "tessary/commands/system.hpp"
#include "tessary/commands/update.hpp"
#include "tessary/commands/verify.hpp"
#include "tessary/launcher.hpp"
#include "tessary/tasks.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace tessary {
namespace {

namespace pj = pursewarden::json;
namespace cmd = commands;

auto router_log() { return pursewarden::log::get("tessary_launcher_lib::commands"); }

// One answer of a call: the result's or the rejection's JSON text.
struct Answer {
  // Picks the resolver's side: true sends json to resolve, false to reject. In both cases json is
  // already encoded JSON text.
  bool ok = true;
  std::string json;
};

// How a command's failures reach the page: {"msg": text}, or the text as a bare JSON string.
enum class Form { Msg, Bare };

// Encodes text as one JSON string literal through write_string, so quotes or control characters in
// an error message cannot break the JSON the page parses.
std::string bare(std::string_view text) {
  std::string out;
  pj::write_string(out, text);
  return out;
}

// Builds a failure in the given form. For the text boom, Msg yields the ErrorResponse encoding of
// the {"msg": text} shape, and Bare yields the JSON string "boom".
Answer rejection(Form form, std::string text) {
  return {false, form == Form::Msg ? ErrorResponse{std::move(text)}.to_json() : bare(text)};
}

// The command's own errors choose their form by their type.
Answer rejection(const ErrorResponse& e) { return {false, e.to_json()}; }
Answer rejection(const std::string& text) { return {false, bare(text)}; }

// Result values as JSON.
void put(pj::Writer& w, std::uint64_t v) { w.value(v); }
void put(pj::Writer& w, bool v) { w.value(v); }
void put(pj::Writer& w, const std::string& v) { w.value(v); }
void put(pj::Writer& w, const fs::path& v) { w.path(v); }
void put(pj::Writer& w, const DiskKind& v) { json::write(w, v); }
void put(pj::Writer& w, const ActivityState& v) { json::write(w, v); }
void put(pj::Writer& w, const Update& v) { json::write(w, v); }
void put(pj::Writer& w, const MasterManifest& v) { pj::write(w, v); }
void put(pj::Writer& w, const cmd::DiskSpace& v) { cmd::json::write(w, v); }
void put(pj::Writer& w, const cmd::VariantState& v) { cmd::json::write(w, v); }
// Lets an optional of any type that has a put overload be written, by passing a callback that
// recurses into put for the contained value.
template <class T>
void put(pj::Writer& w, const std::optional<T>& v) {
  w.optional(v, [](pj::Writer& x, const T& item) { put(x, item); });
}
// Writes any iterable as a JSON array, each element through its own put. std::string and fs::path
// are iterable too, but their exact non-template overloads win overload resolution, so they are
// still written as a string and a path.
template <class Range>
  requires requires(const Range& r) { std::begin(r); }
void put(pj::Writer& w, const Range& items) {
  w.begin_array();
  for (const auto& item : items) put(w, item);
  w.end_array();
}

// A value that cannot be written exactly (a path that is not valid Unicode) is refused, never sent lossy.
template <class T>
Answer value(const T& v, Form form) {
  // The writer collects errors instead of throwing, so the check after put is the only place an
  // unwritable value is noticed. The failure then takes the command's form.
  pj::Writer w;
  put(w, v);
  if (!w.ok()) return rejection(form, "the result cannot be sent to the page: " + w.error()->text());
  return {true, w.take()};
}

// The command's own error goes to the rejection overload chosen by E, so form only governs a
// result that cannot be written. A void result answers the JSON literal null.
template <class T, class E>
Answer result(Result<T, E> r, Form form) {
  if (!r) return rejection(r.error());
  if constexpr (std::is_void_v<T>) return {true, "null"};
  else return value(*r, form);
}

// The page's arguments of one call, read by key. A key given twice counts with its last value.
class Args {
 public:
  Args(std::string_view command, std::string_view json) : command_(command) {
    // Anything but an object (or no valid JSON at all) holds no keys.
    if (auto parsed = pj::parse(json); parsed && parsed->is_object()) object_ = std::move(parsed).value();
  }

  Result<std::string, std::string> text(std::string_view key) const { return read(key, pj::read_string); }
  Result<bool, std::string> flag(std::string_view key) const { return read(key, pj::read_bool); }

 private:
  template <class T>
  Result<T, std::string> read(std::string_view key, pj::JsonResult<T> (*reader)(const pj::Value&)) const {
    const auto& members = object_.members();
    // Searches from the back so the last occurrence of a repeated key wins: for
    // {"path":1,"path":"/x"}, text("path") returns /x and never looks at the 1.
    auto it = std::find_if(members.rbegin(), members.rend(), [&](const auto& m) { return m.first == key; });
    // Both failure texts name the command and the key, and they reach the page as bare strings.
    if (it == members.rend()) return fail("command " + command_ + " missing required key " + std::string(key));
    auto r = reader(it->second);
    if (!r) return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + r.error().text());
    return std::move(r).value();
  }

  std::string command_;
  pj::Value object_;
};

// A command's page arguments, read before its body runs: texts in the order of its keys, one flag.
struct Param {
  // An empty key ends the list: rows give fewer than three params, and the rest of the array keeps
  // default entries with empty keys.
  std::string_view key;
  bool flag = false;
};
struct Values {
  std::vector<std::string> texts;
  // Only one flag slot exists, so a row with two flag params would keep only the later one's
  // value.
  bool flag = false;
};

struct Command {
  std::string_view name;
  // True runs the body through the TaskStarter; false runs it inline on the dispatching thread
  // before dispatch_command returns.
  bool task;
  Form form;  // for failures outside the body: a fault, a thread that cannot start, an unwritable result
  std::array<Param, 3> params;
  // Takes Values by non-const reference so bodies can move texts out instead of copying them.
  Answer (*run)(Launcher&, Values&);
};

constexpr Param key(std::string_view k) { return {k, false}; }
constexpr Param flag(std::string_view k) { return {k, true}; }

// Moves out texts[0]. Only rows whose first param is a text key use it, so that element exists.
cmd::VariantArgs variant(Values& v) { return {std::move(v.texts[0])}; }

constexpr bool Sync = false;
constexpr bool Task = true;

// Lookup scans rows in this order, so a repeated name would resolve to its first row. In each row
// the form matches the form its body passes to value or result, so all failures of one command
// share a shape.
const Command commands_table[] = {
    {"get_ram", Sync, Form::Bare, {}, [](Launcher& l, Values&) { return value(cmd::get_ram(l), Form::Bare); }},
    {"get_vram", Sync, Form::Bare, {}, [](Launcher& l, Values&) { return value(cmd::get_vram(l), Form::Bare); }},
    {"get_disk_kind", Sync, Form::Bare, {key("path")},
     [](Launcher& l, Values& v) { return result(cmd::get_disk_kind(l, {v.texts[0]}), Form::Bare); }},
    {"get_disk_space", Sync, Form::Bare, {key("path")},
     [](Launcher& l, Values& v) { return result(cmd::get_disk_space(l, {v.texts[0]}), Form::Bare); }},
    {"is_process_running", Sync, Form::Bare, {key("name")},
     [](Launcher& l, Values& v) { return value(cmd::is_process_running(l, {v.texts[0]}), Form::Bare); }},
    {"kill_process_by_name", Sync, Form::Bare, {key("name")},
     [](Launcher& l, Values& v) { return value(cmd::kill_process_by_name(l, {v.texts[0]}), Form::Bare); }},
    {"validate_install_path", Sync, Form::Msg, {key("path")},
     [](Launcher& l, Values& v) { return result(cmd::validate_install_path(l, {v.texts[0]}), Form::Msg); }},
    {"get_default_install_path", Sync, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::get_default_install_path(l), Form::Msg); }},

    {"get_master_manifest", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::get_master_manifest(l), Form::Msg); }},
    {"set_current_variant", Task, Form::Msg, {key("variant")},
     [](Launcher& l, Values& v) { return result(cmd::set_current_variant(l, variant(v)), Form::Msg); }},
    {"get_installed_variants", Task, Form::Bare, {},
     [](Launcher& l, Values&) { return value(cmd::get_installed_variants(l), Form::Bare); }},
    {"get_variant_state", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::get_variant_state(l), Form::Msg); }},
    {"get_current_variant", Task, Form::Bare, {},
     [](Launcher& l, Values&) { return value(cmd::get_current_variant(l), Form::Bare); }},
    {"open_game_log_file_folder", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::open_game_log_file_folder(l), Form::Msg); }},
    {"reset_user_settings", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::reset_user_settings(l), Form::Msg); }},
    {"open_install_folder", Task, Form::Msg, {key("variant")},
     [](Launcher& l, Values& v) { return result(cmd::open_install_folder(l, variant(v)), Form::Msg); }},
    {"get_available_variants", Task, Form::Bare, {},
     [](Launcher& l, Values&) { return value(cmd::get_available_variants(l), Form::Bare); }},
    {"set_dev_manifest", Task, Form::Msg, {key("content")},
     [](Launcher& l, Values& v) { return result(cmd::set_dev_manifest(l, {std::move(v.texts[0])}), Form::Msg); }},
    {"clear_dev_manifest", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::clear_dev_manifest(l), Form::Msg); }},
    {"get_app_state", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return value(cmd::get_app_state(l), Form::Msg); }},
    {"get_dev_manifest", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::get_dev_manifest(l), Form::Msg); }},
    {"is_dev_mode", Task, Form::Bare, {}, [](Launcher& l, Values&) { return value(cmd::is_dev_mode(l), Form::Bare); }},
    {"open_launcher_log_file_folder", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::open_launcher_log_file_folder(l), Form::Msg); }},
    {"open_url_command", Task, Form::Bare, {key("url")},
     [](Launcher& l, Values& v) { return result(cmd::open_url_command(l, {std::move(v.texts[0])}), Form::Bare); }},

    {"install_variant", Task, Form::Msg, {key("variant"), key("installRoot"), flag("force")},
     [](Launcher& l, Values& v) {
       // texts[0] is variant and texts[1] is installRoot, in the order of the row's keys, and
       // v.flag carries force. For example, {"variant":"a","installRoot":"/g","force":true}
       // becomes {a, /g, true}.
       return result(cmd::install_variant(l, {std::move(v.texts[0]), fs::path(std::move(v.texts[1])), v.flag}),
                     Form::Msg);
     }},
    {"update_variant", Task, Form::Msg, {key("variant")},
     [](Launcher& l, Values& v) { return result(cmd::update_variant(l, variant(v)), Form::Msg); }},
    {"verify_variant", Task, Form::Msg, {key("variant")},
     [](Launcher& l, Values& v) { return result(cmd::verify_variant(l, variant(v)), Form::Msg); }},
    {"verify_variant_all", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::verify_variant_all(l), Form::Msg); }},
    {"uninstall_variant", Task, Form::Msg, {key("variant")},
     [](Launcher& l, Values& v) { return result(cmd::uninstall_variant(l, variant(v)), Form::Msg); }},
    {"repair_variant", Task, Form::Msg, {key("variant")},
     [](Launcher& l, Values& v) { return result(cmd::repair_variant(l, variant(v)), Form::Msg); }},
    {"update_patcher", Task, Form::Msg, {},
     [](Launcher& l, Values&) { return result(cmd::update_patcher(l), Form::Msg); }},
};

const Command* find_command(std::string_view name) {
  for (const auto& c : commands_table)
    if (c.name == name) return &c;
  return nullptr;
}

// Reads the arguments and runs the body. An argument error is the shell's bare text; anything
// thrown becomes a rejection in the command's form (guards held by the body have unwound by then).
Answer run(const Command& command, Launcher& launcher, std::string_view args_json) {
  try {
    Args args(command.name, args_json);
    Values values;
    for (const auto& p : command.params) {
      // Stops at the first unused slot. Keys are read in row order, so the first missing or
      // invalid one decides the error.
      if (p.key.empty()) break;
      if (p.flag) {
        auto r = args.flag(p.key);
        // An argument error is a std::string, so it is sent bare even for Msg commands, and the
        // body never runs.
        if (!r) return rejection(r.error());
        values.flag = *r;
      } else {
        auto r = args.text(p.key);
        if (!r) return rejection(r.error());
        values.texts.push_back(std::move(r).value());
      }
    }
    return command.run(launcher, values);
  } catch (const std::exception& e) {
    router_log()->error("Command {} failed: {}", command.name, e.what());
    // The exception text is both logged and sent to the page. Catching here also keeps exceptions
    // from leaving a task's thread.
    return rejection(command.form, "command " + std::string(command.name) + " failed: " + e.what());
  } catch (...) {
    router_log()->error("Command {} failed", command.name);
    return rejection(command.form, "command " + std::string(command.name) + " failed");
  }
}

// Hands the answer over; a resolver that throws is logged, never passed on.
void deliver(CommandResolver* resolver, std::string_view name, Answer answer) noexcept {
  // Without a resolver the answer is dropped, although the command has already run by this point.
  if (!resolver) return;
  try {
    if (answer.ok) resolver->resolve(std::move(answer.json));
    else resolver->reject(std::move(answer.json));
  } catch (...) {
    // Logging is wrapped again because this function is noexcept, and anything thrown out of it
    // would end the program.
    try {
      router_log()->error("The answer of command {} could not be delivered", name);
    } catch (...) {
    }
  }
}

// What a task's thread owns: the whole call.
struct Call {
  const Command* command = nullptr;
  // Held as a copy, because the view given to dispatch_command need not outlive the call while the
  // thread still reads it.
  std::string args;
  // A shared owner keeps the Launcher alive for the thread even after every other holder has let
  // go.
  std::shared_ptr<Launcher> launcher;
  CommandResolverPtr resolver;
  CommandsInFlight::Ticket ticket;
};

}  // namespace

// Returns false only for an unknown name; then nothing is delivered and no ticket is taken. Every
// known name returns true, whether it answered inline, started a thread or was rejected for
// failing to start.
bool dispatch_command(std::string_view name, std::string_view args_json, const std::shared_ptr<Launcher>& launcher,
                      CommandResolverPtr resolver, const TaskStarter& start) {
  const Command* command = find_command(name);
  if (!command) return false;
  // Counted until the answer is handed over.
  CommandsInFlight::Ticket ticket = launcher->commands_in_flight.enter();
  if (!command->task) {
    deliver(resolver.get(), command->name, run(*command, *launcher, args_json));
    return true;
  }
  std::shared_ptr<Call> call;
  std::string fault;
  try {
    // The resolver moves last, so a failure before the start still has it to reject with.
    call = std::make_shared<Call>();
    call->command = command;
    call->args = args_json;
    call->launcher = launcher;
    call->resolver = std::move(resolver);
    call->ticket = std::move(ticket);
    start([call] {
      // The thread drops its share of the call before it ends; no one waits for it.
      deliver(call->resolver.get(), call->command->name, run(*call->command, *call->launcher, call->args));
      // Releases the in-flight count as soon as the answer is out, instead of when the last copy
      // of the Call is destroyed.
      call->ticket = {};
    });
    return true;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown error";
  }
  try {
    router_log()->error("Command {} could not be started: {}", command->name, fault);
    // Once the Call exists the resolver may already sit in it, so it is taken from there;
    // otherwise this function still holds it.
    deliver(call ? call->resolver.get() : resolver.get(), command->name,
            rejection(command->form, "command " + std::string(command->name) + " could not be started: " + fault));
  } catch (...) {
  }
  return true;
}

bool dispatch_command(std::string_view name, std::string_view args_json, const std::shared_ptr<Launcher>& launcher,
                      CommandResolverPtr resolver) {
  // Built once on first use and reused for every later dispatch, so this overload always starts
  // tasks with start_detached.
  static const TaskStarter detached = start_detached;
  return dispatch_command(name, args_json, launcher, std::move(resolver), detached);
}

}  // namespace tessary
