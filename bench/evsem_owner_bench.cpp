// evsem_owner_bench.cpp - a waiter of another user while nothing is
// posted: how soon its owned wait hears of the owner's end, and how often
// it runs while nothing happens.  Both need root to switch to the other
// user; the summary of evsem_bench.cpp prints their medians.

#include "bench_support.h"
#include "doscalls.h"
#include "lxevsem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using bench::awaitChange;
using bench::awaitChangeFor;
using bench::bump;

constexpr int SETUP_MS = 5000;

template <class F>
pid_t forkChild(F&& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

void endChild(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// ---- The owner's end, as a waiter learns it -------------------------------
//
// From the owner's SIGKILL (also while a child it made with _Fork, without
// fork handlers, still holds its file), or the close of its owner handle
// by a thread of a process that lives on, to the return of
// LxWaitEventSemOwned in a process of another user that was asleep in it.

enum class End { KILLED, KILLED_FORKED, CLOSED };

struct EndPage {
    uint32_t ownerReady; // bumped once the owner has tried to create
    uint32_t ownerOk;
    uint32_t closeNow; // bumped: the owner's thread closes the handle
    uint32_t waiterReady;
    uint32_t waiterOk;
    uint32_t done; // bumped after the wait
    uint32_t rc;
    int64_t endNs;    // the kill or the close began
    int64_t returnNs; // the wait returned
    pid_t forked;     // the owner's _Fork child, killed at the end
};

[[noreturn]] void ownerBody(EndPage* pg, const std::string& name, End how)
{
    HEV hev = 0;
    bool ok = DosCreateEventSem(name.c_str(), &hev, 0, FALSE) == NO_ERROR;
    std::thread closer;
    if (ok && how == End::CLOSED)
        closer = std::thread([pg, hev] {
            awaitChange(&pg->closeNow, 0);
            pg->endNs = bench::monoNs();
            DosCloseEventSem(hev);
        });
    if (ok && how == End::KILLED_FORKED) {
        pid_t child = _Fork();
        if (child == 0)
            for (;;)
                pause(); // holds the file on after the owner's end
        pg->forked = child;
    }
    pg->ownerOk = ok;
    bump(&pg->ownerReady);
    for (;;)
        pause(); // lives on until killed
}

void waiterBody(EndPage* pg, const std::string& name)
{
    HEV hev = 0;
    bool ok = bench::becomeUser(bench::NOBODY) &&
              DosOpenEventSem(name.c_str(), &hev) == NO_ERROR;
    pg->waiterOk = ok;
    bump(&pg->waiterReady);
    if (!ok)
        return;
    APIRET rc = LxWaitEventSemOwned(hev, SETUP_MS, LXSEM_OWNER_ENDS);
    pg->returnNs = bench::monoNs();
    pg->rc = rc;
    bump(&pg->done);
    DosCloseEventSem(hev);
}

// One end; the seconds it took to be noticed, or a fault.
const char* oneEnd(const std::string& name, End how, double& took)
{
    EndPage* pg = bench::sharedPage<EndPage>();
    if (pg == nullptr)
        return "mmap failed";
    pid_t owner = forkChild([&] { ownerBody(pg, name, how); });
    pid_t waiter = -1;
    const char* fault = nullptr;
    if (!awaitChangeFor(&pg->ownerReady, 0, SETUP_MS) || !pg->ownerOk)
        fault = "the owner could not create the semaphore";
    if (fault == nullptr) {
        waiter = forkChild([&] { waiterBody(pg, name); });
        if (!awaitChangeFor(&pg->waiterReady, 0, SETUP_MS) || !pg->waiterOk)
            fault = "the waiter could not open the semaphore";
    }
    if (fault == nullptr &&
        !bench::awaitAsleep(waiter, waiter, SYS_futex, SETUP_MS))
        fault = "the waiter did not fall asleep on its futex";
    if (fault == nullptr) {
        if (how != End::CLOSED) {
            pg->endNs = bench::monoNs();
            kill(owner, SIGKILL);
        } else {
            bump(&pg->closeNow);
        }
        if (!awaitChangeFor(&pg->done, 0, 2 * SETUP_MS))
            fault = "the waiter never returned";
        else if (pg->rc == ERROR_TIMEOUT)
            fault = "the waiter's wait timed out: the end was not heard";
        else if (pg->rc != ERROR_SEM_OWNER_DIED)
            fault = "the wait ended otherwise than with the owner";
    }
    took = double(pg->returnNs - pg->endNs) / 1e9;
    endChild(owner);
    if (pg->forked > 0)
        kill(pg->forked, SIGKILL); // not ours to reap: the owner's child
    if (fault == nullptr)
        waitpid(waiter, nullptr, 0);
    else
        endChild(waiter);
    bench::freePage(pg);
    return fault;
}

// The last round's object, once its processes are gone: nobody holds it,
// so an open removes it, or our close does.
void removeLeftover(const std::string& name)
{
    for (int i = 0; i < 100; i++) {
        HEV hev = 0;
        if (DosOpenEventSem(name.c_str(), &hev) != NO_ERROR)
            return;
        DosCloseEventSem(hev);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void BM_OwnerEndNoticed(benchmark::State& state, End how)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root to run the waiter as another user");
        return;
    }
    std::string name = "\\SEM32\\bench.ownerend." + std::to_string(getpid());
    const char* key = how == End::KILLED          ? "owner.killed"
                      : how == End::KILLED_FORKED ? "owner.killed.forked"
                                                  : "owner.closed";
    std::vector<double> mine;
    for (auto _ : state) {
        double took = 0;
        if (const char* fault = oneEnd(name, how, took)) {
            state.SkipWithError(fault);
            break;
        }
        state.SetIterationTime(took);
        mine.push_back(took);
        bench::noteSample(key, took);
    }
    removeLeftover(name);
    if (!mine.empty()) {
        state.counters["median_ms"] = bench::median(mine) * 1e3;
        state.counters["most_ms"] = *std::max_element(mine.begin(),
                                                      mine.end()) *
                                    1e3;
    }
}
BENCHMARK_CAPTURE(BM_OwnerEndNoticed, killed, End::KILLED)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_OwnerEndNoticed, killed_forked, End::KILLED_FORKED)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_OwnerEndNoticed, closed, End::CLOSED)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// ---- The idle waiter --------------------------------------------------------
//
// A waiter of another user asleep in LxWaitEventSemOwned for range(0) ms
// while nothing happens: the context switches of its waiting thread and of
// the layer's watcher thread during that spell, read from /proc.  Those of
// falling asleep come before and are counters of their own.

struct IdlePage {
    uint32_t ready;
    uint32_t ok;
    uint32_t done;
    uint32_t rc;
};

long switchesOf(const bench::Task& t)
{
    return t.voluntary + t.involuntary;
}

void BM_IdleWaiterSwitches(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root to run the waiter as another user");
        return;
    }
    std::string name = "\\SEM32\\bench.idle." + std::to_string(getpid());
    HEV hev = 0;
    IdlePage* pg = bench::sharedPage<IdlePage>();
    if (pg == nullptr ||
        DosCreateEventSem(name.c_str(), &hev, 0, FALSE) != NO_ERROR) {
        state.SkipWithError("setup failed");
        return;
    }
    auto idle = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        *pg = IdlePage{};
        pid_t waiter = forkChild([&] {
            HEV h = 0;
            pg->ok = bench::becomeUser(bench::NOBODY) &&
                     DosOpenEventSem(name.c_str(), &h) == NO_ERROR;
            bump(&pg->ready);
            if (!pg->ok)
                return;
            pg->rc = LxWaitEventSemOwned(h, SEM_INDEFINITE_WAIT,
                                         LXSEM_OWNER_ENDS);
            bump(&pg->done);
        });
        const char* fault = nullptr;
        if (!awaitChangeFor(&pg->ready, 0, SETUP_MS) || !pg->ok)
            fault = "the waiter could not open the semaphore";
        else if (!bench::awaitAsleep(waiter, waiter, SYS_futex, SETUP_MS))
            fault = "the waiter did not fall asleep on its futex";
        std::vector<bench::Task> before, after;
        if (fault == nullptr) {
            before = bench::tasksOf(waiter);
            std::this_thread::sleep_for(idle);
            after = bench::tasksOf(waiter);
            DosPostEventSem(hev);
            if (!awaitChangeFor(&pg->done, 0, SETUP_MS) || pg->rc != NO_ERROR)
                fault = "the post did not end the wait";
            DosResetEventSem(hev, nullptr);
        }
        endChild(waiter);
        bool same = before.size() == after.size() &&
                    std::equal(before.begin(), before.end(), after.begin(),
                               [](const bench::Task& a, const bench::Task& b) {
                                   return a.tid == b.tid;
                               });
        if (fault == nullptr && !same)
            fault = "a thread of the waiter came or went while it was idle";
        if (fault != nullptr) {
            state.SkipWithError(fault);
            break;
        }
        long waiting = 0, watcher = 0, waitingAsleep = 0, watcherAsleep = 0;
        for (size_t i = 0; i < after.size(); i++) {
            long spell = switchesOf(after[i]) - switchesOf(before[i]);
            bool main = after[i].tid == waiter;
            (main ? waiting : watcher) += spell;
            (main ? waitingAsleep : watcherAsleep) += switchesOf(before[i]);
        }
        state.SetIterationTime(std::chrono::duration<double>(idle).count());
        state.counters["threads"] = double(after.size());
        state.counters["waiting_idle_cs"] = double(waiting);
        state.counters["watcher_idle_cs"] = double(watcher);
        state.counters["waiting_asleep_cs"] = double(waitingAsleep);
        state.counters["watcher_asleep_cs"] = double(watcherAsleep);
        bench::noteSample("idle.waiter", double(waiting));
        bench::noteSample("idle.watcher", double(watcher));
    }
    DosCloseEventSem(hev);
    bench::freePage(pg);
}
BENCHMARK(BM_IdleWaiterSwitches)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
