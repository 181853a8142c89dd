#include "tessary/fetch.hpp"

#include "pursewarden/builder.hpp"
#include "pursewarden/log.hpp"

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::quote;

namespace {

auto utility_log() { return pursewarden::log::get("tessary_launcher_lib::utility"); }

constexpr std::size_t kCopyBuffer = 64 * 1024;

Result<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (w == 0) return fail(IoError::simple(IoError::Kind::WriteZero, "failed to write whole buffer"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Result<int, IoError> open_for_writing(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(IoError::last_os_error());
  return fd;
}

Result<int, IoError> open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::last_os_error());
  return fd;
}

std::uint64_t length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Copies the whole file into the writer (without the final flush).
Result<void, IoError> copy_into(int from, ByteWriter& to) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t r = ::read(from, buffer.data(), buffer.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (r == 0) return {};
    auto w = to.write(buffer.data(), static_cast<std::size_t>(r));
    if (!w) return w;
  }
}

// Compares one file with its expected item; a mismatch is logged, not an error.
LStatus check_item(const fs::path& file, const pursewarden::VersionItem& expected, bool compressed) {
  auto actual = pursewarden::process_version_item(file, fs::path(), pursewarden::BuildMode::Full);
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

FileWriter::FileWriter(int fd, std::size_t buffer) : fd_(fd), buffer_(buffer) {}

FileWriter::~FileWriter() { (void)flush(); }

Result<void, IoError> FileWriter::write(const std::uint8_t* data, std::size_t n) {
  if (buffer_.empty()) return write_all(fd_, data, n);
  if (len_ + n > buffer_.size()) {
    auto f = flush();
    if (!f) return f;
  }
  if (n >= buffer_.size()) return write_all(fd_, data, n);
  std::memcpy(buffer_.data() + len_, data, n);
  len_ += n;
  return {};
}

Result<void, IoError> FileWriter::flush() {
  if (len_ == 0) return {};
  auto w = write_all(fd_, buffer_.data(), len_);
  len_ = 0;
  return w;
}

BrotliDecodingWriter::BrotliDecodingWriter(ByteWriter& inner)
    : inner_(&inner), decoder_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), out_(kFetchBufferSize) {
  if (!decoder_) error_ = IoError::custom(IoError::Kind::OutOfMemory, "cannot create Brotli decoder");
}

BrotliDecodingWriter::~BrotliDecodingWriter() {
  if (decoder_) BrotliDecoderDestroyInstance(decoder_);
}

Result<void, IoError> BrotliDecodingWriter::failed(IoError e) {
  error_ = e;
  return fail(std::move(e));
}

Result<void, IoError> BrotliDecodingWriter::write(const std::uint8_t* data, std::size_t n) {
  if (error_) return fail(*error_);
  if (n == 0) return {};
  started_ = true;
  if (finished_) return failed(IoError::custom(IoError::Kind::InvalidData, "Write after end of stream"));
  std::size_t avail_in = n;
  const std::uint8_t* next_in = data;
  for (;;) {
    std::size_t avail_out = out_.size();
    std::uint8_t* next_out = out_.data();
    const auto result = BrotliDecoderDecompressStream(decoder_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = out_.size() - avail_out;
    if (produced > 0) {
      auto w = inner_->write(out_.data(), produced);
      if (!w) return failed(std::move(w).error());
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_ERROR: return failed(IoError::custom(IoError::Kind::InvalidData, "brotli error"));
      case BROTLI_DECODER_RESULT_SUCCESS:
        finished_ = true;
        if (avail_in > 0) return failed(IoError::custom(IoError::Kind::InvalidData, "Write after end of stream"));
        return {};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return {};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
    }
  }
}

Result<void, IoError> BrotliDecodingWriter::flush() {
  if (error_) return fail(*error_);
  auto f = inner_->flush();
  if (!f) return failed(std::move(f).error());
  return {};
}

Result<void, IoError> BrotliDecodingWriter::finish() {
  if (error_) return fail(*error_);
  if (started_ && !finished_) {
    return failed(IoError::custom(IoError::Kind::UnexpectedEof, "Brotli stream ends before its last block"));
  }
  return {};
}

fs::path staging_path(const fs::path& destination) {
  static std::atomic<std::uint64_t> counter{0};
  char unique[48];
  std::snprintf(unique, sizeof unique, ".%lx-%llx.tmp", static_cast<unsigned long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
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

LResult<std::uint64_t> fetch_file(std::optional<ExpectedItems> expected_items, const fs::path& local_path,
                                  const HttpClient& client, const fs::path& remote_path, ProgressSender progress,
                                  bool stream, bool decode) {
  const ProgressSender sender = std::move(progress);

  if (const fs::path parent = local_path.parent_path(); !parent.empty()) {
    // Only a missing parent is created; anything else in its place fails when the file is opened.
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return fail(io_error(IoError::from_error_code(ec), path_text(parent)));
    }
  }

  PW_TRY_ASSIGN(Response response, get_resource(client, remote_path.native()));
  utility_log()->trace("Fetching file {} from remote {}", path_debug(local_path), path_debug(remote_path));

  std::uint64_t length = 0;
  if (stream) {
    auto opened = open_for_writing(local_path);
    if (!opened) return fail(io_at(std::move(opened).error(), local_path));
    UniqueFd dest(*opened);
    FileWriter buffered(dest.get());
    if (decode) {
      BrotliDecodingWriter decoder(buffered);
      PW_TRY(stream_to_writer(response, local_path, remote_path, decoder, sender));
      auto end = decoder.finish();
      if (!end) return fail(io_at(std::move(end).error(), local_path));
    } else {
      PW_TRY(stream_to_writer(response, local_path, remote_path, buffered, sender));
    }
    length = length_of(dest.get());
  } else {
    const fs::path staging = staging_path(local_path);
    {
      auto opened = open_for_writing(staging);
      if (!opened) return fail(io_at(std::move(opened).error(), staging));
      UniqueFd staged(*opened);
      FileWriter buffered(staged.get());
      PW_TRY(stream_to_writer(response, staging, remote_path, buffered, sender));
    }

    auto opened = open_for_writing(local_path);
    if (!opened) return fail(io_at(std::move(opened).error(), local_path));
    UniqueFd dest(*opened);
    utility_log()->info("Decompressing {} into {}", path_debug(staging), path_debug(local_path));
    {
      auto reopened = open_for_reading(staging);
      if (!reopened) return fail(io_at(std::move(reopened).error(), staging));
      UniqueFd source(*reopened);

      if (expected_items) PW_TRY(check_item(staging, expected_items->compressed, true));

      FileWriter direct(dest.get(), 0);
      if (decode) {
        BrotliDecodingWriter decoder(direct);
        auto copied = copy_into(source.get(), decoder);
        if (copied) copied = decoder.flush();
        if (copied) copied = decoder.finish();
        if (!copied) return fail(io_at(std::move(copied).error(), local_path));
      } else {
        auto copied = copy_into(source.get(), direct);
        if (!copied) return fail(io_at(std::move(copied).error(), local_path));
      }
    }

    if (expected_items) PW_TRY(check_item(local_path, expected_items->plain, false));

    utility_log()->trace("Removing compressed file: {}", path_debug(staging));
    if (::unlink(staging.c_str()) != 0) return fail(io_at(IoError::last_os_error(), staging));
    length = length_of(dest.get());
  }

  utility_log()->info("Fetched file from {} to {}, size: {}", path_debug(remote_path), path_debug(local_path), length);
  return length;
}

}  // namespace tessary
