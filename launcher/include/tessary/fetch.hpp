#pragma once
// Fetching one content file into place: streamed or staged, optionally Brotli-decoded,
// with size and checksum checks against the manifest's items.
#include "pursewarden/brotli_stream.hpp"
#include "pursewarden/file.hpp"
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

namespace tessary {

inline constexpr std::size_t kFetchBufferSize = 8192;

// What the file must be after decoding (`plain`) and what the body is as the host stores it.
struct ExpectedItems {
  pursewarden::VersionItem plain;
  pursewarden::VersionItem compressed;
};

// The byte sinks of the file layer.
using pursewarden::ByteWriter;
using BrotliDecodingWriter = pursewarden::BrotliSink;
using FileWriter = pursewarden::FdWriter;

// The staging file of a destination: in its folder, its own name with a part unique to
// this process and call, and the extension "tmp". Never equal to the destination.
fs::path staging_path(const fs::path& destination);

// Copies the body into the writer, reporting each chunk as Bytes (its length as it arrived),
// and flushes the writer at the end. A body error is RequestError with the remote path;
// a write error is IOError with `path`.
LStatus stream_to_writer(Response& response, const fs::path& path, const fs::path& remote_path, ByteWriter& writer,
                         const ProgressSender& progress);

// How the body reaches the destination: straight into it, or staged in a file beside it first.
enum class Transfer { Streamed, Staged };
// Whether the body is Brotli-decoded on its way.
enum class Decoding { Brotli, None };

// Where a fetch may write and how much.
struct FetchBounds {
  // The folder the destination lies below: its files and folders are made through it and no
  // link in it is followed (a link in the way is removed, never its target). Empty: the
  // destination's own folder, created when missing.
  fs::path root;
  // The most bytes the file may have (after decoding); one more fails with FileTooLarge and
  // the partial file (and its staging file) is removed.
  std::optional<std::uint64_t> max_size;
};

// Fetches the content path `remote_path` into `local_path` (its folders are created).
// Streamed: straight into the destination; Staged: the body is staged first and then
// copied (decoded when Brotli) into the destination, checked against `expected_items`
// when given, and the staging file deleted. Returns the destination's length. `progress`
// is dropped when the call ends.
LResult<std::uint64_t> fetch_file(std::optional<ExpectedItems> expected_items, const fs::path& local_path,
                                  const HttpClient& client, const fs::path& remote_path, ProgressSender progress,
                                  Transfer transfer, Decoding decoding = Decoding::Brotli,
                                  const FetchBounds& bounds = {});

}  // namespace tessary
