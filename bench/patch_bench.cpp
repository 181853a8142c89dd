// Binary patching, in two parts. PATCH_BENCH_MIB sets the sizes (default 1024).
//
// 1. A Brotli-compressed patch that rewrites one file of PATCH_BENCH_MIB MiB: the core's
//    apply_patch (run in a child process, whose peak RSS is read with wait4) against
//    `brotli -d -c PATCH > /dev/null` on the same patch, and against copying the old file to a
//    new one with `dd bs=1M conv=fsync`.
// 2. A generated version of PATCH_BENCH_MIB MiB updated over one patch step, against a fresh
//    install of the target version, both from the same loopback content host: the time of
//    each command and the bytes it fetched (the host's request counts times the file sizes).
#include "content_host.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "patch_tree.hpp"
#include "test_launcher.hpp"
#include "pursewarden/apply_patch.hpp"
#include "pursewarden/builder.hpp"
#include "pursewarden/master_manifest.hpp"
#include "tessary/commands/install.hpp"
#include "tessary/commands/update.hpp"
#include "tessary/http.hpp"
#include "tessary/variants.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp so that brotli and dd run with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pursewarden;
using tessary::testing::Files;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Accepts every event and returns success, so the launcher's messages are dropped and nothing is
// printed for them.
class DiscardingAppHandle final : public tessary::AppHandle {
 public:
  Result<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t bench_mib() {
  const char* env = std::getenv("PATCH_BENCH_MIB");
  if (!env) return 1024;
  // strtol reads a leading decimal number, so "256abc" gives 256; an unset, non-numeric or
  // non-positive value falls back to 1024.
  const long v = std::strtol(env, nullptr, 10);
  return v > 0 ? static_cast<std::size_t>(v) : 1024;
}

void fill_random(std::string& buf, std::mt19937_64& gen) {
  // Writes 8 bytes per draw; any tail shorter than 8 bytes keeps its old contents. The callers
  // here pass kMiB and 256 bytes, which are both multiples of 8.
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    const std::uint64_t r = gen();
    std::memcpy(buf.data() + i, &r, 8);
  }
}

// Appends Brotli-compressed data to a file as it is written.
class BrotliFile {
 public:
  // The file is opened before the encoder is created, and the constructor throws if the open
  // fails; LGWIN 22 sets a window of 2^22 bytes.
  BrotliFile(const fs::path& path, int quality) : out_(std::fopen(path.c_str(), "wb")) {
    if (!out_) throw std::runtime_error("cannot create " + path.string());
    enc_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(enc_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
    BrotliEncoderSetParameter(enc_, BROTLI_PARAM_LGWIN, 22);
  }
  // Frees the encoder and closes the file only if finish has not already closed it.
  ~BrotliFile() {
    if (enc_) BrotliEncoderDestroyInstance(enc_);
    if (out_) std::fclose(out_);
  }
  // run consumes all of the input before it returns, so the caller may reuse or drop data as soon
  // as write returns.
  void write(std::string_view data) { run(data, BROTLI_OPERATION_PROCESS); }
  // Ends the stream; the compressed length.
  std::uint64_t finish() {
    // Call finish once, after the last write; out_ is set to null so that the destructor does not
    // close the file a second time.
    run({}, BROTLI_OPERATION_FINISH);
    std::fclose(out_);
    out_ = nullptr;
    return written_;
  }

 private:
  // Each pass hands the encoder a fresh 64 KiB buffer and writes out whatever it produced. PROCESS
  // stops once all input is consumed and no output is pending, and FINISH stops once the encoder
  // reports that the stream is complete.
  void run(std::string_view data, BrotliEncoderOperation op) {
    std::size_t avail_in = data.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint8_t buf[1 << 16];
    for (;;) {
      std::size_t avail_out = sizeof buf;
      std::uint8_t* next_out = buf;
      if (!BrotliEncoderCompressStream(enc_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr))
        throw std::runtime_error("brotli compression failed");
      const std::size_t n = sizeof buf - avail_out;
      if (n && std::fwrite(buf, 1, n, out_) != n) throw std::runtime_error("write failed");
      // written_ counts compressed bytes only, so finish can return the length of the patch file.
      written_ += n;
      if (op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(enc_) : avail_in == 0 && !BrotliEncoderHasMoreOutput(enc_))
        break;
    }
  }
  std::FILE* out_;
  BrotliEncoderState* enc_ = nullptr;
  std::uint64_t written_ = 0;
};

// The old file's length, the length the patch produces and the length of the compressed patch.
struct BigPatch {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t patch_size = 0;
};

// An old file of random bytes and a patch that rewrites it: add runs of 1 MiB with a changed
// byte every 997 bytes, 256 literal bytes and a seek of -128 per record.
BigPatch write_big_patch(const fs::path& old_path, const fs::path& patch_path, std::uint64_t old_size) {
  // One seeded generator produces both the old file and the patch contents, so the same size gives
  // the same files on every run.
  std::mt19937_64 gen(7);
  {
    std::FILE* f = std::fopen(old_path.c_str(), "wb");
    std::string buf(kMiB, '\0');
    for (std::uint64_t left = old_size; left > 0;) {
      fill_random(buf, gen);
      // The old file is written in 1 MiB chunks, and the last chunk is shorter when old_size is
      // not a whole number of MiB.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (std::fwrite(buf.data(), 1, n, f) != n) throw std::runtime_error("write failed");
      left -= n;
    }
    std::fclose(f);
  }

  BigPatch out;
  out.old_size = old_size;
  BrotliFile patch(patch_path, 5);
  tessary::testing::PatchWriter header;
  // The header goes into the compressed stream before any record.
  header.header();
  patch.write(header.data());
  std::string add(kMiB, '\0');
  std::string copy(256, '\0');
  std::uint64_t pos = 0;
  // Each pass writes one record: the add length, the add bytes, the copy length and copy bytes,
  // and a seek. For old_size = 3 MiB, pos goes 1 MiB−128, 2 MiB−256, 3 MiB−384, and a fourth
  // record adds 384 bytes and ends at 3 MiB, giving new_size = 3 MiB + 384 + 4×256.
  while (pos < old_size) {
    const std::size_t a = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, old_size - pos));
    add.assign(a, '\0');
    // The add bytes are zero except one byte every 997, starting at a random offset below 997;
    // OR-ing with 1 makes each marked byte nonzero, so it always differs from the zero filler.
    for (std::size_t i = gen() % 997; i < a; i += 997) add[i] = static_cast<char>(gen() | 1);
    fill_random(copy, gen);
    pos += a;
    // The −128 seek makes the next add run start 128 bytes before the end of this one. The last
    // record seeks 0, so pos ends exactly at old_size and the loop stops.
    const std::int64_t seek = pos < old_size ? -128 : 0;
    tessary::testing::PatchWriter rec;
    rec.uvarint(a);
    patch.write(rec.data());
    patch.write(add);
    tessary::testing::PatchWriter tail;
    tail.uvarint(copy.size()).bytes(copy).svarint(seek);
    patch.write(tail.data());
    // The arithmetic is done in signed form because the seek is negative.
    pos = static_cast<std::uint64_t>(static_cast<std::int64_t>(pos) + seek);
    // Only add and copy bytes produce output; seeks add nothing to the new file.
    out.new_size += a + copy.size();
  }
  out.patch_size = patch.finish();
  return out;
}

// Runs a program with its standard output sent to /dev/null; its wall time.
double time_program(std::vector<std::string> args) {
  // Standard output goes to /dev/null, so writing brotli's decompressed output costs no terminal
  // or disk time.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // args is taken by value so that data() yields the non-const char* that argv needs.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The clock starts before the spawn, so process start-up is part of the time; a failed spawn or
  // a non-zero exit throws.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot run " + args[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return t;
}

void bench_apply(const fs::path& dir, std::size_t mib) {
  const fs::path old_path = dir / "big.bin", patch_path = dir / "big.bin.patch", temp_path = dir / "big.bin.tmp";
  std::printf("# writing a %zu MiB file and its patch\n", mib);
  const BigPatch big = write_big_patch(old_path, patch_path, static_cast<std::uint64_t>(mib) * kMiB);
  std::printf("# patch: %llu bytes compressed, new file %llu bytes\n",
              static_cast<unsigned long long>(big.patch_size), static_cast<unsigned long long>(big.new_size));

  // The item describes the single file: the patch's name and compressed size, and the old and new
  // file sizes.
  PatchItem item;
  item.patch_file_path = "big.bin.patch";
  item.file_size = big.patch_size;
  item.diff.relative_path = "big.bin";
  ItemDiffMetadata prev, next;
  prev.file_size = big.old_size;
  next.file_size = big.new_size;
  item.diff.diff = ItemDiffType::modified(prev, next, true);

  // The brotli time measures decompression of the same patch alone, as the baseline for
  // apply_patch.
  const double brotli_s = time_program({"brotli", "-d", "-c", patch_path.string()});
  // The same bytes moved without patching: the old file copied to a new one, synced as the patch's result is.
  const fs::path copy_path = dir / "big.copy";
  ::sync();
  // The sync before this flushes pending writes of the generated files so they are not charged to
  // the copy; conv=fsync makes dd flush its own output before it exits.
  const double copy_s = time_program({"dd", "if=" + old_path.string(), "of=" + copy_path.string(), "bs=1M",
                                      "conv=fsync", "status=none"});
  fs::remove(copy_path);
  ::sync();

  // Buffered stdout text is written out here, before fork copies the buffer into the child.
  std::fflush(stdout);
  const auto start = Clock::now();
  // The patch is applied in a forked child so that wait4 reports that child's own peak RSS; this
  // runs before any threads exist, as main requires.
  const pid_t pid = fork();
  if (pid == 0) {
    auto r = patch::apply_patch(item, patch_path, old_path, temp_path);
    if (!r) std::fprintf(stderr, "apply_patch failed: %s\n", r.error().text().c_str());
    // _exit ends the child without running exit handlers or flushing the copied stdio buffers.
    _exit(r ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double apply_s = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("apply_patch failed");
  // The result is checked at the old file's path, so apply_patch is expected to leave the new
  // contents there.
  if (fs::file_size(old_path) != big.new_size) throw std::runtime_error("patched file has the wrong size");

  std::printf("# apply_patch %.3f s, brotli -d %.3f s\n", apply_s, brotli_s);
  // Ratios above 1 mean apply_patch took longer than the baseline.
  std::printf("BENCH patch_apply_vs_brotli %.2f x\n", apply_s / brotli_s);
  std::printf("# dd copy of the old file with fsync %.3f s\n", copy_s);
  std::printf("BENCH patch_apply_vs_copy %.2f x\n", apply_s / copy_s);
  // On Linux, ru_maxrss is given in kilobytes, so dividing by 1024 gives MiB.
  std::printf("BENCH patch_apply_peak_rss %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove(old_path);
  fs::remove(patch_path);
}

// A version written as the content tree does, with faster compression.
tessary::testing::VersionContent write_version(const fs::path& root, const Version& version, const Files& files) {
  // Each file is written twice: plain under root/<version> and as Brotli quality 1 under
  // root/<version>_compressed. A version manifest for each folder is then built from the files on
  // disk there.
  tessary::testing::VersionContent c;
  const std::string folder = version.to_string();
  const fs::path plain_dir = root / folder, packed_dir = root / (folder + "_compressed");
  auto describe = [&](const fs::path& dir, bool compressed) {
    VersionManifest m;
    m.version = version;
    m.created_at = DateTime::now();
    m.is_compressed = compressed;
    for (const auto& [relative, bytes] : files) {
      // Each item is scanned in Shallow mode, and its checksum is computed separately and filled
      // in. total_size sums the on-disk sizes, so the compressed manifest's total counts
      // compressed bytes.
      auto item = process_version_item(dir / relative, dir, BuildMode::Shallow);
      auto sum = compute_checksum(dir / relative);
      if (!item || !sum) throw std::runtime_error("cannot describe " + relative);
      item->metadata.checksum = *sum;
      m.total_size += item->metadata.file_size;
      m.items.push_back(*item);
    }
    tessary::testing::write_file(dir / version_manifest_file_name(), json::to_compact(m));
    return m;
  };
  for (const auto& [relative, bytes] : files) {
    fs::create_directories((plain_dir / relative).parent_path());
    fs::create_directories((packed_dir / relative).parent_path());
    tessary::testing::write_file(plain_dir / relative, bytes);
    tessary::testing::write_file(packed_dir / relative, tessary::testing::brotli_compress(bytes, 1));
  }
  c.files = files;
  c.manifest = describe(plain_dir, false);
  c.compressed_manifest = describe(packed_dir, true);
  // Version, folder, total size and the compressed flag, in that order.
  c.plain = MasterVersionEntry{version, fs::path(folder), c.manifest.total_size, false};
  c.compressed = MasterVersionEntry{version, fs::path(folder + "_compressed"), c.compressed_manifest.total_size, true};
  return c;
}

// The bytes the host has sent since its counters were reset: requests times file sizes.
std::uint64_t bytes_served(const tessary::testing::ContentHost& host, const fs::path& root) {
  // Sums over every regular file under root and treats each request as the whole file: a
  // 2,000-byte file requested 3 times counts 6,000. The host is looked up by the path relative to
  // root, with forward slashes.
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    total += host.requests(fs::relative(e.path(), root).generic_string()) * e.file_size();
  }
  return total;
}

void bench_update(const fs::path& dir, std::size_t mib) {
  // For 1024 MiB this gives 64 files of 16 MiB; for 32 MiB it gives 4 files of 8 MiB, and any
  // remainder of the division is dropped.
  const std::size_t count = std::clamp<std::size_t>(mib / 16, 4, 64);
  const std::size_t size = mib * kMiB / count;
  std::printf("# generating two versions of %zu files of %zu bytes\n", count, size);

  Files v1, v2;
  for (std::size_t i = 0; i < count; ++i) {
    char name[64];
    // Names are spread over seven folders, d00 to d06.
    std::snprintf(name, sizeof name, "data/d%02zu/file_%03zu.bin", i % 7, i);
    v1[name] = tessary::testing::text_like_bytes(size, i);
  }
  // 1.1.0: a quarter of the files changed in small places, one removed, one added.
  std::size_t k = 0;
  // Goes through v1 in its iteration order: the entry at k == 1 is left out, and every fourth
  // entry gets a byte flipped every 4,099 bytes plus 4,000 appended bytes. With 64 files this
  // changes 16 of them.
  for (const auto& [name, bytes] : v1) {
    if (k == 1) {
      ++k;
      continue;
    }
    std::string b = bytes;
    if (k % 4 == 0) {
      for (std::size_t i = 0; i < b.size(); i += 4'099) b[i] = static_cast<char>(b[i] ^ 0x21);
      b += tessary::testing::text_like_bytes(4'000, 1'000 + k);
    }
    v2[name] = std::move(b);
    ++k;
  }
  // The added file has the same size as the generated ones.
  v2["data/new/added.bin"] = tessary::testing::text_like_bytes(size, 4'242);

  const fs::path content = dir / "content";
  const Version from = *Version::parse("1.0.0"), to = *Version::parse("1.1.0");
  const auto c1 = write_version(content, from, v1);
  const auto c2 = write_version(content, to, v2);
  tessary::testing::PatchStepOptions options;
  options.quality = 5;
  // Aligned add runs: unchanged bytes add zero, as a real diff of small changes does.
  options.maker = tessary::testing::PatchMakerOptions{.max_add = kMiB, .copy_len = 0, .seek_back = 0,
                                                      .seek_forward = 0, .empty_records = false};
  std::printf("# making the patch step\n");
  const auto step = tessary::testing::write_patch_step(content, c1, c2, options);
  // release lists both versions; fresh lists only 1.1.0, the version the fresh install fetches.
  std::vector<VariantInfo> variants = {{"release", {from, to}}, {"fresh", {to}}};
  tessary::testing::write_master_manifest(content, {c1.plain, c1.compressed, c2.plain, c2.compressed},
                                          {step.entry}, variants);

  // 1.0.0 installed as "release".
  const fs::path app_dir = dir / "app";
  // 1.0.0 is placed in the install folder by writing the files directly, not by installing it, so
  // only the update is timed.
  const fs::path install = dir / "games" / "TessaryStudios" / "Morrowgale" / "release";
  fs::create_directories(app_dir);
  for (const auto& [name, bytes] : v1) {
    fs::create_directories((install / name).parent_path());
    tessary::testing::write_file(install / name, bytes);
  }
  // This frees these copies of the file contents; c1 and c2 still keep their own.
  v1.clear();
  v2.clear();
  // The variant record tells the launcher that release is at 1.0.0 and has c1's manifests; it is
  // written where variant_manifest_path puts it for app_dir.
  GameVariantManifest record;
  record.install_root = install;
  record.variant = "release";
  record.current_version = from;
  record.manifest = c1.manifest;
  record.compressed_manifest = c1.compressed_manifest;
  record.file_path = *tessary::variant_manifest_path(app_dir, "release");
  if (!tessary::write_variant_manifest(record)) throw std::runtime_error("cannot write the variant manifest");

  auto state = tessary::new_patcher_state(app_dir);
  if (!state) throw std::runtime_error(state.error().text());
  // The in-memory master manifest is built from the same entries written to disk above, and the
  // update check runs before the launcher takes the state.
  auto master = make_master_manifest({c1.plain, c1.compressed, c2.plain, c2.compressed}, {step.entry}, variants);
  state->master_manifest = std::move(*master);
  if (!tessary::check_for_updates(*state)) throw std::runtime_error("update check failed");
  // The host serves the finished content folder over loopback.
  tessary::testing::ContentHost host(content);
  // This machine's disks, as the launcher sees them.
  tessary::Launcher launcher(std::make_shared<DiscardingAppHandle>(), std::move(*state),
                             tessary::testing::content_at(host.base_url()));

  // The fresh install first: it refuses a version that any variant already has.
  host.reset_counters();
  auto start = Clock::now();
  auto installed = tessary::commands::install_variant(launcher, {"fresh", dir / "fresh", false});
  const double install_s = seconds_since(start);
  if (!installed) throw std::runtime_error("install failed: " + installed.error().msg);
  // Bytes are summed right after each command, before the counters are reset for the next one.
  const std::uint64_t install_bytes = bytes_served(host, content);

  host.reset_counters();
  start = Clock::now();
  auto updated = tessary::commands::update_variant(launcher, {"release"});
  const double update_s = seconds_since(start);
  if (!updated) throw std::runtime_error("update failed: " + updated.error().msg);
  const std::uint64_t update_bytes = bytes_served(host, content);
  // The host is stopped before the results are printed.
  host.stop();

  std::printf("# patch step: %llu bytes of patches\n", static_cast<unsigned long long>(step.patch_bytes));
  std::printf("BENCH update_one_step_time %.3f s\n", update_s);
  std::printf("BENCH update_one_step_bytes %llu B\n", static_cast<unsigned long long>(update_bytes));
  std::printf("BENCH fresh_install_time %.3f s\n", install_s);
  std::printf("BENCH fresh_install_bytes %llu B\n", static_cast<unsigned long long>(install_bytes));
  // Ratios below 1 mean the update took less time, or fetched fewer bytes, than the fresh install.
  std::printf("BENCH update_vs_install_time %.2f x\n", update_s / install_s);
  std::printf("BENCH update_vs_install_bytes %.4f x\n",
              static_cast<double>(update_bytes) / static_cast<double>(install_bytes));
}

}  // namespace

int main() {
  const std::size_t mib = bench_mib();
  // mkdtemp replaces the XXXXXX in place; if it fails, the program returns 1 without a message.
  std::string tmpl = (fs::temp_directory_path() / "patch_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  int rc = 0;
  try {
    bench_apply(dir, mib);  // first: no threads yet when it forks
    bench_update(dir, mib);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patch_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  // Cleanup uses an error_code so that a failure to remove files cannot throw; rc is 1 if either
  // part threw.
  fs::remove_all(dir, ec);
  return rc;
}
