// Devices, writes and sleeps of the services layer, on real Linux objects.

#include <doscalls.h>

#include "fd.h"
#include "modem.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr ULONG OPEN_FLAGS = OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG OPEN_MODE = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;

APIRET openDevice(const char* name, HFILE* hf)
{
    ULONG action;
    return DosOpen(name, hf, &action, 0, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE,
                   nullptr);
}

APIRET readModem(HFILE hf, UCHAR* signals, ULONG category = IOCTL_ASYNC,
                 ULONG function = ASYNC_GETMODEMINPUT, ULONG len = 1)
{
    ULONG dataLen = 0;
    return DosDevIOCtl(hf, category, function, nullptr, 0, nullptr, signals,
                       len, &dataLen);
}

// Runs the test body in a fresh temporary directory.
struct TempDir {
    std::string path;
    std::string oldCwd;

    TempDir()
    {
        char tmpl[] = "/tmp/test_dev.XXXXXX";
        path = mkdtemp(tmpl);
        char buf[4096];
        oldCwd = getcwd(buf, sizeof buf);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~TempDir()
    {
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        std::string cmd = "rm -rf " + path;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void touch(const char* name)
    {
        int fd = open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
};

TEST(DosOpen, ResultCodes)
{
    TempDir dir;
    dir.touch("file");
    ASSERT_EQ(chmod("file", 0444), 0);
    bool root = geteuid() == 0;
    std::string longName(5000, 'x');

    struct Case {
        const char* name;
        APIRET rc;
    } cases[] = {
        {"/nonexistent/x", ERROR_FILE_NOT_FOUND},
        {"missing", ERROR_FILE_NOT_FOUND},
        {"/dev/null/x", ERROR_PATH_NOT_FOUND},
        {"/tmp", ERROR_OPEN_FAILED}, // a directory cannot be opened read-write
        {"file", root ? APIRET{NO_ERROR} : APIRET{ERROR_ACCESS_DENIED}},
        {"/dev/null", NO_ERROR},
        {longName.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };

    for (const Case& c : cases) {
        HFILE hf = 12345;
        EXPECT_EQ(openDevice(c.name, &hf), c.rc) << c.name;
        if (c.rc == NO_ERROR) {
            int flags = fcntl(static_cast<int>(hf), F_GETFL);
            EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
            EXPECT_TRUE(flags & O_NONBLOCK);
            EXPECT_TRUE(fcntl(static_cast<int>(hf), F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ(DosClose(hf), NO_ERROR);
        } else {
            EXPECT_EQ(hf, 12345u) << c.name << ": handle changed on failure";
        }
    }
}

TEST(DosOpen, NeverCreates)
{
    TempDir dir;
    HFILE hf;
    EXPECT_EQ(openDevice("new", &hf), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(access("new", F_OK), 0);
}

TEST(DosOpen, RefusesWhatItDoesNotImplement)
{
    struct Case {
        const char* what;
        ULONG cbFile, attr, flags, mode;
        bool eas;
    } cases[] = {
        {"initial size", 10, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE, false},
        {"attribute", 0, 0x0001, OPEN_FLAGS, OPEN_MODE, false},
        {"create if new", 0, FILE_NORMAL, 0x0011, OPEN_MODE, false},
        {"replace", 0, FILE_NORMAL, 0x0002, OPEN_MODE, false},
        {"fail if exists", 0, FILE_NORMAL, 0x0000, OPEN_MODE, false},
        {"deny write", 0, FILE_NORMAL, OPEN_FLAGS,
         OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, false},
        {"no share mode", 0, FILE_NORMAL, OPEN_FLAGS, OPEN_ACCESS_READWRITE,
         false},
        {"access 3", 0, FILE_NORMAL, OPEN_FLAGS, OPEN_SHARE_DENYNONE | 3,
         false},
        {"no inherit", 0, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE | 0x0080, false},
        {"write through", 0, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE | 0x4000,
         false},
        {"extended attributes", 0, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE, true},
    };
    for (const Case& c : cases) {
        HFILE hf = 7;
        ULONG action;
        PEAOP2 eas = c.eas ? reinterpret_cast<PEAOP2>(&action) : nullptr;
        EXPECT_EQ(DosOpen("/dev/null", &hf, &action, c.cbFile, c.attr, c.flags,
                          c.mode, eas),
                  ERROR_INVALID_PARAMETER)
            << c.what;
        EXPECT_EQ(hf, 7u) << c.what;
    }
    ULONG action;
    HFILE hf;
    EXPECT_EQ(DosOpen(nullptr, &hf, &action, 0, FILE_NORMAL, OPEN_FLAGS,
                      OPEN_MODE, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen("/dev/null", nullptr, &action, 0, FILE_NORMAL, OPEN_FLAGS,
                      OPEN_MODE, nullptr),
              ERROR_INVALID_PARAMETER);
}

// COMn names reach /dev/ttyS<n-1>; anything else is a path as given, so a
// local file only answers to names that are not COM port names.
TEST(DosOpen, ComPortNames)
{
    TempDir dir;
    const char* local[] = {"COM12345", "cOm12345:", "COM0",   "COM",
                           "COMx",     "COM1:x",    "COM012", "LPT1"};
    for (const char* name : local)
        dir.touch(name);

    const char* ports[] = {"COM12345", "cOm12345:", "com12345"};
    for (const char* name : ports) {
        HFILE hf;
        EXPECT_EQ(openDevice(name, &hf), ERROR_FILE_NOT_FOUND)
            << name << " must name /dev/ttyS12344";
    }
    const char* paths[] = {"COM0",   "COM",  "COMx",      "COM1:x",
                           "COM012", "LPT1", "./COM12345"};
    for (const char* name : paths) {
        HFILE hf;
        ASSERT_EQ(openDevice(name, &hf), NO_ERROR) << name;
        struct stat st;
        ASSERT_EQ(fstat(static_cast<int>(hf), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(DosClose(hf), NO_ERROR);
    }
}

TEST(DosDevIOCtl, ResultCodes)
{
    SKIP_UNLESS_PTY();
    TempDir dir;
    dir.touch("file");
    support::Pty pty;

    HFILE null, file, slave;
    ASSERT_EQ(openDevice("/dev/null", &null), NO_ERROR);
    ASSERT_EQ(openDevice("file", &file), NO_ERROR);
    ASSERT_EQ(openDevice(pty.slavePath().c_str(), &slave), NO_ERROR);
    HFILE closed;
    ASSERT_EQ(openDevice("/dev/null", &closed), NO_ERROR);
    ASSERT_EQ(DosClose(closed), NO_ERROR);

    UCHAR signals = 0x5A;
    EXPECT_EQ(readModem(null, &signals), ERROR_BAD_COMMAND);
    EXPECT_EQ(readModem(file, &signals), ERROR_BAD_COMMAND);
    EXPECT_EQ(readModem(slave, &signals), ERROR_BAD_COMMAND);
    EXPECT_EQ(readModem(null, &signals, 2), ERROR_INVALID_CATEGORY);
    EXPECT_EQ(readModem(null, &signals, IOCTL_ASYNC, 0x66),
              ERROR_INVALID_FUNCTION);
    EXPECT_EQ(readModem(null, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(readModem(null, &signals, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, 0),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(readModem(closed, &signals), ERROR_INVALID_HANDLE);
    EXPECT_EQ(readModem(0, &signals), ERROR_INVALID_HANDLE);
    EXPECT_EQ(readModem(0xFFFFFFFF, &signals), ERROR_INVALID_HANDLE);
    EXPECT_EQ(signals, 0x5A) << "data packet written on failure";

    EXPECT_EQ(DosClose(closed), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(0xFFFFFFFF), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(1), ERROR_INVALID_HANDLE) << "stdout is not ours";
    for (HFILE h : {null, file, slave})
        EXPECT_EQ(DosClose(h), NO_ERROR);
}

TEST(DosDevIOCtl, ModemBitsInOs2Layout)
{
    struct Case {
        int tiocm;
        UCHAR os2;
    } cases[] = {
        {0, 0x00},
        {TIOCM_CAR, DCD_ON},
        {TIOCM_CAR | TIOCM_CTS, 0x90},
        {TIOCM_CAR | TIOCM_CTS | TIOCM_DSR | TIOCM_RNG, 0xF0},
        {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG, 0x70},
        // Output lines, OUT1, OUT2 and loopback are not modem inputs.
        {TIOCM_DTR | TIOCM_RTS | TIOCM_LE | TIOCM_ST | TIOCM_SR | 0x2000 |
             0x4000 | 0x8000,
         0x00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modemInput(c.tiocm), c.os2) << std::hex << c.tiocm;
}

// On a machine with a real UART, the byte has no bits beyond the four.
TEST(DosDevIOCtl, RealSerialPort)
{
    HFILE hf;
    if (openDevice("COM1", &hf) != NO_ERROR)
        GTEST_SKIP() << "no /dev/ttyS0 to read";
    UCHAR signals = 0xFF;
    ULONG len = 0;
    APIRET rc = DosDevIOCtl(hf, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0,
                            nullptr, &signals, 1, &len);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    if (rc == ERROR_GEN_FAILURE)
        GTEST_SKIP() << "/dev/ttyS0 has no UART behind it";
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(signals & 0x0F, 0);
}

// A hung-up tty fails every call with EIO; the layer reopens the path
// under the same handle, so the handle works again afterwards.
TEST(DosDevIOCtl, ReopensAfterHangUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "TIOCVHANGUP needs root";
    SKIP_UNLESS_PTY();
    support::Pty pty;
    HFILE hf;
    ASSERT_EQ(openDevice(pty.slavePath().c_str(), &hf), NO_ERROR);

    int other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    int hungUp = ioctl(other, TIOCVHANGUP);
    int hangUpErrno = errno;
    close(other);
    if (hungUp != 0 && hangUpErrno == ENOSYS)
        GTEST_SKIP() << "TIOCVHANGUP is not served here (qemu-user)";
    ASSERT_EQ(hungUp, 0);
    ASSERT_LT(write(static_cast<int>(hf), "x", 1), 0) << "not hung up";
    ASSERT_EQ(errno, EIO);

    // A pty has no modem lines: after the reopen it says so, instead of
    // reporting the hang-up as an I/O failure.
    UCHAR signals;
    EXPECT_EQ(readModem(hf, &signals), ERROR_BAD_COMMAND);
    ULONG written = 0;
    EXPECT_EQ(DosWrite(hf, "y", 1, &written), NO_ERROR);
    char c = 0;
    ASSERT_EQ(fcntl(pty.master(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(pty.master(), &c, 1), 1);
    EXPECT_EQ(c, 'y');

    // Without a path to reopen the failure stands.
    other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCVHANGUP), 0);
    close(other);
    pty.closeMaster();
    EXPECT_EQ(readModem(hf, &signals), ERROR_GEN_FAILURE);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
}

// Above the standard descriptors, which a test run with one closed would
// otherwise hand out.
bool pipeAboveStandard(int (&fds)[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fds[0] = aboveStandard(fds[0]);
    fds[1] = aboveStandard(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

// A standard descriptor as it was: a copy of saved, or closed.
void restore(int fd, int saved)
{
    if (saved >= 0)
        (void)dup2(saved, fd);
    else
        close(fd);
    close(saved);
}

TEST(DosWrite, ContinuesShortWritesAndReportsBrokenPipe)
{
    int fds[2];
    ASSERT_TRUE(pipeAboveStandard(fds));
    // Non-blocking and small: every write is short or refused at first.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);

    // The layer only writes to the standard handles and its own.
    int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
    ASSERT_EQ(dup2(fds[1], 1), 1);

    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    ULONG written = 0;
    APIRET rc = DosWrite(1, data.data(), static_cast<ULONG>(data.size()),
                         &written);
    restore(1, saved);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data) << "bytes lost or reordered";

    ASSERT_TRUE(pipeAboveStandard(fds));
    close(fds[0]);
    auto oldHandler = signal(SIGPIPE, SIG_IGN);
    int savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    ASSERT_EQ(dup2(fds[1], 2), 2);
    rc = DosWrite(2, "abc", 3, &written);
    restore(2, savedErr);
    signal(SIGPIPE, oldHandler);
    close(fds[1]);
    EXPECT_EQ(rc, ERROR_BROKEN_PIPE);
    EXPECT_EQ(written, 0u);

    EXPECT_EQ(DosWrite(999, "abc", 3, &written), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWrite(1, nullptr, 3, &written), ERROR_INVALID_PARAMETER);
}

void onAlarm(int) {}

TEST(DosSleep, SleepsThroughSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = onAlarm;
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval every20ms = {{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSleep(200), NO_ERROR);
    auto slept = std::chrono::steady_clock::now() - start;

    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(200));
    EXPECT_EQ(DosSleep(0), NO_ERROR);
}

} // namespace
