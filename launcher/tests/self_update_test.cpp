// The launcher's self-update against the loopback content host, with packages signed by minisign.
#include "tessary/self_update.hpp"

#include "child_processes.hpp"
#include "content_host.hpp"
#include "log_capture.hpp"
#include "pursewarden/json.hpp"
#include "pursewarden/text.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ContentHost;
using testing::Fault;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view in) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[n & 63] : '=';
  }
  return out;
}

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null").c_str()), 0) << command;
}

// A minisign key pair made by the minisign tool.
struct KeyPair {
  fs::path public_file, secret_file;
  std::string setting() const { return base64(read_file(public_file)); }
};

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  run("minisign -G -W -p '" + k.public_file.string() + "' -s '" + k.secret_file.string() + "'");
  return k;
}

// The signature file's text for `file`; `legacy` signs the content itself instead of its BLAKE2b-512.
std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + key.secret_file.string() + "' -m '" +
      file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "'");
  return read_file(sig);
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  std::string out = "{\"version\":";
  pursewarden::json::write_string(out, version);
  out += ",\"url\":";
  pursewarden::json::write_string(out, url);
  out += ",\"signature\":";
  pursewarden::json::write_string(out, signature);
  return out + "}";
}

std::string comment(const std::string& version, const std::string& arch = machine_arch()) {
  return "TessaryLauncher " + version + " " + arch;
}

// Every file name in a folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string old_launcher = "#!/bin/sh\necho old launcher\n";

class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir("tessary_update_keys");
    key_ = make_key_pair(keys_dir_->path(), "update");
    other_key_ = make_key_pair(keys_dir_->path(), "other");
  }
  static void TearDownTestSuite() {
    delete keys_dir_;
    keys_dir_ = nullptr;
  }

  void SetUp() override {
    exe_ = dir_.path() / "bin" / "tessary-launcher";
    write_file(exe_, old_launcher);
    fs::permissions(exe_, fs::perms(0750));
    settings_.endpoint = host_.base_url() + "{{arch}}/update-manifest.json";
    settings_.public_key = key_.setting();
    settings_.current_version = "0.3.9";
    settings_.executable = exe_;
    settings_.allow_loopback_http = true;
  }

  std::string arch_path(const std::string& name) const { return machine_arch() + "/" + name; }

  // Publishes `package` as `version`: the package file, its signature and the manifest naming both.
  std::string publish(const std::string& version, const std::string& package, bool legacy = false,
                      std::optional<std::string> trusted = std::nullopt, const KeyPair* key = nullptr) {
    const std::string name = arch_path("tessary-launcher-" + version);
    write_file(host_root() / name, package);
    std::string signature = sign(key ? *key : key_, host_root() / name, trusted.value_or(comment(version)), legacy);
    publish_manifest(manifest_json(version, host_.url(name), signature));
    return signature;
  }
  void publish_manifest(const std::string& text) { write_file(host_root() / arch_path("update-manifest.json"), text); }
  fs::path host_root() const { return host_dir_.path(); }

  struct Outcome {
    std::vector<std::string> log;
    int restarts = 0;
  };
  Outcome run_check() {
    pursewarden::log::ScopedCapture capture;
    Outcome out;
    check_launcher_update(commands_, settings_, {[&] { ++out.restarts; }, [] {}});
    out.log = capture.messages("tessary_launcher_lib");
    return out;
  }

  void expect_untouched() {
    EXPECT_EQ(read_file(exe_), old_launcher);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750));
    EXPECT_THAT(names_in(exe_.parent_path()), ElementsAre("tessary-launcher"));
  }

  static inline TempDir* keys_dir_ = nullptr;
  static inline KeyPair key_, other_key_;
  TempDir dir_{"tessary_update"};
  TempDir host_dir_{"tessary_update_host"};
  ContentHost host_{host_dir_.path(), "/tessary/TessaryLauncher/"};
  fs::path exe_;
  SelfUpdateSettings settings_;
  CommandsInFlight commands_;
};

TEST_F(SelfUpdateTest, NoNewerVersionLogsUpToDateAndDownloadsNothing) {
  for (std::string version : {"0.3.9", "0.3.9+build.7", "0.3.8", "0.3.9-rc.1", "0.2.10"}) {
    SCOPED_TRACE(version);
    host_.reset_counters();
    publish(version, "#!/bin/sh\necho other\n");
    auto out = run_check();
    EXPECT_THAT(out.log, ElementsAre("Checking for updates...", "No updates available - app is up to date"));
    EXPECT_EQ(out.restarts, 0);
    EXPECT_EQ(host_.requests(arch_path("tessary-launcher-" + version)), 0u);
    expect_untouched();
  }
}

TEST_F(SelfUpdateTest, NewerVersionIsInstalledWithEitherSignatureFormAndRestartAsked) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    write_file(exe_, old_launcher);
    fs::permissions(exe_, fs::perms(0750));
    const std::string package = "#!/bin/sh\necho new launcher\n" + std::string(300000, 'x');
    publish("0.4.0", package, legacy);
    auto out = run_check();
    ASSERT_GE(out.log.size(), 5u);
    EXPECT_EQ(out.log[0], "Checking for updates...");
    EXPECT_EQ(out.log[1], "Update available: 0.3.9 -> 0.4.0");
    for (std::size_t i = 2; i + 2 < out.log.size(); ++i)
      EXPECT_THAT(out.log[i], ::testing::MatchesRegex("downloaded [0-9]+ from Some\\(" +
                                                      std::to_string(package.size()) + "\\)"));
    EXPECT_EQ(out.log[out.log.size() - 3], "downloaded " + std::to_string(package.size()) + " from Some(" +
                                               std::to_string(package.size()) + ")");
    EXPECT_EQ(out.log[out.log.size() - 2], "download finished");
    EXPECT_EQ(out.log.back(), "update installed");
    EXPECT_EQ(out.restarts, 1);
    EXPECT_EQ(read_file(exe_), package);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750));
    EXPECT_THAT(names_in(exe_.parent_path()), ElementsAre("tessary-launcher"));
  }
}

// The maintainers' publishing command makes a feed that the launcher installs from, at the version
// the build compiled into the executable (its marker text).
TEST_F(SelfUpdateTest, UpdatePublishedByTheScriptIsInstalled) {
  std::string feed = host_.base_url();
  feed.pop_back();
  auto publish_build = [&](const std::string& name, const std::string& content, const std::string& extra = "") {
    write_file(dir_.path() / "build" / name, content);
    return std::system((std::string("bash '") + TESSARY_SOURCE_DIR + "/scripts/publish-update.sh' '" +
                        (dir_.path() / "build" / name).string() + "' " + extra + "'" + key_.secret_file.string() +
                        "' '" + feed + "' '" + host_root().string() + "' >/dev/null 2>&1")
                           .c_str());
  };
  const std::string package = std::string("#!/bin/sh\necho published\n#") + '\0' + "TessaryLauncher-version=0.10.0" + '\0';
  ASSERT_EQ(publish_build("tessary-launcher", package), 0);
  // Refused, and the published feed stays as it was: a build without a version, one with two, a
  // version that is not semantic, and the version given as an argument.
  EXPECT_NE(publish_build("unmarked", "#!/bin/sh\necho 0.11.0\n"), 0);
  EXPECT_NE(publish_build("twice", "TessaryLauncher-version=0.11.0\nTessaryLauncher-version=0.12.0\n"), 0);
  EXPECT_NE(publish_build("not semantic", "TessaryLauncher-version=0.11\n"), 0);
  EXPECT_NE(publish_build("argument", "TessaryLauncher-version=0.11.0\n", "0.11.0 "), 0);
  auto out = run_check();
  EXPECT_THAT(out.log, ::testing::Contains("Update available: 0.3.9 -> 0.10.0"));
  EXPECT_EQ(out.log.back(), "update installed");
  EXPECT_EQ(out.restarts, 1);
  EXPECT_EQ(read_file(exe_), package);
}

TEST_F(SelfUpdateTest, UnannouncedLengthShowsNoneInEveryProgressLine) {
  publish("1.0.0", std::string(100000, 'n'));
  host_.set_fault(arch_path("tessary-launcher-1.0.0"), [] {
    Fault f;
    f.omit_content_length = true;
    return f;
  }());
  auto out = run_check();
  std::size_t progress = 0;
  for (const auto& line : out.log)
    if (line.rfind("downloaded ", 0) == 0) {
      ++progress;
      EXPECT_THAT(line, ::testing::EndsWith(" from None"));
    }
  EXPECT_GE(progress, 1u);
  EXPECT_EQ(out.restarts, 1);
  EXPECT_EQ(read_file(exe_), std::string(100000, 'n'));
}

// Everything that goes wrong once an update has been found: one ERROR line, the launcher untouched.
TEST_F(SelfUpdateTest, RejectedPackagesLeaveTheLauncherUntouched) {
  const std::string package = "#!/bin/sh\necho new launcher\n" + std::string(5000, 'p');
  const std::string pkg = arch_path("tessary-launcher-0.4.0");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"wrong key", [&] { publish("0.4.0", package, false, std::nullopt, &other_key_); }, "not with the configured key"},
      {"wrong key, legacy", [&] { publish("0.4.0", package, true, std::nullopt, &other_key_); },
       "not with the configured key"},
      {"tampered package",
       [&] {
         publish("0.4.0", package);
         std::string tampered = package;
         tampered[100] ^= 1;
         host_.set_fault(pkg, Fault::replace_body(tampered));
       },
       "signature is not valid"},
      {"tampered package, legacy",
       [&] {
         publish("0.4.0", package, true);
         host_.set_fault(pkg, Fault::replace_body(package.substr(0, 4000) + std::string(1000, 'q')));
       },
       "signature is not valid"},
      {"tampered trusted comment",
       [&] {
         std::string sig = publish("0.4.0", package);
         auto at = sig.find(comment("0.4.0"));
         sig.replace(at, comment("0.4.0").size(), comment("0.4.1"));
         publish_manifest(manifest_json("0.4.1", host_.url(pkg), sig));
       },
       "trusted comment is not valid"},
      {"trusted comment names another version",
       [&] { publish("0.4.0", package, false, comment("0.3.9")); },
       "trusted comment \"" + comment("0.3.9") + "\" is not \"" + comment("0.4.0") + "\""},
      {"older signed package replayed as newer",
       [&] {
         std::string sig = publish("0.3.5", package);
         publish_manifest(manifest_json("0.4.0", host_.url(arch_path("tessary-launcher-0.3.5")), sig));
       },
       "trusted comment \"" + comment("0.3.5") + "\" is not \"" + comment("0.4.0") + "\""},
      {"trusted comment for another machine", [&] { publish("0.4.0", package, false, comment("0.4.0", "sparc64")); },
       "is not \"" + comment("0.4.0") + "\""},
      {"truncated download",
       [&] {
         publish("0.4.0", package);
         host_.set_fault(pkg, Fault::cut_in_half());
       },
       "the download of the update package failed"},
      {"announced length over the limit",
       [&] {
         publish("0.4.0", package);
         settings_.max_package_bytes = package.size() - 1;
       },
       "larger than the limit of " + std::to_string(package.size() - 1) + " bytes"},
      {"unannounced length over the limit",
       [&] {
         publish("0.4.0", package);
         settings_.max_package_bytes = 1000;
         Fault f;
         f.omit_content_length = true;
         host_.set_fault(pkg, f);
       },
       "larger than the limit of 1000 bytes"},
      {"package missing",
       [&] {
         publish("0.4.0", package);
         host_.set_fault(pkg, Fault::with_status(404));
       },
       "HTTP status client error (404 Not Found)"},
      {"connection closed",
       [&] {
         publish("0.4.0", package);
         host_.set_fault(pkg, Fault::close_connection());
       },
       "cannot fetch the update package"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_faults();
    settings_.max_package_bytes = SelfUpdateSettings{}.max_package_bytes;
    c.arrange();
    auto out = run_check();
    ASSERT_GE(out.log.size(), 3u);
    EXPECT_EQ(out.log[1].rfind("Update available: 0.3.9 -> ", 0), 0u);
    EXPECT_THAT(out.log.back(), ::testing::StartsWith("Failed to check for updates: "));
    EXPECT_THAT(out.log.back(), HasSubstr(c.error));
    EXPECT_THAT(out.log, ::testing::Not(::testing::Contains(HasSubstr("Error checking for updates"))));
    EXPECT_THAT(out.log, ::testing::Not(::testing::Contains("update installed")));
    EXPECT_EQ(out.restarts, 0);
    expect_untouched();
  }
}

// Check errors are logged twice, in this order; the launcher is untouched.
TEST_F(SelfUpdateTest, ManifestAndHostFaultsAreCheckErrors) {
  const std::string manifest_path = arch_path("update-manifest.json");
  const std::string good_sig = publish("0.4.0", "#!/bin/sh\n");
  const std::string url = host_.url(arch_path("tessary-launcher-0.4.0"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"not JSON", [&] { publish_manifest("{\"version\":"); }, "not valid JSON"},
      {"not an object", [&] { publish_manifest("[1,2]"); }, "not a JSON object"},
      {"missing url", [&] { publish_manifest("{\"version\":\"0.4.0\",\"signature\":\"x\"}"); }, "missing field `url`"},
      {"duplicate version",
       [&] { publish_manifest("{\"version\":\"0.4.0\",\"version\":\"0.5.0\",\"url\":\"u\",\"signature\":\"s\"}"); },
       "duplicate field `version`"},
      {"version of the wrong type", [&] { publish_manifest("{\"version\":4,\"url\":\"u\",\"signature\":\"s\"}"); },
       "not valid"},
      {"version not semantic", [&] { publish_manifest(manifest_json("0.4", url, good_sig)); },
       "version \"0.4\" is not valid"},
      {"signature not minisign", [&] { publish_manifest(manifest_json("0.4.0", url, "RWQ not a signature")); },
       "signature is not valid: the signature is not a minisign signature file"},
      {"signature of another algorithm",
       [&] {
         std::string sig = good_sig;
         auto line = sig.find('\n') + 1;
         sig.replace(line, 2, "Rk");  // "Ed"/"ED" -> "F..."
         publish_manifest(manifest_json("0.4.0", url, sig));
       },
       "signature algorithm is not supported"},
      {"package over plain http elsewhere",
       [&] { publish_manifest(manifest_json("0.4.0", "http://example.invalid/tessary-launcher", good_sig)); },
       "http://example.invalid/tessary-launcher is not an https address"},
      {"package URL not a URL", [&] { publish_manifest(manifest_json("0.4.0", "file:///bin/sh", good_sig)); },
       "is not a URL"},
      {"manifest over its limit",
       [&] {
         publish_manifest(manifest_json("0.4.0", url, good_sig));
         settings_.max_manifest_bytes = 100;
       },
       "update manifest is larger than the limit of 100 bytes"},
      {"manifest missing", [&] { fs::remove(host_root() / manifest_path); }, "(404 Not Found)"},
      {"server error", [&] { host_.set_fault(manifest_path, Fault::with_status(500)); }, "server error (500"},
      {"connection closed", [&] { host_.set_fault(manifest_path, Fault::close_connection()); },
       "cannot fetch the update manifest at http://127.0.0.1:"},
      {"time limit", [&] { settings_.time_limit = std::chrono::seconds(0); },
       "the download of the update manifest took longer than its time limit"},
      {"manifest cut short", [&] { host_.set_fault(manifest_path, Fault::cut(10)); },
       "the download of the update manifest failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_faults();
    settings_.max_manifest_bytes = SelfUpdateSettings{}.max_manifest_bytes;
    settings_.time_limit = SelfUpdateSettings{}.time_limit;
    publish_manifest(manifest_json("0.4.0", url, good_sig));
    c.arrange();
    auto out = run_check();
    ASSERT_EQ(out.log.size(), 3u);
    EXPECT_EQ(out.log[0], "Checking for updates...");
    EXPECT_THAT(out.log[1], ::testing::StartsWith("Error checking for updates: "));
    EXPECT_THAT(out.log[1], HasSubstr(c.error));
    EXPECT_EQ(out.log[2], "Failed to check for updates: " + out.log[1].substr(std::string("Error checking for updates: ").size()));
    EXPECT_EQ(out.restarts, 0);
    expect_untouched();
  }
}

TEST_F(SelfUpdateTest, UnreachableEndpointLogsBothErrorsInOrder) {
  settings_.endpoint = host_.origin() + "/tessary/TessaryLauncher/{{arch}}/update-manifest.json";
  host_.stop();
  auto out = run_check();
  ASSERT_EQ(out.log.size(), 3u);
  EXPECT_THAT(out.log[1], ::testing::StartsWith("Error checking for updates: cannot fetch the update manifest"));
  EXPECT_THAT(out.log[2], ::testing::StartsWith("Failed to check for updates: cannot fetch the update manifest"));
  expect_untouched();
}

TEST_F(SelfUpdateTest, CredentialsInTheEndpointStayOutOfTheLog) {
  const std::string address = "http://user:secret@127.0.0.1:" + std::to_string(host_.port()) +
                              "/tessary/TessaryLauncher/{{arch}}/update-manifest.json";
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "not found" : "unreachable");
    settings_.endpoint = address;
    if (!reachable) host_.stop();
    auto out = run_check();
    ASSERT_EQ(out.log.size(), 3u);
    for (const auto& line : out.log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  expect_untouched();
}

// Settings that cannot be used end the task at once with one ERROR line and no request.
TEST_F(SelfUpdateTest, UnusableSettingsEndTheTaskWithoutARequest) {
  publish("0.4.0", "#!/bin/sh\n");
  struct Case {
    std::string name;
    std::function<void(SelfUpdateSettings&)> change;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no key", [](auto& s) { s.public_key = ""; }, "no update public key is configured"},
      {"key not Base64", [](auto& s) { s.public_key = "not base64!"; }, "not Base64"},
      {"key line instead of the file",
       [](auto& s) { s.public_key = "RWSRlImaLTIQ1iVhPTeVez1mmraPUToVn9NBP9pXvmUcb+5pnrKlnBry"; },
       "not a minisign public key file"},
      {"key of another algorithm",
       [](auto& s) {
         s.public_key = base64("untrusted comment: k\n" + base64("Xd" + std::string(40, 'k')) + "\n");
       },
       "not an Ed25519 key"},
      {"running version", [](auto& s) { s.current_version = "0.3"; }, "running version \"0.3\" is not valid"},
      {"endpoint over http without the test setting", [](auto& s) { s.allow_loopback_http = false; },
       "is not an https address"},
      {"endpoint elsewhere over http", [](auto& s) { s.endpoint = "http://example.invalid/{{arch}}/m.json"; },
       "http://example.invalid/" + machine_arch() + "/m.json is not an https address"},
      {"no executable", [](auto& s) { s.executable.clear(); }, "executable is not known"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateSettings saved = settings_;
    c.change(settings_);
    auto out = run_check();
    settings_ = saved;
    ASSERT_EQ(out.log.size(), 2u);
    EXPECT_THAT(out.log[1], ::testing::StartsWith("Failed to check for updates: "));
    EXPECT_THAT(out.log[1], HasSubstr(c.error));
  }
  EXPECT_EQ(host_.total_requests(), 0u);
  expect_untouched();
}

TEST_F(SelfUpdateTest, EndpointArchitectureIsFilledIn) {
  settings_.arch = "riscv64";
  settings_.endpoint = host_.base_url() + "{{arch}}/{{arch}}.json";
  write_file(host_root() / "riscv64/riscv64.json", "{}");
  auto out = run_check();
  EXPECT_EQ(host_.requests("riscv64/riscv64.json"), 1u);
  EXPECT_THAT(out.log[1], HasSubstr("missing field `version`"));
}

// A download cut short leaves its package beside the executable. The next start's check removes
// those of processes that no longer run as it begins, also without a key; other names stay.
TEST_F(SelfUpdateTest, LeftoverPackagesOfEndedProcessesGoWhenTheCheckBegins) {
  testing::ChildProcesses children;
  const pid_t live = children.spawn("tessary-test-launcher");
  const pid_t ended = children.spawn("tessary-test-launcher");
  ASSERT_TRUE(live && ended);
  ::kill(ended, SIGKILL);
  for (int i = 0; i < 10000 && !children.ended(ended); ++i) ::usleep(1000);
  const auto name = [](pid_t pid, const std::string& counter) {
    return ".tessary-launcher." + std::to_string(pid) + "." + counter + ".tmp";
  };
  const std::string e = std::to_string(ended);
  const std::vector<std::string> removed = {name(ended, "0"), name(ended, "17"), name(::getpid(), "3")};
  const std::vector<std::string> kept = {name(live, "0"),
                                         ".tessary-launcher." + e + ".x.tmp",
                                         "tessary-launcher." + e + ".0.tmp",
                                         ".tessary-launcher-0.3.8." + e + ".0.tmp",
                                         ".tessary-launcher." + e + ".0.tmp.part",
                                         ".other." + e + ".0.tmp",
                                         name(ended, "5"),  // a link
                                         name(ended, "6")};  // a folder
  const fs::path bin = exe_.parent_path();
  struct Case {
    const char* start;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"build without a key", [&] { settings_.public_key = ""; }},
      {"up to date", [&] { publish("0.3.9", "#!/bin/sh\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const SelfUpdateSettings saved = settings_;
    c.prepare();
    for (const auto& n : removed) write_file(bin / n, "part of a package");
    for (const auto& n : kept) {
      if (n == name(ended, "5")) fs::create_symlink(host_root(), bin / n);
      else if (n == name(ended, "6")) fs::create_directory(bin / n);
      else write_file(bin / n, "not a leftover");
    }
    auto out = run_check();
    settings_ = saved;

    std::vector<std::string> expected = kept;
    expected.push_back("tessary-launcher");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(bin), expected);
    ASSERT_GE(out.log.size(), 1 + removed.size());
    EXPECT_EQ(out.log[0], "Checking for updates...");
    std::vector<std::string> lines(out.log.begin() + 1, out.log.begin() + 1 + static_cast<long>(removed.size()));
    std::vector<std::string> wanted;
    for (const auto& n : removed) wanted.push_back("Removed leftover update package " + pursewarden::path_debug(bin / n));
    std::sort(lines.begin(), lines.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(lines, wanted);
    for (const auto& n : kept) fs::remove_all(bin / n);
  }
  EXPECT_EQ(read_file(exe_), old_launcher);
  EXPECT_TRUE(fs::exists(host_root()));
}

TEST_F(SelfUpdateTest, RestartWaitsUntilNoCommandRuns) {
  auto running = std::make_optional(commands_.enter());
  const std::string package = "#!/bin/sh\necho new\n";
  publish("0.4.0", package);
  pursewarden::log::ScopedCapture capture;
  int pauses = 0, restarts = 0;
  bool none_when_restarted = false;
  check_launcher_update(commands_, settings_,
                        {[&] {
                           ++restarts;
                           none_when_restarted = pauses == 3 && !running;
                         },
                         [&] {
                           // The package is in place while the command still runs.
                           EXPECT_EQ(read_file(exe_), package);
                           EXPECT_EQ(restarts, 0);
                           if (++pauses == 3) running.reset();
                         }});
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(pauses, 3);
  EXPECT_TRUE(none_when_restarted);
  auto log = capture.messages("tessary_launcher_lib");
  EXPECT_THAT(log, ::testing::Contains("update installed"));
  EXPECT_EQ(log.back(), "The restart waits until the launcher is idle");
}

TEST(RestartWhenNoCommandRuns, RestartsAtOnceWhenNoneRuns) {
  CommandsInFlight commands;
  { auto ended = commands.enter(); }
  int pauses = 0, restarts = 0;
  restart_when_no_command_runs(commands, {[&] { ++restarts; }, [&] { ++pauses; }});
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(pauses, 0);
}

// A real restart: the process becomes the given executable with its own arguments.
TEST(RestartProcess, ExecutesTheFileWithTheProcessArguments) {
  TempDir dir("tessary_restart");
  const fs::path script = dir.path() / "launcher";
  const fs::path args = dir.path() / "args";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n");
  fs::permissions(script, fs::perms(0755));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)restart_process(script);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The arguments after the program name, as this test process got them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected;
  for (std::size_t at = cmdline.find('\0') + 1; at < cmdline.size();) {
    auto end = cmdline.find('\0', at);
    expected += cmdline.substr(at, end - at) + "\n";
    at = end + 1;
  }
  EXPECT_EQ(read_file(args), expected.empty() ? "\n" : expected);

  auto missing = restart_process(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("cannot start " + (dir.path() / "missing").string()));
}

TEST(VersionOrder, OnlyAStrictlyHigherPrecedenceIsNewer) {
  auto v = [](const char* t) { return *pursewarden::Version::parse(t); };
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"0.4.0", "0.3.9", true},         {"0.3.10", "0.3.9", true},        {"1.0.0", "0.99.99", true},
      {"0.3.9", "0.3.9", false},        {"0.3.9+b2", "0.3.9+b1", false},  {"0.3.9", "0.3.9-rc.1", true},
      {"0.3.9-rc.2", "0.3.9-rc.1", true}, {"0.3.9-rc.1", "0.3.9", false}, {"0.3.8", "0.3.9", false},
      {"0.4.0-alpha", "0.3.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(v(c.offered), v(c.running)), c.newer) << c.offered;
}

// The replacement on a real file in a temporary folder.
class ReplacementFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() / "launcher";
    write_file(target_, "old");
    fs::permissions(target_, fs::perms(0751));
  }
  TempDir dir_{"tessary_replace"};
  fs::path target_;
};

TEST_F(ReplacementFileTest, CommitReplacesTheFileAndKeepsItsModeBits) {
  auto file = ReplacementFile::create(target_);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->path().parent_path(), dir_.path());
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write("content"));
  EXPECT_EQ(read_file(target_), "old");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(target_), "new content");
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0751));
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("launcher"));
}

TEST_F(ReplacementFileTest, FilesBesideTheSameTargetNeverShareAName) {
  auto a = ReplacementFile::create(target_);
  auto b = ReplacementFile::create(target_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(names_in(dir_.path()).size(), 3u);
}

TEST_F(ReplacementFileTest, AnythingShortOfCommitLeavesTheOldFile) {
  {
    auto file = ReplacementFile::create(target_);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
  }
  EXPECT_EQ(read_file(target_), "old");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("launcher"));

  // The target turned into a folder before the commit: the rename is refused, nothing is left over.
  {
    auto file = ReplacementFile::create(target_);
    ASSERT_TRUE(file);
    fs::remove(target_);
    fs::create_directory(target_);
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_THAT(committed.error().text(), HasSubstr("is not a regular file"));
  }
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("launcher"));
  EXPECT_TRUE(fs::is_directory(target_));
}

TEST_F(ReplacementFileTest, TargetThatIsNoRegularFileIsRefused) {
  auto missing = ReplacementFile::create(dir_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("cannot read"));
  auto folder = ReplacementFile::create(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().text(), HasSubstr("is not a regular file"));
}

// The verifier against signatures of the minisign tool, without the updater around it.
TEST(MinisignVerifier, BothFormsVerifyAndEveryPartIsChecked) {
  TempDir dir("tessary_minisign");
  KeyPair key = make_key_pair(dir.path(), "k");
  KeyPair other = make_key_pair(dir.path(), "o");
  const fs::path file = dir.path() / "content";
  const std::string content = "content to sign\n";
  write_file(file, content);
  auto public_key = minisign::PublicKey::from_file_text(read_file(key.public_file));
  ASSERT_TRUE(public_key) << public_key.error().text();
  auto other_key = minisign::PublicKey::from_setting(other.setting());
  ASSERT_TRUE(other_key) << other_key.error().text();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = minisign::Signature::parse(sign(key, file, "a comment", legacy));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->algorithm,
              legacy ? minisign::Signature::Algorithm::Legacy : minisign::Signature::Algorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "a comment");
    EXPECT_TRUE(minisign::verify(*public_key, *sig, content));

    // Pieces of any size give the same answer as the whole.
    minisign::Verifier pieces(*public_key, *sig);
    for (char c : content) pieces.update(std::string_view(&c, 1));
    EXPECT_TRUE(pieces.finish());
    EXPECT_FALSE(pieces.finish());  // no second answer

    auto wrong_key = minisign::verify(*other_key, *sig, content);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().text(), "the package is signed with key " + minisign::key_id_text(public_key->key_id) +
                                            ", not with the configured key " +
                                            minisign::key_id_text(other_key->key_id));
    EXPECT_FALSE(minisign::verify(*public_key, *sig, content + "x"));
    EXPECT_FALSE(minisign::verify(*public_key, *sig, ""));
    auto same_id = *other_key;
    same_id.key_id = public_key->key_id;
    EXPECT_EQ(minisign::verify(same_id, *sig, content).error().text(), "the package's signature is not valid");
    auto comment_changed = *sig;
    comment_changed.trusted_comment = "a comment ";
    EXPECT_EQ(minisign::verify(*public_key, comment_changed, content).error().text(),
              "the signature's trusted comment is not valid");
    auto global_changed = *sig;
    global_changed.global_signature[0] ^= 1;
    EXPECT_FALSE(minisign::verify(*public_key, global_changed, content));
  }
  // minisign prints the same key id, without leading zeros.
  std::string id = minisign::key_id_text(public_key->key_id);
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_THAT(read_file(key.public_file), HasSubstr("public key " + id + "\n"));
}

TEST(MinisignVerifier, MalformedSignatureFilesAreRefused) {
  const std::string sig_line = base64("ED" + std::string(8, 'i') + std::string(64, 's'));
  const std::string global = base64(std::string(64, 'g'));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "not a minisign signature file"},
      {"untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n", "not a minisign signature file"},
      {"comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\n", "not a minisign signature file"},
      {"untrusted comment: u\n" + sig_line + "\nuntrusted comment: t\n" + global + "\n", "not a minisign signature file"},
      {"untrusted comment: u\n" + sig_line.substr(4) + "\ntrusted comment: t\n" + global + "\n", "signature line is not valid"},
      {"untrusted comment: u\n" + sig_line + "==\ntrusted comment: t\n" + global + "\n", "signature line is not valid"},
      {"untrusted comment: u\n" + base64("Eb" + std::string(72, 'x')) + "\ntrusted comment: t\n" + global + "\n",
       "algorithm is not supported"},
      {"untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + base64(std::string(63, 'g')) + "\n",
       "trusted comment's signature line is not valid"},
  };
  for (const auto& c : cases) {
    auto sig = minisign::Signature::parse(c.text);
    ASSERT_FALSE(sig) << c.text;
    EXPECT_THAT(sig.error().text(), HasSubstr(c.error)) << c.text;
  }
  auto crlf = minisign::Signature::parse("untrusted comment: u\r\n" + sig_line + "\r\ntrusted comment: t x\r\n" + global);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->trusted_comment, "t x");
}

}  // namespace
}  // namespace tessary
