// test_sem_stress.cpp - many processes on one name, and processes killed at any point.

#include "sem_test.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include <sched.h>
#include <sys/mman.h>

namespace {

struct StressBoard {
    std::atomic<int> stop;
    std::atomic<int> waits;
    std::atomic<int> posts;
};

bool openOrCreate(const support::ShmName& name, HEV *hev)
{
    for (int i = 0; i < 100000; i++) {
        *hev = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), hev, 0, FALSE);
        if (rc == NO_ERROR)
            return true;
        if (rc != ERROR_DUPLICATE_NAME)
            return false;
        rc = DosOpenEventSem(name.c_str(), hev);
        if (rc == NO_ERROR)
            return true;
        if (rc != ERROR_SEM_NOT_FOUND)
            return false;
    }
    return false;
}

int poster(const support::ShmName& name, StressBoard *board)
{
    while (!board->stop) {
        HEV hev;
        if (!openOrCreate(name, &hev))
            return 10;
        APIRET rc = DosPostEventSem(hev);
        if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED)
            return 11;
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
int waiter(const support::ShmName& name, StressBoard *board, Clock::time_point end)
{
    while (Clock::now() < end) {
        HEV hev;
        if (!openOrCreate(name, &hev))
            return 10;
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
    support::ShmName name("stress");
    void *page = mmap(nullptr, sizeof(StressBoard), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *board = new (page) StressBoard{};
    auto end = Clock::now() + milliseconds(1500);

    std::vector<std::unique_ptr<support::Child>> posters, waiters;
    for (int i = 0; i < 3; i++) {
        posters.push_back(std::make_unique<support::Child>(
            [&](support::Child&) { return poster(name, board); }));
        waiters.push_back(std::make_unique<support::Child>(
            [&](support::Child&) { return waiter(name, board, end); }));
    }
    for (auto &w : waiters)
        EXPECT_EQ(w->finish(milliseconds(10000)), EXIT_OK);
    board->stop = 1;
    for (auto &p : posters)
        EXPECT_EQ(p->finish(milliseconds(10000)), EXIT_OK);
    EXPECT_GT(board->waits.load(), 0);
    EXPECT_GT(board->posts.load(), 0);
    EXPECT_FALSE(name.objectExists());
    munmap(page, sizeof(StressBoard));
}

} // namespace
