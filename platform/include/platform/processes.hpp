#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

struct ProcessEntry {
    int pid = 0;
    unsigned uid = 0;   // real user id
    std::string name;   // the executable's file name, complete (not the kernel's 15-byte name)

    bool operator==(const ProcessEntry&) const = default;
};

class ProcessTable {
public:
    virtual ~ProcessTable();
    // The running processes in pid order; processes without a name are left out.
    virtual std::vector<ProcessEntry> list_processes() const = 0;
    // The entries of list_processes() whose name `keep` accepts; a table may skip reading more of
    // the processes it leaves out.
    using NameFilter = std::function<bool(std::string_view name)>;
    virtual std::vector<ProcessEntry> list_processes_named(const NameFilter& keep) const;
    // Kills the process (no request to close, no grace period) and waits until it has ended or a
    // bounded wait has passed. True when it ended; false when it could not be killed, or is still
    // there after the wait, or the pid no longer names the listed process.
    virtual bool terminate(const ProcessEntry& process) const = 0;
    // The user running the launcher, and the launcher's own process.
    virtual unsigned current_uid() const = 0;
    virtual int current_pid() const = 0;
};

// This machine's processes (/proc).
const ProcessTable& system_processes();

namespace linux_processes {

// The file name of the first argument of a /proc/<pid>/cmdline text; '/' and '\' both separate
// (a Windows program run through Wine shows its Windows path there). Empty when there is none.
std::string name_from_cmdline(std::string_view cmdline);

// The file name of an /proc/<pid>/exe link target, without the kernel's " (deleted)" mark.
std::string name_from_exe(std::string_view target);

// One process of a proc tree, or no entry when it has gone, has no name or its name is not kept
// (its status is then not read).
bool read_process(const std::filesystem::path& proc_root, int pid, ProcessEntry& out,
                  const ProcessTable::NameFilter& keep = {});

// SIGKILL through a pidfd, then wait up to `wait` for the process to end.
bool kill_and_wait(const ProcessEntry& process, std::chrono::milliseconds wait);

}  // namespace linux_processes

}  // namespace tessary::platform
