// Times a full version scan (sizes, times, BLAKE3 checksums) against the b3sum tool over the
// same files, and measures the scan's peak resident memory.
//
//   scan_bench [MiB]          tree size in MiB (default 1024, or $SCAN_BENCH_MIB)
//   SCAN_BENCH_ROUNDS=N       timed rounds of each (default 3; the fastest counts)
#include "pursewarden/builder.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Passed to the spawned processes so that they run with this process's environment.
extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A xorshift step on a 64-bit state; a state of zero would stay zero forever.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Inclusive at both ends and requires hi >= lo: between(3, 64) returns a value from 3 to 64.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// About 1,000 files of mixed sizes; for 1024 MiB: 4 x 100 MiB, 10 x 16 MiB, 60 x 4 MiB,
// 200 between 100 KB and 1.5 MB, the rest between 3 bytes and 64 KiB.
std::vector<std::uint64_t> file_sizes(std::uint64_t mib, Rng& rng) {
  // Sizes scale with the tree size: at 256 MiB, scale is 0.25, so the large files become 25 MiB, 4
  // MiB and 1 MiB. No scaled size falls below 3 bytes.
  const double scale = static_cast<double>(mib) / 1024.0;
  auto scaled = [&](std::uint64_t bytes) { return std::max<std::uint64_t>(3, static_cast<std::uint64_t>(bytes * scale)); };
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(scaled(100 * kMiB));
  for (int i = 0; i < 10; ++i) sizes.push_back(scaled(16 * kMiB));
  for (int i = 0; i < 60; ++i) sizes.push_back(scaled(4 * kMiB));
  for (int i = 0; i < 200; ++i) sizes.push_back(scaled(rng.between(100'000, 1'500'000)));
  // 4 + 10 + 60 + 200 + 726 always makes 1,000 files. The small files' upper bound is at least 64
  // bytes, and their lower bound of 3 bytes is not scaled.
  for (int i = 0; i < 726; ++i) sizes.push_back(rng.between(3, std::max<std::uint64_t>(64, scaled(64 * 1024))));
  // Shuffle so that large and small files share folders.
  for (std::size_t i = sizes.size(); i > 1; --i) std::swap(sizes[i - 1], sizes[rng.next() % i]);
  return sizes;
}

// Loops over partial writes until everything is written; returns false at the first failed write.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<fs::path> make_tree(const fs::path& root, std::uint64_t mib, std::uint64_t& total) {
  // A fixed seed gives the same tree for the same size on every run; total is set to the sum of
  // the file sizes.
  Rng rng{0x9E3779B97F4A7C15ull};
  std::vector<std::uint64_t> sizes = file_sizes(mib, rng);
  std::vector<char> block(kMiB);
  std::vector<fs::path> files;
  total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Folders up to three levels deep.
    char name[64];
    // The folder is d(i%7), plus e(i%5) when i%3 == 0, plus f(i%2) when i%11 == 0. For example, i
    // = 33 gives d5/e3/f1/file33.bin.
    std::snprintf(name, sizeof name, "d%zu", i % 7);
    fs::path dir = root / name;
    if (i % 3 == 0) {
      std::snprintf(name, sizeof name, "e%zu", i % 5);
      dir /= name;
    }
    if (i % 11 == 0) {
      std::snprintf(name, sizeof name, "f%zu", i % 2);
      dir /= name;
    }
    fs::create_directories(dir);
    std::snprintf(name, sizeof name, "file%zu.%s", i, i % 4 == 0 ? "txt" : "bin");
    fs::path file = dir / name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    for (std::uint64_t left = sizes[i]; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      for (std::size_t k = 0; k + 8 <= n; k += 8) {
        std::uint64_t v = rng.next();
        std::memcpy(block.data() + k, &v, 8);
      }
      // Any tail shorter than 8 bytes is filled one byte at a time, so even a 3-byte file gets
      // random contents.
      for (std::size_t k = n - n % 8; k < n; ++k) block[k] = static_cast<char>(rng.next());
      if (!write_all(fd, block.data(), n)) {
        std::perror("write");
        std::exit(1);
      }
      left -= n;
    }
    ::close(fd);
    files.push_back(file);
    total += sizes[i];
  }
  return files;
}

// Each file is read once in full, so that both the scan and b3sum read from the page cache; files
// that fail to open are skipped.
void warm_cache(const std::vector<fs::path>& files) {
  std::vector<char> buffer(kMiB);
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// Runs a program and waits for it; its resource usage in `usage`.
int run(const std::vector<std::string>& args, rusage* usage, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (usage) *usage = ru;
  // A child killed by a signal reports 128; a failed spawn ends the whole program.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_b3sum(const std::vector<fs::path>& files) {
  // Each b3sum process gets up to 500 files, one thread and no mmap, so 1,000 files take two
  // processes, and the time includes both start-ups.
  constexpr std::size_t kBatch = 500;
  auto start = Clock::now();
  for (std::size_t i = 0; i < files.size(); i += kBatch) {
    std::vector<std::string> args = {"b3sum", "--num-threads", "1", "--no-mmap"};
    for (std::size_t k = i; k < std::min(files.size(), i + kBatch); ++k) args.push_back(files[k].string());
    if (run(args, nullptr, true) != 0) {
      std::fprintf(stderr, "b3sum failed\n");
      std::exit(1);
    }
  }
  return seconds_since(start);
}

// The child side: one full scan, its time on standard output.
int scan_only(const fs::path& root) {
  // The time printed here excludes process start. The line "seconds items total_size" is what
  // time_scan parses.
  auto start = Clock::now();
  auto builder = pursewarden::VersionBuilder::create(root, root);
  if (!builder) {
    std::fprintf(stderr, "%s\n", builder.error().text().c_str());
    return 1;
  }
  auto manifest = builder->build_manifest(pursewarden::BuildMode::Full);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().text().c_str());
    return 1;
  }
  std::printf("%.6f %zu %llu\n", seconds_since(start), manifest->items.size(),
              static_cast<unsigned long long>(manifest->total_size));
  return 0;
}

struct ScanRun {
  double seconds = 0;  // spawn to exit
  double inner = 0;    // the scan alone
  double peak_mib = 0;
};

// A full scan in a child process of its own, so that its peak memory is the scan's alone.
ScanRun time_scan(const fs::path& root, std::size_t expected_files) {
  // The scan re-runs this binary from /proc/self/exe with --scan. dup2 puts the pipe on the
  // child's stdout, and the duplicate loses O_CLOEXEC, so the child keeps it.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string root_text = root.string();
  char* argv[] = {self.data(), const_cast<char*>("--scan"), root_text.data(), nullptr};
  pid_t pid = 0;
  auto start = Clock::now();
  if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char out[256] = {};
  std::size_t got = 0;
  // Reads at most 255 bytes, so out always stays zero-terminated for sscanf.
  for (ssize_t n; got + 1 < sizeof out && (n = ::read(fds[0], out + got, sizeof out - 1 - got)) > 0;) got += n;
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  ScanRun r;
  // Process start included, as for b3sum.
  r.seconds = seconds_since(start);
  double& inner = r.inner;
  std::size_t items = 0;
  unsigned long long total = 0;
  // Fails if the child failed, its line does not parse, or its item count differs from the number
  // of files created.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out, "%lf %zu %llu", &inner, &items, &total) != 3 ||
      items != expected_files) {
    std::fprintf(stderr, "scan failed: %s\n", out);
    std::exit(1);
  }
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes
  return r;
}

// Creates a unique directory under the system temp folder and removes it with all its contents
// when destroyed, ignoring errors.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "scan_bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  // The child mode is checked first, so a --scan child never builds a tree of its own.
  if (argc == 3 && std::strcmp(argv[1], "--scan") == 0) return scan_only(argv[2]);

  std::uint64_t mib = 1024;
  // The command-line argument overrides SCAN_BENCH_MIB, which overrides 1024; a non-numeric value
  // parses as 0 and leads to the usage message.
  if (const char* env = std::getenv("SCAN_BENCH_MIB")) mib = std::strtoull(env, nullptr, 10);
  if (argc > 1) mib = std::strtoull(argv[1], nullptr, 10);
  if (mib == 0) {
    std::fprintf(stderr, "usage: scan_bench [MiB]\n");
    return 2;
  }
  int rounds = 3;
  // A non-numeric or non-positive value still gives one round.
  if (const char* env = std::getenv("SCAN_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));

  TempTree tree;
  std::uint64_t total = 0;
  std::vector<fs::path> files = make_tree(tree.path(), mib, total);
  // Files are sorted by path, so b3sum reads them, and splits them into batches, in path order.
  std::sort(files.begin(), files.end());
  std::printf("# %zu files, %.1f MiB in %s\n", files.size(), static_cast<double>(total) / kMiB,
              tree.path().c_str());
  warm_cache(files);

  // Scan and b3sum alternate within each round; each keeps its own fastest time, and the peak is
  // the largest over all rounds.
  double best_scan = 1e300, best_b3sum = 1e300, peak = 0;
  for (int i = 0; i < rounds; ++i) {
    ScanRun scan = time_scan(tree.path(), files.size());
    double b3 = time_b3sum(files);
    std::printf("# round %d: scan %.3f s (%.3f s without process start), b3sum %.3f s\n", i + 1, scan.seconds,
                scan.inner, b3);
    best_scan = std::min(best_scan, scan.seconds);
    best_b3sum = std::min(best_b3sum, b3);
    peak = std::max(peak, scan.peak_mib);
  }

  std::printf("BENCH scan_full_seconds %.3f s\n", best_scan);
  std::printf("BENCH b3sum_seconds %.3f s\n", best_b3sum);
  // A ratio above 1 means the scan was slower than b3sum.
  std::printf("BENCH scan_full_vs_b3sum %.3f x\n", best_scan / best_b3sum);
  std::printf("BENCH scan_peak_rss %.1f MiB\n", peak);
  return 0;
}
