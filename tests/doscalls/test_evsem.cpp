// test_evsem.cpp - named event semaphores on real /dev/shm objects, with
// other processes (fork) as the other holders.

#include "doscalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Unique per process: ctest may run several tests of this file at once.
std::string semName(const std::string &what)
{
    // The counter sets apart two names made in one process, the pid sets apart processes. It is a
    // plain int, which is enough because the tests call semName from their main thread and before
    // they fork.
    static int serial;
    return "\\SEM32\\test_evsem." + std::to_string(getpid()) + "." + what +
           "." + std::to_string(serial++);
}

// The object of a name made by semName (lower case, no '%' or '/').
std::string objectOf(const std::string &name)
{
    return "/dev/shm/sem32." + name.substr(7);
}

// lstat does not follow links, so a symlink counts as existing whatever it points to.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Regular files only: a FIFO would block the open.
std::string readFile(const std::string &path)
{
    // A missing file, a directory, a FIFO and a symlink all read as "", the same as an empty file.
    // Callers that must tell these apart ask exists as well.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the bytes are flushed and the file closed before the function
// returns. An existing file is cut to nothing first.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A forked child running fn; its exit status is fn's result.  One pipe
// lets the child say "ready", the other lets the parent say "go".
class Child {
public:
    // Both pipes must exist before the fork so that the two processes share them. In the child the
    // constructor never returns: fn runs inside it, on the child's copy of this object and of the
    // test's locals.
    explicit Child(const std::function<int(Child &)> &fn)
    {
        if (pipe2(up_, O_CLOEXEC) != 0 || pipe2(down_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            // _exit skips exit handlers and static destructors. A child that is to test clean-up
            // at exit must therefore call exit itself within fn.
            _exit(fn(*this));
        }
        // With the parent's copy of the write end closed, a child that dies early leaves the pipe
        // without a writer. awaitReady then sees end of file at once instead of waiting out its
        // time.
        close(up_[1]);
        close(down_[0]);
    }
    ~Child()
    {
        // A test that leaves early on a failed ASSERT still gets its child killed and reaped here.
        // The check on pid_ matters: kill with -1 would signal every process this one may signal.
        if (pid_ > 0)
            stop();
        close(up_[0]);
        close(down_[1]);
    }
    // A copy would kill the same child and close the same descriptors a second time.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // In the child.
    void ready() { (void)!write(up_[1], "r", 1); }
    // Blocks until go writes a byte or the write end is gone. Either one lets the child carry on,
    // since the result of read is dropped.
    void awaitGo()
    {
        char c;
        (void)!read(down_[0], &c, 1);
    }

    // In the parent.
    bool awaitReady(int ms = 5000)
    {
        // False on timeout and also when the child ended before ready: poll then reports the
        // hang-up and returns 1, but read returns 0.
        pollfd p = {up_[0], POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(up_[0], &c, 1) == 1;
    }
    void go() { (void)!write(down_[1], "g", 1); }

    // Exit status, 128 + signal, or -1 when it had to be killed.
    int finish(int ms = 5000)
    {
        // waitpid has no timeout of its own, so the loop asks without blocking and sleeps 2 ms
        // between tries until the deadline.
        auto end = Clock::now() + milliseconds(ms);
        int status;
        pid_t r;
        while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(2));
        if (r != pid_) {
            stop();
            return -1;
        }
        // The child is reaped, so its pid may be given to another process. Forgetting it keeps the
        // destructor from killing a stranger.
        pid_ = -1;
        // An fn that returned 10 gives 10, while a child that died of SIGSEGV (11) gives 139, so a
        // crash cannot pass for one of the small step codes the tests return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // SIGKILL cannot be caught and also ends a stopped child. The blocking waitpid means the
    // process is really gone on return, which leaveStale depends on.
    void stop()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Stopped, a waiter cannot see a post followed at once by a reset.
    bool freeze()
    {
        // kill only sends the signal. Waiting with WUNTRACED until the stop is reported is what
        // guarantees that the child does not run between the caller's next two calls.
        int status;
        return kill(pid_, SIGSTOP) == 0 &&
               waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    void thaw() { kill(pid_, SIGCONT); }

    // True once the child sleeps in the kernel (there: in its wait).
    bool awaitSleeping()
    {
        // Call this after awaitReady: the state says that the child sleeps, not where, and before
        // that point it could be asleep in something else.
        std::string statPath = "/proc/" + std::to_string(pid_) + "/stat";
        for (int i = 0; i < 2000; i++) {
            std::string st = readFile(statPath);
            // The line looks like "123 (name) S 1 ...". The name may itself hold spaces and
            // brackets, so the search is for the last ')', and the state letter stands two places
            // after it.
            size_t paren = st.rfind(')');
            if (paren != std::string::npos && paren + 2 < st.size() &&
                st[paren + 2] == 'S') {
                // The state is a snapshot. The extra 10 ms leave a child that was only briefly
                // asleep on its way time to reach its wait.
                std::this_thread::sleep_for(milliseconds(10));
                return true;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        // Reached after 2000 tries of at least 1 ms each, so a child that never sleeps costs two
        // seconds or more. A child that is gone reads as "" and ends here too.
        return false;
    }

private:
    // The child's id in the parent, 0 in the child's own copy, and -1 once the child has been
    // reaped.
    pid_t pid_ = -1;
    // up_ carries bytes from child to parent and down_ from parent to child. Index 0 is the read
    // end, index 1 the write end.
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

ULONG query(HEV hev)
{
    // The marker makes a call that reports success without storing a count show up as a wrong
    // count in the caller's check.
    ULONG ct = 0xdead;
    EXPECT_EQ(DosQueryEventSem(hev, &ct), NO_ERROR);
    return ct;
}

// ---- Return codes ---------------------------------------------------------

struct Step {
    char op; // P post, R reset, W wait 0 ms, Q query
    APIRET rc;
    // Not looked at for P and W, nor for a reset that is expected to fail. The tables put 0 there.
    ULONG count; // reset's and query's count
};

// The steps run in order on one handle, each from the state the one before it left. A wrong result
// is recorded with its index and the run goes on, so later failures may be mere consequences.
void runSteps(HEV hev, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        ULONG ct = 0xdead;
        APIRET rc = 0;
        switch (s.op) {
        case 'P': rc = DosPostEventSem(hev); break;
        case 'R': rc = DosResetEventSem(hev, &ct); break;
        case 'W': rc = DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN); break;
        case 'Q': rc = DosQueryEventSem(hev, &ct); break;
        }
        EXPECT_EQ(rc, s.rc) << "step " << i << " " << s.op;
        if (s.op == 'Q' || s.op == 'R') {
            // A failed reset or query must leave the caller's variable alone, so the marker has to
            // survive. On success the stored count must match the table.
            EXPECT_EQ(ct, s.rc == NO_ERROR ? s.count : 0xdead) << "step " << i;
        }
    }
}

TEST(EvsemCodes, CreatedResetThenPostResetQuery)
{
    std::string name = semName("codes");
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    EXPECT_NE(hev, 0u);
    // The first post succeeds and the next two report ERROR_ALREADY_POSTED but still count, which
    // gives the 3. The wait does not use the post up: the reset after it still returns 3, and only
    // then does the count fall to 0.
    runSteps(hev, {
        {'Q', NO_ERROR, 0},
        {'W', ERROR_TIMEOUT, 0},
        {'R', ERROR_ALREADY_RESET, 0},
        {'P', NO_ERROR, 0},
        {'P', ERROR_ALREADY_POSTED, 0},
        {'P', ERROR_ALREADY_POSTED, 0},
        {'Q', NO_ERROR, 3},
        {'W', NO_ERROR, 0},
        {'R', NO_ERROR, 3},
        {'Q', NO_ERROR, 0},
        {'R', ERROR_ALREADY_RESET, 0},
        {'P', NO_ERROR, 0},
        {'R', NO_ERROR, 1},
    });
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    // The count pointer may be null in a reset, unlike in a query. The wait that follows shows
    // that the reset took place all the same.
    EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemCodes, CreatedPostedWithSharedAttribute)
{
    std::string name = semName("posted");
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, DC_SEM_SHARED, TRUE),
              NO_ERROR);
    // Being created posted counts as one post. The first explicit post is thus already the second,
    // and the reset returns 2.
    runSteps(hev, {
        {'Q', NO_ERROR, 1},
        {'W', NO_ERROR, 0},
        {'P', ERROR_ALREADY_POSTED, 0},
        {'R', NO_ERROR, 2},
        {'W', ERROR_TIMEOUT, 0},
    });
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemCodes, PostCountStopsAt65535StillPosted)
{
    std::string name = semName("posts");
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    // Starts at 2 because the post above was the first. The last round brings the count to exactly
    // 65535.
    for (int i = 2; i <= 65535; i++)
        ASSERT_EQ(DosPostEventSem(hev), ERROR_ALREADY_POSTED) << i;
    // The refused posts neither raise the count nor wrap it to 0, and the semaphore still lets
    // waiters through. After a reset, posting starts again from 1.
    runSteps(hev, {
        {'P', ERROR_TOO_MANY_POSTS, 0},
        {'P', ERROR_TOO_MANY_POSTS, 0},
        {'Q', NO_ERROR, 65535},
        {'W', NO_ERROR, 0},
        {'R', NO_ERROR, 65535},
        {'P', NO_ERROR, 0},
    });
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemCodes, BadArgumentsLeaveHandleAlone)
{
    std::string name = semName("args");
    HEV hev = 0x5a5a;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), nullptr, 0, FALSE),
              ERROR_INVALID_PARAMETER);
    // The values 3 and 0x80000001 also have bit 0 set, so an unknown bit must be refused even when
    // it comes along with that one.
    for (ULONG attr : {2u, 3u, 0x100u, 0x80000001u})
        EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, attr, FALSE),
                  ERROR_INVALID_PARAMETER) << attr;
    EXPECT_EQ(hev, 0x5a5au);
    // A refused create must not leave an object behind under the name.
    EXPECT_FALSE(exists(objectOf(name)));

    HEV created = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &created, 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosOpenEventSem(name.c_str(), nullptr), ERROR_INVALID_PARAMETER);
    hev = created; // OS/2 opens by handle when *phev is set: not here
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(hev, created);
    EXPECT_EQ(DosQueryEventSem(created, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
}

// ---- Names ----------------------------------------------------------------

// "\SEM32\" + a rest of exactly len bytes: tag, then fill.
std::string nameOfLength(size_t len, const std::string &tag, char fill)
{
    // resize pads with fill or cuts, so the length holds for any pid: with len 248, "long1234." is
    // 9 bytes and 239 fill bytes follow.
    std::string rest = tag + std::to_string(getpid()) + ".";
    rest.resize(len, fill);
    return "\\SEM32\\" + rest;
}

TEST(EvsemNames, MalformedNamesRejected)
{
    // The prefix adds 7 bytes: 7 + 249 = 256, one more than the longest name accepted.
    std::string tooLong = nameOfLength(249, "long", 'c'); // 256 bytes
    // The name itself fits with 255 bytes, but its '%' is stored as "%25", two bytes more.
    // "sem32." plus 250 bytes makes 256, hence the different error code.
    std::string escaped = nameOfLength(248, "%", 'e');    // object: 256 bytes
    struct Case {
        const char *name;
        APIRET rc;
    } cases[] = {
        {nullptr, ERROR_INVALID_NAME},
        {"", ERROR_INVALID_NAME},
        {"\\SEM32\\", ERROR_INVALID_NAME},
        {"\\sem32", ERROR_INVALID_NAME},
        {"SEM32\\x", ERROR_INVALID_NAME},
        {"\\SEM32/x", ERROR_INVALID_NAME},
        {"/sem32/x", ERROR_INVALID_NAME},
        {"\\SEM33\\x", ERROR_INVALID_NAME},
        {"\\MUTEX\\x", ERROR_INVALID_NAME},
        {tooLong.c_str(), ERROR_INVALID_NAME},
        {escaped.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &c : cases) {
        // One case has a null name, and a null char pointer must not be streamed into the message.
        const char *shown = c.name != nullptr ? c.name : "(null)";
        HEV hev = 0x5a5a;
        EXPECT_EQ(DosCreateEventSem(c.name, &hev, 0, FALSE), c.rc) << shown;
        EXPECT_EQ(hev, 0x5a5au) << shown;
        // Open refuses a handle variable that is not 0 with ERROR_INVALID_PARAMETER, which would
        // hide the name error looked for here.
        hev = 0;
        EXPECT_EQ(DosOpenEventSem(c.name, &hev), c.rc) << shown;
        EXPECT_EQ(hev, 0u) << shown;
    }
}

TEST(EvsemNames, LongestNamesFit)
{
    std::string longest = nameOfLength(248, "long", 'c'); // 255 bytes
    // One byte shorter than the case that fails: 247 grows to 249 by the escape, and 249 + 6 =
    // 255.
    std::string escaped = nameOfLength(247, "%", 'e');    // object: 255 bytes
    for (const std::string &name : {longest, escaped}) {
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR)
            << name.size();
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
}

TEST(EvsemNames, CaseFoldedEscapedAndKeptInShm)
{
    std::string pid = std::to_string(getpid());
    HEV upper = 0, lower = 0, again = 0x5a5a;
    ASSERT_EQ(DosCreateEventSem(("\\SeM32\\CaSe." + pid).c_str(), &upper, 0,
                                FALSE), NO_ERROR);
    EXPECT_TRUE(exists("/dev/shm/sem32.case." + pid));
    EXPECT_EQ(DosCreateEventSem(("\\sem32\\CASE." + pid).c_str(), &again, 0,
                                FALSE), ERROR_DUPLICATE_NAME);
    EXPECT_EQ(again, 0x5a5au);
    ASSERT_EQ(DosOpenEventSem(("\\SEM32\\case." + pid).c_str(), &lower),
              NO_ERROR);
    // Each open gives a handle of its own, yet both lead to one semaphore: the post through upper
    // is seen by the query through lower.
    EXPECT_NE(lower, upper);
    EXPECT_EQ(DosPostEventSem(upper), NO_ERROR);
    EXPECT_EQ(query(lower), 1u);

    // '/' and '%' never alias each other and never leave /dev/shm.
    struct Case {
        // Only '/' and '%' are rewritten, to %2f and %25. So "a/b" becomes a%2fb, while a literal
        // "a%2fb" becomes a%252fb, and the dots of "../x" stay but lose their slash.
        std::string rest, object;
    } cases[] = {
        {"a/b." + pid, "sem32.a%2fb." + pid},
        {"a%2fb." + pid, "sem32.a%252fb." + pid},
        {"../x." + pid, "sem32...%2fx." + pid},
    };
    // All of them stay open together, so two names that shared an object would make the later
    // create fail with ERROR_DUPLICATE_NAME.
    std::vector<HEV> held;
    for (const Case &c : cases) {
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(("\\SEM32\\" + c.rest).c_str(), &hev, 0,
                                    FALSE), NO_ERROR) << c.rest;
        EXPECT_TRUE(exists("/dev/shm/" + c.object)) << c.object;
        held.push_back(hev);
    }
    for (HEV hev : held)
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(upper), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(lower), NO_ERROR);
}

// ---- Handles --------------------------------------------------------------

void expectInvalidEverywhere(HEV hev)
{
    // No failing call may store a count, so one marker serves them all and is checked at the end.
    ULONG ct = 0xdead;
    EXPECT_EQ(DosPostEventSem(hev), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosResetEventSem(hev, &ct), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_INVALID_HANDLE)
        << hev;
    EXPECT_EQ(DosWaitEventSem(hev, 10), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosQueryEventSem(hev, &ct), ERROR_INVALID_HANDLE) << hev;
    // Here two arguments are wrong and the handle error must win. With a live handle the same null
    // pointer gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(DosQueryEventSem(hev, nullptr), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosCloseEventSem(hev), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(ct, 0xdeadu);
}

TEST(EvsemHandles, ZeroClosedAndUnissuedHandlesRejected)
{
    std::string name = semName("handles");
    HEV live = 0;
    // Created posted, so a wait that wrongly took one of the bad handles for this one would
    // succeed at once and be noticed.
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &live, 0, TRUE), NO_ERROR);
    // The last two are near misses of a live handle: one differs from it above the low 16 bits,
    // the other in bit 15 alone.
    for (HEV hev : {0u, 0xffffffffu, 0xffffu, 0x41u, live + 0x10000u,
                    live ^ 0x8000u})
        expectInvalidEverywhere(hev);

    // Closed handles stay dead while their slots are used again.
    std::vector<HEV> closed;
    for (int i = 0; i < 150; i++) {
        HEV hev = 0;
        ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
        ASSERT_NE(hev, 0u);
        ASSERT_EQ(DosCloseEventSem(hev), NO_ERROR);
        closed.push_back(hev);
    }
    // These are live while the closed handles are tried, so an old value that had come back into
    // use would be accepted and fail the check.
    HEV reopened[8] = {};
    for (HEV &hev : reopened)
        ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
    for (HEV hev : closed)
        expectInvalidEverywhere(hev);
    // Still the single post from creation: none of the refused posts and resets reached the live
    // semaphore.
    EXPECT_EQ(query(live), 1u);
    for (HEV hev : reopened)
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(live), NO_ERROR);
    expectInvalidEverywhere(live);
}

TEST(EvsemHandles, FullTableGivesTooManyHandles)
{
    std::string name = semName("full");
    std::vector<HEV> held;
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    held.push_back(hev);
    APIRET rc;
    // The comma expression sets hev back to 0 before each open, as open demands. The limit of
    // 10000 ends the loop if the table never fills, and the check on rc then fails.
    while ((hev = 0, rc = DosOpenEventSem(name.c_str(), &hev)) == NO_ERROR &&
           held.size() < 10000)
        held.push_back(hev);
    EXPECT_EQ(rc, ERROR_TOO_MANY_HANDLES);
    EXPECT_EQ(hev, 0u);
    HEV other = 0x5a5a;
    // A fresh name, so that the refusal can only come from the full table and not from a
    // duplicate.
    EXPECT_EQ(DosCreateEventSem(semName("other").c_str(), &other, 0, FALSE),
              ERROR_TOO_MANY_HANDLES);
    EXPECT_EQ(other, 0x5a5au);

    // Every handle is its own and works.
    EXPECT_EQ(DosPostEventSem(held.back()), NO_ERROR);
    for (HEV h : held)
        EXPECT_EQ(query(h), 1u);
    // One close must free exactly the room that the next open needs.
    EXPECT_EQ(DosCloseEventSem(held.back()), NO_ERROR);
    held.pop_back();
    hev = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
    held.push_back(hev);
    for (HEV h : held)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
    EXPECT_FALSE(exists(objectOf(name)));
}

// ---- Lifetime -------------------------------------------------------------

TEST(EvsemLifetime, LastCloseRemovesNameModeIs0644)
{
    std::string name = semName("life");
    std::string path = objectOf(name);
    HEV first = 0, second = 0, third = 0;
    // With this mask a plain creation with mode 0644 would end up as 0600. The test demands that
    // the mode be 0644 regardless.
    mode_t old = umask(077);
    APIRET rc = DosCreateEventSem(name.c_str(), &first, 0, FALSE);
    // Put back before any check can leave the test, so a failure does not pass the mask on to
    // later tests.
    umask(old);
    ASSERT_EQ(rc, NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_EQ(DosOpenEventSem(name.c_str(), &second), NO_ERROR);
    // The creator's handle has no special part: the name outlives it and can still be opened while
    // second holds it.
    EXPECT_EQ(DosCloseEventSem(first), NO_ERROR);
    EXPECT_TRUE(exists(path));
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &third), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(second), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(third), NO_ERROR);
    EXPECT_FALSE(exists(path));

    HEV hev = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(hev, 0u);
    // Once the last handle is closed the name is free, and the same name can be created afresh.
    EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemLifetime, ExitClosesWhatIsStillOpen)
{
    std::string a = semName("exit_a"), b = semName("exit_b");
    // The child ends holding two handles on a and one on b, so the clean-up must cope with several
    // names and with several handles on one name.
    Child child([&](Child &self) {
        HEV h1 = 0, h2 = 0, h3 = 0;
        if (DosCreateEventSem(a.c_str(), &h1, 0, TRUE) != NO_ERROR ||
            DosOpenEventSem(a.c_str(), &h2) != NO_ERROR ||
            DosCreateEventSem(b.c_str(), &h3, 0, FALSE) != NO_ERROR)
            return 10;
        self.ready();
        self.awaitGo();
        // A return would end in _exit and skip the exit handlers this test is about.
        exit(0);
    });
    ASSERT_TRUE(child.awaitReady());
    EXPECT_TRUE(exists(objectOf(a)));
    EXPECT_TRUE(exists(objectOf(b)));
    HEV mine = 0;
    ASSERT_EQ(DosOpenEventSem(a.c_str(), &mine), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(mine), NO_ERROR); // not the last holder
    EXPECT_TRUE(exists(objectOf(a)));
    child.go();
    EXPECT_EQ(child.finish(), 0);
    // finish has reaped the child by now, so its exit work is complete and the check cannot run
    // too early.
    EXPECT_FALSE(exists(objectOf(a)));
    EXPECT_FALSE(exists(objectOf(b)));
}

TEST(EvsemLifetime, TerminateHandlerCallingExitCloses)
{
    std::string name = semName("terminate");
    Child child([&](Child &) {
        HEV hev = 0;
        if (DosCreateEventSem(name.c_str(), &hev, 0, FALSE) != NO_ERROR)
            return 10;
        // An exception that leaves a thread's function calls std::terminate, and with it this
        // handler. exit runs the exit handlers there, where the default handler would abort; the 7
        // shows that this path was taken.
        std::set_terminate([] { std::exit(7); });
        // Nothing catches an exception thrown on a thread of its own.
        std::thread([] { throw std::runtime_error("port failure"); }).join();
        return 11;
    });
    EXPECT_EQ(child.finish(), 7);
    EXPECT_FALSE(exists(objectOf(name)));
}

TEST(EvsemLifetime, ForkChildUsesInheritedHandleWithoutFreeingName)
{
    // The child either closes the inherited handle or leaves it open at exit. Neither may count as
    // the parent letting go of the semaphore.
    for (bool closeFirst : {true, false}) {
        std::string name = semName("fork");
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
        Child child([&](Child &) {
            if (DosPostEventSem(hev) != NO_ERROR)
                return 10;
            if (closeFirst && DosCloseEventSem(hev) != NO_ERROR)
                return 11;
            HEV own = 0;
            if (DosOpenEventSem(name.c_str(), &own) != NO_ERROR)
                return 12;
            exit(0); // closes its own handle, not the parent's
        });
        EXPECT_EQ(child.finish(), 0);
        EXPECT_TRUE(exists(objectOf(name))) << "close first: " << closeFirst;
        // The child's post through the inherited handle arrived in the shared object, and the
        // child's exit did not undo it.
        EXPECT_EQ(query(hev), 1u);
        HEV other = 0;
        EXPECT_EQ(DosOpenEventSem(name.c_str(), &other), NO_ERROR);
        EXPECT_EQ(DosCloseEventSem(other), NO_ERROR);
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
        EXPECT_FALSE(exists(objectOf(name)));
    }
}

// ---- Liveness -------------------------------------------------------------

TEST(EvsemLiveness, DuplicateWhileHolderLivesLeavesItUntouched)
{
    std::string name = semName("dup");
    Child holder([&](Child &self) {
        HEV hev = 0;
        if (DosCreateEventSem(name.c_str(), &hev, 0, TRUE) != NO_ERROR ||
            DosPostEventSem(hev) != ERROR_ALREADY_POSTED)
            return 10;
        self.ready();
        self.awaitGo();
        ULONG ct = 0;
        // Created posted and then posted once more, which makes 2. The parent's failed create,
        // which asked for a reset semaphore, must not have changed that.
        if (DosQueryEventSem(hev, &ct) != NO_ERROR || ct != 2)
            return 11;
        return DosCloseEventSem(hev) == NO_ERROR ? 0 : 12;
    });
    ASSERT_TRUE(holder.awaitReady());
    HEV hev = 0;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE),
              ERROR_DUPLICATE_NAME);
    EXPECT_EQ(hev, 0u);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
    EXPECT_EQ(query(hev), 2u);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    holder.go();
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_FALSE(exists(objectOf(name)));
}

// A holder killed with SIGKILL: its object stays, with no holder left.
void leaveStale(const std::string &name)
{
    Child holder([&](Child &self) {
        HEV hev = 0;
        if (DosCreateEventSem(name.c_str(), &hev, 0, TRUE) != NO_ERROR)
            return 10;
        self.ready();
        // Sleeps until the SIGKILL from stop, which gives the process no chance to run any
        // clean-up.
        pause();
        return 11;
    });
    // In a helper, ASSERT returns from the helper alone. The calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(holder.awaitReady());
    holder.stop();
    ASSERT_TRUE(exists(objectOf(name)));
}

TEST(EvsemLiveness, KilledHolderIsReclaimed)
{
    std::string name = semName("stale");
    leaveStale(name);
    HEV hev = 0;
    // The name is taken over although its object still exists. The dead holder had created it
    // posted, so a count of 0 proves a fresh start.
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    EXPECT_EQ(query(hev), 0u); // a new semaphore, not the dead one's
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_FALSE(exists(objectOf(name)));

    // Second round, now by open: it must report that there is no semaphore, and it removes the
    // leftover object as well.
    leaveStale(name);
    hev = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(hev, 0u);
    EXPECT_FALSE(exists(objectOf(name)));
}

TEST(EvsemLiveness, ObjectsNotOursAreLeftAlone)
{
    std::string real = semName("real");
    HEV live = 0;
    ASSERT_EQ(DosCreateEventSem(real.c_str(), &live, 0, FALSE), NO_ERROR);
    // The bytes of a live object serve as the pattern for imitations of the right size or nearly
    // the right content.
    std::string image = readFile(objectOf(real));
    ASSERT_FALSE(image.empty());

    // The cases go wrong in one way each: right size but zero content, right content but one byte
    // short or long, or not a regular file at all.
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"empty", [](auto &p) { writeFile(p, ""); }},
        {"3 bytes", [](auto &p) { writeFile(p, "abc"); }},
        {"zeros",
         [&](auto &p) { writeFile(p, std::string(image.size(), '\0')); }},
        {"page", [](auto &p) { writeFile(p, std::string(4096, '\0')); }},
        {"truncated",
         [&](auto &p) { writeFile(p, image.substr(0, image.size() - 1)); }},
        {"grown", [&](auto &p) { writeFile(p, image + "x"); }},
        {"directory", [](auto &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        {"fifo", [](auto &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"symlink", [&](auto &p) {
             // The target is a live and valid semaphore, so following the link would appear to
             // work. That is why it must not be followed.
             ASSERT_EQ(symlink(objectOf(real).c_str(), p.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        std::string name = semName("foreign");
        std::string path = objectOf(name);
        c.make(path);
        // For the directory, the FIFO and the symlink this is "", so only the regular files have
        // their bytes compared. For the others the check on exists has to do.
        std::string before = readFile(path);
        HEV hev = 0x5a5a;
        // The two calls see the same object differently: for create the name is taken, for open
        // there is no semaphore.
        EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE),
                  ERROR_DUPLICATE_NAME) << c.what;
        EXPECT_EQ(hev, 0x5a5au) << c.what;
        hev = 0;
        EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), ERROR_SEM_NOT_FOUND)
            << c.what;
        EXPECT_EQ(hev, 0u) << c.what;
        EXPECT_TRUE(exists(path)) << c.what;
        EXPECT_EQ(readFile(path), before) << c.what;
        // remove deletes files, links and empty directories alike, and clears the path that the
        // test itself filled.
        EXPECT_EQ(remove(path.c_str()), 0) << c.what;
    }
    EXPECT_EQ(query(live), 0u);
    EXPECT_EQ(DosCloseEventSem(live), NO_ERROR);
}

// ---- Waiting --------------------------------------------------------------

TEST(EvsemWait, PostFromAnotherProcessReleasesWaiter)
{
    for (bool resetAtOnce : {false, true}) {
        std::string name = semName("cross");
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
        Child waiter([&](Child &self) {
            HEV mine = 0;
            if (DosOpenEventSem(name.c_str(), &mine) != NO_ERROR)
                return 10;
            // Sent just before the wait, so awaitReady alone does not prove that the child is
            // waiting. The parent goes on to awaitSleeping.
            self.ready();
            APIRET rc = DosWaitEventSem(mine, SEM_INDEFINITE_WAIT);
            return rc == NO_ERROR ? 0 : 11;
        });
        ASSERT_TRUE(waiter.awaitReady());
        ASSERT_TRUE(waiter.awaitSleeping());
        if (resetAtOnce) { // it only ever sees the semaphore reset
            // Post and reset are both over before the child runs again, so it wakes to a reset
            // semaphore. Its wait must still return, which it cannot decide from the current state
            // alone.
            ASSERT_TRUE(waiter.freeze());
            EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
            EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
            waiter.thaw();
        } else {
            EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
        }
        // A lost wake-up would leave the child in its endless wait. finish then kills it after 5
        // seconds and returns -1.
        EXPECT_EQ(waiter.finish(), 0) << "reset at once: " << resetAtOnce;
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
}

// Does nothing, but must exist: the default action would end the process, and an ignored signal
// would not interrupt the wait.
void onSignal(int) {}

TEST(EvsemWait, TimeoutRunsItsCourseDespiteSignals)
{
    std::string name = semName("timeout");
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);

    auto start = Clock::now();
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, milliseconds(100));

    struct sigaction sa = {}, old;
    sa.sa_handler = onSignal; // no SA_RESTART: the futex sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // Signals go to the thread that waits. Sent to the process, they could be delivered to the
    // pest thread instead.
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        while (!done) {
            std::this_thread::sleep_for(milliseconds(15));
            pthread_kill(self, SIGUSR1);
        }
    });
    // A signal comes about every 15 ms. A wait that gave up on one would miss the lower bound, and
    // a wait that began its full 30 ms anew after each would not end while the signals last.
    for (ULONG ms : {30u, 150u}) {
        start = Clock::now();
        EXPECT_EQ(DosWaitEventSem(hev, ms), ERROR_TIMEOUT);
        auto took = Clock::now() - start;
        EXPECT_GE(took, milliseconds(ms));
        EXPECT_LT(took, milliseconds(ms + 1000)); // loose: shared machines
    }
    done = true;
    // The thread must be gone before the old action returns, or a late SIGUSR1 could meet the
    // default and end the process.
    pest.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemWait, CloseFromAnotherThreadReleasesWaiter)
{
    std::string name = semName("closewait");
    // spare keeps the semaphore alive after hev is closed, and it is the means to free the waiter
    // if the close does not.
    HEV hev = 0, spare = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &spare), NO_ERROR);
    auto waiter = std::async(std::launch::async, [&] {
        return DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
    });
    // Still running after 50 ms: the wait has not returned by itself, and the thread has had time
    // to get into it.
    EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    bool released =
        waiter.wait_for(milliseconds(3000)) == std::future_status::ready;
    // waiter.get blocks until the thread is done, so a waiter left asleep would hang the whole
    // test.
    if (!released)
        DosPostEventSem(spare); // do not leave the thread behind
    EXPECT_TRUE(released);
    EXPECT_EQ(waiter.get(), ERROR_INVALID_HANDLE);
    // Still 0: the waiter was let go by the close, with no post made on the semaphore for the
    // others.
    EXPECT_EQ(query(spare), 0u);
    EXPECT_EQ(DosCloseEventSem(spare), NO_ERROR);
}

// Calls on a handle that another thread closes meanwhile: an error code or
// a result, never a fault.
TEST(EvsemWait, CallsRacingCloseNeverFault)
{
    std::string name = semName("race");
    // Holds the name for the whole test, so that closing the other handle does not remove it and
    // each reopen finds it.
    HEV keep = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &keep, 0, FALSE), NO_ERROR);
    std::atomic<HEV> shared{0};
    std::atomic<bool> done{false};
    std::atomic<long> hits{0}; // calls that found the handle open
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++)
        users.emplace_back([&] {
            ULONG ct;
            while (!done) {
                // One copy serves all four calls, so the close can fall before, between or within
                // them. At first the value is 0, which is refused like a closed handle.
                HEV hev = shared.load();
                (void)DosPostEventSem(hev);
                (void)DosResetEventSem(hev, &ct);
                (void)DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN);
                hits += DosQueryEventSem(hev, &ct) == NO_ERROR;
            }
        });
    auto end = Clock::now() + milliseconds(300);
    while (Clock::now() < end) {
        HEV hev = 0;
        ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
        shared = hev;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The value stays in shared after the close, so the threads go on using a dead handle
        // until the next one is stored.
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
    done = true;
    for (std::thread &t : users)
        t.join();
    // Without this the test could pass on refused handles alone and would prove nothing about the
    // race.
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(DosCloseEventSem(keep), NO_ERROR);
}

// ---- Another user ---------------------------------------------------------

TEST(EvsemAccess, OtherUserWaitsAndQueriesButCannotPublish)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to uid 65534";
    std::string name = semName("user");
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    Child other([&](Child &self) {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Setting real, effective and saved ids leaves no way back to root.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return 9;
        HEV mine = 0, dup = 0;
        // Not 0, so that the check below shows the query really stored the 0.
        ULONG ct = 7;
        if (DosOpenEventSem(name.c_str(), &mine) != NO_ERROR)
            return 10;
        if (DosQueryEventSem(mine, &ct) != NO_ERROR || ct != 0)
            return 11;
        // The object has mode 0644, so this user may read it but not write. Waiting and querying
        // work, whatever changes the semaphore is denied.
        if (DosPostEventSem(mine) != ERROR_ACCESS_DENIED)
            return 12;
        if (DosResetEventSem(mine, &ct) != ERROR_ACCESS_DENIED)
            return 13;
        if (DosWaitEventSem(mine, 30) != ERROR_TIMEOUT)
            return 14;
        if (DosCreateEventSem(name.c_str(), &dup, 0, FALSE) !=
            ERROR_DUPLICATE_NAME)
            return 15;
        self.ready();
        if (DosWaitEventSem(mine, 5000) != NO_ERROR)
            return 16;
        return DosCloseEventSem(mine) == NO_ERROR ? 0 : 17;
    });
    ASSERT_TRUE(other.awaitReady());
    ASSERT_TRUE(other.awaitSleeping());
    // Posted and reset while it is stopped: it must still notice.
    ASSERT_TRUE(other.freeze());
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    other.thaw();
    EXPECT_EQ(other.finish(), 0);
    // The other user's close was not the last one, so the name must outlast it until the parent
    // closes too.
    EXPECT_TRUE(exists(objectOf(name)));
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_FALSE(exists(objectOf(name)));
}

// ---- Stress ---------------------------------------------------------------

struct StressBoard {
    // Set to 1 by the parent once the waiters are done; the posters look at it before each round.
    std::atomic<int> stop;
    std::atomic<int> waits;
    std::atomic<int> posts;
};

// On true the caller owns an open handle and must close it. The name comes and goes under churn,
// so neither call can be relied on alone.
bool openOrCreate(const std::string &name, HEV *hev)
{
    for (int i = 0; i < 100000; i++) {
        *hev = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), hev, 0, FALSE);
        if (rc == NO_ERROR)
            return true;
        if (rc != ERROR_DUPLICATE_NAME)
            return false;
        // Between the failed create and this open the last holder may have closed, and the name is
        // gone. ERROR_SEM_NOT_FOUND therefore means another round, while other errors end the
        // search.
        rc = DosOpenEventSem(name.c_str(), hev);
        if (rc == NO_ERROR)
            return true;
        if (rc != ERROR_SEM_NOT_FOUND)
            return false;
    }
    return false;
}

int poster(const std::string &name, StressBoard *board)
{
    // Opening and closing in each round makes the name vanish and come back again and again, which
    // is the churn the test wants.
    while (!board->stop) {
        HEV hev;
        if (!openOrCreate(name, &hev))
            return 10;
        APIRET rc = DosPostEventSem(hev);
        // Other posters work on the same semaphore, so finding it already posted is normal. In the
        // same way the reset below may find it already reset.
        if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED)
            return 11;
        // Gives the other processes a chance to run while the semaphore is posted.
        sched_yield();
        rc = DosResetEventSem(hev, nullptr);
        if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET)
            return 12;
        if (DosCloseEventSem(hev) != NO_ERROR)
            return 13;
        board->posts++;
    }
    return 0;
}

// Posters never pause, so a wait that times out has lost a wake-up (or is
// on a semaphore nobody else can reach).
int waiter(const std::string &name, StressBoard *board, Clock::time_point end)
{
    // end was taken by the parent before the fork. The steady clock counts alike in all processes
    // of the machine, so the children can compare against it.
    while (Clock::now() < end) {
        HEV hev;
        if (!openOrCreate(name, &hev))
            return 10;
        // A wait begun just before end may run 3 seconds beyond it, so the caller has to allow for
        // that.
        if (DosWaitEventSem(hev, 3000) != NO_ERROR)
            return 11;
        if (DosCloseEventSem(hev) != NO_ERROR)
            return 12;
        board->waits++;
    }
    return 0;
}

TEST(EvsemStress, ProcessesChurningOneNameLoseNoWakeup)
{
    std::string name = semName("stress");
    // MAP_SHARED keeps this one page common to parent and children. With a private mapping each
    // child would count for itself, and the posters would never see stop.
    void *page = mmap(nullptr, sizeof(StressBoard), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // Sets all counters to 0, and must happen before the first fork.
    auto *board = new (page) StressBoard{};
    auto end = Clock::now() + milliseconds(1500);

    // Child can be neither copied nor moved, so the vectors hold pointers.
    std::vector<std::unique_ptr<Child>> posters, waiters;
    for (int i = 0; i < 3; i++) {
        posters.push_back(std::make_unique<Child>(
            [&](Child &) { return poster(name, board); }));
        waiters.push_back(std::make_unique<Child>(
            [&](Child &) { return waiter(name, board, end); }));
    }
    // The waiters come first, with the posters still running: stopping those earlier would let a
    // healthy wait time out. 1.5 s of rounds plus a last wait of up to 3 s stays well below the 10
    // s allowed.
    for (auto &w : waiters)
        EXPECT_EQ(w->finish(10000), 0);
    board->stop = 1;
    for (auto &p : posters)
        EXPECT_EQ(p->finish(10000), 0);
    // Both counts must have moved, or the clean exit codes could come from loops that never
    // completed a round.
    EXPECT_GT(board->waits.load(), 0);
    EXPECT_GT(board->posts.load(), 0);
    EXPECT_FALSE(exists(objectOf(name)));
    munmap(page, sizeof(StressBoard));
}

} // namespace
