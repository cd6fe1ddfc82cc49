// The passenger's view of who is on a port, on a pseudo-terminal: other
// opens of its node, UUCP locks of live and dead processes, a hang-up.
// (A pty has no modem lines: a read while the port is held fails ENOTTY.)

#include "passenger.h"
#include "uucp_lock.h"

#include "support/child.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Runs a PassengerPort on the slave side of a pseudo-terminal and checks when it counts somebody
// else as being on the port. The fixture gives each test its own pty and its own lock directory,
// which the global uucpLockDir names until TearDown puts /var/lock back. A test opens or closes
// the slave, or makes and removes the lock file, then calls update() and compares held().
// modemLines() can change that answer too, without an update() before it.
class Passenger : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed mkdtemp ends SetUp with lockDir still empty; gtest calls TearDown
        // even so, which is why that looks at lockDir first.
        SKIP_UNLESS_PTY();
        char tmpl[] = "/tmp/test_passenger.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        lockDir = tmpl;
        uucpLockDir = lockDir.c_str();
        pty = std::make_unique<support::Pty>();
        const std::string& path = pty->slavePath();
        // The lock is named after the last part of the node's path: /dev/pts/5 gives LCK..5.
        lockPath = lockDir + "/LCK.." + path.substr(path.rfind('/') + 1);
        // As a serial port starts: its last close hangs up.
        termios t;
        ASSERT_EQ(tcgetattr(pty->master(), &t), 0);
        t.c_cflag |= HUPCL;
        // On Linux the master's termios calls act on the slave's settings, so HUPCL is set before
        // anybody has opened the slave.
        ASSERT_EQ(tcsetattr(pty->master(), TCSANOW, &t), 0);
    }
    void TearDown() override
    {
        if (lockDir.empty())
            return;
        unlink(lockPath.c_str());
        rmdir(lockDir.c_str());
        uucpLockDir = "/var/lock";
    }

    int openSlave()
    {
        return open(pty->slavePath().c_str(),
                    O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    void lock(pid_t pid)
    {
        // Written under another name and renamed into place, so that a watcher of the directory
        // never finds the lock half written. The rename also replaces a lock already there. Pid
        // 1234 is written as six spaces, 1234 and a newline.
        std::string tmp = lockPath + ".tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%10d\n", static_cast<int>(pid));
        ASSERT_EQ(fclose(f), 0);
        ASSERT_EQ(rename(tmp.c_str(), lockPath.c_str()), 0);
    }
    static bool readable(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 1000) == 1;
    }

    std::string lockDir;
    std::string lockPath;
    std::unique_ptr<support::Pty> pty;
};

TEST_F(Passenger, FollowsOtherOpensAndCloses)
{
    PassengerPort port;
    ASSERT_TRUE(port.start(pty->slavePath().c_str(), O_RDWR));
    EXPECT_FALSE(port.held()) << "alone at start";
    int bits = -1;
    EXPECT_TRUE(port.modemLines(&bits));
    EXPECT_EQ(bits, 0) << "nobody on the port: no carrier";

    // Each change read before the next, as a sleeping tracker does:
    // inotify merges two like events that nobody has read in between.
    int a = openSlave();
    ASSERT_GE(a, 0);
    EXPECT_TRUE(readable(port.watchFd())) << "an open wakes a sleep";
    port.update();
    EXPECT_TRUE(port.held());
    EXPECT_FALSE(port.modemLines(&bits)) << "held: the port itself is asked";
    EXPECT_EQ(errno, ENOTTY);
    int b = openSlave();
    ASSERT_GE(b, 0);
    port.update();
    EXPECT_TRUE(port.held());

    close(a);
    port.update();
    EXPECT_TRUE(port.held()) << "one of two gone";
    close(b);
    port.update();
    EXPECT_FALSE(port.held())
        << "the last other gone; our own close not counted";
    port.update();
    EXPECT_FALSE(port.held());
}

TEST_F(Passenger, StaysOnAPortLeftNotToHangUp)
{
    PassengerPort port;
    ASSERT_TRUE(port.start(pty->slavePath().c_str(), O_RDWR));
    // One visit by somebody else: open, set or clear HUPCL, close. The setting belongs to the tty
    // and not to the descriptor, so it can still be read after the close.
    auto leave = [&](bool hupcl) {
        int other = openSlave();
        ASSERT_GE(other, 0);
        port.update();
        ASSERT_TRUE(port.held());
        termios t;
        ASSERT_EQ(tcgetattr(other, &t), 0);
        t.c_cflag = hupcl ? t.c_cflag | HUPCL : t.c_cflag & ~HUPCL;
        ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
        close(other);
        port.update();
    };
    leave(false);
    EXPECT_TRUE(port.held()) << "left -hupcl: DTR and the call stay up";
    // The port still reads as held from the visit before; this one puts HUPCL back, and its close
    // must undo that.
    leave(true);
    EXPECT_FALSE(port.held()) << "left to hang up: ours is the last close";
}

TEST_F(Passenger, AnExclusiveHolderReadsAsOccupied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens an exclusive tty all the same";
    PassengerPort port;
    ASSERT_TRUE(port.start(pty->slavePath().c_str(), O_RDWR));
    int other = openSlave();
    ASSERT_GE(other, 0);
    // After TIOCEXCL further opens of the tty fail with EBUSY, except for a privileged process,
    // hence the skip for root above.
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    port.update();
    EXPECT_FALSE(port.held());
    int bits = 0;
    EXPECT_TRUE(port.modemLines(&bits));
    EXPECT_EQ(bits, TIOCM_CAR) << "in use by a program that will not share it";
    ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
    // No update() in between: modemLines() itself finds the port open to others again, and held()
    // turns true by that call alone.
    EXPECT_FALSE(port.modemLines(&bits)) << "shared again: the port is asked";
    EXPECT_TRUE(port.held());
    close(other);
}

TEST_F(Passenger, FollowsLiveLocksAndIgnoresStaleOnes)
{
    support::Child live([](support::Child& self) {
        self.ready();
        pause();
        return 0;
    });
    // Reaped below before its pid is used: a zombie's pid still names a process and might not pass
    // for dead.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

    struct Case {
        const char* what;
        pid_t pid;
        bool held;
    };
    const Case cases[] = {
        {"a live holder's lock", live.pid(), true},
        {"a dead holder's lock", dead, false},
        {"our own pid", getpid(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lock(c.pid);
        PassengerPort atStart;
        ASSERT_TRUE(atStart.start(pty->slavePath().c_str(), O_RDWR));
        EXPECT_EQ(atStart.held(), c.held) << "lock there at start";
        ASSERT_EQ(unlink(lockPath.c_str()), 0);
        atStart.update();
        EXPECT_FALSE(atStart.held()) << "lock removed";

        lock(c.pid);
        EXPECT_TRUE(readable(atStart.watchFd()));
        atStart.update();
        EXPECT_EQ(atStart.held(), c.held) << "lock made while watching";
        ASSERT_EQ(unlink(lockPath.c_str()), 0);
        atStart.update();
    }

    // The holder ends without removing its lock: its pidfd tells.
    lock(live.pid());
    PassengerPort port;
    ASSERT_TRUE(port.start(pty->slavePath().c_str(), O_RDWR));
    ASSERT_TRUE(port.held());
    ASSERT_EQ(kill(live.pid(), SIGKILL), 0);
    if (port.holderFd() >= 0)
        EXPECT_TRUE(readable(port.holderFd()));
    else
        usleep(100000); // no pidfd here: the next look finds it dead
    // Reaped before the next look: where there is no pidfd, a zombie could still pass for a live
    // holder.
    waitpid(live.pid(), nullptr, 0);
    port.update();
    EXPECT_FALSE(port.held()) << "a stale lock keeps nobody on the port";
}

TEST_F(Passenger, NeverOpensAgainAfterAHangUpUntilSomebodyNewComes)
{
    // Closing the master would remove the slave's node: a hang-up that
    // leaves the node is vhangup's, which needs CAP_SYS_ADMIN.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for TIOCVHANGUP";
    PassengerPort port;
    ASSERT_TRUE(port.start(pty->slavePath().c_str(), O_RDWR));
    // Stays open across the hang-up, so that its close comes late, when the port no longer counts
    // anybody.
    int dialer = openSlave();
    ASSERT_GE(dialer, 0);
    lock(getppid()); // alive, and not us
    port.update();
    ASSERT_TRUE(port.held());

    int hanger = openSlave();
    ASSERT_GE(hanger, 0);
    port.update();
    int rc = ioctl(hanger, TIOCVHANGUP);
    if (rc < 0 && errno == ENOSYS)
        GTEST_SKIP() << "no TIOCVHANGUP here (an emulator's system calls)";
    ASSERT_EQ(rc, 0) << strerror(errno);
    close(hanger);
    int bits = -1;
    // Asked before any update(), so modemLines() alone has to notice the hang-up and clear held().
    EXPECT_TRUE(port.modemLines(&bits)) << strerror(errno);
    EXPECT_EQ(bits, 0) << "a hang-up reads as no carrier";
    EXPECT_FALSE(port.held());
    port.update();
    EXPECT_FALSE(port.held())
        << "the dialer's dead file and the call's lock bring nobody new";

    close(dialer);
    port.update();
    EXPECT_FALSE(port.held());
    // lock() renames a new file over the old one, which was never removed: same path and same pid,
    // yet it counts as an arrival.
    lock(getppid()); // a new lock: somebody new
    port.update();
    EXPECT_TRUE(port.held());
}

} // namespace
