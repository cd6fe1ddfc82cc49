// sem_wake.cpp - futex sleeps and wakes.

#include "sem_wake.h"
#include "clock.h"

#include <bit>
#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<uint32_t> epoch;
// Cleared at the first ENOSYS or EPERM and not set again, so later sleeps go straight to the timed
// fallback.
std::atomic<bool> haveWaitv{true};

// The half of the state word that holds the generation's low 32 bits.
uint32_t* stateLowWord(const SemLink& link)
{
    auto* halves = reinterpret_cast<uint32_t*>(&link.obj->state);
    // A futex compares 32 bits only. A post that finds generation 5 reset stores 6, so this half
    // changes; the count sits in the other half.
    return std::endian::native == std::endian::little ? halves : halves + 1;
}

struct FutexWaitv {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

constexpr uint32_t FUTEX2_SIZE_U32_FLAG = 0x02;
constexpr uint32_t FUTEX2_PRIVATE_FLAG = 128;

} // namespace

void semWakeAll()
{
    // Bumped before the wake: a thread about to sleep with the old value then returns at once.
    epoch.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &epoch, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

uint32_t semWakeEpoch()
{
    return epoch.load(std::memory_order_acquire);
}

// Any return (wake, changed word, signal, timeout) is looked at again.
void semSleep(const SemLink& link, uint32_t stateLow, uint32_t seenEpoch,
              const timespec* deadline, bool watched)
{
    if (watched && haveWaitv.load(std::memory_order_relaxed)) {
        FutexWaitv waits[2] = {
            {stateLow, reinterpret_cast<uintptr_t>(stateLowWord(link)),
             FUTEX2_SIZE_U32_FLAG, 0},
            {seenEpoch, reinterpret_cast<uintptr_t>(&epoch),
             FUTEX2_SIZE_U32_FLAG | FUTEX2_PRIVATE_FLAG, 0},
        };
        if (syscall(SYS_futex_waitv, waits, 2, 0, deadline, CLOCK_MONOTONIC) ==
                0 ||
            (errno != ENOSYS && errno != EPERM))
            return;
        haveWaitv.store(false, std::memory_order_relaxed);
    }
    timespec slice = monoAfter(SEM_LOOK_AGAIN_MS);
    // A deadline 30 ms away cuts the slice to 30 ms; one 250 ms away leaves it at 100.
    if (deadline != nullptr && msUntil(*deadline) < SEM_LOOK_AGAIN_MS)
        slice = *deadline;
    // Unlike FUTEX_WAIT, this takes an absolute CLOCK_MONOTONIC time. The epoch is not watched
    // here, so a bump is noticed after the slice.
    syscall(SYS_futex, stateLowWord(link), FUTEX_WAIT_BITSET, stateLow, &slice,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void semWakeWord(const SemLink& link)
{
    // No private flag, since the sleepers may be in other processes.
    syscall(SYS_futex, stateLowWord(link), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}
