#include "tessary/fetch.hpp"

#include "pursewarden/builder.hpp"
#include "pursewarden/log.hpp"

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

Result<pursewarden::Fd, IoError> open_for_writing(const fs::path& path) {
  return pursewarden::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

std::uint64_t length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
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
                                  Transfer transfer, Decoding decoding) {
  const bool decode = decoding == Decoding::Brotli;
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
  if (transfer == Transfer::Streamed) {
    auto opened = open_for_writing(local_path);
    if (!opened) return fail(io_at(std::move(opened).error(), local_path));
    const pursewarden::Fd dest = std::move(opened).value();
    FileWriter buffered(dest.get(), kFetchBufferSize);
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
      const pursewarden::Fd staged = std::move(opened).value();
      FileWriter buffered(staged.get(), kFetchBufferSize);
      PW_TRY(stream_to_writer(response, staging, remote_path, buffered, sender));
    }

    auto opened = open_for_writing(local_path);
    if (!opened) return fail(io_at(std::move(opened).error(), local_path));
    const pursewarden::Fd dest = std::move(opened).value();
    utility_log()->info("Decompressing {} into {}", path_debug(staging), path_debug(local_path));
    {
      auto reopened = pursewarden::open_file(staging, O_RDONLY);
      if (!reopened) return fail(io_at(std::move(reopened).error(), staging));
      const pursewarden::Fd source_fd = std::move(reopened).value();
      pursewarden::FdSource source(source_fd.get());

      if (expected_items) PW_TRY(check_item(staging, expected_items->compressed, true));

      FileWriter direct(dest.get(), 0);
      if (decode) {
        BrotliDecodingWriter decoder(direct);
        auto decoded = [&]() -> Result<void, IoError> {
          PW_TRY(pursewarden::copy(source, decoder));
          PW_TRY(decoder.flush());
          return decoder.finish();
        }();
        if (!decoded) return fail(io_at(std::move(decoded).error(), local_path));
      } else {
        auto copied = pursewarden::copy(source, direct);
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
