/*
 * Lists and kills processes through /proc. The private list walks /proc, keeps the entries whose
 * names parse as positive pids and builds each entry with read_process, then sorts the result by
 * pid. read_process takes the name from cmdline or else from the exe link, applies the optional
 * name filter, then reads the real uid from status. terminate goes through kill_and_wait: it pins
 * the process with a pidfd, checks that the process still matches the listed entry, sends SIGKILL
 * through the pidfd and polls until the process ends or the wait runs out.
 */
#include "platform/processes.hpp"

#include "pursewarden/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace tessary::platform {

namespace fs = std::filesystem;

ProcessTable::~ProcessTable() = default;

// Generic fallback that lists everything and then erases the rejected entries. The Linux class
// overrides it to filter while reading, so rejected processes never get their status read.
std::vector<ProcessEntry> ProcessTable::list_processes_named(const NameFilter& keep) const {
    std::vector<ProcessEntry> list = list_processes();
    std::erase_if(list, [&](const ProcessEntry& p) { return !keep(p.name); });
    return list;
}

namespace linux_processes {

namespace {

std::string file_name(std::string_view path, bool windows_separators) {
    // Command-line names also split at backslashes, while exe targets split only at '/'.
    const std::size_t slash = path.find_last_of(windows_separators ? "/\\" : "/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool read_text(const fs::path& file, std::string& out) {
    // Reads with no size cap. On failure out is left unchanged.
    auto text = pursewarden::read_whole_file(file, UINT64_MAX);
    if (!text) return false;
    out = std::move(text).value();
    return true;
}

bool parse_pid(std::string_view text, int& pid) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Rejects trailing characters, zero and negatives, so /proc entries such as "self" are not
    // taken as pids.
    return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

// The real uid from the "Uid:" line of /proc/<pid>/status.
bool read_uid(const fs::path& status_file, unsigned& uid) {
    std::string status;
    if (!read_text(status_file, status)) return false;
    // Searching for the newline before "Uid:" anchors the match to a line start. Only the first
    // number after it, the real uid, is read.
    const std::size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    // 5 is the length of "\nUid:".
    std::size_t p = at + 5;
    while (p < status.size() && (status[p] == '\t' || status[p] == ' ')) ++p;
    const auto [end, ec] = std::from_chars(status.data() + p, status.data() + status.size(), uid);
    return ec == std::errc();
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Closes the pidfd at scope end.
struct PidFd {
    // Negative when pidfd_open failed; nothing is closed then.
    int fd;
    ~PidFd() { if (fd >= 0) ::close(fd); }
};

}  // namespace

// Keeps argv[0], the text before the first NUL, and takes the part after its last '/' or '\'.
// Example: "/usr/bin/python3\0script.py" gives "python3". An empty cmdline gives an empty name.
std::string name_from_cmdline(std::string_view cmdline) {
    const std::size_t nul = cmdline.find('\0');
    return file_name(cmdline.substr(0, nul), true);
}

std::string name_from_exe(std::string_view target) {
    // The kernel appends " (deleted)" to the exe link of a removed binary; it is dropped so that
    // "/opt/app/run (deleted)" gives "run".
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() >= deleted.size() && target.substr(target.size() - deleted.size()) == deleted)
        target.remove_suffix(deleted.size());
    return file_name(target, false);
}

bool read_process(const fs::path& proc_root, int pid, ProcessEntry& out, const ProcessTable::NameFilter& keep) {
    const fs::path dir = proc_root / std::to_string(pid);
    ProcessEntry entry;
    entry.pid = pid;
    std::string cmdline;
    if (read_text(dir / "cmdline", cmdline)) entry.name = name_from_cmdline(cmdline);
    // Falls back to the exe link when cmdline is unreadable or its first argument is empty.
    if (entry.name.empty()) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(dir / "exe", ec);
        if (!ec) entry.name = name_from_exe(target.native());
    }
    if (entry.name.empty()) return false;  // kernel threads, zombies
    // The filter runs before the status read, so rejected processes cost no further file access.
    if (keep && !keep(entry.name)) return false;
    if (!read_uid(dir / "status", entry.uid)) return false;  // gone meanwhile
    out = std::move(entry);
    return true;
}

bool kill_and_wait(const ProcessEntry& process, std::chrono::milliseconds wait) {
    // Opening the pidfd before re-reading the entry pins that process. If the check below passes,
    // the signal cannot reach another process that later takes the same pid.
    const PidFd pidfd{pidfd_open(process.pid)};
    if (pidfd.fd < 0) return false;
    // The pid may have been reused since the list was read: kill only the process it names.
    ProcessEntry now;
    // The fresh entry is compared with the listed one through ProcessEntry's equality. A process
    // that vanished, or whose entry differs, is left alone.
    if (!read_process("/proc", process.pid, now) || now != process) return false;
    if (pidfd_send_signal(pidfd.fd, SIGKILL) != 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The kill was sent, but the end was not seen within wait.
        if (left.count() <= 0) return false;
        pollfd p{pidfd.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;  // readable once the process has ended
        // A poll interrupted by a signal is retried with the time still left. n == 0 means the
        // timeout passed, and the next turn returns false.
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace linux_processes

namespace {

// How long terminate waits for a killed process to end.
constexpr std::chrono::milliseconds termination_wait{5000};

class LinuxProcesses final : public ProcessTable {
public:
    // An empty filter keeps every named process, because read_process calls keep only when it is
    // set.
    std::vector<ProcessEntry> list_processes() const override { return list({}); }

    std::vector<ProcessEntry> list_processes_named(const NameFilter& keep) const override { return list(keep); }

    bool terminate(const ProcessEntry& process) const override {
        return linux_processes::kill_and_wait(process, termination_wait);
    }

    unsigned current_uid() const override { return ::getuid(); }
    int current_pid() const override { return ::getpid(); }

private:
    static std::vector<ProcessEntry> list(const NameFilter& keep) {
        std::vector<ProcessEntry> found;
        DIR* dir = ::opendir("/proc");
        if (!dir) return found;
        // Non-numeric entries fail parse_pid. Processes that end mid-scan fail read_process and
        // are skipped.
        while (const dirent* e = ::readdir(dir)) {
            int pid = 0;
            ProcessEntry entry;
            if (linux_processes::parse_pid(e->d_name, pid) && linux_processes::read_process("/proc", pid, entry, keep))
                found.push_back(std::move(entry));
        }
        ::closedir(dir);
        // readdir gives no set order, so the list is sorted by pid.
        std::sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
        return found;
    }
};

}  // namespace

const ProcessTable& system_processes() {
    static const LinuxProcesses processes;
    return processes;
}

}  // namespace tessary::platform
