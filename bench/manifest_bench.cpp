// Times the catalogue reader and route queries on a catalogue of 10,000
// versions and 20,000 patch steps.
#include "pursewarden/master_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace pursewarden;

namespace {

// Version index i is written as "1.(i/100).(i%100)", so 10,000 versions run from 1.0.0 to 1.99.99.
constexpr int kVersions = 10'000;
constexpr int kSteps = 20'000;

// The parts are not zero-padded: i = 1234 gives "1.12.34" and i = 5 gives "1.0.5".
std::string version_text(int i) { return "1." + std::to_string(i / 100) + "." + std::to_string(i % 100); }

std::string make_catalogue() {
  // A fixed seed gives the same catalogue on every run, so timings from different runs compare the
  // same input.
  std::mt19937 rng(20240611);
  std::string out = R"({"versions":[)";
  for (int i = 0; i < kVersions; ++i) {
    if (i) out += ',';
    auto v = version_text(i);
    // Each version gets a path "versions/<version>" and a total_size of 1,000,000 + i, so no two
    // sizes are equal; odd indices are marked compressed.
    out += R"({"version":")" + v + R"(","path":"versions/)" + v + R"(","total_size":)" +
           std::to_string(1'000'000 + i) + R"(,"is_compressed":)" + (i % 2 ? "true" : "false") + "}";
  }
  out += R"(],"patches":[)";
  // A chain through every version, then jumps forwards and a few backwards.
  std::uniform_int_distribution<int> pick(0, kVersions - 1);
  for (int s = 0; s < kSteps; ++s) {
    int from, to;
    // The first 9,999 steps link 0→1→…→9999, so a forward route from the first version to the last
    // always exists through them.
    if (s < kVersions - 1) {
      from = s;
      to = s + 1;
    } else {
      from = pick(rng);
      to = pick(rng);
      // For the remaining steps, the pair is ordered so that to >= from, except on every tenth
      // step, which keeps the random order and may go backwards; from can equal to.
      if (s % 10 != 0 && to < from) std::swap(from, to);
    }
    if (s) out += ',';
    auto a = version_text(from), b = version_text(to);
    // Each step is named "patches/<from>_<to>" and carries both version texts.
    out += R"({"entry":"patches/)" + a + "_" + b + R"(","from":")" + a + R"(","to":")" + b + R"("})";
  }
  out += R"(],"variants":[)";
  const char* names[] = {"release", "offline", "beta"};
  for (int n = 0; n < 3; ++n) {
    if (n) out += ',';
    out += R"({"variant":")" + std::string(names[n]) + R"(","versions":[)";
    for (int k = 0; k < 5; ++k) {
      if (k) out += ',';
      // Variant n lists index kVersions-1-n-10*(4-k) for k = 0..4, so release (n = 0) gets 9959,
      // 9969, 9979, 9989 and 9999, and beta (n = 2) gets 9957 up to 9997.
      out += '"' + version_text(kVersions - 1 - n - 10 * (4 - k)) + '"';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Runs f the given number of times and returns the middle of the sorted times in microseconds;
// with an even count it takes the upper of the two middle values.
template <class F>
double median_us(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string text = make_catalogue();
  std::printf("catalogue: %zu bytes, %d versions, %d patch steps\n", text.size(), kVersions, kSteps);

  MasterManifest manifest;
  // Every run's result is moved into manifest, so the route queries below use the last parse; a
  // failed parse ends the program because nothing after it can run without a manifest.
  double parse_us = median_us(5, [&] {
    auto m = parse_master_manifest(text);
    if (!m) {
      std::fprintf(stderr, "parse failed: %s\n", m.error().text().c_str());
      std::exit(1);
    }
    manifest = std::move(*m);
  });
  std::printf("BENCH parse_master_manifest_10k %.2f ms\n", parse_us / 1000.0);

  const auto first = *Version::parse(version_text(0));
  const auto last = *Version::parse(version_text(kVersions - 1));
  std::size_t steps = 0;
  double route_us = median_us(21, [&] {
    auto route = find_patch_path(manifest, first, last);
    // Records the number of steps in the route, or 0 when there is none; only the last run's count
    // is printed.
    steps = route ? route->size() : 0;
  });
  std::printf("first -> last: %zu steps\n", steps);
  std::printf("BENCH route_query %.1f us\n", route_us);

  // A separate seed gives the same 200 pairs on every run; the total time is divided by kQueries,
  // so this is a mean, not a median, and pairs with no route still count toward it.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kVersions - 1);
  int found = 0;
  constexpr int kQueries = 200;
  auto t0 = std::chrono::steady_clock::now();
  for (int q = 0; q < kQueries; ++q) {
    auto a = *Version::parse(version_text(pick(rng)));
    auto b = *Version::parse(version_text(pick(rng)));
    if (find_patch_path(manifest, a, b)) ++found;
  }
  auto t1 = std::chrono::steady_clock::now();
  std::printf("random queries: %d of %d routed\n", found, kQueries);
  std::printf("BENCH route_query_random %.1f us\n",
              std::chrono::duration<double, std::micro>(t1 - t0).count() / kQueries);
  return 0;
}
