// test_sem_wait.cpp - waiting, across threads and processes.

#include "sem_test.h"

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

TEST(EvsemWait, PostFromAnotherProcessReleasesWaiter)
{
    for (bool resetAtOnce : {false, true}) {
        support::ShmName name("cross");
        Hev hev;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
        support::Child waiter([&](support::Child& self) {
            Hev mine;
            if (DosOpenEventSem(name.c_str(), mine.out()) != NO_ERROR)
                return 10;
            self.ready();
            APIRET rc = DosWaitEventSem(mine, SEM_INDEFINITE_WAIT);
            return rc == NO_ERROR ? 0 : 11;
        });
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
    bool released =
        waiter.wait_for(milliseconds(3000)) == std::future_status::ready;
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
    for (std::thread &t : users)
        t.join();
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(DosCloseEventSem(keep), NO_ERROR);
}

} // namespace
