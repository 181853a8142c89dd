// Fetches a Brotli-compressed content tree from the loopback content host, staged and
// decoded, four transfers at a time, and compares that with `curl | brotli -d` run four
// at a time. FETCH_BENCH_MIB sets the decoded size (default 1024).
//
// The fetch runs in a child process of this executable so that its peak RSS is its own
// (the child reads its VmHWM: a spawned child's rusage also counts the parent's peak).
#include "child_processes.hpp"
#include "content_host.hpp"
#include "test_launcher.hpp"
#include "patch_maker.hpp"
#include "tessary/fetch.hpp"
#include "tessary/http.hpp"
#include "tessary/progress.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFiles = 500;
constexpr std::size_t kParallel = 4;

class DiscardingAppHandle final : public tessary::AppHandle {
 public:
  pursewarden::Result<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// Runs `work(i)` for i in [0, n) on `threads` threads.
template <class F>
void parallel_for(std::size_t n, std::size_t threads, F&& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
  for (auto& t : pool) t.join();
}

std::string file_name(std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "d%02zu/file_%04zu.bin", i % 17, i);
  return buf;
}

std::vector<std::size_t> file_sizes(std::uint64_t total) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> exp(std::log(1024.0), std::log(32.0 * 1024 * 1024));
  std::vector<double> weights(kFiles);
  double sum = 0;
  for (auto& w : weights) sum += (w = std::exp(exp(gen)));
  std::vector<std::size_t> sizes;
  for (double w : weights) sizes.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(total * (w / sum))));
  return sizes;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident set of this process in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}


// The child: fetch every file staged and decoded, four at a time; writes its peak RSS to `rss_file`.
int child(const std::string& base_url, const fs::path& out_dir, std::size_t count, const fs::path& rss_file) {
  auto client = tessary::HttpClient::create(tessary::testing::content_at(base_url));
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().text().c_str());
    return 1;
  }
  std::atomic<int> failures{0};
  {
    auto progress = tessary::spawn_progress_task(std::make_shared<DiscardingAppHandle>(), "install_progress", count, 0);
    parallel_for(count, kParallel, [&](std::size_t i) {
      auto r = tessary::fetch_file(std::nullopt, out_dir / file_name(i), *client, file_name(i), progress.sender,
                                   tessary::Transfer::Staged, tessary::Decoding::Brotli);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        ++failures;
      }
    });
  }
  std::ofstream(rss_file) << peak_rss_kib();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return child(argv[2], argv[3], std::stoul(argv[4]), argv[5]);
  }

  const char* env = std::getenv("FETCH_BENCH_MIB");
  const std::uint64_t mib = env ? std::strtoull(env, nullptr, 10) : 1024;
  const fs::path work = fs::temp_directory_path() / ("fetch_bench_" + std::to_string(::getpid()));
  fs::remove_all(work);
  const fs::path host_root = work / "host";
  const std::string prefix = "/tessary/Morrowgale/";

  // Content: 500 files of mixed sizes, Brotli quality 9.
  const auto sizes = file_sizes(mib * 1024 * 1024);
  std::uint64_t plain_total = 0, packed_total = 0;
  std::mutex totals;
  auto t0 = Clock::now();
  parallel_for(sizes.size(), std::max(1u, std::thread::hardware_concurrency()), [&](std::size_t i) {
    const std::string plain = tessary::testing::text_like_bytes(sizes[i], i, 10);
    const std::string packed = tessary::testing::brotli_compress(plain, 9);
    fs::create_directories((host_root / file_name(i)).parent_path());
    tessary::testing::write_file(host_root / file_name(i), packed);
    std::lock_guard lock(totals);
    plain_total += plain.size();
    packed_total += packed.size();
  });
  std::printf("generated %zu files: %.1f MiB decoded, %.1f MiB compressed in %.1f s\n", sizes.size(),
              plain_total / 1048576.0, packed_total / 1048576.0, seconds_since(t0));

  tessary::testing::ContentHost host(host_root, prefix);

  // The launcher's fetch, in a child process.
  const fs::path fetch_out = work / "fetch";
  const fs::path rss_file = work / "child_rss";
  t0 = Clock::now();
  const int rc = tessary::testing::run_to_end({"/proc/self/exe", "--child", host.base_url(), fetch_out.string(),
                              std::to_string(sizes.size()), rss_file.string()});
  const double fetch_seconds = seconds_since(t0);
  if (rc != 0) {
    std::fprintf(stderr, "fetch failed\n");
    return 1;
  }

  // curl | brotli -d, four at a time.
  const fs::path curl_out = work / "curl";
  std::atomic<int> curl_failures{0};
  t0 = Clock::now();
  parallel_for(sizes.size(), kParallel, [&](std::size_t i) {
    const fs::path dest = curl_out / file_name(i);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    const std::string cmd = "curl -s '" + host.url(file_name(i)) + "' | brotli -d > '" + dest.string() + "'";
    if (tessary::testing::run_to_end({"/bin/sh", "-c", cmd}) != 0) ++curl_failures;
  });
  const double curl_seconds = seconds_since(t0);
  if (curl_failures != 0) {
    std::fprintf(stderr, "curl | brotli failed for %d files\n", curl_failures.load());
    return 1;
  }

  // Both must have produced the same files.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::error_code e1, e2;
    if (fs::file_size(fetch_out / file_name(i), e1) != sizes[i] || fs::file_size(curl_out / file_name(i), e2) != sizes[i]) {
      std::fprintf(stderr, "size mismatch for %s\n", file_name(i).c_str());
      return 1;
    }
  }
  long rss_kib = -1;
  std::ifstream(rss_file) >> rss_kib;
  host.stop();
  fs::remove_all(work);

  std::printf("BENCH fetch_seconds %.3f\n", fetch_seconds);
  std::printf("BENCH curl_brotli_seconds %.3f\n", curl_seconds);
  std::printf("BENCH fetch_vs_curl_brotli %.2f x\n", fetch_seconds / curl_seconds);
  std::printf("BENCH fetch_peak_rss %.1f MiB\n", rss_kib / 1024.0);
  return 0;
}
