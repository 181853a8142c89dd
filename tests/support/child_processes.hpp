#pragma once
// Real child processes (sleep under a chosen first argument), killed and reaped at the end;
// and a program run to its end.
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

// Runs a program (looked up on PATH unless the name has a '/') and waits for it: its exit
// status, or -1 when it could not be started or did not exit by itself.
inline int run_to_end(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessary::testing
