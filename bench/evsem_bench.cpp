// evsem_bench.cpp - our named event semaphores against glibc's named POSIX
// semaphores, and a raw shared futex as the floor of a cross-process wake;
// the wake of a waiter of another user (read-only) against one of the
// owner's user.  The other user needs root to switch to; without root that
// one is skipped.  evsem_owner_bench.cpp has the owner's end and the idle
// waiter.
//
// Run the whole program at once so that the figures share one machine
// state: the summary after the table compares the pairs as ratios of
// medians of this run.  Whether the two processes of a ping-pong share a
// CPU moves its figure by half; under taskset -c N (one CPU) they always
// do, and the ratios hold from run to run.

#include "bench_support.h"
#include "doscalls.h"
#include "lxevsem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string benchName(const char* what)
{
    return std::string(what) + "." + std::to_string(getpid());
}

// ---- Uncontended post + reset --------------------------------------------

void BM_EvsemPostReset(benchmark::State& state)
{
    std::string name = "\\SEM32\\bench." + benchName("pair");
    HEV hev = 0;
    if (DosCreateEventSem(name.c_str(), &hev, 0, FALSE) != NO_ERROR) {
        state.SkipWithError("DosCreateEventSem failed");
        return;
    }
    ULONG ct;
    for (auto _ : state) {
        APIRET a = DosPostEventSem(hev);
        APIRET b = DosResetEventSem(hev, &ct);
        benchmark::DoNotOptimize(a + b);
    }
    DosCloseEventSem(hev);
}
BENCHMARK(BM_EvsemPostReset);

void BM_PosixPostTrywait(benchmark::State& state)
{
    std::string name = "/bench." + benchName("pair");
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, 0);
    if (sem == SEM_FAILED) {
        state.SkipWithError("sem_open failed");
        return;
    }
    for (auto _ : state) {
        int a = sem_post(sem);
        int b = sem_trywait(sem);
        benchmark::DoNotOptimize(a + b);
    }
    sem_close(sem);
    sem_unlink(name.c_str());
}
BENCHMARK(BM_PosixPostTrywait);

// ---- Cross-process ping-pong ---------------------------------------------
//
// One iteration: A wakes B through "ping", B answers through "pong", A
// wakes up: two cross-process wake-ups.  B runs in a forked child until the
// shared stop flag is set.

struct Shared {
    std::atomic<int> stop;
    uint32_t ping;
    uint32_t pong;
};

Shared* sharedPage()
{
    return bench::sharedPage<Shared>();
}

// Each side on a CPU of its own, the same two for every mechanism, so that
// the scheduler's placement does not decide the comparison.
cpu_set_t savedCpus;

int nthCpu(const cpu_set_t& set, int n)
{
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set) && n-- == 0)
            return cpu;
    return -1;
}

void pinTo(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

pid_t forkPartner(void (*body)(Shared*, const std::string&), Shared* sh,
                  const std::string& name)
{
    sched_getaffinity(0, sizeof savedCpus, &savedCpus);
    pid_t pid = fork();
    if (pid == 0) {
        pinTo(nthCpu(savedCpus, 1));
        body(sh, name);
        _exit(0);
    }
    pinTo(nthCpu(savedCpus, 0));
    return pid;
}

void reap(pid_t pid, Shared* sh)
{
    waitpid(pid, nullptr, 0);
    bench::freePage(sh);
    sched_setaffinity(0, sizeof savedCpus, &savedCpus);
}

void evsemPartner(Shared* sh, const std::string& name)
{
    HEV ping = 0, pong = 0;
    if (DosOpenEventSem((name + ".ping").c_str(), &ping) != NO_ERROR ||
        DosOpenEventSem((name + ".pong").c_str(), &pong) != NO_ERROR)
        return;
    ULONG ct;
    for (;;) {
        DosWaitEventSem(ping, SEM_INDEFINITE_WAIT);
        if (sh->stop)
            return;
        DosResetEventSem(ping, &ct);
        DosPostEventSem(pong);
    }
}

void BM_EvsemPingPong(benchmark::State& state)
{
    std::string name = "\\SEM32\\bench." + benchName("pingpong");
    Shared* sh = sharedPage();
    HEV ping = 0, pong = 0;
    std::string pingName = name + ".ping", pongName = name + ".pong";
    if (sh == nullptr ||
        DosCreateEventSem(pingName.c_str(), &ping, 0, FALSE) != NO_ERROR ||
        DosCreateEventSem(pongName.c_str(), &pong, 0, FALSE) != NO_ERROR) {
        state.SkipWithError("setup failed");
        return;
    }
    pid_t pid = forkPartner(evsemPartner, sh, name);
    ULONG ct;
    // The partner may not have opened yet: its first answer says it has.
    DosPostEventSem(ping);
    DosWaitEventSem(pong, SEM_INDEFINITE_WAIT);
    DosResetEventSem(pong, &ct);
    for (auto _ : state) {
        DosPostEventSem(ping);
        DosWaitEventSem(pong, SEM_INDEFINITE_WAIT);
        DosResetEventSem(pong, &ct);
    }
    sh->stop = 1;
    DosPostEventSem(ping);
    reap(pid, sh);
    DosCloseEventSem(ping);
    DosCloseEventSem(pong);
}
BENCHMARK(BM_EvsemPingPong)->UseRealTime();

void posixPartner(Shared* sh, const std::string& name)
{
    sem_t* ping = sem_open((name + ".ping").c_str(), 0);
    sem_t* pong = sem_open((name + ".pong").c_str(), 0);
    if (ping == SEM_FAILED || pong == SEM_FAILED)
        return;
    for (;;) {
        while (sem_wait(ping) != 0 && errno == EINTR)
            ;
        if (sh->stop)
            return;
        sem_post(pong);
    }
}

void BM_PosixPingPong(benchmark::State& state)
{
    std::string name = "/bench." + benchName("pingpong");
    std::string pingName = name + ".ping", pongName = name + ".pong";
    Shared* sh = sharedPage();
    sem_t* ping = sem_open(pingName.c_str(), O_CREAT | O_EXCL, 0644, 0);
    sem_t* pong = sem_open(pongName.c_str(), O_CREAT | O_EXCL, 0644, 0);
    if (sh == nullptr || ping == SEM_FAILED || pong == SEM_FAILED) {
        state.SkipWithError("setup failed");
        return;
    }
    pid_t pid = forkPartner(posixPartner, sh, name);
    for (auto _ : state) {
        sem_post(ping);
        while (sem_wait(pong) != 0 && errno == EINTR)
            ;
    }
    sh->stop = 1;
    sem_post(ping);
    reap(pid, sh);
    sem_close(ping);
    sem_close(pong);
    sem_unlink(pingName.c_str());
    sem_unlink(pongName.c_str());
}
BENCHMARK(BM_PosixPingPong)->UseRealTime();

// The floor: counters in shared memory, a shared FUTEX_WAKE on every change.
using bench::awaitChange;
using bench::bump;

void futexPartner(Shared* sh, const std::string&)
{
    uint32_t seen = 0;
    for (;;) {
        awaitChange(&sh->ping, seen);
        seen = std::atomic_ref<uint32_t>(sh->ping).load();
        if (sh->stop)
            return;
        bump(&sh->pong);
    }
}

void BM_FutexPingPong(benchmark::State& state)
{
    Shared* sh = sharedPage();
    if (sh == nullptr) {
        state.SkipWithError("mmap failed");
        return;
    }
    pid_t pid = forkPartner(futexPartner, sh, "");
    for (auto _ : state) {
        uint32_t seen = std::atomic_ref<uint32_t>(sh->pong).load();
        bump(&sh->ping);
        awaitChange(&sh->pong, seen);
    }
    sh->stop = 1;
    bump(&sh->ping);
    reap(pid, sh);
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

// ---- A waiter of another user ---------------------------------------------
//
// The wake of a client's waiter: this side, the owner, posts one of two
// "ping" semaphores (after resetting the other, the partner's next); the
// partner, in LxWaitEventSemOwned as a client would be, answers through a
// raw futex: as another user its handles are read-only, and the owner
// would not believe an object of its making.  BM_FutexPingPong's way back
// is the same.

template <bool OTHER_USER>
void waitingPartner(Shared* sh, const std::string& name)
{
    HEV ping[2] = {0, 0};
    bool ok = (!OTHER_USER || bench::becomeUser(bench::NOBODY)) &&
              DosOpenEventSem((name + ".0").c_str(), &ping[0]) == NO_ERROR &&
              DosOpenEventSem((name + ".1").c_str(), &ping[1]) == NO_ERROR;
    if (!ok)
        sh->stop = 1; // tells the other side
    bump(&sh->pong);
    for (unsigned i = 0; ok; i++) {
        APIRET rc = LxWaitEventSemOwned(ping[i % 2], SEM_INDEFINITE_WAIT,
                                        LXSEM_OWNER_ENDS);
        if (sh->stop)
            break;
        if (rc != NO_ERROR)
            sh->stop = 2; // a failed wait must not pass for a wake
        bump(&sh->pong);
    }
}

template <bool OTHER_USER>
void BM_EvsemWaiterOf(benchmark::State& state)
{
    if (OTHER_USER && geteuid() != 0) {
        state.SkipWithError("needs root to run the waiter as another user");
        return;
    }
    std::string name = "\\SEM32\\bench." + benchName("waiter");
    Shared* sh = sharedPage();
    HEV ping[2] = {0, 0};
    if (sh == nullptr ||
        DosCreateEventSem((name + ".0").c_str(), &ping[0], 0, FALSE) !=
            NO_ERROR ||
        DosCreateEventSem((name + ".1").c_str(), &ping[1], 0, FALSE) !=
            NO_ERROR) {
        state.SkipWithError("setup failed");
        return;
    }
    pid_t pid = forkPartner(waitingPartner<OTHER_USER>, sh, name);
    awaitChange(&sh->pong, 0); // the partner is ready, or has failed
    if (sh->stop)
        state.SkipWithError("the partner could not set up");
    ULONG ct;
    unsigned i = 0;
    for (auto _ : state) {
        uint32_t seen = std::atomic_ref<uint32_t>(sh->pong).load();
        DosResetEventSem(ping[(i + 1) % 2], &ct);
        DosPostEventSem(ping[i % 2]);
        awaitChange(&sh->pong, seen);
        i++;
    }
    if (sh->stop == 2)
        state.SkipWithError("a wait of the partner failed");
    sh->stop = 1;
    DosPostEventSem(ping[0]);
    DosPostEventSem(ping[1]);
    reap(pid, sh);
    DosCloseEventSem(ping[0]);
    DosCloseEventSem(ping[1]);
}
BENCHMARK_TEMPLATE(BM_EvsemWaiterOf, false)
    ->Name("BM_EvsemWaiterOfOwnersUser")
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_EvsemWaiterOf, true)
    ->Name("BM_EvsemWaiterOfOtherUser")
    ->UseRealTime();

// ---- The summary ----------------------------------------------------------
//
// The console's table, then the pairs of this run as ratios of medians
// over the repetitions, and the per-event medians that
// evsem_owner_bench.cpp notes.

// Google Benchmark 1.8 replaced a run's error_occurred with skipped.
template <class R>
bool failedRun(const R& r)
{
    if constexpr (requires { r.skipped; })
        return r.skipped != 0;
    else
        return r.error_occurred;
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !failedRun(r))
                times[r.run_name.function_name].push_back(
                    r.GetAdjustedRealTime() /
                    benchmark::GetTimeUnitMultiplier(r.time_unit));
    }

    void Finalize() override
    {
        std::fflush(stdout);
        std::printf("\nSide by side in this run (medians):\n");
        ratio("BM_EvsemWaiterOfOtherUser", "BM_EvsemWaiterOfOwnersUser",
              "waiter of another user / of the owner's user", 1.1);
        ratio("BM_EvsemWaiterOfOtherUser", "BM_FutexPingPong",
              "waiter of another user / futex ping-pong", 1.15);
        ratio("BM_EvsemWaiterOfOwnersUser", "BM_FutexPingPong",
              "waiter of the owner's user / futex ping-pong", 0);
        ratio("BM_EvsemPingPong", "BM_FutexPingPong",
              "evsem both ways / futex ping-pong", 0);
        ratio("BM_PosixPingPong", "BM_FutexPingPong",
              "glibc sem_t both ways / futex ping-pong", 0);
        latency("owner.killed", "owner's SIGKILL to the waiter's return");
        latency("owner.killed.forked",
                "the same, with a _Fork child holding the file");
        latency("owner.closed", "owner handle's close to the waiter's return");
        switches("idle.waiter", "idle waiter: switches of the waiting thread");
        switches("idle.watcher", "idle waiter: switches of the watcher thread");
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::vector<double>> times; // seconds

    void ratio(const char* a, const char* b, const char* what, double target)
    {
        if (times[a].empty() || times[b].empty())
            return;
        double ma = bench::median(times[a]), mb = bench::median(times[b]);
        std::printf("  %-48s %5.2fx  (%.1f / %.1f us", what, ma / mb, ma * 1e6,
                    mb * 1e6);
        if (target > 0)
            std::printf("; target <= %.2fx", target);
        std::printf(")\n");
    }

    void latency(const char* key, const char* what)
    {
        std::vector<double> v = bench::samplesOf(key);
        if (v.empty())
            return;
        double most = *std::max_element(v.begin(), v.end());
        std::printf("  %-48s median %.3f ms, most %.3f ms over %zu "
                    "(target median <= 1 ms)\n",
                    what, bench::median(v) * 1e3, most * 1e3, v.size());
    }

    void switches(const char* key, const char* what)
    {
        std::vector<double> v = bench::samplesOf(key);
        if (v.empty())
            return;
        double most = *std::max_element(v.begin(), v.end());
        std::printf("  %-48s %.0f at most over %zu spells (target 0)\n", what,
                    most, v.size());
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
