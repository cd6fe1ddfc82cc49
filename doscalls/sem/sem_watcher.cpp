// sem_watcher.cpp - the wake epoch and its sleepers, the watcher thread
// and its watches.

#include "sem_watcher.h"
#include "clock.h"
#include "fd.h"
#include "proc_fd.h"
#include "sem_object.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>

#include <linux/futex.h>
#include <linux/time_types.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---- The epoch and its sleepers -----------------------------------------

namespace {

constexpr int MAX_SLEEPERS = 32;

// A thread asleep on word alone, and the epoch it read before its look.
struct Sleeper {
    std::atomic<const uint32_t*> word{nullptr};
    std::atomic<uint32_t> epoch{0};
};

uint32_t epoch; // a private futex word, for the sleeps on both
Sleeper sleepers[MAX_SLEEPERS];
std::atomic<int> kickFd{-1}; // the watcher thread's eventfd
std::atomic<int> kicking{0}; // kicks that may be using it

std::atomic_ref<uint32_t> epochNow()
{
    return std::atomic_ref<uint32_t>(epoch);
}

void bumpEpoch()
{
    epochNow().fetch_add(1);
    syscall(SYS_futex, &epoch, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

// Wakes the word of every sleeper that read an older epoch: true while
// any is left, which may be between its last look and the kernel's
// queue, where the wake missed it.  The epoch is read before the word:
// a sleeper stores its word, then its epoch.
bool wakeSleepers()
{
    uint32_t now = epochNow().load();
    bool left = false;
    const uint32_t* woken = nullptr;
    for (Sleeper& s : sleepers) {
        uint32_t seen = s.epoch.load();
        const uint32_t* word = s.word.load(std::memory_order_acquire);
        if (word == nullptr || seen == now)
            continue;
        if (word != woken)
            semWakeWord(word);
        woken = word;
        left = true;
    }
    return left;
}

// Tells the watcher thread to wake the sleepers left; async-signal-safe.
// The thread's end waits for kicks under way, so the descriptor written
// is never another file's.
void kick()
{
    kicking.fetch_add(1);
    int fd = kickFd.load();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0)
        (void)errno; // a full counter will be read anyway
    kicking.fetch_sub(1);
}

// A close's wake, from any thread or signal handler.
void wakeAll()
{
    bumpEpoch();
    if (wakeSleepers())
        kick();
}

} // namespace

// ---- The watcher --------------------------------------------------------

namespace {

constexpr int MAX_WATCHES = 64;
constexpr char WATCHER_NAME[] = "doscalls-watch"; // as ps and top show it
constexpr uint64_t EVENTS = MAX_WATCHES;          // epoll data of inotify
constexpr uint64_t KICKS = MAX_WATCHES + 1;       // and of the eventfd
// A writer's close, and the file's unlink (its link count).
constexpr uint32_t EVENT_MASK = IN_CLOSE_WRITE | IN_ATTRIB;

// Handles of one file share its watch descriptor, and the pidfd of the
// process that owned it when a sleep last looked.
struct Watch {
    int wd = -1;
    int uses = 0;
    pid_t owner = 0;
    unsigned seq = 0;               // the word's owner when it was found
    Fd pidfd;                       // one-shot in the epoll set
    std::atomic<bool> ended{false}; // set by the thread, which takes no lock

    void clear()
    {
        wd = -1;
        uses = 0;
        owner = 0;
        seq = 0;
        pidfd.reset();
        ended = false;
    }
};

std::mutex lock;
Watch watches[MAX_WATCHES];
int liveWatches;
Fd events; // inotify
Fd kicker; // eventfd: sleepers left to wake, or the end
Fd poller; // epoll over both and the pidfds
pthread_t thread;
std::atomic<bool> named;    // by the thread itself, which then goes on
std::atomic<bool> stopping; // read at a kick

// Wakes of sleepers left are made again, 1 ms later and then less and
// less often, until each has left or looked again.
void* watchWriters(void*)
{
    (void)prctl(PR_SET_NAME, WATCHER_NAME);
    named = true;
    named.notify_one();
    alignas(inotify_event) char buf[4096];
    epoll_event ev[8];
    for (int ms = -1;;) {
        int n = epoll_wait(poller.get(), ev, 8, ms);
        if (n < 0 && errno != EINTR)
            return nullptr;
        bool wake = false;
        for (int i = 0; i < n; i++) {
            uint64_t what = ev[i].data.u64;
            if (what == KICKS) {
                if (read(kicker.get(), buf, 8) > 0 && stopping)
                    return nullptr;
            } else if (what == EVENTS) {
                wake |= read(events.get(), buf, sizeof buf) > 0;
            } else {
                watches[what].ended = true;
                wake = true;
            }
        }
        if (wake)
            bumpEpoch();
        constexpr int MOST_MS = SEM_LOOK_AGAIN_MS;
        ms = !wakeSleepers() ? -1 : n != 0 ? 1 : std::min(2 * ms, MOST_MS);
    }
}

// Signals stay with the program's own threads.  The thread names itself,
// and is started once it has: naming another thread goes through /proc,
// which may be read-only.
bool startThread()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    named = false;
    stopping = false;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setstacksize(&attr, 64 * 1024);
        rc = pthread_create(&thread, &attr, watchWriters, nullptr);
        pthread_attr_destroy(&attr);
        if (rc == 0)
            named.wait(false);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc == 0;
}

bool watchFor(int fd, uint64_t data, uint32_t flags = 0)
{
    epoll_event ev = {};
    ev.events = EPOLLIN | flags;
    ev.data.u64 = data;
    return epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Without the thread: every watch and descriptor gone, once no kick can
// be writing to its eventfd.
void forgetAll()
{
    kickFd = -1;
    while (kicking != 0)
        sched_yield();
    for (Watch& w : watches)
        w.clear();
    liveWatches = 0;
    events.reset();
    kicker.reset();
    poller.reset();
}

bool startWatcher()
{
    events = Fd(aboveStandard(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)));
    kicker = Fd(aboveStandard(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    poller = Fd(aboveStandard(epoll_create1(EPOLL_CLOEXEC)));
    if (events && kicker && poller && watchFor(events.get(), EVENTS) &&
        watchFor(kicker.get(), KICKS) && startThread()) {
        kickFd = kicker.get();
        return true;
    }
    forgetAll();
    return false;
}

void stopWatcher()
{
    uint64_t one = 1;
    stopping = true;
    if (write(kicker.get(), &one, sizeof one) == sizeof one)
        pthread_join(thread, nullptr);
    forgetAll();
}

int addWatch(int fd, const char* path)
{
    int wd = inotify_add_watch(events.get(), ProcFdPath(fd).text, EVENT_MASK);
    if (wd < 0 && errno == ENOENT) // no /proc here
        wd = inotify_add_watch(events.get(), path, EVENT_MASK);
    return wd;
}

// The watch of wd, else a free entry for it.
Watch* entryOf(int wd)
{
    Watch* free = nullptr;
    for (Watch& w : watches)
        if (w.uses > 0 && w.wd == wd)
            return &w;
        else if (w.uses == 0 && free == nullptr)
            free = &w;
    return free;
}

// The pid is checked again once the pidfd is open: a pid reused in
// between no longer holds the lock.  While the owner found is watched and
// no other has come since (seq, the word's owner), nothing is asked.
// False when an owner lives that cannot be followed: it has no pid in our
// pid namespace, or no pidfd can be had.
bool followOwner(Watch& w, int fd, unsigned seq)
{
    pid_t pid = 0;
    if (w.pidfd && !w.ended && w.seq == seq)
        return true;
    if (!ownerLives(fd, seq, &pid))
        return true; // no owner: nothing to follow
    if (pid <= 0)
        return false;
    if (pid == w.owner && !w.ended) {
        w.seq = seq;
        return true;
    }
    if (w.pidfd)
        (void)epoll_ctl(poller.get(), EPOLL_CTL_DEL, w.pidfd.get(), nullptr);
    w.pidfd = Fd(
        aboveStandard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
    pid_t again = 0;
    w.owner = pid;
    w.seq = seq;
    w.ended = false;
    if (!w.pidfd || !ownerLives(fd, seq, &again) || again != pid ||
        !watchFor(w.pidfd.get(), static_cast<uint64_t>(&w - watches),
                  EPOLLONESHOT)) {
        w.pidfd.reset();
        w.owner = 0;
        return again <= 0 && !ownerLives(fd, seq); // ended meanwhile
    }
    return true;
}

// After fork(): the parent's thread and sleepers are not the child's.
void lockForFork()
{
    LayerLock::taken();
    lock.lock();
}

void unlockAfterFork()
{
    lock.unlock();
    LayerLock::given();
}

void forgetInChild()
{
    new (&lock) std::mutex;
    kicking = 0;
    forgetAll();
    for (Sleeper& s : sleepers)
        s.word = nullptr;
}

// A new watch of the file open on fd: its id, or -1.
int watchFile(int fd, const char* path)
{
    if (liveWatches == 0 && !startWatcher())
        return -1;
    int wd = addWatch(fd, path);
    Watch* w = wd >= 0 ? entryOf(wd) : nullptr;
    if (w == nullptr) {
        if (wd >= 0)
            (void)inotify_rm_watch(events.get(), wd);
        if (liveWatches == 0)
            stopWatcher();
        return -1;
    }
    w->wd = wd;
    w->uses++;
    liveWatches++;
    return wd;
}

void unwatch(int id)
{
    LayerLock guard(lock);
    Watch* w = entryOf(id);
    if (w == nullptr || w->uses == 0)
        return;
    liveWatches--;
    if (--w->uses == 0) {
        (void)inotify_rm_watch(events.get(), w->wd);
        if (w->pidfd)
            (void)epoll_ctl(poller.get(), EPOLL_CTL_DEL, w->pidfd.get(),
                            nullptr);
        w->clear();
    }
    if (liveWatches == 0)
        stopWatcher();
}

// Set before any waiter reads the epoch, so that every close bumps it.
bool hookProcess()
{
    semUnwatchHook = unwatch;
    semWatcherInChildHook = forgetInChild;
    semWakeAllHook = wakeAll;
    return pthread_atfork(lockForFork, unlockAfterFork, nullptr) == 0;
}

bool hooked()
{
    static const bool done = hookProcess();
    return done;
}

} // namespace

bool semHandleWatched(SemHandle& h, bool forOwner, unsigned seq, bool& fresh)
{
    int fd = h.link.file->fd.get();
    LayerLock guard(lock);
    if (hooked() && h.watch.load(std::memory_order_relaxed) < 0) {
        h.watch.store(watchFile(fd, h.path.text), std::memory_order_release);
        fresh = true;
    }
    int id = h.watch.load(std::memory_order_relaxed);
    Watch* w = id < 0 ? nullptr : entryOf(id);
    if (w == nullptr || w->uses == 0)
        return false;
    pid_t before = w->owner;
    bool followed = followOwner(*w, fd, seq);
    fresh |= w->owner != before;
    return followed || !forOwner;
}

// ---- Sleeps -------------------------------------------------------------

namespace {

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

// FUTEX_WAIT_BITSET until the absolute monotonic deadline (null: none).
// 32-bit architectures have a futex call of their own for 64-bit times,
// and the old one, with 32-bit fields, before Linux 5.1.
void futexWait(const uint32_t* word, uint32_t seen, const timespec* t)
{
    if (t == nullptr) {
        syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
        return;
    }
    __kernel_timespec k = kernelTime(*t);
#ifdef SYS_futex_time64
    if (syscall(SYS_futex_time64, word, FUTEX_WAIT_BITSET, seen, &k, nullptr,
                FUTEX_BITSET_MATCH_ANY) == 0 ||
        errno != ENOSYS)
        return;
    struct {
        long tv_sec, tv_nsec;
    } old = {static_cast<long>(t->tv_sec), t->tv_nsec};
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

Sleeper* claimSleeper(const uint32_t* word)
{
    for (Sleeper& s : sleepers) {
        const uint32_t* none = nullptr;
        if (s.word.load(std::memory_order_relaxed) == nullptr &&
            s.word.compare_exchange_strong(none, word))
            return &s;
    }
    return nullptr;
}

} // namespace

uint32_t semWakeEpoch()
{
    (void)hooked();
    return epochNow().load(std::memory_order_acquire);
}

// Any return (wake, changed word, signal, timeout) is looked at again.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t seenEpoch,
              const timespec* deadline, bool watched)
{
    if (Sleeper* s = watched ? claimSleeper(word) : nullptr) {
        s->epoch.store(seenEpoch);
        if (epochNow().load() == seenEpoch)
            futexWait(word, seen, deadline);
        s->word.store(nullptr, std::memory_order_release);
        return;
    }
    if (watched && haveWaitv.load(std::memory_order_relaxed) &&
        sleepOnBoth(word, seen, seenEpoch, deadline))
        return;
    timespec slice = monoAfter(SEM_LOOK_AGAIN_MS);
    if (deadline != nullptr && msUntil(*deadline) < SEM_LOOK_AGAIN_MS)
        slice = *deadline;
    futexWait(word, seen, &slice);
}
