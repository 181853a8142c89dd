#pragma once
// Fetching one content file into place: streamed or staged, optionally Brotli-decoded,
// with size and checksum checks against the manifest's items.
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"
#include "tessary/error.hpp"
#include "tessary/http.hpp"
#include "tessary/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

struct BrotliDecoderStateStruct;

namespace tessary {

inline constexpr std::size_t kFetchBufferSize = 8192;

// What the file must be after decoding (`plain`) and what the body is as the host stores it.
struct ExpectedItems {
  pursewarden::VersionItem plain;
  pursewarden::VersionItem compressed;
};

// A sink for body bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void, IoError> write(const std::uint8_t* data, std::size_t n) = 0;
  virtual Result<void, IoError> flush() = 0;
};

// Writes to a borrowed file descriptor, through a buffer of `buffer` bytes (0: none).
// What is still buffered when it goes is written out then (errors ignored), so a failed
// transfer leaves every byte it received.
class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(int fd, std::size_t buffer = kFetchBufferSize);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override;
  Result<void, IoError> flush() override;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t len_ = 0;
};

// Decodes a Brotli stream (RFC 7932) written into it and passes the decoded bytes on to
// `inner` through an output buffer of 8,192 bytes. Corrupt data fails with "brotli error",
// bytes after the end of the stream with "Write after end of stream". Errors are sticky.
class BrotliDecodingWriter final : public ByteWriter {
 public:
  explicit BrotliDecodingWriter(ByteWriter& inner);
  ~BrotliDecodingWriter() override;
  BrotliDecodingWriter(const BrotliDecodingWriter&) = delete;
  BrotliDecodingWriter& operator=(const BrotliDecodingWriter&) = delete;

  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override;
  // Flushes `inner`; the decoder holds no output back.
  Result<void, IoError> flush() override;
  // The end of the input: a stream that stopped before its last block is an error.
  // Nothing written at all counts as an empty file.
  Result<void, IoError> finish();
  bool finished() const { return finished_; }

 private:
  Result<void, IoError> failed(IoError e);

  ByteWriter* inner_;
  BrotliDecoderStateStruct* decoder_ = nullptr;
  std::vector<std::uint8_t> out_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<IoError> error_;
};

// The staging file of a destination: in its folder, its own name with a part unique to
// this process and call, and the extension "tmp". Never equal to the destination.
fs::path staging_path(const fs::path& destination);

// Copies the body into the writer, reporting each chunk as Bytes (its length as it arrived),
// and flushes the writer at the end. A body error is RequestError with the remote path;
// a write error is IOError with `path`.
LStatus stream_to_writer(Response& response, const fs::path& path, const fs::path& remote_path, ByteWriter& writer,
                         const ProgressSender& progress);

// Fetches the content path `remote_path` into `local_path` (its folders are created).
// `stream`: straight into the destination; otherwise the body is staged first and then
// copied (decoded when `decode`) into the destination, checked against `expected_items`
// when given, and the staging file deleted. Returns the destination's length. `progress`
// is dropped when the call ends.
LResult<std::uint64_t> fetch_file(std::optional<ExpectedItems> expected_items, const fs::path& local_path,
                                  const HttpClient& client, const fs::path& remote_path, ProgressSender progress,
                                  bool stream, bool decode = true);

}  // namespace tessary
