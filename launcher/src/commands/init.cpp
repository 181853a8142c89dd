/*
 * Obtains the master manifest and refreshes the patcher state from it. refresh holds the activity
 * guard and the patcher lock while it takes the local dev_manifest.json, if that reads and parses,
 * or else fetches the manifest from the content host. It then stores the manifest, picks a default
 * variant, checks for updates and emits patcher_state_changed. After the lock and the guard are
 * left, it verifies the installed variants by metadata. update_patcher exposes this as a command
 * and turns failures into rejections.
 */
#include "tessary/commands/init.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "tessary/charset.hpp"
#include "tessary/commands/verify.hpp"
#include "tessary/http.hpp"
#include "tessary/variants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::path_debug;

auto init_log() { return pursewarden::log::get("tessary_launcher_lib::commands::init"); }

// Only three headers are shown, each only when present, with a separator only between present
// ones.
std::string response_debug(const Response& response) {
  std::string out = "Response { url: " + pursewarden::quote(response.url()) +
                    ", status: " + std::to_string(response.status()) + ", headers: {";
  bool first = true;
  for (const char* name : {"content-type", "content-length", "content-encoding"}) {
    if (auto value = response.header(name)) {
      out += first ? "" : ", ";
      out += pursewarden::quote(name) + ": " + pursewarden::quote(*value);
      first = false;
    }
  }
  return out + "} }";
}

LResult<MasterManifest> fetch_master_manifest(const ContentHostConfig& host) {
  auto log = init_log();
  PW_TRY_ASSIGN(Response response, fetch_resource(host, "pursewarden_manifest.json"));
  log->trace("Response for master manifest: {}", response_debug(response));
  // The body is capped at the client's max_json_bytes; a read failure is reported as a request
  // error naming the manifest file.
  auto body = response.read_all(response.client_options().max_json_bytes);
  if (!body) return fail(request_error(std::move(body).error(), "purswarden_manifest.json"));
  const auto content_type = response.header("Content-Type");
  // The charset comes from the Content-Type header or, taking precedence, from a byte-order mark.
  const std::string text =
      decode_body_text(*body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
  log->debug("Attempting to decode response body into master manifest: {}", text);
  auto parsed = pursewarden::parse_master_manifest(text);
  // A parse failure is logged before it is returned as a core error.
  if (!parsed) {
    auto error = LauncherError::core(std::move(parsed).error());
    log->error("Error after fetching master manifest: {}", error.text());
    return fail(std::move(error));
  }
  return std::move(parsed).value();
}

LStatus refresh(Launcher& launcher) {
  auto log = init_log();
  // Filled while the lock is held, so the verification at the end runs without the patcher lock or
  // the activity guard.
  std::vector<std::string> names;
  {
    StateGuard guard(launcher.app, launcher.app_state);
    PW_TRY(guard.lock_state(ActivityState::refresh("Initialize manifests")));
    {
      auto locked = launcher.patcher.lock();
      PatcherState& state = *locked;

      // A readable, parseable dev manifest replaces the fetch; any problem with it falls back to
      // the content host.
      std::optional<MasterManifest> master = load_dev_manifest(state.app_dir);
      if (master) {
        log->info("🔧 DEV MODE: Using local dev_manifest.json");
      } else {
        PW_TRY_ASSIGN(MasterManifest fetched, fetch_master_manifest(launcher.content));
        master = std::move(fetched);
      }
      log->info("Read master manifest: Variants: {}, Versions: {}, Patches: {}", master->variants.size(),
                master->versions.size(), master->patches.size());
      state.master_manifest = *master;

      {
        auto app_locked = launcher.app_state.lock();
        // A selection that already exists is kept; with an empty variant list none is made.
        if (!app_locked->selected_variant && !master->variants.empty()) {
          app_locked->selected_variant = master->variants.front().variant;
        }
      }

      // Runs after the manifest is stored, so the update check and the event both see the new
      // manifest.
      PW_TRY(check_for_updates(state));
      PW_TRY(emit_event(*launcher.app, "patcher_state_changed", state));
      for (const auto& record : state.installed_variants) names.push_back(record.variant);
    }
    // Set after the inner block, so the patcher lock is released before the state returns to idle.
    PW_TRY(guard.set_state(ActivityState::idle()));
  }

  log->info("Verifying");
  // Metadata mode compares sizes and times only, without checksums.
  PW_TRY(verify_variants(launcher, names, VerifyMode::Metadata));
  return {};
}

}  // namespace

fs::path dev_manifest_path(const fs::path& app_dir) { return app_dir / "dev_manifest.json"; }

// Any successful stat counts, whatever kind of file the path is.
bool dev_manifest_exists(const fs::path& app_dir) {
  struct stat st {};
  return ::stat(dev_manifest_path(app_dir).c_str(), &st) == 0;
}

// The whole file; a read failure or bytes that are not UTF-8 give the error's text.
Result<std::string, std::string> read_utf8_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from passing into child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::last_os_error().text());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) continue;
      // The error is taken before close, which could change errno.
      const auto err = IoError::last_os_error();
      ::close(fd);
      return fail(err.text());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Validation runs once, on the whole file, after all of it has been read.
  if (!pursewarden::is_valid_utf8(bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// Every failure is only logged as a warning and gives none, so refresh fetches from the content
// host instead.
std::optional<MasterManifest> load_dev_manifest(const fs::path& app_dir) {
  const fs::path path = dev_manifest_path(app_dir);
  if (!dev_manifest_exists(app_dir)) return std::nullopt;
  auto log = init_log();
  auto text = read_utf8_file(path);
  if (!text) {
    log->warn("Failed to read dev manifest file: {}", text.error());
    return std::nullopt;
  }
  auto parsed = pursewarden::parse_master_manifest(*text);
  if (!parsed) {
    log->warn("Failed to parse dev manifest: {}", parsed.error().text());
    return std::nullopt;
  }
  log->info("Loaded dev manifest from {}", path_debug(path));
  return std::move(parsed).value();
}

CommandStatus update_patcher(Launcher& launcher) {
  auto refreshed = refresh(launcher);
  // reject turns the launcher error into the command's error response.
  if (!refreshed) return fail(reject(refreshed.error()));
  return {};
}

}  // namespace tessary::commands
