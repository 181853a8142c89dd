#include "tessary/fetch.hpp"

#include "pursewarden/beneath.hpp"
#include "pursewarden/builder.hpp"
#include "pursewarden/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::quote;

namespace {

// Looked up once: the registry is shared by every thread.
const std::shared_ptr<spdlog::logger>& utility_log() {
  static const std::shared_ptr<spdlog::logger> logger = pursewarden::log::get("tessary_launcher_lib::utility");
  return logger;
}

std::uint64_t length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Compares a file, described from its bytes, with its expected item; a mismatch is logged,
// not an error.
LStatus check_item(const fs::path& file, std::uint64_t size, std::string checksum,
                   const pursewarden::VersionItem& expected, bool compressed) {
  auto actual = pursewarden::describe_written_item(file, size, std::move(checksum));
  if (!actual) return fail(LauncherError::core(std::move(actual).error()));
  const char* label = compressed ? "Compressed" : "Uncompressed";
  if (actual->metadata.file_size != expected.metadata.file_size) {
    utility_log()->error("{} file {} has invalid size: EX:{},AC:{}", label, path_debug(file),
                         expected.metadata.file_size, actual->metadata.file_size);
  }
  // An item without a checksum has nothing to compare against.
  if (expected.metadata.checksum && actual->metadata.checksum != expected.metadata.checksum) {
    utility_log()->error("{} file {} has invalid checksum: EX:{},AC:{}", label, path_debug(file),
                         *expected.metadata.checksum, actual->metadata.checksum.value_or(""));
  }
  return {};
}

// Passes bytes on to `inner` and, when given a checksum, hashes what was passed on.
class ChecksumWriter final : public ByteWriter {
 public:
  ChecksumWriter(ByteWriter& inner, pursewarden::Checksum* sum) : inner_(inner), sum_(sum) {}
  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override {
    PW_TRY(inner_.write(data, n));
    if (sum_) sum_->update(data, n);
    return {};
  }
  Result<void, IoError> flush() override { return inner_.flush(); }

 private:
  ByteWriter& inner_;
  pursewarden::Checksum* sum_;
};

// The staging file is read, and the destination written, in pieces of this size.
constexpr std::size_t kDecodeBuffer = 64 * 1024;
// A body up to this size waits for its staging file in memory, so that the transfer half
// does no file work for it; a longer one goes into its staging file as it arrives.
constexpr std::size_t kHeldBodyLimit = 256 * 1024;
// A file at most this long is decoded in memory before it waits for a disk permit.
constexpr std::uint64_t kDecodedInMemoryLimit = 8 * 1024 * 1024;

// Collects bytes in a string.
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override {
    out_.append(reinterpret_cast<const char*>(data), n);
    return {};
  }
  Result<void, IoError> flush() override { return {}; }

 private:
  std::string& out_;
};

// The body's way into its staging file: held in memory while it is short, else written into
// the file (made with its folders below the root) as it arrives. With disk permits, the file
// is made only once a staging permit and then a disk permit are held (either may come along
// already), and the disk permit goes back as soon as the file is closed.
class StagingWriter final : public ByteWriter {
 public:
  StagingWriter(const pursewarden::Beneath& root, const fs::path& staging, const DiskWrites* writes,
                Permits::Permit staging_permit, Permits::Permit disk_permit)
      : root_(root),
        staging_(staging),
        writes_(writes),
        staging_permit_(std::move(staging_permit)),
        disk_permit_(std::move(disk_permit)) {}
  ~StagingWriter() override { close(); }

  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override {
    if (!file_ && held_.size() + n <= kHeldBodyLimit) {
      held_.append(reinterpret_cast<const char*>(data), n);
      return {};
    }
    PW_TRY(spill());
    return file_->write(data, n);
  }
  Result<void, IoError> flush() override { return file_ ? file_->flush() : Result<void, IoError>{}; }

  // Makes the staging file (once) and writes what is held into it.
  Result<void, IoError> spill() {
    if (file_) return {};
    if (writes_) {
      // A long body whose permits are all taken waits here: the disk sets the pace then.
      if (!staging_permit_.held()) staging_permit_ = writes_->staging->acquire();
      if (!disk_permit_.held()) disk_permit_ = writes_->disk->acquire();
    }
    PW_TRY_ASSIGN(folder_, root_.make_parent(staging_));
    PW_TRY_ASSIGN(fd_, pursewarden::create_at(folder_.dir.get(), folder_.name));
    file_.emplace(fd_.get(), kFetchBufferSize);
    spilled_ = true;
    std::string held = std::move(held_);
    held_.clear();
    return file_->write(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
  }

  // Closes the staging file (what is buffered is written first), then gives back the disk
  // permit; a body still held in memory gives back both permits, as it needs no staging file yet.
  void close() {
    file_.reset();
    fd_.reset();
    disk_permit_.release();
    if (holding()) staging_permit_.release();
  }

  bool holding() const { return !spilled_; }
  std::string take_held() { return std::move(held_); }
  pursewarden::ParentFolder take_folder() { return std::move(folder_); }
  // Held for as long as the staging file waits to be decoded.
  Permits::Permit take_staging_permit() { return std::move(staging_permit_); }

 private:
  const pursewarden::Beneath& root_;
  const fs::path& staging_;
  const DiskWrites* writes_;
  Permits::Permit staging_permit_, disk_permit_;
  std::string held_;
  pursewarden::ParentFolder folder_;
  pursewarden::Fd fd_;
  std::optional<FileWriter> file_;
  bool spilled_ = false;
};

LauncherError io_at(IoError e, const fs::path& path) { return io_error(std::move(e), path_text(path)); }

// Keeps a staging name within the usual 255-byte limit of a file name.
std::string shorten_name(std::string name, std::size_t max) {
  if (name.size() <= max) return name;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  name.resize(cut);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

fs::path staging_path(const fs::path& destination) {
  static std::atomic<std::uint64_t> counter{0};
  static const unsigned long pid = static_cast<unsigned long>(::getpid());
  char unique[48];
  std::snprintf(unique, sizeof unique, ".%lx-%llx.tmp", pid, static_cast<unsigned long long>(counter.fetch_add(1)));
  std::string name = shorten_name(destination.filename().string(), 255 - std::strlen(unique));
  return destination.parent_path() / (name + unique);
}

LStatus stream_to_writer(Response& response, const fs::path& path, const fs::path& remote_path, ByteWriter& writer,
                         const ProgressSender& progress) {
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(request_error(std::move(chunk).error(), path_text(remote_path)));
    if (chunk->empty()) break;
    auto w = writer.write(reinterpret_cast<const std::uint8_t*>(chunk->data()), chunk->size());
    if (!w) return fail(io_at(std::move(w).error(), path));
    send_chunk_progress(progress, chunk->size());
  }
  auto f = writer.flush();
  if (!f) return fail(io_at(std::move(f).error(), path));
  return {};
}

namespace {

using pursewarden::Beneath;
using RootPtr = std::shared_ptr<const Beneath>;

// The folder a fetch writes through, its missing folders made, and the head of the response.
struct OpenedFetch {
  RootPtr root;
  Response response;
};

LResult<RootPtr> open_root(const fs::path& local_path, const FetchBounds& bounds) {
  if (bounds.opened_root) return bounds.opened_root;
  fs::path root = bounds.root;
  if (root.empty()) {
    // Without a folder to stay in: the one above the destination's folder.
    const fs::path parent = local_path.parent_path();
    if (!parent.empty()) {
      // Only a missing parent is created; anything else in its place fails when the file is opened.
      std::error_code ec;
      if (!fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return fail(io_error(IoError::from_error_code(ec), path_text(parent)));
      }
    }
    root = parent.has_parent_path() ? parent.parent_path() : fs::path(".");
  } else {
    // A folder pruned empty by an earlier removal is made again; a link stays and is refused.
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) {
      fs::create_directories(root, ec);
      if (ec) return fail(io_error(IoError::from_error_code(ec), path_text(root)));
    }
  }
  auto opened = Beneath::open(root);
  if (!opened) return fail(io_at(std::move(opened).error(), root));
  return std::make_shared<const Beneath>(std::move(opened).value());
}

LResult<OpenedFetch> open_fetch(const fs::path& local_path, const HttpClient& client, const fs::path& remote_path,
                                const FetchBounds& bounds) {
  PW_TRY_ASSIGN(RootPtr root, open_root(local_path, bounds));
  PW_TRY_ASSIGN(Response response, get_resource(client, remote_path.native()));
  utility_log()->trace("Fetching file {} from remote {}", path_debug(local_path), path_debug(remote_path));
  return OpenedFetch{std::move(root), std::move(response)};
}

bool too_large(const LauncherError& e) {
  return e.kind() == LauncherError::Kind::IOError && e.io_error().kind() == IoError::Kind::FileTooLarge;
}

std::uint64_t limit_of(const std::optional<std::uint64_t>& max_size) {
  return max_size.value_or(std::numeric_limits<std::uint64_t>::max());
}

// The destination of a staged fetch, through its folder when it shares the staging file's.
Result<pursewarden::Fd, IoError> create_destination(const StagedFetch& staged) {
  if (staged.destination_name) return pursewarden::create_at(staged.folder.get(), *staged.destination_name);
  return staged.root->create(staged.destination);
}

void remove_destination(const StagedFetch& staged) {
  if (staged.destination_name) (void)pursewarden::remove_at(staged.folder.get(), *staged.destination_name);
  else (void)staged.root->remove(staged.destination);
}

}  // namespace

LResult<StagedFetch> receive_staged(std::optional<ExpectedItems> expected_items, const fs::path& local_path,
                                    const HttpClient& client, const fs::path& remote_path, ProgressSender progress,
                                    Decoding decoding, const FetchBounds& bounds) {
  ProgressSender sender = std::move(progress);
  // A body expected to be long is written as it arrives: its permits come first, so that it
  // never waits for them halfway with the connection open.
  Permits::Permit staging_permit, disk_permit;
  if (bounds.writes && expected_items && expected_items->compressed.metadata.file_size > kHeldBodyLimit) {
    staging_permit = bounds.writes->staging->acquire();
    disk_permit = bounds.writes->disk->acquire();
  }
  PW_TRY_ASSIGN(OpenedFetch opened, open_fetch(local_path, client, remote_path, bounds));
  const fs::path staging = staging_path(local_path);
  std::optional<std::string> held;
  pursewarden::ParentFolder folder;
  {
    StagingWriter writer(*opened.root, staging, bounds.writes.get(), std::move(staging_permit),
                         std::move(disk_permit));
    if (auto streamed = stream_to_writer(opened.response, staging, remote_path, writer, sender); !streamed) {
      // What arrived stays in the staging file, as when it goes there straight away.
      (void)writer.spill();
      (void)writer.flush();
      return fail(std::move(streamed).error());
    }
    writer.close();
    if (writer.holding()) held = writer.take_held();
    else staging_permit = writer.take_staging_permit();
    folder = writer.take_folder();
  }

  // The staging file lies in the destination's folder; a destination without a name of its
  // own (ending in "/", "." or "..") is resolved from the root instead.
  std::optional<std::string> destination_name;
  if (const fs::path name = local_path.filename(); !name.empty() && name != "." && name != "..") {
    destination_name = name.native();
  }
  return StagedFetch{std::move(opened.root), std::move(folder.dir), staging.filename().native(),
                     std::move(destination_name), std::move(held), local_path, staging, remote_path,
                     std::move(expected_items), decoding, bounds.max_size, bounds.writes, std::move(staging_permit),
                     std::move(sender)};
}

LResult<std::uint64_t> finish_staged(StagedFetch staged) {
  const bool decode = staged.decoding == Decoding::Brotli;
  const fs::path& destination = staged.destination;
  const fs::path& staging = staged.staging;
  const auto& expected = staged.expected_items;

  // One pass over the staged body: each piece is hashed as it is and decoded into `target`,
  // whose bytes are hashed as they are written. The first error is kept.
  std::optional<pursewarden::Checksum> staged_sum, decoded_sum;
  if (expected) {
    staged_sum.emplace();
    decoded_sum.emplace();
  }
  std::optional<IoError> copy_error;
  const auto decode_into = [&](ByteWriter& target, const pursewarden::Fd& source) {
    pursewarden::LimitedWriter limited(target, limit_of(staged.max_size), decode ? "decoded file" : "file");
    ChecksumWriter checked(limited, decoded_sum ? &*decoded_sum : nullptr);
    std::optional<BrotliDecodingWriter> decoder;
    ByteWriter& sink = decode ? static_cast<ByteWriter&>(decoder.emplace(checked)) : checked;
    auto take = [&](const std::uint8_t* data, std::size_t n) {
      if (staged_sum) staged_sum->update(data, n);
      if (copy_error) return;  // the rest is only hashed, for the check below
      if (auto w = sink.write(data, n); !w) copy_error = std::move(w).error();
    };
    if (staged.held_body) {
      take(reinterpret_cast<const std::uint8_t*>(staged.held_body->data()), staged.held_body->size());
    } else {
      std::vector<std::uint8_t> piece(kDecodeBuffer);
      pursewarden::FdSource reader(source.get());
      for (;;) {
        auto got = reader.read(piece.data(), piece.size());
        if (!got) {
          if (got.error().kind() == IoError::Kind::Interrupted) continue;
          if (!copy_error) copy_error = std::move(got).error();
          break;
        }
        if (*got == 0) break;
        take(piece.data(), *got);
        if (copy_error && !staged_sum) break;
      }
    }
    if (!copy_error) {
      auto ended = [&]() -> Result<void, IoError> {
        PW_TRY(sink.flush());
        if (decoder) return decoder->finish();
        return {};
      }();
      if (!ended) copy_error = std::move(ended).error();
    }
  };

  // The staging file is opened for reading once; a failure to open it is reported after the
  // destination is made, as the decoding into it would have met it.
  const bool held = staged.held_body.has_value();
  pursewarden::Fd source;
  std::optional<IoError> unreadable;
  if (!held) {
    auto reopened = pursewarden::open_read_at(staged.folder.get(), staged.staging_name);
    if (reopened) source = std::move(reopened).value();
    else unreadable = std::move(reopened).error();
  }

  // With disk permits, a short file is decoded in memory first, from the held body or from
  // its staging file: under the permit only the writes remain, so that decoding runs beside
  // another fetch's writing.
  std::optional<std::string> decoded;
  if (staged.writes && staged.max_size && *staged.max_size <= kDecodedInMemoryLimit) {
    if (!unreadable) {
      decoded.emplace().reserve(static_cast<std::size_t>(*staged.max_size));
      StringWriter into(*decoded);
      decode_into(into, source);
    }
  }

  if (held) {
    // The staging file's folder, made when missing; the destination is made in it.
    auto folder = staged.root->make_parent(staging);
    if (!folder) return fail(io_at(std::move(folder).error(), staging));
    staged.folder = std::move(folder->dir);
  }

  // Held until every file below is closed; the staging permit goes with `staged`, once its
  // file is gone.
  Permits::Permit disk_permit;
  if (staged.writes) disk_permit = staged.writes->disk->acquire();

  // A body held in memory is written into its staging file only when the fetch fails, so
  // that a failure leaves what it leaves when the body went there first.
  const auto keep_staging = [&] {
    if (!held) return;
    if (auto created = pursewarden::create_at(staged.folder.get(), staged.staging_name)) {
      (void)pursewarden::write_all(created->get(), staged.held_body->data(), staged.held_body->size());
    }
  };

  auto opened = create_destination(staged);
  if (!opened) {
    keep_staging();
    return fail(io_at(std::move(opened).error(), destination));
  }
  const pursewarden::Fd dest = std::move(opened).value();
  utility_log()->info("Decompressing {} into {}", path_debug(staging), path_debug(destination));

  if (decoded) {
    // What was decoded goes in, also the part before a decoding error.
    if (auto w = pursewarden::write_all(dest.get(), decoded->data(), decoded->size()); !w && !copy_error) {
      copy_error = std::move(w).error();
    }
  } else {
    if (unreadable) return fail(io_at(std::move(*unreadable), staging));
    // A file known to be short needs no more buffer than it has bytes.
    FileWriter buffered(dest.get(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                        kDecodeBuffer, staged.max_size.value_or(kDecodeBuffer))));
    decode_into(buffered, source);
  }

  if (expected) {
    if (auto checked = check_item(staging, staged_sum->length(), staged_sum->hex(), expected->compressed, true);
        !checked) {
      keep_staging();
      return fail(std::move(checked).error());
    }
  }
  if (copy_error) {
    LauncherError e = io_at(std::move(*copy_error), destination);
    if (too_large(e)) {
      remove_destination(staged);
      if (!held) (void)pursewarden::remove_at(staged.folder.get(), staged.staging_name);
    } else {
      keep_staging();
    }
    return fail(std::move(e));
  }
  if (expected) {
    if (auto checked = check_item(destination, decoded_sum->length(), decoded_sum->hex(), expected->plain, false);
        !checked) {
      keep_staging();
      return fail(std::move(checked).error());
    }
  }

  utility_log()->trace("Removing compressed file: {}", path_debug(staging));
  if (!held) {  // a held body's staging file was never written
    if (auto removed = pursewarden::remove_at(staged.folder.get(), staged.staging_name); !removed) {
      return fail(io_at(std::move(removed).error(), staging));
    }
  }
  const std::uint64_t length = length_of(dest.get());
  utility_log()->info("Fetched file from {} to {}, size: {}", path_debug(staged.remote_path), path_debug(destination),
                      length);
  return length;
}

LResult<std::uint64_t> fetch_file(std::optional<ExpectedItems> expected_items, const fs::path& local_path,
                                  const HttpClient& client, const fs::path& remote_path, ProgressSender progress,
                                  Transfer transfer, Decoding decoding, const FetchBounds& bounds) {
  if (transfer == Transfer::Staged) {
    PW_TRY_ASSIGN(StagedFetch staged, receive_staged(std::move(expected_items), local_path, client, remote_path,
                                                     std::move(progress), decoding, bounds));
    return finish_staged(std::move(staged));
  }

  // Streamed: the body goes straight into the destination; expected items play no part.
  const bool decode = decoding == Decoding::Brotli;
  const ProgressSender sender = std::move(progress);
  PW_TRY_ASSIGN(OpenedFetch opened, open_fetch(local_path, client, remote_path, bounds));
  auto created = opened.root->create(local_path);
  if (!created) return fail(io_at(std::move(created).error(), local_path));
  const pursewarden::Fd dest = std::move(created).value();
  LStatus streamed;
  {
    FileWriter buffered(dest.get(), kFetchBufferSize);
    pursewarden::LimitedWriter limited(buffered, limit_of(bounds.max_size), decode ? "decoded file" : "file");
    if (decode) {
      BrotliDecodingWriter decoder(limited);
      streamed = stream_to_writer(opened.response, local_path, remote_path, decoder, sender);
      if (streamed) {
        if (auto end = decoder.finish(); !end) streamed = fail(io_at(std::move(end).error(), local_path));
      }
    } else {
      streamed = stream_to_writer(opened.response, local_path, remote_path, limited, sender);
    }
  }
  if (!streamed) {
    if (too_large(streamed.error())) (void)opened.root->remove(local_path);
    return fail(std::move(streamed).error());
  }
  const std::uint64_t length = length_of(dest.get());
  utility_log()->info("Fetched file from {} to {}, size: {}", path_debug(remote_path), path_debug(local_path), length);
  return length;
}

}  // namespace tessary
