// The update manifest, the updater's check and download, and the start-up self-update task.
#include "tessary/self_update.hpp"

#include "pursewarden/json.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "tessary/config.hpp"
#include "tessary/file_helpers.hpp"
#include "tessary/http.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <system_error>
#include <thread>

namespace tessary {

namespace fs = std::filesystem;
namespace pj = pursewarden::json;
using pursewarden::Version;

namespace {

// fill_arch replaces every occurrence of this in an endpoint with the machine's architecture.
constexpr std::string_view arch_placeholder = "{{arch}}";

UpdateError error(std::string message) { return UpdateError{std::move(message)}; }

std::shared_ptr<spdlog::logger> task_log() { return pursewarden::log::get("tessary_launcher_lib"); }

// https anywhere; plain http only towards the loopback, and only when the settings allow it.
UResult<Url> update_url(std::string_view text, const SelfUpdateSettings& settings, std::string_view what) {
  auto url = Url::parse(text);
  if (!url) return fail(error("the " + std::string(what) + " \"" + std::string(text) + "\" is not a URL"));
  if (url->scheme() == "https" || (settings.allow_loopback_http && url->scheme() == "http" && url->is_loopback()))
    return std::move(*url);
  return fail(error("the " + std::string(what) + " " + url->redacted() + " is not an https address"));
}

// The whole header value must be a decimal number that fits in 64 bits. A value like "12abc", a
// leading space or an overflowing number gives nullopt, so the length counts as unknown and the
// download does not fail.
std::optional<std::uint64_t> content_length(const Response& response) {
  auto text = response.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// A GET that answered with a success status.
UResult<Response> open(const HttpClient& client, const Url& url, std::string_view what) {
  auto response = client.get(url);
  if (!response)
    return fail(error("cannot fetch the " + std::string(what) + " at " + url.redacted() + ": " + response.error().text()));
  const long status = response->status();
  if (status < 200 || status > 299)
    return fail(error("cannot fetch the " + std::string(what) + ": " +
                      HttpError{HttpError::Kind::Status, response->url(), status, std::string(reason_phrase(status))}
                          .text()));
  return std::move(response).value();
}

// Hands the body to `sink` piece by piece, within the size and time limits.
template <class Sink>
UResult<void> read_body(Response& response, std::string_view what, std::uint64_t limit,
                        std::chrono::steady_clock::time_point deadline, Sink&& sink) {
  const auto total = content_length(response);
  const auto too_large = [&] {
    return error("the " + std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes");
  };
  // A declared length above the limit fails before any byte is read: with a limit of 1000 and a
  // Content-Length of 1200, nothing is downloaded.
  if (total && *total > limit) return fail(too_large());
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(error("the download of the " + std::string(what) + " failed: " + chunk.error().text()));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    received += chunk->size();
    // Bytes are counted as they arrive, so a missing or understated Content-Length cannot lift the
    // limit. Chunks of 600 and 500 against a limit of 1000 fail at 1100, before the second reaches
    // the sink.
    if (received > limit) return fail(too_large());
    // The deadline is checked between chunks only, so a single next_chunk that blocks is not cut
    // short by it.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(error("the download of the " + std::string(what) + " took longer than its time limit"));
    PW_TRY(sink(*chunk, total));
  }
  // A body whose length differs from the declared one fails only after the sink has seen every
  // chunk, so the sink's output is not final until this returns success.
  if (total && received != *total)
    return fail(error("the " + std::string(what) + " ended after " + std::to_string(received) + " of " +
                      std::to_string(*total) + " bytes"));
  return {};
}

UResult<HttpClient> client_for(const SelfUpdateSettings& settings, const Url& url) {
  // The client is built with the fetched URL as its host and with the client settings taken from
  // the update settings.
  auto client = HttpClient::create(ContentHostConfig{url.href(), settings.client});
  if (!client) return fail(error("cannot build the update client: " + client.error().text()));
  return std::move(client).value();
}

std::string fill_arch(std::string_view endpoint, std::string_view arch) {
  std::string out;
  for (;;) {
    auto at = endpoint.find(arch_placeholder);
    out.append(endpoint.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(arch);
    endpoint.remove_prefix(at + arch_placeholder.size());
  }
}

}  // namespace

// Reads only version, url and signature, each as a string, and skips other keys. All three must be
// present, the version must parse, and the signature must parse as a minisign signature, though
// the manifest keeps its text.
UResult<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto value = pj::parse(text);
  if (!value) return fail(error("the update manifest is not valid JSON: " + value.error().text()));
  if (!value->is_object()) return fail(error("the update manifest is not a JSON object"));
  pj::Slot<std::string> version, url, signature;
  for (const auto& [key, member] : value->members()) {
    pj::Status taken;
    if (key == "version") taken = pj::take(version, member, key, pj::read_string);
    else if (key == "url") taken = pj::take(url, member, key, pj::read_string);
    else if (key == "signature") taken = pj::take(signature, member, key, pj::read_string);
    if (!taken) return fail(error("the update manifest is not valid: " + taken.error().text()));
  }
  UpdateManifest manifest;
  for (auto [slot, key] : {std::pair{&version, "version"}, std::pair{&url, "url"}, std::pair{&signature, "signature"}})
    if (!slot->seen()) return fail(error("the update manifest is not valid: " + pj::missing_field(key).text()));
  std::string why;
  auto parsed = Version::parse(*version.value, &why);
  if (!parsed) return fail(error("the update manifest's version \"" + *version.value + "\" is not valid: " + why));
  manifest.version = std::move(*parsed);
  manifest.url = std::move(*url.value);
  manifest.signature = std::move(*signature.value);
  // Parsed here only to refuse a malformed signature before any download; download_and_install
  // parses the text again.
  if (auto sig = minisign::Signature::parse(manifest.signature); !sig)
    return fail(error("the update manifest's signature is not valid: " + sig.error().text()));
  return manifest;
}

// For version 1.2.3 on x86_64 this gives "TessaryLauncher 1.2.3 x86_64". download_and_install
// requires the signature's trusted comment to equal it, so a signed package for another version or
// architecture is refused.
std::string update_trusted_comment(const Version& version, std::string_view arch) {
  return "TessaryLauncher " + version.to_string() + " " + std::string(arch);
}

// Returns an empty string on failure, which Updater::create refuses as an unknown architecture.
std::string machine_arch() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  return name.machine;
}

// Major, minor and patch compare in that order as a tuple, so 1.2.0 beats 1.1.9. The prerelease
// decides only when all three match, and equal versions are never newer.
bool is_newer_version(const Version& offered, const Version& running) {
  auto numbers = [](const Version& v) { return std::tie(v.major, v.minor, v.patch); };
  if (numbers(offered) != numbers(running)) return numbers(offered) > numbers(running);
  return pursewarden::compare_prerelease(offered.pre, running.pre) == std::strong_ordering::greater;
}

SelfUpdateSettings SelfUpdateSettings::built_in(std::string current_version) {
  SelfUpdateSettings settings;
  settings.endpoint = config::update_endpoint;
  settings.public_key = config::update_public_key;
  settings.current_version = std::move(current_version);
  std::error_code ec;
  // With an error code, read_symlink gives an empty path on failure, and Updater::create refuses
  // an empty path.
  settings.executable = fs::read_symlink("/proc/self/exe", ec);
  settings.client = ContentHostConfig::built_in().client;
  return settings;
}

// Checks every setting before any network use: the public key, the running version, a non-empty
// arch, an acceptable endpoint once arch is filled in, and an absolute executable path.
UResult<Updater> Updater::create(SelfUpdateSettings settings) {
  PW_TRY_ASSIGN(auto key, minisign::PublicKey::from_setting(settings.public_key));
  std::string why;
  auto running = Version::parse(settings.current_version, &why);
  if (!running) return fail(error("the running version \"" + settings.current_version + "\" is not valid: " + why));
  if (settings.arch.empty()) return fail(error("the machine's architecture is not known"));
  PW_TRY(update_url(fill_arch(settings.endpoint, settings.arch), settings, "update endpoint"));
  if (settings.executable.empty() || !settings.executable.is_absolute())
    return fail(error("the launcher's executable is not known"));
  return Updater(std::move(settings), key, std::move(*running));
}

UResult<std::optional<AvailableUpdate>> Updater::check() const {
  PW_TRY_ASSIGN(Url url, update_url(fill_arch(settings_.endpoint, settings_.arch), settings_, "update endpoint"));
  PW_TRY_ASSIGN(HttpClient client, client_for(settings_, url));
  // The time limit starts once the client is built and covers both the request and the whole
  // manifest body.
  const auto deadline = std::chrono::steady_clock::now() + settings_.time_limit;
  PW_TRY_ASSIGN(Response response, open(client, url, "update manifest"));
  std::string body;
  PW_TRY(read_body(response, "update manifest", settings_.max_manifest_bytes, deadline,
                   [&](std::string_view chunk, std::optional<std::uint64_t>) -> UResult<void> {
                     body.append(chunk);
                     return {};
                   }));
  PW_TRY_ASSIGN(UpdateManifest manifest, parse_update_manifest(body));
  // Reports no update when the offered version is not newer. The package URL is checked only when
  // an update is offered.
  if (!is_newer_version(manifest.version, running_)) return std::optional<AvailableUpdate>();
  PW_TRY(update_url(manifest.url, settings_, "update package URL"));
  return std::optional<AvailableUpdate>(AvailableUpdate{settings_.current_version, manifest.version.to_string(),
                                                        std::move(manifest.url), std::move(manifest.signature)});
}

// Checks every field of the update again, since each arrives as plain text. The replacement file
// is created beside the executable before the download. Each chunk then goes to the progress
// callback, the verifier and the file. The executable is replaced only after the signature and its
// trusted comment both pass, and any earlier return leaves the file uncommitted.
UResult<void> Updater::download_and_install(const AvailableUpdate& update, const OnChunk& on_chunk,
                                            const OnFinish& on_finish) const {
  PW_TRY_ASSIGN(Url url, update_url(update.url, settings_, "update package URL"));
  PW_TRY_ASSIGN(auto signature, minisign::Signature::parse(update.signature));
  std::string why;
  auto version = Version::parse(update.version, &why);
  if (!version || !is_newer_version(*version, running_))
    return fail(error("version " + update.version + " is not newer than the running " + settings_.current_version));
  const std::string expected_comment = update_trusted_comment(*version, settings_.arch);

  PW_TRY_ASSIGN(ReplacementFile file, ReplacementFile::create(settings_.executable));
  PW_TRY_ASSIGN(HttpClient client, client_for(settings_, url));
  const auto deadline = std::chrono::steady_clock::now() + settings_.time_limit;
  PW_TRY_ASSIGN(Response response, open(client, url, "update package"));
  minisign::Verifier verifier(key_, signature);
  PW_TRY(read_body(response, "update package", settings_.max_package_bytes, deadline,
                   [&](std::string_view chunk, std::optional<std::uint64_t> total) -> UResult<void> {
                     if (on_chunk) on_chunk(chunk.size(), total);
                     verifier.update(chunk);
                     return file.write(chunk);
                   }));
  // Runs once the body is complete but before the signature check, so it does not mean the package
  // was accepted.
  if (on_finish) on_finish();

  if (auto checked = verifier.finish(); !checked)
    return fail(error("the update package " + url.redacted() + " failed its signature check: " + checked.error().text()));
  if (signature.trusted_comment != expected_comment)
    return fail(error("the update package's trusted comment \"" + signature.trusted_comment + "\" is not \"" +
                      expected_comment + "\""));
  return file.commit();
}

// Tries again after each pause until run_when_none returns true. told turns true after the first
// pass, so the wait is logged once.
void restart_when_no_command_runs(CommandsInFlight& commands, const RestartHooks& hooks) {
  for (bool told = false;; told = true) {
    if (commands.run_when_none(hooks.restart)) return;
    if (!told) task_log()->info("The restart waits until the launcher is idle");
    hooks.pause();
  }
}

// restart_process returns only on failure, so the restart hook can only log. The pause hook waits
// one second between tries.
RestartHooks process_restart_hooks(const fs::path& executable) {
  return {[executable] {
            auto restarted = restart_process(executable);
            if (!restarted) task_log()->error("Failed to restart the launcher: {}", restarted.error().text());
          },
          [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
}

// Does nothing when the executable is unknown. Otherwise it removes leftover temporaries in the
// executable's folder whose target matches its file name.
void remove_leftover_packages(const fs::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return;
  const std::string name = executable.filename().native();
  const auto is_executable = [&](std::string_view target) { return target == name; };
  for (const fs::path& removed : remove_leftover_temporaries(executable.parent_path(), is_executable))
    task_log()->info("Removed leftover update package {}", pursewarden::path_debug(removed));
}

// Removes leftovers first, then builds an Updater, checks for an update and asks it to download.
// Any failure is logged and ends the task, and a restart is attempted only after an install
// succeeded.
void check_launcher_update(CommandsInFlight& commands, SelfUpdateSettings settings, const RestartHooks& hooks) {
  auto log = task_log();
  log->info("Checking for updates...");
  remove_leftover_packages(settings.executable);
  auto failed = [&](const UpdateError& e) { log->error("Failed to check for updates: {}", e.text()); };
  auto updater = Updater::create(std::move(settings));
  if (!updater) return failed(updater.error());
  auto found = updater->check();
  // A failed check logs two error lines, one from here and one through failed.
  if (!found) {
    log->error("Error checking for updates: {}", found.error().text());
    return failed(found.error());
  }
  if (!*found) {
    log->info("No updates available - app is up to date");
    return;
  }
  const AvailableUpdate& update = **found;
  log->info("Update available: {} -> {}", update.current_version, update.version);
  std::uint64_t downloaded = 0;
  auto installed = updater->download_and_install(
      update,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        // The total prints as Some(n) when the length is known and None otherwise.
        log->trace("downloaded {} from {}", downloaded, total ? "Some(" + std::to_string(*total) + ")" : "None");
      },
      [&] { log->info("download finished"); });
  if (!installed) return failed(installed.error());
  log->info("update installed");
  restart_when_no_command_runs(commands, hooks);
}

void spawn_launcher_update_check(LauncherPtr launcher, SelfUpdateSettings settings) {
  // The detached thread owns its copy of the launcher pointer, which keeps commands_in_flight
  // alive for as long as the task may wait on it.
  std::thread([launcher = std::move(launcher), settings = std::move(settings)]() mutable {
    auto hooks = process_restart_hooks(settings.executable);
    check_launcher_update(launcher->commands_in_flight, std::move(settings), hooks);
  }).detach();
}

}  // namespace tessary
