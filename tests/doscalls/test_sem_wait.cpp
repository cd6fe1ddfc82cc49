// test_sem_wait.cpp - waiting, across threads and processes.

#include "sem_test.h"

#include "support/kernel.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(EvsemWait, PostFromAnotherProcessReleasesWaiter)
{
    for (bool resetAtOnce : {false, true}) {
        support::ShmName name("cross");
        Hev hev;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
                  NO_ERROR);
        support::Child waiter = support::semWaiter(
            name.name(), support::plainWait(SEM_INDEFINITE_WAIT));
        ASSERT_TRUE(waiter.awaitReady());
        ASSERT_TRUE(waiter.awaitSleeping());
        if (resetAtOnce) { // it only ever sees the semaphore reset
            ASSERT_TRUE(waiter.freeze());
            EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
            EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
            waiter.thaw();
        } else {
            EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
        }
        EXPECT_EQ(waiter.finish(), EXIT_OK) << "reset at once: " << resetAtOnce;
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
}

void onSignal(int) {}

TEST(EvsemWait, TimeoutRunsItsCourseDespiteSignals)
{
    support::ShmName name("timeout");
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);

    auto start = Clock::now();
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, milliseconds(100));

    struct sigaction sa = {}, old;
    sa.sa_handler = onSignal; // no SA_RESTART: the futex sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        while (!done) {
            std::this_thread::sleep_for(milliseconds(15));
            pthread_kill(self, SIGUSR1);
        }
    });
    for (ULONG ms : {30u, 150u}) {
        start = Clock::now();
        EXPECT_EQ(DosWaitEventSem(hev, ms), ERROR_TIMEOUT);
        auto took = Clock::now() - start;
        EXPECT_GE(took, milliseconds(ms));
        EXPECT_LT(took, milliseconds(ms + 1000)); // loose: shared machines
    }
    done = true;
    pest.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemWait, CloseFromAnotherThreadReleasesWaiter)
{
    support::ShmName name("closewait");
    Hev hev, spare;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), spare.out()), NO_ERROR);
    auto waiter = std::async(std::launch::async, [&] {
        return DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
    });
    EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    bool released = waiter.wait_for(milliseconds(3000)) ==
                    std::future_status::ready;
    if (!released)
        DosPostEventSem(spare); // do not leave the thread behind
    EXPECT_TRUE(released);
    EXPECT_EQ(waiter.get(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(query(spare), 0u);
    EXPECT_EQ(DosCloseEventSem(spare), NO_ERROR);
}

// Calls on a handle that another thread closes meanwhile: an error code or
// a result, never a fault.
TEST(EvsemWait, CallsRacingCloseNeverFault)
{
    support::ShmName name("race");
    Hev keep;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), keep.out(), 0, FALSE), NO_ERROR);
    std::atomic<HEV> shared{0};
    std::atomic<bool> done{false};
    std::atomic<long> hits{0}; // calls that found the handle open
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++)
        users.emplace_back([&] {
            ULONG ct;
            while (!done) {
                HEV hev = shared.load();
                (void)DosPostEventSem(hev);
                (void)DosResetEventSem(hev, &ct);
                (void)DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN);
                hits += DosQueryEventSem(hev, &ct) == NO_ERROR;
            }
        });
    auto end = Clock::now() + milliseconds(300);
    while (Clock::now() < end) {
        Hev hev;
        ASSERT_EQ(DosOpenEventSem(name.c_str(), hev.out()), NO_ERROR);
        shared = hev;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
    done = true;
    for (std::thread& t : users)
        t.join();
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(DosCloseEventSem(keep), NO_ERROR);
}

} // namespace

// ---- Waiting without polling, through deaths ------------------------------

namespace {

long voluntarySwitches(pid_t pid)
{
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    size_t at = status.find("\n" + key);
    return at == std::string::npos
               ? -1
               : std::stol(status.substr(at + key.size() + 1));
}

// Other users' waiters sleep like the owner's: no wake-up until a post.
TEST(EvsemIdle, WaiterSleepsUntilThePost)
{
    if (!support::haveFutexWaitv())
        GTEST_SKIP() << "no futex_waitv (before Linux 5.16, or qemu-user): "
                        "not measured there";
    for (bool otherUser : {false, true}) {
        if (otherUser && !support::canSwitchUser())
            continue;
        support::ShmName name("idle");
        Hev hev;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
                  NO_ERROR);
        support::Child waiter = support::semWaiter(
            name.name(), support::plainWait(20000),
            otherUser ? std::optional<uid_t>(support::NOBODY) : std::nullopt);
        ASSERT_TRUE(waiter.awaitReady());
        ASSERT_TRUE(waiter.awaitSleeping());
        long before = voluntarySwitches(waiter.pid());
        std::this_thread::sleep_for(milliseconds(2000));
        EXPECT_EQ(voluntarySwitches(waiter.pid()), before)
            << "other user: " << otherUser;
        EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
        EXPECT_EQ(waiter.finish(), EXIT_OK) << "other user: " << otherUser;
    }
}

// Posted and reset many times over while the waiter is stopped: it still
// sees that posts came.
TEST(EvsemIdle, StoppedWaiterSeesAnyNumberOfPulses)
{
    support::ShmName name("pulses");
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    support::Child waiter = support::semWaiter(name.name(),
                                               support::plainWait(20000));
    ASSERT_TRUE(waiter.awaitReady());
    ASSERT_TRUE(waiter.awaitSleeping());
    ASSERT_TRUE(waiter.freeze());
    for (int i = 0; i < 65536 + 3; i++) {
        ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
        ASSERT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    }
    waiter.thaw();
    EXPECT_EQ(waiter.finish(), EXIT_OK);
}

// In a child: the semaphore opened as another user where the test may
// switch to one; 0, or the child's failure.
int openAsClient(support::Child& self, const support::ShmName& name, Hev& mine)
{
    if (support::canSwitchUser() && !support::switchToUser(support::NOBODY))
        return self.fail("switch to nobody");
    APIRET rc = DosOpenEventSem(name.c_str(), mine.out());
    return rc == NO_ERROR ? 0 : self.fail("DosOpenEventSem", rc, NO_ERROR);
}

#if defined(__x86_64__)
// A poster, or the owner, that dies between changing the state and
// waking the waiters: the waiters still learn of it.
TEST(EvsemDeath, PosterKilledBeforeItsWakeStillReleases)
{
    for (bool posterOwns : {false, true}) {
        support::ShmName name("death");
        Hev hev;
        if (!posterOwns) {
            ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
                      NO_ERROR);
        }
        support::Child poster([&](support::Child& self) {
            Hev mine;
            APIRET rc = posterOwns ? DosCreateEventSem(name.c_str(), mine.out(),
                                                       0, FALSE)
                                   : DosOpenEventSem(name.c_str(), mine.out());
            if (rc != NO_ERROR)
                return self.fail(posterOwns ? "DosCreateEventSem"
                                            : "DosOpenEventSem",
                                 rc, NO_ERROR);
            self.ready();
            self.awaitGo();
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            raise(SIGSTOP);
            (void)DosPostEventSem(mine);
            return self.fail("not killed in DosPostEventSem");
        });
        ASSERT_TRUE(poster.awaitReady());
        support::Child waiter = support::semWaiter(
            name.name(), posterOwns
                             ? support::ownedWait(10000, LXSEM_OWNER_RETURNS)
                             : support::plainWait(10000));
        ASSERT_TRUE(waiter.awaitReady());
        ASSERT_TRUE(waiter.awaitSleeping());
        poster.go();
        ASSERT_TRUE(poster.killAtSyscall(SYS_futex));
        ASSERT_EQ(poster.finish(), support::Outcome::killedBy(SIGKILL));
        if (posterOwns) { // the waiter goes on for a new owner
            EXPECT_TRUE(waiter.running());
            ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, TRUE),
                      NO_ERROR);
        }
        EXPECT_EQ(waiter.finish(), EXIT_OK) << "poster owns: " << posterOwns;
    }
}

// The watcher thread of process pid asleep with a timeout, to wake its
// sleepers again: it has made a wake that did not reach them all.
bool watcherWakesAgain(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    DIR* tasks = opendir(dir.c_str());
    bool again = false;
    for (dirent* e; tasks != nullptr && (e = readdir(tasks)) != nullptr;) {
        std::string task = dir + e->d_name;
        if (readFile(task + "/comm") != "doscalls-watch\n")
            continue;
        std::istringstream call(readFile(task + "/syscall"));
        long nr = -1;
        unsigned long fd = 0, events = 0, most = 0, ms = 0;
        call >> nr >> std::hex >> fd >> events >> most >> ms;
        again = (nr == SYS_epoll_wait || nr == SYS_epoll_pwait) && ms > 0 &&
                ms <= 1000;
    }
    if (tasks != nullptr)
        closedir(tasks);
    return again;
}

// The owner ends while a waiter of another user has made its last look
// and not yet entered the kernel's queue: the watcher's first wake finds
// nobody, a later one still reaches the waiter.
TEST(EvsemDeath, OwnersEndBetweenTheLastLookAndTheSleepIsHeard)
{
    support::ShmName name("window");
    support::Child owner = support::semOwner(name.name(), false);
    ASSERT_TRUE(owner.awaitReady());
    support::Child waiter([&](support::Child& self) {
        Hev mine;
        if (int failed = openAsClient(self, name, mine))
            return failed;
        // The watcher started now, so that the held wait's only futex
        // sleep is the one on the word: the start awaits the thread.
        APIRET rc = LxWaitEventSemOwned(mine, 1, LXSEM_OWNER_ENDS);
        if (rc != ERROR_TIMEOUT)
            return self.fail("LxWaitEventSemOwned", rc, ERROR_TIMEOUT);
        self.ready();
        self.awaitGo();
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        rc = LxWaitEventSemOwned(mine, 10000, LXSEM_OWNER_ENDS);
        return rc == ERROR_SEM_OWNER_DIED
                   ? 0
                   : self.fail("LxWaitEventSemOwned", rc, ERROR_SEM_OWNER_DIED);
    });
    ASSERT_TRUE(waiter.awaitReady());
    waiter.go();
    // Its sleep on the word: a shared futex, unlike the layer's own locks.
    ASSERT_TRUE(waiter.holdAtSyscall(SYS_futex, FUTEX_WAIT, [&] {
        owner.stop();
        auto end = Clock::now() + milliseconds(30000);
        while (!watcherWakesAgain(waiter.pid()) && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(1));
        EXPECT_TRUE(watcherWakesAgain(waiter.pid()));
    }));
    EXPECT_EQ(waiter.finish(), EXIT_OK);
}
#endif

// Waits of a crowd of threads on one semaphore take every sleeper's slot
// a process has; the threads that come later to wait on another still
// learn of its owner's end.
TEST(EvsemDeath, OwnersEndReachesWaitersBeyondTheSlots)
{
    std::istringstream self(readFile("/proc/thread-self/syscall"));
    long nr = -1;
    if (!(self >> nr) || nr != SYS_read)
        GTEST_SKIP() << "/proc does not tell a thread's system call "
                        "(qemu-user tells the host's)";
    support::ShmName crowdName("crowd"), lateName("late");
    support::Child crowdOwner = support::semOwner(crowdName.name(), false);
    support::Child lateOwner = support::semOwner(lateName.name(), false);
    ASSERT_TRUE(crowdOwner.awaitReady());
    ASSERT_TRUE(lateOwner.awaitReady());
    Hev crowd, late;
    ASSERT_EQ(DosOpenEventSem(crowdName.c_str(), crowd.out()), NO_ERROR);
    ASSERT_EQ(DosOpenEventSem(lateName.c_str(), late.out()), NO_ERROR);
    struct Waiter {
        std::atomic<pid_t> tid{0};
        std::future<APIRET> rc;
    };
    std::vector<Waiter> waiters(68);
    // Asleep on a shared futex, or on two at once: in the wait's sleep,
    // not on a lock of the layer or the C library, which are private.
    auto waitAsleep = [&](size_t from, size_t to, HEV hev) {
        for (size_t i = from; i < to; i++)
            waiters[i].rc = std::async(std::launch::async, [&waiters, i, hev] {
                waiters[i].tid = static_cast<pid_t>(syscall(SYS_gettid));
                return LxWaitEventSemOwned(hev, 10000, LXSEM_OWNER_ENDS);
            });
        auto asleep = [&] {
            for (size_t i = from; i < to; i++) {
                std::istringstream call(
                    readFile("/proc/self/task/" +
                             std::to_string(waiters[i].tid) + "/syscall"));
                long nr = -1;
                unsigned long word = 0, op = ~0ul;
                call >> nr >> std::hex >> word >> op;
                if (waiters[i].tid == 0 ||
                    !(nr == SYS_futex_waitv ||
                      (nr == SYS_futex && op == FUTEX_WAIT)))
                    return false;
            }
            return true;
        };
        for (auto end = Clock::now() + milliseconds(5000);
             !asleep() && Clock::now() < end;)
            std::this_thread::sleep_for(milliseconds(1));
        return asleep();
    };
    EXPECT_TRUE(waitAsleep(0, 64, crowd));
    EXPECT_TRUE(waitAsleep(64, waiters.size(), late));
    lateOwner.stop();
    for (size_t i = 64; i < waiters.size(); i++)
        EXPECT_EQ(waiters[i].rc.get(),
                  static_cast<APIRET>(ERROR_SEM_OWNER_DIED));
    crowdOwner.stop();
    for (size_t i = 0; i < 64; i++)
        EXPECT_EQ(waiters[i].rc.get(),
                  static_cast<APIRET>(ERROR_SEM_OWNER_DIED));
}

// A holder of another user waits for the line: it learns at once that
// the owner has ended, and a new owner's post releases it.
TEST(EvsemDeath, WaiterLearnsOwnerEndedThenFollowsNewOwner)
{
    support::ShmName name("ownerwait");
    support::Child owner = support::semOwner(name.name(), false);
    ASSERT_TRUE(owner.awaitReady());
    support::Child waiter([&](support::Child& self) {
        Hev mine;
        if (int failed = openAsClient(self, name, mine))
            return failed;
        self.ready();
        APIRET rc = LxWaitEventSemOwned(mine, 10000, LXSEM_OWNER_ENDS);
        if (rc != ERROR_SEM_OWNER_DIED)
            return self.fail("LxWaitEventSemOwned for the end", rc,
                             ERROR_SEM_OWNER_DIED);
        self.ready();
        rc = LxWaitEventSemOwned(mine, 10000, LXSEM_OWNER_RETURNS);
        return rc == NO_ERROR ? 0
                              : self.fail("LxWaitEventSemOwned for the post",
                                          rc, NO_ERROR);
    });
    ASSERT_TRUE(waiter.awaitReady());
    ASSERT_TRUE(waiter.awaitSleeping());
    owner.stop();
    ASSERT_TRUE(waiter.awaitReady());
    ASSERT_TRUE(waiter.awaitSleeping());
    Hev next;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), next.out(), 0, FALSE), NO_ERROR);
    EXPECT_TRUE(waiter.running()); // taken over reset: nothing to report yet
    EXPECT_EQ(DosPostEventSem(next), NO_ERROR);
    EXPECT_EQ(waiter.finish(), EXIT_OK);
}

// With no descriptor left for a watch, waits look again now and then: a
// post still releases them at once, an owner's end soon.
TEST(EvsemDeath, WithoutAWatchWaitsStillEnd)
{
    support::ShmName name("nowatch");
    support::Child owner([&](support::Child& self) {
        Hev hev;
        APIRET rc = DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        self.ready();
        self.awaitGo();
        if ((rc = DosPostEventSem(hev)) != NO_ERROR)
            return self.fail("DosPostEventSem", rc, NO_ERROR);
        pause();
        return self.fail("woke from pause");
    });
    ASSERT_TRUE(owner.awaitReady());
    support::Child waiter([&](support::Child& self) {
        Hev mine;
        APIRET rc = DosOpenEventSem(name.c_str(), mine.out());
        if (rc != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        int spare = open("/dev/null", O_RDONLY); // the lowest free number
        close(spare);
        rlimit none = {static_cast<rlim_t>(spare), static_cast<rlim_t>(spare)};
        if (spare < 0)
            return self.fail("open of /dev/null");
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            return self.fail("setrlimit(RLIMIT_NOFILE)");
        if (open("/dev/null", O_RDONLY) >= 0)
            return self.fail("a descriptor left under the limit");
        self.ready();
        if ((rc = DosWaitEventSem(mine, 10000)) != NO_ERROR)
            return self.fail("DosWaitEventSem", rc, NO_ERROR);
        if ((rc = DosResetEventSem(mine, nullptr)) != NO_ERROR)
            return self.fail("DosResetEventSem", rc, NO_ERROR);
        self.ready();
        rc = LxWaitEventSemOwned(mine, 10000, LXSEM_OWNER_ENDS);
        return rc == ERROR_SEM_OWNER_DIED
                   ? 0
                   : self.fail("LxWaitEventSemOwned", rc, ERROR_SEM_OWNER_DIED);
    });
    ASSERT_TRUE(waiter.awaitReady());
    owner.go();
    ASSERT_TRUE(waiter.awaitReady());
    owner.stop();
    EXPECT_EQ(waiter.finish(), EXIT_OK);
}

// Calls on a handle being closed while its slot is used again at once by
// another semaphore: they act on the old one or fail, never on the new.
TEST(EvsemRace, CloseNeverLendsAHandleToTheNextSemaphore)
{
    support::ShmName posted("lent"), fresh("fresh"), filler("filler");
    Hev keep;
    ASSERT_EQ(DosCreateEventSem(posted.c_str(), keep.out(), 0, TRUE), NO_ERROR);
    Hev owner;
    ASSERT_EQ(DosCreateEventSem(fresh.c_str(), owner.out(), 0, FALSE),
              NO_ERROR);
    // Leave two free slots, so that each new handle takes a slot just freed.
    std::vector<HEV> fill;
    for (HEV h = 0; DosOpenEventSem(posted.c_str(), &h) == NO_ERROR; h = 0)
        fill.push_back(h);
    for (int i = 0; i < 2 && !fill.empty(); i++) {
        EXPECT_EQ(DosCloseEventSem(fill.back()), NO_ERROR);
        fill.pop_back();
    }
    std::atomic<HEV> shared{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++)
        users.emplace_back([&] {
            while (!done)
                (void)DosPostEventSem(shared.load());
        });
    bool clean = true;
    auto end = Clock::now() + milliseconds(500);
    while (clean && Clock::now() < end) {
        HEV old = 0, next = 0;
        ASSERT_EQ(DosOpenEventSem(posted.c_str(), &old), NO_ERROR);
        shared = old;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        ASSERT_EQ(DosCloseEventSem(old), NO_ERROR);
        ASSERT_EQ(DosOpenEventSem(fresh.c_str(), &next), NO_ERROR);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        clean = query(owner) == 0;
        ASSERT_EQ(DosCloseEventSem(next), NO_ERROR);
    }
    done = true;
    for (std::thread& t : users)
        t.join();
    EXPECT_TRUE(clean);
    for (HEV h : fill)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
}

} // namespace

// ---- Waits for any change
// ----------------------------------------------------

namespace {

// A child that has looked at the semaphore and waits for its next change;
// its exit tells what it then saw: posted, owner alive, posts and owners
// moved on from what it first saw.
support::Child changeWaiter(const support::ShmName& name,
                            const std::string& expect)
{
    return support::Child([&name, expect](support::Child& self) {
        Hev hev;
        LXSEMSTATE first, st;
        APIRET rc = DosOpenEventSem(name.c_str(), hev.out());
        if (rc != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        if ((rc = LxQueryEventSemState(hev, &first)) != NO_ERROR)
            return self.fail("LxQueryEventSemState", rc, NO_ERROR);
        st = first;
        self.ready();
        if ((rc = LxWaitEventSemChange(hev, 10000, &st)) != NO_ERROR)
            return self.fail("LxWaitEventSemChange", rc, NO_ERROR);
        std::string saw = std::string(st.ulPostCt != 0 ? "posted" : "reset") +
                          (st.fOwnerLives ? " lives" : " ended") +
                          (st.ulPosts != first.ulPosts ? " +posts" : "") +
                          (st.ulOwners != first.ulOwners ? " +owner" : "");
        return saw == expect ? 0 : self.fail("saw " + saw);
    });
}

TEST(EvsemChange, EachChangeOfTheStateEndsTheWait)
{
    enum Event { POST, RESET, PULSE_WHILE_STOPPED };
    struct Case {
        Event event;
        bool posted; // before the event
        const char* expect;
    };
    const Case cases[] = {
        {POST, false, "posted lives +posts"},
        {RESET, true, "reset lives"},
        {PULSE_WHILE_STOPPED, false, "reset lives +posts"},
    };
    for (const Case& c : cases) {
        support::ShmName name("change");
        Hev owner;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, c.posted),
                  NO_ERROR);
        support::Child waiter = changeWaiter(name, c.expect);
        ASSERT_TRUE(waiter.awaitReady());
        ASSERT_TRUE(waiter.awaitSleeping());
        if (c.event == PULSE_WHILE_STOPPED) {
            ASSERT_TRUE(waiter.freeze());
        }
        if (c.event != RESET) {
            EXPECT_EQ(DosPostEventSem(owner), NO_ERROR);
        }
        if (c.event != POST) {
            EXPECT_EQ(DosResetEventSem(owner, nullptr), NO_ERROR);
        }
        if (c.event == PULSE_WHILE_STOPPED)
            waiter.thaw();
        EXPECT_EQ(waiter.finish(), EXIT_OK) << c.expect;
    }
}

// The owner killed, and a new owner after it: each ends a wait.
TEST(EvsemChange, OwnersEndAndReturnEndTheWait)
{
    support::ShmName name("changeowner");
    support::Child first = support::semOwner(name.name(), true);
    ASSERT_TRUE(first.awaitReady());
    Hev holder, next;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), holder.out()), NO_ERROR);
    support::Child ends = changeWaiter(name, "posted ended");
    ASSERT_TRUE(ends.awaitReady());
    ASSERT_TRUE(ends.awaitSleeping());
    first.stop();
    EXPECT_EQ(ends.finish(), EXIT_OK);

    support::Child returns = changeWaiter(name, "reset lives +owner");
    ASSERT_TRUE(returns.awaitReady());
    ASSERT_TRUE(returns.awaitSleeping());
    ASSERT_EQ(DosCreateEventSem(name.c_str(), next.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(returns.finish(), EXIT_OK);
}

TEST(EvsemChange, NothingChangedTimesOutAndKeepsTheState)
{
    support::ShmName name("nochange");
    Hev owner;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, TRUE), NO_ERROR);
    LXSEMSTATE st;
    ASSERT_EQ(LxQueryEventSemState(owner, &st), NO_ERROR);
    EXPECT_EQ(st.ulPostCt, 1u);
    EXPECT_EQ(st.fOwnerLives, TRUE);
    EXPECT_EQ(DosPostEventSem(owner), ERROR_ALREADY_POSTED); // no change
    LXSEMSTATE same = st;
    EXPECT_EQ(LxWaitEventSemChange(owner, 50, &same), ERROR_TIMEOUT);
    EXPECT_EQ(same.ulPosts, st.ulPosts);
    EXPECT_EQ(LxWaitEventSemChange(owner, 0, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LxQueryEventSemState(owner, nullptr), ERROR_INVALID_PARAMETER);
}

} // namespace
