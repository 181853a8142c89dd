// Verification of an installed variant whose files all have new modification times (a copied
// or restored folder) against a Full scan of the same files alone, in the same run.
//
//   VERIFY_BENCH_FILES=N      number of files (default 50000)
//   VERIFY_BENCH_ROUNDS=N     timed rounds of each (default 3; the fastest counts)
#include "temp_dir.hpp"
#include "pursewarden/builder.hpp"
#include "tessary/variants.hpp"
#include "tessary/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time between `start` and now, measured on the monotonic clock so that changes to the system
// time cannot skew the rounds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* env = std::getenv(name);
  if (!env) return fallback;
  // A value that is not a number parses as 0, and a value of 0 or less falls back, so "abc" or
  // "-5" give the default. A value like "12abc" gives 12.
  const long v = std::strtol(env, nullptr, 10);
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Files of 1 to 4 KiB in folders of 500; their relative paths.
std::vector<fs::path> make_files(const fs::path& root, std::size_t count) {
  std::vector<fs::path> files;
  files.reserve(count);
  // The xorshift state starts from a fixed nonzero seed, so every run writes the same bytes and
  // the same sizes.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::string bytes(4096, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    char name[64];
    // Index 1234 gives "d002/file001234.bin", because there are 500 files per folder.
    std::snprintf(name, sizeof name, "d%03zu/file%06zu.bin", i / 500, i);
    const fs::path file = root / name;
    // Only the first file of each folder creates it. The later 499 files rely on that folder
    // already existing.
    if (i % 500 == 0) fs::create_directories(file.parent_path());
    for (std::size_t k = 0; k < bytes.size(); k += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(bytes.data() + k, &s, 8);
    }
    // The length comes from the last state word and lies in 1024..4095. For example, a remainder
    // of 100 gives 1124 bytes.
    const std::size_t size = 1024 + s % 3072;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write is treated as a failure, just like an open that fails.
    if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) die("cannot write " + file.string());
    ::close(fd);
    // Only the relative name is kept; touch_all joins it to the root again.
    files.emplace_back(name);
  }
  return files;
}

// Gives every file the same new modification time, `seconds` after the epoch.
void touch_all(const fs::path& root, const std::vector<fs::path>& files, time_t seconds) {
  // The access and modification times both get the same whole second, with zero nanoseconds.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  for (const auto& f : files) {
    if (::utimensat(AT_FDCWD, (root / f).c_str(), times, 0) != 0) die("cannot touch " + f.string());
  }
}

pursewarden::VersionManifest full_scan(const fs::path& root) {
  auto builder = pursewarden::VersionBuilder::create(root, root);
  if (!builder) die(builder.error().text());
  auto manifest = builder->build_manifest(pursewarden::BuildMode::Full);
  if (!manifest) die(manifest.error().text());
  return std::move(manifest).value();
}

}  // namespace

int main() {
  const std::size_t count = env_count("VERIFY_BENCH_FILES", 50'000);
  const std::size_t rounds = env_count("VERIFY_BENCH_ROUNDS", 3);
  tessary::testing::TempDir dir("verify_bench");
  const fs::path install = dir.path() / "games" / "TessaryStudios" / "Morrowgale" / "release";
  fs::create_directories(install);
  std::printf("# writing %zu files\n", count);
  const std::vector<fs::path> files = make_files(install, count);
  // A first common time, so the initial scan records 1'600'000'000 for every file.
  touch_all(install, files, 1'600'000'000);

  pursewarden::GameVariantManifest record;
  record.install_root = install;
  record.variant = "release";
  record.file_path = dir.path() / "variant_manifest_release.json";
  record.manifest = full_scan(install);  // also warms the cache
  record.manifest.game_root.clear();
  record.manifest.manifest_path.clear();
  // Taken after the clears, so each round restores the manifest in this cleared form.
  const pursewarden::VersionManifest expected = record.manifest;

  // A huge starting value, so the first round's time always wins std::min.
  double scan = 1e300, verify = 1e300;
  for (std::size_t r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const auto scanned = full_scan(install);
    scan = std::min(scan, seconds_since(start));
    if (scanned.items.size() != count) die("scan found a different number of files");

    // Every file moved in time, none in content: each is a difference of metadata only.
    record.manifest = expected;
    record.state.reset();
    // The offset r makes each round's time new: round 1 sets 1'700'000'001, which differs from the
    // restored 1'600'000'000 for every file.
    touch_all(install, files, static_cast<time_t>(1'700'000'000 + r));
    start = Clock::now();
    auto report = tessary::verify_variant_files(record, tessary::VerifyMode::Metadata);
    verify = std::min(verify, seconds_since(start));
    if (!report) die(report.error().text());
    // Success means no state is left, exactly one metadata difference per file, and no content
    // change.
    if (record.state || !report->diffs || report->diffs->size() != count || report->has_content_changes) {
      die("verification did not find exactly the moved times");
    }
    // Metadata verification must also write the new times into the recorded manifest.
    for (const auto& item : record.manifest.items) {
      if (item.last_modified != static_cast<std::uint64_t>(1'700'000'000 + r)) die("a recorded time was not refreshed");
    }
  }

  std::printf("# full scan of the same files alone: %.3f s\n", scan);
  // Integer division: 50000 files are labelled 50k.
  std::printf("BENCH verify_touched_%zuk %.3f s\n", count / 1000, verify);
  // A ratio above 1 means verification took longer than a full scan.
  std::printf("BENCH verify_touched_vs_scan %.2f x\n", verify / scan);
  return 0;
}
