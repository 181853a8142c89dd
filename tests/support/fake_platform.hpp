/*
 * Test doubles for the platform interfaces. Each override answers from fields the test fills in,
 * and the process table and opener also keep a record that the test reads back. Their const
 * overrides change mutable state under a mutex, so calls from several threads are recorded one at
 * a time.
 */
#pragma once
// Platform doubles: set the machine's answers in a test, and see what the code asked of it.
#include "platform/known_folders.hpp"
#include "platform/memory.hpp"
#include "platform/opener.hpp"
#include "platform/processes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary::testing {

class FakeMemory final : public platform::MemoryInfo {
public:
    // status is public, so a test can change it between calls, and memory_status() returns the
    // current value by copy.
    explicit FakeMemory(platform::MemoryStatus status = {}) : status(status) {}
    platform::MemoryStatus memory_status() const override { return status; }
    platform::MemoryStatus status;
};

// A process table; terminate() takes a process out of it unless its pid is listed as unkillable.
class FakeProcessTable final : public platform::ProcessTable {
public:
    FakeProcessTable(unsigned uid, int pid, std::vector<platform::ProcessEntry> processes = {})
        : uid_(uid), pid_(pid), processes_(std::move(processes)) {}

    std::vector<platform::ProcessEntry> list_processes() const override {
        std::lock_guard lock(mutex_);
        return processes_;
    }
    // Every pid is recorded before the unkillable check, including unkillable ones. A killable
    // process is erased by equality, so each entry equal to it leaves the table.
    bool terminate(const platform::ProcessEntry& process) const override {
        std::lock_guard lock(mutex_);
        terminated_.push_back(process.pid);
        if (unkillable.count(process.pid)) return false;
        std::erase(processes_, process);
        return true;
    }
    unsigned current_uid() const override { return uid_; }
    int current_pid() const override { return pid_; }

    // A copy of the pids passed to terminate, in call order.
    std::vector<int> terminated() const {
        std::lock_guard lock(mutex_);
        return terminated_;
    }

    std::set<int> unkillable;

private:
    unsigned uid_;
    int pid_;
    mutable std::mutex mutex_;
    // Mutable so that the const terminate() can remove entries and record pids.
    mutable std::vector<platform::ProcessEntry> processes_;
    mutable std::vector<int> terminated_;
};

class FakeKnownFolders final : public platform::KnownFolders {
public:
    FakeKnownFolders() = default;
    explicit FakeKnownFolders(std::map<platform::KnownFolder, std::filesystem::path> folders)
        : folders(std::move(folders)) {}
    // A folder missing from the map answers nullopt.
    std::optional<std::filesystem::path> find(platform::KnownFolder folder) const override {
        const auto it = folders.find(folder);
        if (it == folders.end()) return std::nullopt;
        return it->second;
    }
    std::map<platform::KnownFolder, std::filesystem::path> folders;
};

// Records what it was asked to open; fails with `error` when that is set.
class FakeOpener final : public platform::Opener {
public:
    // Records the folder's native path text.
    std::optional<std::string> open_folder(const std::filesystem::path& folder) const override {
        return record(folder.native());
    }
    std::optional<std::string> open_uri(std::string_view uri) const override { return record(std::string(uri)); }

    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    std::optional<std::string> error;

private:
    // When error is set, it is returned and nothing is recorded, so opened() lists only successful
    // opens.
    std::optional<std::string> record(std::string target) const {
        std::lock_guard lock(mutex_);
        if (error) return error;
        opened_.push_back(std::move(target));
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> opened_;
};

}  // namespace tessary::testing
