// The real dcd_tracker on real Linux objects: the ends that need no modem.
#include "child.h"

#include <doscalls.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char* SEM_OBJECT = "/dev/shm/sem32.dcd_tracker";

class Binary : public testing::Test {
protected:
    void SetUp() override
    {
        // A live holder of the name would make the checks below
        // meaningless; an object left by a killed run goes at this open.
        HEV hev = 0;
        if (DosOpenEventSem("\\sem32\\dcd_tracker", &hev) == NO_ERROR) {
            DosCloseEventSem(hev);
            GTEST_SKIP() << "a dcd_tracker is running on this machine";
        }
        ASSERT_NE(access(SEM_OBJECT, F_OK), 0) << SEM_OBJECT << " exists";
    }

    // Every end leaves the name free for the next start.
    void TearDown() override
    {
        EXPECT_NE(access(SEM_OBJECT, F_OK), 0) << SEM_OBJECT << " left";
    }

    static void expectRun(const std::vector<std::string>& args,
                          const std::string& err, const std::string& status)
    {
        ChildResult r = runChild(DCD_TRACKER, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(describeStatus(r), status);
    }
};

TEST_F(Binary, NoArgument)
{
    expectRun({}, "Com port name must be given at command line\r\n", "exit 1");
}

TEST_F(Binary, PathThatDoesNotExist)
{
    expectRun({"/nonexistent/x"}, "Can't open /nonexistent/x, exiting\r\n",
              "exit 2");
}

// Opens, but is no serial port: the first reading, a second after start,
// fails.
TEST_F(Binary, DevNull)
{
    expectRun({"/dev/null"}, "Can't get DCD state\r\n", "exit 2");
}

TEST_F(Binary, PseudoTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char* slave = ptsname(master);
    ASSERT_NE(slave, nullptr);
    expectRun({slave}, "Can't get DCD state\r\n", "exit 2");
    close(master);
}

} // namespace
