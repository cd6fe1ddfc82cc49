// The test-support library: outcomes of children, programs run with
// their output kept, another user, pseudo-terminals, semaphore names.

#include "support/child.h"
#include "support/private_shm.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/shm_name.h"
#include "support/user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using support::Outcome;

bool gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(Outcome, DescribesEachEnd)
{
    EXPECT_EQ(Outcome::exited(3).describe(), "exit 3");
    EXPECT_EQ(Outcome::killedBy(SIGTERM).describe(), "signal 15");
    EXPECT_EQ(Outcome::timedOut().describe(), "timed out");
    EXPECT_NE(Outcome::exited(9), Outcome::killedBy(9));
    EXPECT_NE(Outcome::exited(0), Outcome::timedOut());
}

TEST(Child, FinishGivesHowItEnded)
{
    struct Case {
        const char* what;
        int (*body)(support::Child&);
        Outcome expected;
    };
    const Case cases[] = {
        {"returns", [](support::Child&) { return 3; }, Outcome::exited(3)},
        {"killed", [](support::Child&) { return raise(SIGTERM); },
         Outcome::killedBy(SIGTERM)},
        {"throws",
         [](support::Child&) -> int { throw std::runtime_error("x"); },
         Outcome::exited(125)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::Child child(c.body);
        EXPECT_EQ(child.finish(), c.expected);
        EXPECT_FALSE(child.running());
    }
}

TEST(Child, FailSaysWhichStepFailed)
{
    support::Child child([](support::Child& self) {
        return self.fail("DosOpenEventSem", 187, 0);
    });
    Outcome o = child.finish();
    EXPECT_EQ(o, Outcome::exited(1));
    EXPECT_EQ(o.describe(), "exit 1: DosOpenEventSem gave 187, not 0");
}

TEST(Child, PastItsDeadlineIsKilledAndReaped)
{
    support::Child child([](support::Child&) {
        pause();
        return 0;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.finish(100ms), Outcome::timedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(gone(child.pid()));
}

TEST(Child, ReadyAndGoPassBothWays)
{
    support::Child child([](support::Child& self) {
        self.ready();
        self.awaitGo();
        return 7;
    });
    ASSERT_TRUE(child.awaitReady());
    ASSERT_TRUE(child.awaitSleeping());
    EXPECT_TRUE(child.running());
    ASSERT_TRUE(child.freeze());
    child.go();
    // Stopped, it cannot take the go yet.
    EXPECT_EQ(child.finish(100ms), Outcome::timedOut());
}

TEST(Child, ThawedItGoesOn)
{
    support::Child child([](support::Child& self) {
        self.awaitGo();
        return 7;
    });
    ASSERT_TRUE(child.freeze());
    child.go();
    child.thaw();
    EXPECT_EQ(child.finish(), Outcome::exited(7));
}

TEST(Child, AwaitReadyGivesUpAtItsLimit)
{
    support::Child child([](support::Child& self) {
        self.awaitGo();
        return 0;
    });
    EXPECT_FALSE(child.awaitReady(50ms));
    child.stop();
    EXPECT_EQ(child.finish(), Outcome::killedBy(SIGKILL));
}

TEST(Process, KeepsBothOutputsAndTheStatus)
{
    ASSERT_EQ(setenv("SUPPORT_WORD", "inherited", 1), 0);
    support::Result r = support::run(
        {{"/bin/sh", "-c",
          "echo $SUPPORT_WORD $SUPPORT_MORE; echo e >&2; "
          "cat; exit 4"},
         {"SUPPORT_WORD=ours"},
         {}});
    EXPECT_EQ(r.outcome, Outcome::exited(4));
    EXPECT_EQ(r.out, "ours\n");
    EXPECT_EQ(r.err, "e\n");
    ASSERT_EQ(setenv("SUPPORT_MORE", "too", 1), 0);
    EXPECT_EQ(
        support::run({{"/bin/sh", "-c", "echo $SUPPORT_MORE"}, {}, {}}).out,
        "too\n");
}

TEST(Process, WritesToGivenDescriptors)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    support::Result r = support::run(
        {{"/bin/sh", "-c", "echo out; echo err >&2"}, {}, {}}, {p[1], p[1]});
    close(p[1]);
    char buf[16] = {};
    EXPECT_EQ(read(p[0], buf, sizeof buf - 1), 8);
    close(p[0]);
    EXPECT_STREQ(buf, "out\nerr\n");
    EXPECT_EQ(r.outcome, Outcome::exited(0));
    EXPECT_EQ(r.out + r.err, "");
}

TEST(Process, EndsThatAreNotItsOwn)
{
    auto start = std::chrono::steady_clock::now();
    support::Result slow = support::run({{"/bin/sleep", "10"}, {}, {}}, 100ms);
    EXPECT_EQ(slow.outcome, Outcome::timedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    support::Result missing = support::run({{"/nonexistent/x"}, {}, {}});
    EXPECT_EQ(missing.outcome, Outcome::exited(127));

    support::Process p({{"/bin/sh", "-c", "kill -TERM $$"}, {}, {}});
    EXPECT_EQ(p.finish().outcome, Outcome::killedBy(SIGTERM));
    EXPECT_FALSE(p.running());
}

TEST(Process, RunsAsAnotherUserWithoutItsGroups)
{
    SKIP_UNLESS_ROOT();
    support::Result r = support::run(
        {{"/bin/sh", "-c", "id -u; id -g; id -G"}, {}, support::NOBODY});
    EXPECT_EQ(r.outcome, Outcome::exited(0));
    EXPECT_EQ(r.out, "65534\n65534\n65534\n");
}

TEST(Pty, SlaveIsATerminal)
{
    SKIP_UNLESS_PTY();
    support::Pty pty;
    int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isatty(fd));
    ASSERT_EQ(write(pty.master(), "x\n", 2), 2);
    char buf[4] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "x\n");
    close(fd);
    pty.closeMaster();
    EXPECT_EQ(pty.master(), -1);
}

// What the machine has in /dev/shm is out of sight, and what the test
// makes there stays out of the machine's.
TEST(PrivateShm, HidesTheMachinesObjectsAndLeavesNone)
{
    constexpr int CANNOT = 77;
    std::string pid = std::to_string(getpid());
    std::string outside = "/dev/shm/test_support." + pid + ".outside";
    std::string inside = "/dev/shm/test_support." + pid + ".inside";
    int fd = open(outside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    support::Child child([&](support::Child& self) {
        const std::string& why = support::enterPrivateShm();
        if (!why.empty()) {
            (void)self.fail(why);
            return CANNOT;
        }
        if (access(outside.c_str(), F_OK) == 0)
            return self.fail("the machine's object is seen");
        int made = open(inside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (made < 0)
            return self.fail("creating an object");
        close(made);
        return 0;
    });
    Outcome end = child.finish();
    unlink(outside.c_str());
    bool leaked = unlink(inside.c_str()) == 0;
    if (end == Outcome::exited(CANNOT))
        GTEST_SKIP() << end.describe();
    EXPECT_EQ(end, Outcome::exited(0));
    EXPECT_FALSE(leaked) << inside << " reached the machine's /dev/shm";
}

TEST(ShmName, UniqueAndItsObjectGoesWithTheScope)
{
    std::string object;
    {
        support::ShmName a("one");
        support::ShmName b("one");
        EXPECT_NE(a.name(), b.name());
        std::string pid = std::to_string(getpid());
        EXPECT_EQ(a.name().rfind("\\SEM32\\test_support." + pid + ".one.", 0),
                  0u);
        EXPECT_EQ(a.object(), "/dev/shm/sem32." + a.name().substr(7));
        object = a.object();
        int fd = open(object.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_TRUE(a.objectExists());
        EXPECT_FALSE(b.objectExists());
    }
    EXPECT_NE(access(object.c_str(), F_OK), 0);
    EXPECT_THROW(support::ShmName("Upper"), std::invalid_argument);
    EXPECT_THROW(support::ShmName("a/b"), std::invalid_argument);
}

} // namespace
