// sem_wake.cpp - futex sleeps and wakes, and the thread that turns a
// writer's end into a wake.

#include "sem_wake.h"
#include "clock.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<uint32_t> epoch;
std::atomic<bool> haveWaitv{true};
std::mutex watcherSetUp;
int events = -1; // inotify; the watcher thread reads it

// The half of the state word that holds the generation's low 32 bits.
uint32_t* stateLowWord(const SemLink& link)
{
    auto* halves = reinterpret_cast<uint32_t*>(&link.obj->state);
    return std::endian::native == std::endian::little ? halves : halves + 1;
}

void bump()
{
    epoch.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &epoch, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

// Any writer's end may be the one a waiter waits for: all look again.
void* watchWriters(void* fdp)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(fdp));
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            bump();
        else if (n < 0 && errno != EINTR)
            return nullptr; // the fd went with a fork: not ours
    }
}

// Signals stay with the program's own threads.
APIRET startWatcher(int fd)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        rc = pthread_create(&thread, &attr, watchWriters,
                            reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc == 0 ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

APIRET ensureWatcher()
{
    if (events >= 0)
        return NO_ERROR;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return semErrno(errno);
    APIRET rc = startWatcher(fd);
    if (rc != NO_ERROR) {
        close(fd);
        return rc;
    }
    events = fd;
    return NO_ERROR;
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

bool semWatchWriters(const SemLink& link, std::atomic<bool>& watched)
{
    if (watched.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> guard(watcherSetUp);
    if (watched.load(std::memory_order_relaxed))
        return true;
    if (ensureWatcher() != NO_ERROR)
        return false;
    // The watch is on our own file, even where the name was replaced.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", link.fd);
    if (inotify_add_watch(events, self, IN_CLOSE_WRITE) < 0)
        return false;
    watched.store(true, std::memory_order_release);
    return true;
}

uint32_t semWakeEpoch()
{
    return epoch.load(std::memory_order_acquire);
}

void semWakeAll()
{
    bump();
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
    if (deadline != nullptr && msUntil(*deadline) < SEM_LOOK_AGAIN_MS)
        slice = *deadline;
    syscall(SYS_futex, stateLowWord(link), FUTEX_WAIT_BITSET, stateLow, &slice,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void semWakeWord(const SemLink& link)
{
    syscall(SYS_futex, stateLowWord(link), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

void semWakeForgetInChild()
{
    if (events >= 0)
        close(events);
    events = -1;
    new (&watcherSetUp) std::mutex;
}
