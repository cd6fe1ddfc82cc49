// test_sem_stress.cpp - many processes on one name, and processes killed at any
// point.

#include "sem_test.h"

#include <atomic>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>

namespace {

struct StressBoard {
    std::atomic<int> stop;
    std::atomic<int> waits;
    std::atomic<int> posts;
};

// The board in memory that the forked children share with the test.
class SharedBoard {
public:
    SharedBoard()
    {
        void* page = mmap(nullptr, sizeof(StressBoard), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            board = new (page) StressBoard{};
    }
    ~SharedBoard()
    {
        if (board != nullptr)
            munmap(board, sizeof *board);
    }
    SharedBoard(const SharedBoard&) = delete;
    SharedBoard& operator=(const SharedBoard&) = delete;

    StressBoard* get() const { return board; }

private:
    StressBoard* board = nullptr;
};

// Empty once hev is open, else what went wrong.
std::string openOrCreate(const support::ShmName& name, HEV* hev)
{
    for (int i = 0; i < 100000; i++) {
        *hev = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), hev, 0, FALSE);
        if (rc == NO_ERROR)
            return "";
        if (rc != ERROR_DUPLICATE_NAME)
            return "DosCreateEventSem gave " + std::to_string(rc);
        rc = DosOpenEventSem(name.c_str(), hev);
        if (rc == NO_ERROR)
            return "";
        if (rc != ERROR_SEM_NOT_FOUND)
            return "DosOpenEventSem gave " + std::to_string(rc);
    }
    return "neither create nor open in 100000 tries";
}

int poster(support::Child& self, const support::ShmName& name,
           StressBoard* board)
{
    while (!board->stop) {
        HEV hev;
        std::string why = openOrCreate(name, &hev);
        if (!why.empty())
            return self.fail(why);
        APIRET rc = DosPostEventSem(hev);
        if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED)
            return self.fail(
                neither("DosPostEventSem", rc, ERROR_ALREADY_POSTED));
        sched_yield();
        rc = DosResetEventSem(hev, nullptr);
        if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET)
            return self.fail(
                neither("DosResetEventSem", rc, ERROR_ALREADY_RESET));
        if ((rc = DosCloseEventSem(hev)) != NO_ERROR)
            return self.fail("DosCloseEventSem", rc, NO_ERROR);
        board->posts++;
    }
    return 0;
}

// Posters never pause, so a wait that times out has lost a wake-up (or is
// on a semaphore nobody else can reach).
int waiter(support::Child& self, const support::ShmName& name,
           StressBoard* board, Clock::time_point end)
{
    while (Clock::now() < end) {
        HEV hev;
        std::string why = openOrCreate(name, &hev);
        if (!why.empty())
            return self.fail(why);
        APIRET rc = DosWaitEventSem(hev, 3000);
        if (rc != NO_ERROR)
            return self.fail("DosWaitEventSem", rc, NO_ERROR);
        if ((rc = DosCloseEventSem(hev)) != NO_ERROR)
            return self.fail("DosCloseEventSem", rc, NO_ERROR);
        board->waits++;
    }
    return 0;
}

TEST(EvsemStress, ProcessesChurningOneNameLoseNoWakeup)
{
    support::ShmName name("stress");
    SharedBoard shared;
    StressBoard* board = shared.get();
    ASSERT_NE(board, nullptr);
    auto end = Clock::now() + milliseconds(1500);

    std::vector<std::unique_ptr<support::Child>> posters, waiters;
    for (int i = 0; i < 3; i++) {
        posters.push_back(std::make_unique<support::Child>(
            [&](support::Child& self) { return poster(self, name, board); }));
        waiters.push_back(
            std::make_unique<support::Child>([&](support::Child& self) {
                return waiter(self, name, board, end);
            }));
    }
    for (auto& w : waiters)
        EXPECT_EQ(w->finish(milliseconds(10000)), EXIT_OK);
    board->stop = 1;
    for (auto& p : posters)
        EXPECT_EQ(p->finish(milliseconds(10000)), EXIT_OK);
    EXPECT_GT(board->waits.load(), 0);
    EXPECT_GT(board->posts.load(), 0);
    EXPECT_FALSE(name.objectExists());
}

} // namespace

// ---- Killed at any point ----------------------------------------------------

namespace {

// Creates or takes over, posts, resets and closes, over and over, until
// it is killed.
int churner(support::Child& self, const support::ShmName& name)
{
    for (;;) {
        HEV hev;
        std::string why = openOrCreate(name, &hev);
        if (!why.empty())
            return self.fail(why);
        (void)DosPostEventSem(hev);
        (void)DosResetEventSem(hev, nullptr);
        (void)DosCloseEventSem(hev);
    }
}

// Posts every couple of milliseconds through one handle, never killed:
// a wait of seconds that times out has lost a wake-up.
int heartbeat(support::Child& self, const support::ShmName& name,
              StressBoard* board)
{
    Hev hev;
    while (DosOpenEventSem(name.c_str(), hev.out()) != NO_ERROR)
        if (board->stop)
            return self.fail("stopped before DosOpenEventSem succeeded");
    while (!board->stop) {
        (void)DosPostEventSem(hev);
        DosSleep(2);
        (void)DosResetEventSem(hev, nullptr);
    }
    return 0;
}

TEST(EvsemStress, KilledAnywhereLosesNoWakeupAndLeavesNoBlock)
{
    support::ShmName name("killed");
    SharedBoard shared;
    StressBoard* board = shared.get();
    ASSERT_NE(board, nullptr);
    auto end = Clock::now() + milliseconds(2000);

    auto spawnChurner = [&] {
        return std::make_unique<support::Child>(
            [&](support::Child& self) { return churner(self, name); });
    };
    std::vector<std::unique_ptr<support::Child>> churners, others;
    for (int i = 0; i < 4; i++)
        churners.push_back(spawnChurner());
    others.push_back(std::make_unique<support::Child>(
        [&](support::Child& self) { return heartbeat(self, name, board); }));
    for (int i = 0; i < 3; i++)
        others.push_back(
            std::make_unique<support::Child>([&](support::Child& self) {
                return waiter(self, name, board, end);
            }));

    std::minstd_rand random(static_cast<unsigned>(getpid()));
    int kills = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        auto& victim = churners[random() % churners.size()];
        victim->stop();
        victim = spawnChurner();
        kills++;
    }
    for (auto& c : churners)
        c->stop();
    for (size_t i = 1; i < others.size(); i++)
        EXPECT_EQ(others[i]->finish(milliseconds(10000)), EXIT_OK);
    board->stop = 1;
    EXPECT_EQ(others[0]->finish(milliseconds(10000)), EXIT_OK);
    EXPECT_GT(board->waits.load(), 0);
    EXPECT_GT(kills, 100);

    // Whatever the kills left, the next owner gets the name.
    Hev next;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), next.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(next), NO_ERROR);
    EXPECT_FALSE(name.objectExists());
}

} // namespace
