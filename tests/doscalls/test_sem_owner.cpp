// test_sem_owner.cpp - the owner is a process: its end however it comes,
// its other handles, and the handle table and watcher around it.

#include "sem_test.h"
#include "support/kernel.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

int countEntries(const char* dir)
{
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
        n++;
    return n;
}

// The owner handle is closed by a thread other than its creator while a
// waiter of another user sleeps: it is told, timed or not, also while the
// owner's process keeps the file open through another handle (no close
// reaches the waiter's watcher then).
TEST(EvsemOwnerEnds, CloseByAnotherThreadReachesOtherUsersWaiters)
{
    SKIP_UNLESS_ROOT();
    struct Case {
        ULONG ms;
        bool keepOther;
    };
    for (Case c : {Case{60000, false}, Case{SEM_INDEFINITE_WAIT, false},
                   Case{SEM_INDEFINITE_WAIT, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.ms << (c.keepOther ? ", kept" : ""));
        ULONG ms = c.ms;
        support::ShmName name("otherclose");
        Hev owner, kept;
        std::thread([&] {
            ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE),
                      NO_ERROR);
        }).join();
        if (c.keepOther) {
            ASSERT_EQ(DosOpenEventSem(name.c_str(), kept.out()), NO_ERROR);
        }
        support::Child waiter = support::semWaiter(
            name.name(), support::ownedWait(ms, LXSEM_OWNER_ENDS),
            support::NOBODY, ERROR_SEM_OWNER_DIED);
        ASSERT_TRUE(waiter.awaitReady());
        ASSERT_TRUE(waiter.awaitSleeping());
        EXPECT_TRUE(waiter.running()) << "a thread's end is no owner's end";
        std::thread([&] {
            EXPECT_EQ(DosCloseEventSem(owner), NO_ERROR);
        }).join();
        EXPECT_EQ(waiter.finish(std::chrono::seconds(5)), EXIT_OK);
    }
}

// exec ends the owner as surely as death: nothing of it is left.
TEST(EvsemOwnerEnds, ExecEndsTheOwner)
{
    support::ShmName name("exec");
    support::Child owner([&](support::Child& self) {
        HEV hev = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), &hev, 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        self.ready();
        self.awaitGo();
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        return self.fail("exec");
    });
    ASSERT_TRUE(owner.awaitReady());
    Hev holder;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), holder.out()), NO_ERROR);
    EXPECT_TRUE(ownerLives(holder));
    owner.go();
    EXPECT_EQ(LxWaitEventSemOwned(holder, 10000, LXSEM_OWNER_ENDS),
              ERROR_SEM_OWNER_DIED);
    EXPECT_TRUE(owner.running()); // sleep(1) now, no longer an owner
}

// Handles closed by threads other than their creators all come back.
TEST(EvsemOwnerEnds, ClosesFromOtherThreadsLeaveNoSlotBehind)
{
    support::ShmName name("crossclose");
    for (int i = 0; i < 100; i++) {
        HEV hev = 0;
        std::thread([&] {
            ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE),
                      NO_ERROR);
        }).join();
        std::thread([&] { ASSERT_EQ(DosCloseEventSem(hev), NO_ERROR); }).join();
        ASSERT_FALSE(name.objectExists()) << i;
    }
    std::vector<Hev> all(64);
    ASSERT_EQ(DosCreateEventSem(name.c_str(), all[0].out(), 0, FALSE),
              NO_ERROR);
    for (size_t i = 1; i < all.size(); i++)
        ASSERT_EQ(DosOpenEventSem(name.c_str(), all[i].out()), NO_ERROR) << i;
}

// The owner's own process opens, closes and fails to create its name
// again and again: the owner lives on for everyone else, and no
// descriptor piles up.
TEST(EvsemOwnerEnds, OwnersOtherHandlesLeaveItAlive)
{
    support::ShmName name("ownhandles");
    Hev owner;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE), NO_ERROR);
    auto othersSeeOwner = [&] {
        support::Child look([&](support::Child& self) {
            Hev hev;
            APIRET rc = DosOpenEventSem(name.c_str(), hev.out());
            if (rc != NO_ERROR)
                return self.fail("DosOpenEventSem", rc, NO_ERROR);
            // Not ownerLives(): its checks are gtest's, for the parent.
            BOOL32 lives = 7;
            if ((rc = LxQueryEventSemOwner(hev, &lives)) != NO_ERROR)
                return self.fail("LxQueryEventSemOwner", rc, NO_ERROR);
            return lives == TRUE ? 0 : self.fail("owner ended");
        });
        return look.finish();
    };
    int before = 0;
    for (int round = 0; round < 200; round++) {
        Hev again, dup;
        ASSERT_EQ(DosOpenEventSem(name.c_str(), again.out()), NO_ERROR);
        ASSERT_EQ(DosCreateEventSem(name.c_str(), dup.out(), 0, FALSE),
                  ERROR_DUPLICATE_NAME);
        ASSERT_EQ(DosCloseEventSem(again), NO_ERROR);
        if (round == 0)
            before = countEntries("/proc/self/fd");
    }
    EXPECT_EQ(countEntries("/proc/self/fd"), before);
    EXPECT_EQ(othersSeeOwner(), EXIT_OK);
    EXPECT_EQ(DosCloseEventSem(owner), NO_ERROR);
    EXPECT_FALSE(name.objectExists());
}

HEV handlerCloses;
std::atomic<bool> handlerClosed;

void closeInHandler(int)
{
    handlerClosed = DosCloseEventSem(handlerCloses) == NO_ERROR;
}

// A signal handler closes the handle its own thread is waiting on: the
// close returns, then the wait, and the object goes.
TEST(EvsemHandles, CloseFromTheWaitingThreadsSignalHandler)
{
    support::ShmName name("handler");
    support::Child child([&](support::Child& self) {
        APIRET rc = DosCreateEventSem(name.c_str(), &handlerCloses, 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        struct sigaction sa = {};
        sa.sa_handler = closeInHandler;
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t me = pthread_self();
        std::thread kicker([me] {
            std::this_thread::sleep_for(milliseconds(50));
            pthread_kill(me, SIGUSR1);
        });
        rc = DosWaitEventSem(handlerCloses, 20000);
        kicker.join();
        if (!handlerClosed)
            return self.fail("the handler's close");
        if (rc != ERROR_INVALID_HANDLE)
            return self.fail("DosWaitEventSem", rc, ERROR_INVALID_HANDLE);
        return name.objectExists() ? self.fail("object stayed") : 0;
    });
    EXPECT_EQ(child.finish(), EXIT_OK);
}

std::atomic<HEV> handlerTarget;
std::atomic<int> handlerCloses2;

void closeTargetInHandler(int)
{
    int saved = errno;
    if (HEV hev = handlerTarget.exchange(0); hev != 0)
        handlerCloses2 += DosCloseEventSem(hev) == NO_ERROR;
    errno = saved;
}

// A signal handler closes one handle while its thread opens and closes
// another, so that the signal lands inside the layer's own bookkeeping:
// every close returns and the thread goes on.
TEST(EvsemHandles, CloseOfAnotherHandleFromASignalHandler)
{
    constexpr int ROUNDS = 300;
    support::ShmName name("handlerother");
    support::Child child([&](support::Child& self) {
        Hev owner;
        APIRET rc = DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        struct sigaction sa = {};
        sa.sa_handler = closeTargetInHandler;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &sa, nullptr);
        std::atomic<bool> done{false};
        pthread_t me = pthread_self();
        std::thread kicker([&] {
            for (unsigned i = 0; !done; i++) {
                if (handlerTarget != 0)
                    pthread_kill(me, SIGALRM);
                std::this_thread::sleep_for(
                    std::chrono::microseconds(20 + i * 37 % 200));
            }
        });
        for (int round = 0; round < ROUNDS && rc == NO_ERROR; round++) {
            HEV target = 0;
            if ((rc = DosOpenEventSem(name.c_str(), &target)) != NO_ERROR)
                break;
            handlerTarget = target;
            while (handlerTarget != 0 && rc == NO_ERROR) {
                HEV other = 0;
                if ((rc = DosOpenEventSem(name.c_str(), &other)) == NO_ERROR)
                    rc = DosCloseEventSem(other);
            }
        }
        done = true;
        kicker.join();
        if (rc != NO_ERROR)
            return self.fail("an open or close", rc, NO_ERROR);
        if (handlerCloses2 != ROUNDS)
            return self.fail(std::to_string(handlerCloses2) + " closes of " +
                             std::to_string(ROUNDS) + " in the handler");
        return 0;
    });
    EXPECT_EQ(child.finish(std::chrono::seconds(30)), EXIT_OK)
        << "timed out: the handler's close waits for its own thread";
}

// This process's threads named as the layer names its watcher.
int watchers()
{
    int n = 0;
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (readFile(task.path().string() + "/comm") == "doscalls-watch\n")
            n++;
    return n;
}

// Whether the watcher's entry has gone within 5 s.
bool watcherGone()
{
    for (int i = 0; i < 5000 && watchers() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return watchers() == 0;
}

// Once the last watched handle is closed, no thread of the layer is
// left: the process may enter a new user namespace again.  The thread
// bears its name also where /proc is read-only.
TEST(EvsemWatcher, EndsWithTheLastHandle)
{
    constexpr int NO_PRIVATE_ROOT = 77;
    for (bool readOnlyProc : {false, true}) {
        SCOPED_TRACE(readOnlyProc ? "/proc read-only" : "/proc as it is");
        if (readOnlyProc && !support::canSwitchUser())
            GTEST_SKIP() << "needs root to mount /proc read-only";
        support::ShmName name("watcher");
        support::Child child([&](support::Child& self) {
            if (readOnlyProc &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) !=
                     0 ||
                 mount(nullptr, "/proc", nullptr,
                       MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                return NO_PRIVATE_ROOT;
            Hev hev;
            APIRET rc = DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE);
            if (rc != NO_ERROR)
                return self.fail("DosCreateEventSem", rc, NO_ERROR);
            if ((rc = DosWaitEventSem(hev, 10)) != ERROR_TIMEOUT)
                return self.fail("DosWaitEventSem", rc, ERROR_TIMEOUT);
            if (watchers() != 1)
                return self.fail("no watcher thread while waiting");
            if ((rc = DosCloseEventSem(hev)) != NO_ERROR)
                return self.fail("DosCloseEventSem", rc, NO_ERROR);
            // The join returns when the thread's tid is cleared; its
            // entry in /proc goes a moment later (much later in qemu-user).
            if (!watcherGone())
                return self.fail("the watcher thread is left");
            // A sanitizer may have a thread of its own.  EINVAL is the one
            // answer about threads; a chroot or the system's policy may
            // forbid user namespaces outright.
            if (countEntries("/proc/self/task") == 1 &&
                unshare(CLONE_NEWUSER) != 0 && errno == EINVAL)
                return self.fail("unshare(CLONE_NEWUSER)");
            return 0;
        });
        support::Outcome end = child.finish();
        if (end == support::Outcome::exited(NO_PRIVATE_ROOT))
            GTEST_SKIP() << "/ is no mount point (a chroot?): /proc cannot "
                            "be made read-only here alone";
        EXPECT_EQ(end, EXIT_OK);
    }
}

// Started with its standard descriptors closed, a process's semaphores,
// watches and devices all land above them.
TEST(EvsemDescriptors, LayerNeverTakesAStandardOne)
{
    support::ShmName name("stdfds");
    support::Child child([&](support::Child& self) {
        close(0);
        close(1);
        close(2);
        Hev owner, other;
        HFILE hf = 0;
        ULONG action = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        if ((rc = DosOpenEventSem(name.c_str(), other.out())) != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        if ((rc = DosWaitEventSem(other, 10)) != ERROR_TIMEOUT)
            return self.fail("DosWaitEventSem", rc, ERROR_TIMEOUT);
        rc = DosOpen("/dev/null", &hf, &action, 0, 0,
                     OPEN_ACTION_OPEN_IF_EXISTS,
                     OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
        if (rc != NO_ERROR)
            return self.fail("DosOpen", rc, NO_ERROR);
        for (int fd = 0; fd <= 2; fd++)
            if (fcntl(fd, F_GETFD) != -1)
                return self.fail("descriptor " + std::to_string(fd) + " taken");
        return 0;
    });
    EXPECT_EQ(child.finish(), EXIT_OK);
}

// In a chroot without /proc, a semaphore is made, used and removed all
// the same, and leaves nothing behind.
TEST(EvsemDescriptors, WithoutProc)
{
    SKIP_UNLESS_ROOT();
    constexpr int NO_PRIVATE_ROOT = 77;
    support::ShmName name("noproc");
    support::Child child([&](support::Child& self) {
        if (unshare(CLONE_NEWNS) != 0)
            return self.fail("unshare(CLONE_NEWNS)");
        // Where "/" is no mount point (a chroot), the tmpfs below could
        // reach the machine's own mounts.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return NO_PRIVATE_ROOT;
        if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return self.fail("hiding /proc");
        Hev owner, other;
        APIRET rc = DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        if ((rc = DosOpenEventSem(name.c_str(), other.out())) != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        if ((rc = DosPostEventSem(owner)) != NO_ERROR)
            return self.fail("DosPostEventSem", rc, NO_ERROR);
        if ((rc = DosWaitEventSem(other, 1000)) != NO_ERROR)
            return self.fail("DosWaitEventSem", rc, NO_ERROR);
        (void)DosCloseEventSem(other);
        (void)DosCloseEventSem(owner);
        return name.objectExists() ? self.fail("object stayed") : 0;
    });
    support::Outcome end = child.finish();
    if (end == support::Outcome::exited(NO_PRIVATE_ROOT))
        GTEST_SKIP() << "/ is no mount point (a chroot?): /proc cannot be "
                        "hidden here";
    EXPECT_EQ(end, EXIT_OK);
    for (auto& e : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_EQ(e.path().filename().string().find("sem32.%new"),
                  std::string::npos)
            << e.path();
}

// With a standard descriptor closed, the owner's own opens and closes of
// its name leave it the owner.
TEST(EvsemOwnership, ClosedStandardDescriptorLeavesTheOwnerAlone)
{
    for (int closed : {0, 2}) {
        SCOPED_TRACE(closed);
        support::ShmName name("stdclosed");
        support::Child owner([&](support::Child& self) {
            close(closed);
            HEV hev = 0, again = 0, dup = 0;
            APIRET rc = DosCreateEventSem(name.c_str(), &hev, 0, FALSE);
            if (rc != NO_ERROR)
                return self.fail("DosCreateEventSem", rc, NO_ERROR);
            if ((rc = DosOpenEventSem(name.c_str(), &again)) != NO_ERROR)
                return self.fail("DosOpenEventSem", rc, NO_ERROR);
            if ((rc = DosCloseEventSem(again)) != NO_ERROR)
                return self.fail("DosCloseEventSem", rc, NO_ERROR);
            rc = DosCreateEventSem(name.c_str(), &dup, 0, FALSE);
            if (rc != ERROR_DUPLICATE_NAME)
                return self.fail("second DosCreateEventSem", rc,
                                 ERROR_DUPLICATE_NAME);
            if (fcntl(closed, F_GETFD) != -1)
                return self.fail("the closed descriptor is open");
            self.ready();
            pause();
            return 0;
        });
        ASSERT_TRUE(owner.awaitReady()) << owner.finish();
        EXPECT_EQ(createElsewhere(name, ERROR_DUPLICATE_NAME), EXIT_OK);
    }
}

// An owner whose child, made without fork handlers, holds its file and
// sleeps; the grandchild's pid is written to tell.
support::Child ownerWithRawChild(const support::ShmName& name, int tell)
{
    return support::Child([&name, tell](support::Child& self) {
        HEV hev = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), &hev, 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        pid_t child = _Fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        (void)!write(tell, &child, sizeof child);
        self.ready();
        pause();
        return 0;
    });
}

// The pid a child wrote to the pipe, 0 when none came; the pipe is closed.
pid_t pidFrom(int (&pipeFds)[2])
{
    pid_t pid = 0;
    if (read(pipeFds[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
        pid = 0;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return pid;
}

// An owner killed while a child made without fork handlers holds its
// file: waiters of another user learn it at once, not when the child ends.
TEST(EvsemOwnership, OwnersEndIsHeardThroughItsForkedChild)
{
    support::ShmName name("forked");
    int tell[2];
    ASSERT_EQ(pipe(tell), 0);
    support::Child owner = ownerWithRawChild(name, tell[1]);
    ASSERT_TRUE(owner.awaitReady()) << owner.finish();
    pid_t grandchild = pidFrom(tell);
    ASSERT_GT(grandchild, 0);
    std::optional<uid_t> other;
    if (geteuid() == 0)
        other = support::NOBODY;
    support::Child waiter = support::semWaiter(
        name.name(), support::ownedWait(20000, LXSEM_OWNER_ENDS), other,
        ERROR_SEM_OWNER_DIED);
    ASSERT_TRUE(waiter.awaitReady()) << waiter.finish();
    ASSERT_TRUE(waiter.awaitSleeping());
    auto killed = Clock::now();
    kill(owner.pid(), SIGKILL);
    support::Outcome o = waiter.finish(std::chrono::seconds(10));
    auto took = Clock::now() - killed;
    kill(grandchild, SIGKILL);
    EXPECT_EQ(o, EXIT_OK) << "the waiter did not hear the owner's end";
    EXPECT_LT(took, std::chrono::seconds(5));
}

// The same for a waiter in a pid namespace of its own (a container that
// shares the published directory), where the owner has no pid: it learns
// of the end within the bound its waits look again at.
TEST(EvsemOwnership, OwnersEndIsHeardInAnotherPidNamespace)
{
    constexpr int NO_NAMESPACE = 77;
    support::ShmName name("pidns");
    int tell[2];
    ASSERT_EQ(pipe(tell), 0);
    support::Child owner = ownerWithRawChild(name, tell[1]);
    ASSERT_TRUE(owner.awaitReady()) << owner.finish();
    pid_t grandchild = pidFrom(tell);
    ASSERT_GT(grandchild, 0);
    support::Child outer([&](support::Child& self) {
        std::string why = support::childrenInNewPidNamespace();
        if (!why.empty()) {
            (void)self.fail(why);
            return NO_NAMESPACE;
        }
        support::Child waiter = support::semWaiter(
            name.name(), support::ownedWait(20000, LXSEM_OWNER_ENDS),
            std::nullopt, ERROR_SEM_OWNER_DIED);
        if (!waiter.awaitReady() || !waiter.awaitSleeping())
            return self.fail("the waiter: " + waiter.finish().describe());
        self.ready();
        support::Outcome o = waiter.finish(std::chrono::seconds(10));
        return o == EXIT_OK ? 0 : self.fail("the waiter: " + o.describe());
    });
    bool ready = outer.awaitReady();
    auto killed = Clock::now();
    kill(owner.pid(), SIGKILL);
    support::Outcome o = outer.finish(std::chrono::seconds(15));
    auto took = Clock::now() - killed;
    kill(grandchild, SIGKILL);
    if (o == support::Outcome::exited(NO_NAMESPACE))
        GTEST_SKIP() << o.describe();
    ASSERT_TRUE(ready) << o;
    EXPECT_EQ(o, EXIT_OK);
    EXPECT_LT(took, std::chrono::seconds(2));
}

} // namespace
