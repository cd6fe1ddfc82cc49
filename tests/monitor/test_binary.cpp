// The real dcd_tracker on real Linux objects: the ends that need no modem.
// Its semaphore's name is the machine's: the tests run in a /dev/shm of
// their own (support_private_main).
#include "support/private_shm.h"
#include "support/process.h"
#include "support/pty.h"

#include <doscalls.h>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using support::Outcome;

const char* SEM_OBJECT = "/dev/shm/sem32.dcd_tracker";

class Binary : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_PRIVATE_SHM();
        ASSERT_NE(access(SEM_OBJECT, F_OK), 0) << SEM_OBJECT << " exists";
    }

    // Every end leaves the name free for the next start.
    void TearDown() override
    {
        EXPECT_NE(access(SEM_OBJECT, F_OK), 0) << SEM_OBJECT << " left";
    }

    static void expectRun(const std::vector<std::string>& args,
                          const std::string& err, const Outcome& outcome)
    {
        std::vector<std::string> argv{DCD_TRACKER};
        argv.insert(argv.end(), args.begin(), args.end());
        support::Result r = support::run({argv, {}, {}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.outcome, outcome);
    }
};

TEST_F(Binary, NoArgument)
{
    expectRun({}, "Com port name must be given at command line\r\n",
              Outcome::exited(1));
}

TEST_F(Binary, PathThatDoesNotExist)
{
    expectRun({"/nonexistent/x"}, "Can't open /nonexistent/x, exiting\r\n",
              Outcome::exited(2));
}

// Opens, but is no serial port: the first reading, a second after start,
// fails.
TEST_F(Binary, DevNull)
{
    expectRun({"/dev/null"}, "Can't get DCD state\r\n", Outcome::exited(2));
}

TEST_F(Binary, PseudoTerminal)
{
    SKIP_UNLESS_PTY();
    support::Pty pty;
    expectRun({pty.slavePath()}, "Can't get DCD state\r\n", Outcome::exited(2));
}

// The tracker never waits, so it does not link the layer's watcher thread
// and its machine code stays small.
TEST(TrackerImage, LinksNoWatcher)
{
    if (access("/usr/bin/nm", X_OK) != 0)
        GTEST_SKIP() << "needs nm (binutils)";
    support::Result r = support::run(
        {{"/usr/bin/nm", "--defined-only", "-C", DCD_TRACKER}, {}, {}});
    if (r.out.find("DosCreateEventSem") == std::string::npos)
        GTEST_SKIP() << "no symbols to read: " << r.err;
    EXPECT_EQ(r.out.find("semSleep"), std::string::npos);
    EXPECT_EQ(r.out.find("watchWriters"), std::string::npos);
}

} // namespace
