#pragma once
// The launcher's self-update: the update manifest on the content host, minisign signatures of
// the packages, and the install that replaces the launcher's own executable.
#include "pursewarden/result.hpp"
#include "pursewarden/semver.hpp"
#include "tessary/content_host.hpp"
#include "tessary/launcher.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// Why a step of the self-update failed; the text goes into the log.
struct UpdateError {
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using UResult = pursewarden::Result<T, UpdateError>;

namespace minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};

  // From the text of a public key file (an untrusted comment line, then the key line).
  static UResult<PublicKey> from_file_text(std::string_view text);
  // From the Base64 text of a whole public key file (the build setting's form).
  static UResult<PublicKey> from_setting(std::string_view base64_file);
};

struct Signature {
  enum class Algorithm {
    Legacy,     // "Ed": Ed25519 over the content itself
    Prehashed,  // "ED": Ed25519 over the content's BLAKE2b-512
  };
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment

  // From the text of a signature file (four lines).
  static UResult<Signature> parse(std::string_view text);
};

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

// Checks a signature over content that arrives in pieces. Nothing counts as verified until
// finish() succeeds: the key id, the content's signature and the trusted comment's global
// signature all have to match.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void update(std::string_view bytes);
  UResult<void> finish();

 private:
  struct Hash;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<Hash> hash_;  // Prehashed
  std::string content_;         // Legacy: the whole content
  bool finished_ = false;
};

// The whole check of one content in memory.
UResult<void> verify(const PublicKey& key, const Signature& signature, std::string_view content);

}  // namespace minisign

// The update manifest: {"version": "0.4.0", "url": "https://...", "signature": "<.minisig text>"}.
struct UpdateManifest {
  pursewarden::Version version;
  std::string url;
  std::string signature;
};

UResult<UpdateManifest> parse_update_manifest(std::string_view text);

// The trusted comment a package's signature must carry: "TessaryLauncher <version> <arch>".
std::string update_trusted_comment(const pursewarden::Version& version, std::string_view arch);

// The machine's architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

// True when `offered` takes precedence over `running` (build metadata does not count).
bool is_newer_version(const pursewarden::Version& offered, const pursewarden::Version& running);

struct SelfUpdateSettings {
  std::string endpoint;        // update manifest URL; "{{arch}}" is filled in with `arch`
  std::string public_key;      // Base64 text of the minisign public key file
  std::string current_version;
  std::filesystem::path executable;  // the file the install replaces
  std::string arch = machine_arch();
  ClientOptions client;
  std::uint64_t max_manifest_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
  std::chrono::seconds time_limit{30 * 60};  // for each download, from its request on
  // Plain http towards 127.0.0.1 / ::1; only tests set it, the build's settings never do.
  bool allow_loopback_http = false;

  // The build's endpoint, key and client settings; this process's executable.
  static SelfUpdateSettings built_in(std::string current_version);
};

struct AvailableUpdate {
  std::string current_version;
  std::string version;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  using OnFinish = std::function<void()>;

  // Refuses settings it cannot use (key, endpoint, running version, executable).
  static UResult<Updater> create(SelfUpdateSettings settings);

  // Fetches the manifest; an update only for a version newer than the running one.
  UResult<std::optional<AvailableUpdate>> check() const;

  // Downloads the package beside the executable, checks its signature and its trusted comment,
  // then replaces the executable with it. On any failure the executable is left as it was.
  UResult<void> download_and_install(const AvailableUpdate& update, const OnChunk& on_chunk,
                                     const OnFinish& on_finish) const;

  const SelfUpdateSettings& settings() const { return settings_; }

 private:
  Updater(SelfUpdateSettings settings, minisign::PublicKey key, pursewarden::Version running)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)) {}

  SelfUpdateSettings settings_;
  minisign::PublicKey key_;
  pursewarden::Version running_;
};

// A file being written beside `target` under a fresh name that cannot collide with another;
// removed unless commit() put it in the target's place.
class ReplacementFile {
 public:
  static UResult<ReplacementFile> create(const std::filesystem::path& target);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  const std::filesystem::path& path() const { return path_; }
  UResult<void> write(std::string_view bytes);
  // Takes the target's mode bits, syncs the file, renames it over the target and syncs the folder.
  UResult<void> commit();

 private:
  ReplacementFile(std::filesystem::path target, std::filesystem::path path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// What the task does once an update is installed.
struct RestartHooks {
  std::function<void()> restart;  // replaces or restarts the process
  std::function<void()> pause;    // waits a while before the activity is looked at again
};

// Runs `hooks.restart` once no page command runs (an operation, or a short command such as the
// start of a verification while the state is still Idle), holding arriving commands back
// meanwhile; while one runs it waits with `hooks.pause`.
void restart_when_no_command_runs(CommandsInFlight& commands, const RestartHooks& hooks);

// Starts this process again from `executable` with the process's own arguments and environment.
// Returns only when that fails.
UResult<void> restart_process(const std::filesystem::path& executable);

// The production hooks: restart_process on the settings' executable, a pause of one second.
RestartHooks process_restart_hooks(const std::filesystem::path& executable);

// Removes the packages that updates cut short (the launcher closed or killed while downloading)
// left beside the executable: the names ReplacementFile gives, of processes that no longer run.
void remove_leftover_packages(const std::filesystem::path& executable);

// The start-up self-update check: first remove_leftover_packages, then check, download and
// install, then restart once no page command runs. Every outcome is logged; nothing reaches the page.
void check_launcher_update(CommandsInFlight& commands, SelfUpdateSettings settings, const RestartHooks& hooks);

// Runs check_launcher_update on a thread of its own, keeping the launcher alive while it runs;
// the caller neither waits for it nor keeps a handle to it.
void spawn_launcher_update_check(LauncherPtr launcher, SelfUpdateSettings settings);

}  // namespace tessary
