// evsem_bench.cpp - our named event semaphores against glibc's named POSIX
// semaphores, and a raw shared futex as the floor of a cross-process wake;
// and a waiter of another user (read-only) against one of the owner's
// user.  The other user needs root to switch to; without root that one is
// skipped.
//
// Run the whole file at once so that the figures share one machine state;
// compare the pairs as ratios.

#include "doscalls.h"
#include "lxevsem.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Shared{};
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
    munmap(sh, sizeof *sh);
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
void futexWait(uint32_t* word, uint32_t seen)
{
    syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

void futexWake(uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void bump(uint32_t* word)
{
    std::atomic_ref<uint32_t>(*word).fetch_add(1);
    futexWake(word);
}

void awaitChange(uint32_t* word, uint32_t seen)
{
    std::atomic_ref<uint32_t> w(*word);
    while (w.load() == seen)
        futexWait(word, seen);
}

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
// The same round trip as BM_EvsemPingPong, but the partner only waits on
// the two "ping" semaphores, whose next one this side resets before it
// posts the current one; it answers on a "pong" semaphore of its own.
// As another user (daemon, a system account whose objects root believes)
// its handles to "ping" are read-only.

constexpr uid_t DAEMON = 1;

bool becomeUser(bool other)
{
    return !other || (setgroups(0, nullptr) == 0 &&
                      setresgid(DAEMON, DAEMON, DAEMON) == 0 &&
                      setresuid(DAEMON, DAEMON, DAEMON) == 0);
}

template <bool OTHER_USER>
void waitingPartner(Shared* sh, const std::string& name)
{
    HEV ping[2] = {0, 0}, pong = 0;
    bool ok = becomeUser(OTHER_USER) &&
              DosOpenEventSem((name + ".0").c_str(), &ping[0]) == NO_ERROR &&
              DosOpenEventSem((name + ".1").c_str(), &ping[1]) == NO_ERROR &&
              DosCreateEventSem((name + ".pong").c_str(), &pong, 0, FALSE) ==
                  NO_ERROR;
    if (!ok)
        sh->stop = 1; // tells the other side
    bump(&sh->pong);
    for (unsigned i = 0; ok; i++) {
        DosWaitEventSem(ping[i % 2], SEM_INDEFINITE_WAIT);
        if (sh->stop)
            break;
        DosPostEventSem(pong);
    }
    DosCloseEventSem(pong);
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
    HEV ping[2] = {0, 0}, pong = 0;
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
    if (sh->stop ||
        DosOpenEventSem((name + ".pong").c_str(), &pong) != NO_ERROR) {
        state.SkipWithError("the partner could not set up");
        sh->stop = 1;
    }
    ULONG ct;
    unsigned i = 0;
    for (auto _ : state) {
        DosResetEventSem(ping[(i + 1) % 2], &ct);
        DosPostEventSem(ping[i % 2]);
        DosWaitEventSem(pong, SEM_INDEFINITE_WAIT);
        DosResetEventSem(pong, &ct);
        i++;
    }
    sh->stop = 1;
    DosPostEventSem(ping[0]);
    DosPostEventSem(ping[1]);
    reap(pid, sh);
    DosCloseEventSem(pong);
    DosCloseEventSem(ping[0]);
    DosCloseEventSem(ping[1]);
}
BENCHMARK_TEMPLATE(BM_EvsemWaiterOf, false)
    ->Name("BM_EvsemWaiterOfOwnersUser")
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_EvsemWaiterOf, true)
    ->Name("BM_EvsemWaiterOfOtherUser")
    ->UseRealTime();

// ---- An owner's end, as a waiter learns it --------------------------------
//
// From the owner's SIGKILL to the return of a waiter's owned wait.

void BM_OwnerEndNoticed(benchmark::State& state)
{
    std::string name = "\\SEM32\\bench." + benchName("ownerend");
    for (auto _ : state) {
        int ready[2];
        if (pipe(ready) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t owner = fork();
        if (owner == 0) {
            HEV hev = 0;
            char ok = DosCreateEventSem(name.c_str(), &hev, 0, FALSE) ==
                      NO_ERROR;
            (void)!write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        char ok = 0;
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        close(ready[1]);
        HEV hev = 0;
        if (!ok || DosOpenEventSem(name.c_str(), &hev) != NO_ERROR) {
            kill(owner, SIGKILL);
            waitpid(owner, nullptr, 0);
            state.SkipWithError("setup failed");
            return;
        }
        // Watching begins with the first wait.
        LxWaitEventSemOwned(hev, SEM_IMMEDIATE_RETURN, LXSEM_OWNER_ENDS);
        auto start = std::chrono::steady_clock::now();
        kill(owner, SIGKILL);
        APIRET rc = LxWaitEventSemOwned(hev, 5000, LXSEM_OWNER_ENDS);
        auto took = std::chrono::steady_clock::now() - start;
        waitpid(owner, nullptr, 0);
        DosCloseEventSem(hev);
        if (rc != ERROR_SEM_OWNER_DIED) {
            state.SkipWithError("the wait did not see the owner end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_OwnerEndNoticed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
