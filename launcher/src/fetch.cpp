#include "tessary/fetch.hpp"

#include "pursewarden/beneath.hpp"
#include "pursewarden/builder.hpp"
#include "pursewarden/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;
using pursewarden::quote;

namespace {

auto utility_log() { return pursewarden::log::get("tessary_launcher_lib::utility"); }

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
                                  Transfer transfer, Decoding decoding, const FetchBounds& bounds) {
  const bool decode = decoding == Decoding::Brotli;
  const ProgressSender sender = std::move(progress);

  fs::path root = bounds.root;
  const fs::path& destination = local_path;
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
  }
  if (!bounds.root.empty()) {
    // A folder pruned empty by an earlier removal is made again; a link stays and is refused.
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) {
      fs::create_directories(root, ec);
      if (ec) return fail(io_error(IoError::from_error_code(ec), path_text(root)));
    }
  }
  auto opened_root = pursewarden::Beneath::open(root);
  if (!opened_root) return fail(io_at(std::move(opened_root).error(), root));
  const pursewarden::Beneath folder = std::move(opened_root).value();

  PW_TRY_ASSIGN(Response response, get_resource(client, remote_path.native()));
  utility_log()->trace("Fetching file {} from remote {}", path_debug(local_path), path_debug(remote_path));

  // A file that passes its expected size is not kept: what was written of it goes.
  const std::uint64_t limit = bounds.max_size.value_or(std::numeric_limits<std::uint64_t>::max());
  auto too_large = [&](const LauncherError& e, std::initializer_list<const fs::path*> written) {
    const auto* io = e.kind() == LauncherError::Kind::IOError ? &e.io_error() : nullptr;
    if (!io || io->kind() != IoError::Kind::FileTooLarge) return;
    for (const fs::path* p : written) (void)folder.remove(*p);
  };

  std::uint64_t length = 0;
  if (transfer == Transfer::Streamed) {
    auto opened = folder.create(destination);
    if (!opened) return fail(io_at(std::move(opened).error(), local_path));
    const pursewarden::Fd dest = std::move(opened).value();
    LStatus streamed;
    {
      FileWriter buffered(dest.get(), kFetchBufferSize);
      pursewarden::LimitedWriter limited(buffered, limit, decode ? "decoded file" : "file");
      if (decode) {
        BrotliDecodingWriter decoder(limited);
        streamed = stream_to_writer(response, local_path, remote_path, decoder, sender);
        if (streamed) {
          if (auto end = decoder.finish(); !end) streamed = fail(io_at(std::move(end).error(), local_path));
        }
      } else {
        streamed = stream_to_writer(response, local_path, remote_path, limited, sender);
      }
    }
    if (!streamed) {
      too_large(streamed.error(), {&destination});
      return fail(std::move(streamed).error());
    }
    length = length_of(dest.get());
  } else {
    const fs::path staging = staging_path(destination);
    {
      auto opened = folder.create(staging);
      if (!opened) return fail(io_at(std::move(opened).error(), staging));
      const pursewarden::Fd staged = std::move(opened).value();
      FileWriter buffered(staged.get(), kFetchBufferSize);
      PW_TRY(stream_to_writer(response, staging, remote_path, buffered, sender));
    }

    auto opened = folder.create(destination);
    if (!opened) return fail(io_at(std::move(opened).error(), local_path));
    const pursewarden::Fd dest = std::move(opened).value();
    utility_log()->info("Decompressing {} into {}", path_debug(staging), path_debug(local_path));
    {
      auto reopened = folder.open_read(staging);
      if (!reopened) return fail(io_at(std::move(reopened).error(), staging));
      const pursewarden::Fd source_fd = std::move(reopened).value();
      pursewarden::FdSource source(source_fd.get());

      if (expected_items) PW_TRY(check_item(staging, expected_items->compressed, true));

      FileWriter direct(dest.get(), 0);
      pursewarden::LimitedWriter limited(direct, limit, decode ? "decoded file" : "file");
      auto copied = [&]() -> Result<void, IoError> {
        if (!decode) {
          PW_TRY(pursewarden::copy(source, limited));
          return {};
        }
        BrotliDecodingWriter decoder(limited);
        PW_TRY(pursewarden::copy(source, decoder));
        PW_TRY(decoder.flush());
        return decoder.finish();
      }();
      if (!copied) {
        LauncherError e = io_at(std::move(copied).error(), local_path);
        too_large(e, {&destination, &staging});
        return fail(std::move(e));
      }
    }

    if (expected_items) PW_TRY(check_item(local_path, expected_items->plain, false));

    utility_log()->trace("Removing compressed file: {}", path_debug(staging));
    if (auto removed = folder.remove(staging); !removed) return fail(io_at(std::move(removed).error(), staging));
    length = length_of(dest.get());
  }

  utility_log()->info("Fetched file from {} to {}, size: {}", path_debug(remote_path), path_debug(local_path), length);
  return length;
}

}  // namespace tessary
