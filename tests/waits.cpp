// The one wait of every checker process: a child's SIGCHLD is kept for the wait that asks
// for children (a traced run's), however many waits for stops alone come first.
#include "run/process.h"
#include "run/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool sigchld_pending()
{
    sigset_t pending;
    EXPECT_EQ(sigpending(&pending), 0);
    return sigismember(&pending, SIGCHLD) == 1;
}

TEST(Waits, ChildrenKeptForTheWaitThatAsks)
{
    take_signals();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    Child child(pid);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    EXPECT_EQ(stop_asked(), 0);
    (void)wait_for(nullptr, 0, std::chrono::milliseconds(1));
    EXPECT_TRUE(sigchld_pending()) << "a wait for stops alone took the child's SIGCHLD";
    (void)wait_for(nullptr, 0, std::chrono::seconds(2), true);
    EXPECT_FALSE(sigchld_pending());
    EXPECT_TRUE(child.reap(false));
}

} // namespace
