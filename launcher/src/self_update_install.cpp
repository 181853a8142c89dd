// The install of an update: the replacement of the launcher's executable and the restart.
#include "tessary/self_update.hpp"

#include "pursewarden/file.hpp"
#include "pursewarden/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fstream>
#include <iterator>
#include <vector>

namespace tessary {

namespace fs = std::filesystem;

namespace {

UpdateError os_error(const std::string& what, const fs::path& path, const pursewarden::IoError& e) {
  return UpdateError{what + " " + path.string() + ": " + e.text()};
}

// The mode bits of the regular file at `path`.
UResult<mode_t> file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(os_error("cannot read", path, pursewarden::IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) return fail(UpdateError{path.string() + " is not a regular file"});
  return st.st_mode & 07777;
}

}  // namespace

// The target must be a regular file before a temporary is made beside it, in the same folder, so
// the later rename stays within one file system.
UResult<ReplacementFile> ReplacementFile::create(const fs::path& target) {
  PW_TRY(file_mode(target));
  auto temp = pursewarden::create_temp_beside(target);
  if (!temp) return fail(os_error("cannot create a file beside", target, temp.error()));
  return ReplacementFile(target, std::move(temp->path), temp->fd.release());
}

// Takes over the descriptor and leaves the other object closed.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;  // nothing left for the moved-from object to remove
}

// A replacement that was never committed deletes its temporary file.
ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

UResult<void> ReplacementFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(UpdateError{"the file " + path_.string() + " is closed"});
  if (auto written = pursewarden::write_all(fd_, bytes.data(), bytes.size()); !written)
    return fail(os_error("cannot write", path_, written.error()));
  return {};
}

// Copies the target's current mode to the new file, flushes the data, closes it, then renames it
// over the target, so the executable is either the old file or the complete new one. A failure
// before the rename leaves the target untouched, and the destructor removes the temporary.
UResult<void> ReplacementFile::commit() {
  if (fd_ < 0) return fail(UpdateError{"the file " + path_.string() + " is closed"});
  PW_TRY_ASSIGN(mode_t mode, file_mode(target_));
  if (::fchmod(fd_, mode) != 0)
    return fail(os_error("cannot set the mode of", path_, pursewarden::IoError::last_os_error()));
  if (auto synced = pursewarden::sync_fd(fd_); !synced) return fail(os_error("cannot sync", path_, synced.error()));
  // fd_ becomes -1 whether or not close succeeds, so a failed commit cannot be retried on this
  // object.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(os_error("cannot close", path_, pursewarden::IoError::last_os_error()));
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return fail(os_error("cannot replace", target_, pursewarden::IoError::last_os_error()));
  committed_ = true;
  // The rename is done; a folder that cannot be synced leaves it to the file system's own pace.
  if (auto synced = pursewarden::sync_folder(target_.parent_path()); !synced)
    pursewarden::log::get("tessary_launcher_lib")
        ->warn("Cannot sync the folder {}: {}", target_.parent_path().string(), synced.error().text());
  return {};
}

// Rebuilds the arguments from the NUL-separated /proc/self/cmdline, falling back to the executable
// alone when that gives none, then replaces the process image. execv returns only on failure.
UResult<void> restart_process(const fs::path& executable) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Log and stdio buffers are flushed first, since the replaced process runs no destructors or
  // exit handlers.
  pursewarden::log::get("tessary_launcher_lib")->flush();
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return fail(os_error("cannot start", executable, pursewarden::IoError::last_os_error()));
}

}  // namespace tessary
