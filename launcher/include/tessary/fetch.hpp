#pragma once
// Fetching one content file into place: streamed or staged, optionally Brotli-decoded,
// with size and checksum checks against the manifest's items.
#include "pursewarden/beneath.hpp"
#include "pursewarden/brotli_stream.hpp"
#include "pursewarden/file.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"
#include "tessary/disk_permits.hpp"
#include "tessary/error.hpp"
#include "tessary/http.hpp"
#include "tessary/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
  FetchBounds() = default;
  FetchBounds(fs::path root_folder, std::optional<std::uint64_t> max,
              std::shared_ptr<const pursewarden::Beneath> opened = {}, DiskWritesPtr disk_writes = {})
      : root(std::move(root_folder)), max_size(max), opened_root(std::move(opened)), writes(std::move(disk_writes)) {}

  // The folder the destination lies below: its files and folders are made through it and no
  // link in it is followed (a link in the way is removed, never its target). Empty: the
  // destination's own folder, created when missing.
  fs::path root;
  // The most bytes the file may have (after decoding); one more fails with FileTooLarge and
  // the partial file (and its staging file) is removed.
  std::optional<std::uint64_t> max_size;
  // `root` opened once for the many fetches of one operation; used in its place when given.
  std::shared_ptr<const pursewarden::Beneath> opened_root;
  // When given, a staged fetch writes only under one of its disk permits, and its staging
  // file holds one of its staging permits (see DiskWrites). A body the expected items call
  // long takes both before it is asked for; a short one is held in memory and takes them only
  // if it turns out long. A file of a few MiB is decoded in memory before its disk permit is
  // taken. None: the caller bounds its writes itself.
  DiskWritesPtr writes;
};

// A body received into its staging file and not yet decoded into place: fetch_file's staged
// mode, cut where the transfer ends. Dropping it leaves the staging file as it is.
struct StagedFetch {
  std::shared_ptr<const pursewarden::Beneath> root;
  // The staging file's folder, open once the file is made, and the names in it.
  pursewarden::Fd folder;
  std::string staging_name;
  // Set when the destination lies in the same folder (always, but for odd paths).
  std::optional<std::string> destination_name;
  // A short body, held in memory in place of a staging file (one is written only when the
  // fetch fails, with what a staging file would hold).
  std::optional<std::string> held_body;
  fs::path destination;
  fs::path staging;
  fs::path remote_path;
  std::optional<ExpectedItems> expected_items;
  Decoding decoding = Decoding::Brotli;
  std::optional<std::uint64_t> max_size;
  // The fetch's disk permits, if bounded, and the staging permit its staging file holds.
  DiskWritesPtr writes;
  Permits::Permit staging_permit;
  // Kept until the fetch ends.
  ProgressSender progress;
};

// The transfer half of a staged fetch_file: folders, request and the body into its staging
// file, or, for a short body, into memory. The response (and with it the connection) is
// given back before it returns. On a failure what arrived is in the staging file.
LResult<StagedFetch> receive_staged(std::optional<ExpectedItems> expected_items, const fs::path& local_path,
                                    const HttpClient& client, const fs::path& remote_path, ProgressSender progress,
                                    Decoding decoding = Decoding::Brotli, const FetchBounds& bounds = {});

// The local half: the staged body checked and decoded into the destination, which is checked
// from the bytes written into it, then the staging file deleted; the writes hold one disk
// permit of the fetch's bounds, when it has them. Returns the destination's length.
LResult<std::uint64_t> finish_staged(StagedFetch staged);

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
