#pragma once
// Real child processes (sleep under a chosen first argument), killed and reaped at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace tessary::testing {

class ChildProcesses {
public:
    ChildProcesses() = default;
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
    ~ChildProcesses() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A sleeping child whose first argument is `argv0`; 0 when it could not be started.
    pid_t spawn(const std::string& argv0) {
        char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("60"), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return 0;
        pids_.push_back(pid);
        return pid;
    }
    // Reaped without blocking: true when the child had ended.
    bool ended(pid_t pid) {
        if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return true;
    }

private:
    std::vector<pid_t> pids_;
};

}  // namespace tessary::testing
