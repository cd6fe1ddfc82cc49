// sem_wake.cpp - futex sleeps and wakes.

#include "sem_wake.h"
#include "clock.h"

#include <atomic>
#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<uint32_t> epoch;
std::atomic<bool> haveWaitv{true};

struct FutexWaitv {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

constexpr uint32_t FUTEX2_SIZE_U32_FLAG = 0x02;
constexpr uint32_t FUTEX2_PRIVATE_FLAG = 128;

// Both at once; false when the kernel has no futex_waitv for us.
bool sleepOnBoth(const uint32_t* word, uint32_t seen, uint32_t seenEpoch,
                 const timespec* deadline)
{
    FutexWaitv waits[2] = {
        {seen, reinterpret_cast<uintptr_t>(word), FUTEX2_SIZE_U32_FLAG, 0},
        {seenEpoch, reinterpret_cast<uintptr_t>(&epoch),
         FUTEX2_SIZE_U32_FLAG | FUTEX2_PRIVATE_FLAG, 0},
    };
    if (syscall(SYS_futex_waitv, waits, 2, 0, deadline, CLOCK_MONOTONIC) == 0 ||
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
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &slice, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void semWakeWord(const uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
