// sem_wake.cpp - futex sleeps and wakes.

#include "sem_wake.h"
#include "clock.h"

#include <atomic>
#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<uint32_t> epoch;
std::atomic<bool> haveWaitv{true};

// The kernel's own timespec, 64-bit on every architecture, whatever
// time_t the C library gives us.
__kernel_timespec kernelTime(const timespec& t)
{
    __kernel_timespec k = {};
    k.tv_sec = t.tv_sec;
    k.tv_nsec = t.tv_nsec;
    return k;
}

// FUTEX_WAIT_BITSET until the absolute monotonic deadline.  32-bit
// architectures have a futex call of their own for 64-bit times, and the
// old one, with 32-bit fields, before Linux 5.1.
void futexWaitUntil(const uint32_t* word, uint32_t seen, const timespec& t)
{
    __kernel_timespec k = kernelTime(t);
#ifdef SYS_futex_time64
    if (syscall(SYS_futex_time64, word, FUTEX_WAIT_BITSET, seen, &k, nullptr,
                FUTEX_BITSET_MATCH_ANY) == 0 ||
        errno != ENOSYS)
        return;
    struct {
        long tv_sec, tv_nsec;
    } old = {static_cast<long>(t.tv_sec), t.tv_nsec};
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &old, nullptr,
            FUTEX_BITSET_MATCH_ANY);
#else
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &k, nullptr,
            FUTEX_BITSET_MATCH_ANY);
#endif
}

// Both at once; false when the kernel has no futex_waitv for us.
bool sleepOnBoth(const uint32_t* word, uint32_t seen, uint32_t seenEpoch,
                 const timespec* deadline)
{
    futex_waitv waits[2] = {
        {seen, reinterpret_cast<uintptr_t>(word), FUTEX_32, 0},
        {seenEpoch, reinterpret_cast<uintptr_t>(&epoch),
         FUTEX_32 | FUTEX_PRIVATE_FLAG, 0},
    };
    __kernel_timespec k;
    if (deadline != nullptr)
        k = kernelTime(*deadline);
    if (syscall(SYS_futex_waitv, waits, 2, 0,
                deadline != nullptr ? &k : nullptr, CLOCK_MONOTONIC) == 0 ||
        (errno != ENOSYS && errno != EPERM))
        return true;
    haveWaitv.store(false, std::memory_order_relaxed);
    return false;
}

} // namespace

void semWakeAll()
{
    epoch.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &epoch, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

uint32_t semWakeEpoch()
{
    return epoch.load(std::memory_order_acquire);
}

// Any return (wake, changed word, signal, timeout) is looked at again.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t seenEpoch,
              const timespec* deadline, bool watched)
{
    if (watched && haveWaitv.load(std::memory_order_relaxed) &&
        sleepOnBoth(word, seen, seenEpoch, deadline))
        return;
    timespec slice = monoAfter(SEM_LOOK_AGAIN_MS);
    if (deadline != nullptr && msUntil(*deadline) < SEM_LOOK_AGAIN_MS)
        slice = *deadline;
    futexWaitUntil(word, seen, slice);
}

void semWakeWord(const uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
