// test_evsem_tool.cpp - the evsem command, run as a child process on
// semaphores this process creates and posts.

#include <doscalls.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t NOBODY = 65534;

struct Result {
    int status; // exit status, or minus the signal that ended it
    std::string out;
    std::string err;
};

std::string readBack(int fd)
{
    std::string text;
    char buf[512];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

[[noreturn]] void execEvsem(const std::vector<std::string>& args, int outFd,
                            int errFd, bool asNobody)
{
    std::vector<char*> argv{const_cast<char*>("evsem")};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
        _exit(126);
    if (asNobody && (setgroups(0, nullptr) != 0 ||
                     setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                     setresuid(NOBODY, NOBODY, NOBODY) != 0))
        _exit(126);
    execv(EVSEM_PATH, argv.data());
    _exit(127);
}

// evsem running in the background, its output kept in memory files.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, bool asNobody = false)
    {
        outFd = memfd_create("out", MFD_CLOEXEC);
        errFd = memfd_create("err", MFD_CLOEXEC);
        pid = outFd < 0 || errFd < 0 ? -1 : fork();
        if (pid == 0)
            execEvsem(args, outFd, errFd, asNobody);
        if (pid < 0) {
            ADD_FAILURE() << "cannot start evsem";
            reaped = true;
        }
    }

    ~Child()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(outFd);
        close(errFd);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running()
    {
        return !reaped && !(reaped = waitpid(pid, &rawStatus, WNOHANG) == pid);
    }

    Result finish(std::chrono::milliseconds limit = 10s)
    {
        auto deadline = Clock::now() + limit;
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (!reaped) {
            ADD_FAILURE() << "evsem still running after " << limit.count() << " ms";
            kill(pid, SIGKILL);
            waitpid(pid, &rawStatus, 0);
            reaped = true;
        }
        int status = WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus)
                                          : -WTERMSIG(rawStatus);
        return {status, readBack(outFd), readBack(errFd)};
    }

private:
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int rawStatus = 0;
    bool reaped = false;
};

Result run(const std::vector<std::string>& args, bool asNobody = false)
{
    return Child(args, asNobody).finish();
}

std::string uniqueName()
{
    static int serial;
    return "\\sem32\\evsem_tool." + std::to_string(getpid()) + "." +
           std::to_string(++serial);
}

class EvsemTool : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (hev != 0) {
            EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
        }
    }

    void create(bool posted)
    {
        ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, posted), NO_ERROR);
    }

    ULONG postCount()
    {
        ULONG count = 99999;
        EXPECT_EQ(DosQueryEventSem(hev, &count), NO_ERROR);
        return count;
    }

    std::string name = uniqueName();
    HEV hev = 0;
};

enum Setup { NONE, RESET, POSTED_TWICE };

struct Case {
    const char* what;
    Setup setup;
    std::vector<std::string> args; // "@" stands for the semaphore's name
    int status;
    std::string out; // "@" as above; a trailing '*' matches any rest
    std::string err;
};

std::string expand(std::string text, const std::string& name)
{
    size_t at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, name);
    return text;
}

void expectText(const std::string& actual, const std::string& expected)
{
    if (!expected.empty() && expected.back() == '*')
        EXPECT_EQ(actual.substr(0, expected.size() - 1),
                  expected.substr(0, expected.size() - 1));
    else
        EXPECT_EQ(actual, expected);
}

const std::vector<Case> CASES = {
    {"query posted", POSTED_TWICE, {"query", "@"}, 0, "posted 2\n", ""},
    {"query reset", RESET, {"query", "@"}, 1, "reset\n", ""},
    {"wait posted", POSTED_TWICE, {"wait", "@"}, 0, "", ""},
    {"wait times out", RESET, {"wait", "-t", "100", "@"}, 1, "", ""},
    {"wait only tests", RESET, {"wait", "-t0", "@"}, 1, "", ""},
    {"options after the name", POSTED_TWICE, {"wait", "@", "-t", "0"}, 0, "", ""},
    {"query, no such semaphore", NONE, {"query", "@"}, 2, "",
     "evsem: @: no such semaphore\n"},
    {"wait, no such semaphore", NONE, {"wait", "-t", "100", "@"}, 2, "",
     "evsem: @: no such semaphore\n"},
    {"invalid name", NONE, {"query", "sem32.line"}, 2, "",
     "evsem: sem32.line: invalid semaphore name\n"},
    {"prefix alone", NONE, {"wait", "\\SEM32\\"}, 2, "",
     "evsem: \\SEM32\\: invalid semaphore name\n"},
    {"unknown option", RESET, {"wait", "-x", "@"}, 2, "",
     "evsem: unknown option '-x' (see evsem --help)\n"},
    {"query takes no -t", RESET, {"query", "-t", "5", "@"}, 2, "",
     "evsem: unknown option '-t' (see evsem --help)\n"},
    {"timeout not a number", RESET, {"wait", "-t", "soon", "@"}, 2, "",
     "evsem: invalid timeout 'soon' (see evsem --help)\n"},
    {"negative timeout", RESET, {"wait", "-t", "-1", "@"}, 2, "",
     "evsem: invalid timeout '-1' (see evsem --help)\n"},
    {"timeout beyond 32 bits", RESET, {"wait", "-t", "4294967296", "@"}, 2, "",
     "evsem: invalid timeout '4294967296' (see evsem --help)\n"},
    {"timeout missing", RESET, {"wait", "-t"}, 2, "",
     "evsem: missing value for '-t' (see evsem --help)\n"},
    {"two names", RESET, {"query", "@", "@"}, 2, "",
     "evsem: unexpected argument '@' (see evsem --help)\n"},
    {"no post command", RESET, {"post", "@"}, 2, "",
     "evsem: unknown command 'post' (see evsem --help)\n"},
    {"no command", NONE, {}, 2, "", "evsem: no command given (see evsem --help)\n"},
    {"--help", NONE, {"--help"}, 0, "usage: evsem wait [-t ms] [name]\n*", ""},
    {"-h after a command", RESET, {"query", "-h", "@"}, 0, "usage: evsem wait*", ""},
    {"--version", NONE, {"--version"}, 0, "evsem " EVSEM_VERSION "\n", ""},
};

TEST_F(EvsemTool, ExitStatusAndOutput)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        std::string caseName = uniqueName();
        HEV hevCase = 0;
        if (c.setup != NONE) {
            ASSERT_EQ(DosCreateEventSem(caseName.c_str(), &hevCase, 0,
                                        c.setup == POSTED_TWICE), NO_ERROR);
        }
        if (c.setup == POSTED_TWICE) {
            ASSERT_EQ(DosPostEventSem(hevCase), ERROR_ALREADY_POSTED);
        }

        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(expand(a, caseName));
        Result r = run(args);

        EXPECT_EQ(r.status, c.status);
        expectText(r.out, expand(c.out, caseName));
        expectText(r.err, expand(c.err, caseName));
        if (hevCase != 0) {
            // evsem only looks: the state is as this process left it.
            ULONG count = 99999;
            EXPECT_EQ(DosQueryEventSem(hevCase, &count), NO_ERROR);
            EXPECT_EQ(count, c.setup == POSTED_TWICE ? 2u : 0u);
            EXPECT_EQ(DosCloseEventSem(hevCase), NO_ERROR);
        }
    }
}

TEST_F(EvsemTool, DefaultNameIsTheLineSemaphore)
{
    Result r = run({"query"});
    if (r.status != 2)
        GTEST_SKIP() << "a live \\sem32\\dcd_tracker exists here: " << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "evsem: \\sem32\\dcd_tracker: no such semaphore "
                     "(is dcd_tracker running?)\n");
}

TEST_F(EvsemTool, WaitIsReleasedByAPostFromAnotherProcess)
{
    create(false);
    Child waiter({"wait", name});
    // Long enough to see the waiter through one look at the name.
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(waiter.running()) << "evsem returned on a reset semaphore";
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);

    Result r = waiter.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(EvsemTool, PostFollowedAtOnceByResetStillReleasesTheWait)
{
    create(false);
    Child waiter({"wait", "-t", "5000", name});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    ULONG count = 0;
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);

    EXPECT_EQ(waiter.finish().status, 0);
}

TEST_F(EvsemTool, TimeoutLongerThanOneLookIsKept)
{
    create(false);
    auto start = Clock::now();
    Result r = run({"wait", "-t", "1500", name});
    auto took = Clock::now() - start;

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 6s);
}

TEST_F(EvsemTool, WaitEndsWhenTheOwnerIsGoneAndFreesTheName)
{
    // Close-on-exec, or evsem would hold the owner's pipe open too.
    int ready[2], hold[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        HEV hevOwner = 0;
        char c = DosCreateEventSem(name.c_str(), &hevOwner, 0, FALSE) == NO_ERROR;
        close(hold[1]);
        if (write(ready[1], &c, 1) != 1 || read(hold[0], &c, 1) != 0)
            _exit(1);
        _exit(0); // leaves the semaphore to the system, as a killed owner does
    }
    close(ready[1]);
    close(hold[0]);
    char created = 0;
    ASSERT_EQ(read(ready[0], &created, 1), 1);
    ASSERT_EQ(created, 1);

    Child waiter({"wait", name});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    close(hold[1]);
    int ownerStatus = -1;
    ASSERT_EQ(waitpid(owner, &ownerStatus, 0), owner);
    ASSERT_EQ(ownerStatus, 0);

    Result r = waiter.finish(5s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "evsem: " + name + ": semaphore gone, its last owner ended\n");
    // A new owner, such as a restarted dcd_tracker, may create it again.
    EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    close(ready[0]);
}

TEST_F(EvsemTool, UserWithoutWriteAccessCanQueryAndWait)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run evsem as user " << NOBODY;
    create(true);

    Result q = run({"query", name}, true);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "posted 1\n");
    EXPECT_EQ(q.err, "");

    ULONG count = 0;
    ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    Child waiter({"wait", name}, true);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);

    Result w = waiter.finish();
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.out + w.err, "");
    EXPECT_EQ(postCount(), 1u);
}

} // namespace
