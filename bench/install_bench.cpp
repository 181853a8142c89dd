// A fresh install of many small files (1,000 of 2-64 KiB and three of a few MiB) from the
// loopback content host (keep-alive), against `curl --parallel --parallel-max N` fetching the
// same compressed files to disk, N being the install's permit count. Both run alternately,
// INSTALL_BENCH_ROUNDS times each (default 5); the fastest run of each counts. Measured with
// four permits (a solid-state disk) and with one (a rotating disk); INSTALL_BENCH_PERMITS=4 or
// =1 runs only one of them.
//
// The install is the whole command: version manifests, downloads with decoding and checks,
// and the checksum verification after it. Its log lines go to a file, one write per line, as
// the launcher's own log file takes them.
#include "child_processes.hpp"
#include "content_host.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "root_disk.hpp"
#include "test_launcher.hpp"
#include "pursewarden/log.hpp"
#include "tessary/commands/install.hpp"
#include "tessary/disk_permits.hpp"
#include "tessary/variants.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessary::testing::Files;
namespace platform = tessary::platform;

namespace {

constexpr std::size_t kSmallFiles = 1000;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Drops every event the install emits, so progress reporting costs only the call itself.
class DiscardingAppHandle final : public tessary::AppHandle {
 public:
  pursewarden::Result<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// One write(2) per line, as the launcher's log file.
class FileLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // A file that cannot be opened leaves fd_ at -1. Later writes then fail and are ignored, and the
  // destructor skips the close.
  explicit FileLogSink(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FileLogSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  // base_sink calls this while holding its mutex, so lines from parallel downloads never
  // interleave. The result of write is discarded, so a short write is neither retried nor
  // reported.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
  }
  // Nothing is buffered here, so there is nothing to flush.
  void flush_() override {}

 private:
  int fd_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fixed seeds give the same files on every run: 1,000 small ones spread over 23 folders by index
// (file 47 goes to d01) and three large ones of 2, 3 and 4 MiB.
Files game_files() {
  Files files;
  std::mt19937_64 gen(17);
  std::uniform_int_distribution<std::size_t> size(2 * kKiB, 64 * kKiB);
  for (std::size_t i = 0; i < kSmallFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "data/d%02zu/file_%04zu.bin", i % 23, i);
    files[name] = tessary::testing::text_like_bytes(size(gen), i);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    files["bundles/large_" + std::to_string(i) + ".bin"] =
        tessary::testing::text_like_bytes((2 + i) * kMiB, 10'000 + i);
  }
  return files;
}


// A folder that is missing is not an error. Any other failure ends the whole benchmark through the
// exception caught in main.
void drop_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) throw std::runtime_error("cannot remove " + folder.string() + ": " + ec.message());
}

struct Timings {
  // Both start far above any real time, so the first round's measurements replace them through
  // min.
  double install = 1e9;
  double curl = 1e9;
};

// Builds one launcher whose only disk has the given media kind and takes the permit count it
// derives for the games folder. Each round then resets the install, times it, and times curl with
// the same parallelism; the fastest time of each side is returned.
Timings compare(const fs::path& work, const tessary::testing::ContentTree& tree,
                const tessary::testing::VersionContent& content, const tessary::testing::ContentHost& host,
                platform::MediaKind disk, std::size_t rounds) {
  const fs::path app_dir = work / "app";
  const fs::path games = work / "games";
  const fs::path curl_out = work / "curl";
  fs::create_directories(app_dir);
  auto state = tessary::new_patcher_state(app_dir);
  if (!state) throw std::runtime_error(state.error().text());
  auto launcher = tessary::testing::make_launcher(std::make_shared<DiscardingAppHandle>(), std::move(*state),
                                                  host.base_url(), {tessary::testing::root_disk(disk)});
  // The same count is passed to curl's --parallel-max, so both sides run with equal parallelism.
  const std::size_t permits = tessary::download_permit_count(launcher->disks(), games);

  // curl's list: every compressed file to its place below curl_out.
  const fs::path config = work / "curl.config";
  {
    // In curl's config, each url line is paired with the output line after it. The compressed
    // files are stored as fetched, without decoding.
    std::ofstream out(config);
    for (const auto& item : content.compressed_manifest.items) {
      const std::string relative = item.relative_path.generic_string();
      out << "url = \"" << host.url(content.compressed.path.generic_string() + "/" + relative) << "\"\n";
      out << "output = \"" << (curl_out / relative).string() << "\"\n";
    }
  }

  Timings best;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Each round starts with no game files and no variant record, so every install is a fresh one.
    drop_folder(games);
    fs::remove(app_dir / "variant_manifest_release.json");
    {
      // Under the patcher lock, the master manifest is set again from the tree, then
      // load_installed_variants and check_for_updates are rerun. A false from either aborts the
      // benchmark.
      auto p = launcher->patcher.lock();
      p->master_manifest = tree.master();
      if (!tessary::load_installed_variants(*p) || !tessary::check_for_updates(*p)) {
        throw std::runtime_error("cannot reset the records");
      }
    }
    ::sync();
    // The sync before each timer writes out the previous run's dirty pages, so neither side pays
    // for the other's writes.
    auto start = Clock::now();
    auto installed = tessary::commands::install_variant(*launcher, {"release", games, false});
    const double install_s = seconds_since(start);
    if (!installed) throw std::runtime_error("install failed: " + installed.error().msg);
    const auto record = tessary::read_variant_manifest(app_dir / "variant_manifest_release.json");
    // The record must exist and its state must be empty. A state that is set counts as an install
    // that is not complete.
    if (!record || record->state) throw std::runtime_error("the install is not complete");

    drop_folder(curl_out);
    ::sync();
    start = Clock::now();
    const int rc = tessary::testing::run_to_end({"curl", "--silent", "--no-progress-meter", "--show-error", "--fail",
                                                 "--create-dirs", "--parallel", "--parallel-max",
                                                 std::to_string(permits), "--config", config.string()});
    const double curl_s = seconds_since(start);
    if (rc != 0) throw std::runtime_error("curl failed");
    for (const auto& item : content.compressed_manifest.items) {
      // Only the sizes from the compressed manifest are checked, not the contents.
      if (fs::file_size(curl_out / item.relative_path) != item.metadata.file_size) {
        throw std::runtime_error("curl wrote a wrong size for " + item.relative_path.string());
      }
    }
    std::printf("# %zu permit(s), round %zu: install %.3f s, curl %.3f s\n", permits, round + 1, install_s, curl_s);
    // Only the fastest round of each side counts, and the two minimums may come from different
    // rounds.
    best.install = std::min(best.install, install_s);
    best.curl = std::min(best.curl, curl_s);
  }
  drop_folder(games);
  drop_folder(curl_out);
  return best;
}

}  // namespace

int main() {
  const char* env = std::getenv("INSTALL_BENCH_ROUNDS");
  // Zero, or a value that does not parse, still gives one round.
  const std::size_t rounds = std::max<std::size_t>(1, env ? std::strtoull(env, nullptr, 10) : 5);
  const fs::path work = fs::temp_directory_path() / ("install_bench_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);

  try {
    auto start = Clock::now();
    tessary::testing::ContentTree tree(work / "content");
    const Files files = game_files();
    const auto& content = tree.add_version(*pursewarden::Version::parse("1.0.0"), files, {}, 5);
    tree.add_variant("release", {content.plain.version});
    tree.write_master();
    std::printf("# generated %zu files: %.1f MiB, %.1f MiB compressed, in %.1f s\n", files.size(),
                content.manifest.total_size / double(kMiB), content.compressed_manifest.total_size / double(kMiB),
                seconds_since(start));

    auto sink = std::make_shared<FileLogSink>(work / "launcher.log");
    // The sink is added before any install, so writing log lines is part of the measured time.
    pursewarden::log::add_sink(sink);
    tessary::testing::ContentHost host(tree.root());

    struct Run {
      platform::MediaKind disk;
      const char* suffix;
    };
    const char* only = std::getenv("INSTALL_BENCH_PERMITS");
    // Solid-state runs first with no suffix, then rotating with "_1_permit" in its result names.
    for (const Run& run : {Run{platform::MediaKind::SolidState, ""}, Run{platform::MediaKind::Rotating, "_1_permit"}}) {
      // INSTALL_BENCH_PERMITS=1 keeps only the rotating run, and any other value keeps only the
      // solid-state run. When the variable is unset, both run.
      if (only && (std::string(only) == "1") != (run.disk == platform::MediaKind::Rotating)) continue;
      const Timings t = compare(work, tree, content, host, run.disk, rounds);
      std::printf("BENCH install_small_files%s_seconds %.3f s\n", run.suffix, t.install);
      std::printf("BENCH curl_parallel_small_files%s_seconds %.3f s\n", run.suffix, t.curl);
      // A ratio above 1 means the install was slower than curl.
      std::printf("BENCH install_small_files_vs_curl%s %.2f x\n", run.suffix, t.install / t.curl);
    }
    host.stop();
    pursewarden::log::remove_sink(sink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    // The work folder is removed on failure too, before the exit with status 1.
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
