/*
 * Tests how process names are derived from a command line or an executable path, then lists,
 * filters and terminates real child processes. ChildProcesses spawns sleepers whose first argument
 * is chosen by the test. The process table must report them under that name and under the caller's
 * uid. terminate must refuse an entry whose name no longer matches, and must end the processes
 * quickly when the entry does match.
 */
#include "platform/processes.hpp"

#include "child_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tessary::platform;
using namespace std::string_literals;

// The name is the text after the last '/' or '\' of the first NUL-terminated argument. A command
// line without a terminator is taken whole. An empty one gives an empty name.
TEST(ProcessesTest, NameIsTheFileNameOfTheFirstArgumentElseOfTheExecutable) {
    const struct {
        std::string cmdline;
        std::string name;
    } cmdlines[] = {
        {"/usr/bin/some-rather-long-program-name\0--flag\0"s, "some-rather-long-program-name"},
        {"Z:\\home\\u\\Games\\Morrowgale.exe\0"s, "Morrowgale.exe"},
        {"C:\\x/UnityCrashHandler64.exe\0-p\0"s, "UnityCrashHandler64.exe"},
        {"bash\0"s, "bash"},
        {"no-terminator"s, "no-terminator"},
        {""s, ""},
    };
    for (const auto& c : cmdlines) EXPECT_EQ(linux_processes::name_from_cmdline(c.cmdline), c.name) << c.cmdline;

    // For the executable link, a trailing " (deleted)" is removed. Only '/' separates folders
    // here, so a backslash stays part of the name.
    EXPECT_EQ(linux_processes::name_from_exe("/opt/game/bin/long-executable-name (deleted)"), "long-executable-name");
    EXPECT_EQ(linux_processes::name_from_exe("/usr/bin/back\\slash"), "back\\slash");
}

// Linear search by pid. Returns null when the pid is absent; the pointer is valid only while
// `list` is unchanged.
const ProcessEntry* find(const std::vector<ProcessEntry>& list, int pid) {
    for (const auto& p : list)
        if (p.pid == pid) return &p;
    return nullptr;
}

TEST(ProcessesTest, RealChildrenAreListedByFullNameAndKilledBeforeTerminateReturns) {
    const ProcessTable& table = system_processes();
    tessary::testing::ChildProcesses children;
    const std::string name = "tessary-platform-test-sleeper-" + std::to_string(::getpid());
    // Both children run under the same name: the second gets it as the file name of a longer path,
    // which tests that folders are stripped.
    const pid_t first = children.spawn(name);
    const pid_t second = children.spawn("/some/folder/" + name);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    // The name is taken from the child's arguments, which it has once it runs sleep.
    std::vector<ProcessEntry> list;
    // Polls up to 200 times, 10 ms apart (about two seconds), because a freshly spawned child may
    // still show its parent's arguments until it has started sleep.
    for (int i = 0; i < 200; ++i) {
        list = table.list_processes();
        const ProcessEntry* a = find(list, first);
        const ProcessEntry* b = find(list, second);
        if (a && b && a->name == name && b->name == name) break;
        ::usleep(10'000);
    }
    const ProcessEntry* a = find(list, first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, name);
    EXPECT_EQ(a->uid, ::getuid());
    ASSERT_NE(find(list, second), nullptr);
    // The test process itself must be listed too.
    EXPECT_NE(find(list, ::getpid()), nullptr);
    EXPECT_EQ(table.current_pid(), ::getpid());
    EXPECT_EQ(table.current_uid(), ::getuid());

    // Listed by name: the same entries, and only those the filter keeps.
    const auto named = table.list_processes_named([&](std::string_view n) { return n == name; });
    // The filter keeps exactly the two sleepers. The entries must equal those of the full list, in
    // ascending pid order.
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0], *find(list, std::min(first, second)));
    EXPECT_EQ(named[1], *find(list, std::max(first, second)));

    // An entry that no longer describes the process behind the pid is not killed.
    ProcessEntry stale = *find(list, second);
    // Same pid but a different name: terminate must refuse it and leave the child running.
    stale.name = "another-program";
    EXPECT_FALSE(table.terminate(stale));
    EXPECT_FALSE(children.ended(second));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(table.terminate(*find(list, first)));
    EXPECT_TRUE(table.terminate(*find(list, second)));
    // Both terminations together must finish within five seconds, and each child must have ended
    // by the time terminate returns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(children.ended(first));
    EXPECT_TRUE(children.ended(second));

    // Gone: terminating again fails at once.
    EXPECT_FALSE(table.terminate(*a));
}

}  // namespace
