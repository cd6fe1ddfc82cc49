// bench_support.h - what the benchmarks of evsem_bench share: pages and
// futexes shared with their child processes, the other user, what /proc
// says of a child's threads, and the figures for the closing summary.
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/types.h>

namespace bench {

// Debian's nobody and nogroup: a user whose objects root does not believe.
constexpr uid_t NOBODY = 65534;

// Drops the groups, then takes uid and the group of the same number.
bool becomeUser(uid_t uid);

// A T in memory that children made by fork() share; null on failure.
template <class T>
T* sharedPage()
{
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T{};
}

template <class T>
void freePage(T* page)
{
    if (page != nullptr)
        munmap(page, sizeof(T));
}

// A counter in shared memory: one side bumps it, the other waits for it
// to leave what it saw, both by the raw futex calls.
void bump(uint32_t* word);
void awaitChange(uint32_t* word, uint32_t seen);
// False when the word still showed seen after ms.
bool awaitChangeFor(uint32_t* word, uint32_t seen, int ms);

// CLOCK_MONOTONIC in ns: the same clock in every process.
int64_t monoNs();

// A thread of a process, as /proc tells it.
struct Task {
    pid_t tid;
    char state;       // 'R', 'S', ...
    long sysno;       // the system call it is blocked in, -1 if none
    long voluntary;   // context switches
    long involuntary; //
};

std::vector<Task> tasksOf(pid_t pid);

// Until pid's thread tid is blocked in system call sysno and every other
// thread of pid sleeps too; false after ms.
bool awaitAsleep(pid_t pid, pid_t tid, long sysno, int ms);

// Per-event figures of a benchmark (such as each wake's latency), kept
// for the summary after the run.
void noteSample(const std::string& key, double value);
const std::vector<double>& samplesOf(const std::string& key);

double median(std::vector<double> values);

} // namespace bench

#endif
