#pragma once
// The commands that answer at once: the shared records, the state of the selected variant, the
// folders and addresses to open, the game's user settings and the development manifest.
#include "pursewarden/json.hpp"
#include "pursewarden/records.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/launcher.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessary::commands {

// What the page's main button offers for the selected variant.
struct VariantState {
  enum class Kind { Ready, Install, Updatable, Invalid };
  Kind kind = Kind::Ready;
  std::optional<Version> version;                   // Updatable: the update's target
  std::optional<pursewarden::VersionState> state;   // Invalid: the variant manifest's state

  static VariantState ready() { return {Kind::Ready, {}, {}}; }
  static VariantState install() { return {Kind::Install, {}, {}}; }
  static VariantState updatable(Version v) { return {Kind::Updatable, std::move(v), {}}; }
  static VariantState invalid(pursewarden::VersionState s) { return {Kind::Invalid, {}, std::move(s)}; }
  friend bool operator==(const VariantState&, const VariantState&) = default;
};

namespace json {
// {"type":"Ready"}, {"type":"Install"}, {"type":"Updatable","version":V}, {"type":"Invalid","state":S}
void write(pursewarden::json::Writer& w, const VariantState& v);
std::string to_compact(const VariantState& v);
}  // namespace json

struct ContentArgs {
  std::string content;
};

struct UrlArgs {
  std::string url;
};

CommandResult<MasterManifest> get_master_manifest(Launcher& launcher);
CommandStatus set_current_variant(Launcher& launcher, VariantArgs args);
std::vector<std::string> get_installed_variants(Launcher& launcher);
CommandResult<VariantState> get_variant_state(Launcher& launcher);
// None when no variant is selected.
std::optional<std::string> get_current_variant(Launcher& launcher);
std::vector<Update> get_available_variants(Launcher& launcher);
ActivityState get_app_state(Launcher& launcher);

CommandStatus open_game_log_file_folder(const Launcher& launcher);
CommandStatus open_launcher_log_file_folder(const Launcher& launcher);
CommandStatus open_install_folder(Launcher& launcher, VariantArgs args);
CommandStatus reset_user_settings(const Launcher& launcher);

// Opens http, https, mailto and tel addresses with the system's handler; anything else is refused
// and nothing is opened. Rejects with the bare text "Fehler beim Öffnen der URL: {}".
Result<void, std::string> open_url_command(const Launcher& launcher, const UrlArgs& args);

CommandStatus set_dev_manifest(const Launcher& launcher, const ContentArgs& args);
CommandStatus clear_dev_manifest(const Launcher& launcher);
// The file's text as it is, or none when there is no file.
CommandResult<std::optional<std::string>> get_dev_manifest(const Launcher& launcher);
bool is_dev_mode(const Launcher& launcher);

}  // namespace tessary::commands
