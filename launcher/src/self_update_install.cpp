// The install of an update: the replacement of the launcher's executable and the restart.
#include "tessary/self_update.hpp"

#include "pursewarden/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace tessary {

namespace fs = std::filesystem;

namespace {

UpdateError os_error(const std::string& what, const fs::path& path, int err) {
  return UpdateError{what + " " + path.string() + ": " + std::strerror(err)};
}

// The mode bits of the regular file at `path`.
UResult<mode_t> file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("cannot read", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(UpdateError{path.string() + " is not a regular file"});
  return st.st_mode & 07777;
}

}  // namespace

UResult<ReplacementFile> ReplacementFile::create(const fs::path& target) {
  PW_TRY(file_mode(target));
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error("cannot create a file beside", target, errno));
  return ReplacementFile(target, fs::path(name), fd);
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;  // nothing left for the moved-from object to remove
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

UResult<void> ReplacementFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(UpdateError{"the file " + path_.string() + " is closed"});
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("cannot write", path_, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

UResult<void> ReplacementFile::commit() {
  if (fd_ < 0) return fail(UpdateError{"the file " + path_.string() + " is closed"});
  PW_TRY_ASSIGN(mode_t mode, file_mode(target_));
  if (::fchmod(fd_, mode) != 0) return fail(os_error("cannot set the mode of", path_, errno));
  if (::fsync(fd_) != 0) return fail(os_error("cannot sync", path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(os_error("cannot close", path_, errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(os_error("cannot replace", target_, errno));
  committed_ = true;
  // The rename is done; a folder that cannot be synced leaves it to the file system's own pace.
  const fs::path folder = target_.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0)
    pursewarden::log::get("tessary_launcher_lib")
        ->warn("Cannot sync the folder {}: {}", folder.string(), std::strerror(errno));
  if (dir >= 0) ::close(dir);
  return {};
}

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
  pursewarden::log::get("tessary_launcher_lib")->flush();
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return fail(os_error("cannot start", executable, errno));
}

}  // namespace tessary
