// sem_watcher.cpp - the wake epoch, its sleepers, the watcher, its watches.

#include "sem_watcher.h"
#include "proc_fd.h"

#include <algorithm>
#include <csignal>

#include <linux/futex.h>
#include <linux/time_types.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int MAX_SLEEPERS = 32;
constexpr int MAX_WATCHES = 64;
constexpr int MOST_MS = 100; // the longest sleep no watch wakes
constexpr uint32_t EVENT_MASK = IN_CLOSE_WRITE | IN_ATTRIB; // and unlink

// The epoch a thread asleep on word read, above a taken bit (0: free).
struct Sleeper {
    std::atomic<uint64_t> seen{0};
    std::atomic<const uint32_t*> word{nullptr};
};

// Handles of one file share its watch, and the pidfd of its owner.
struct Watch {
    int wd = -1;
    int uses = 0;
    Fd pidfd;                           // one-shot in the epoll set
    std::atomic<unsigned> following{0}; // its owner's sequence + 1, 0: none
    std::atomic<bool> ended{false}; // set by the thread, which takes no lock
};

std::atomic<uint32_t> epoch; // a private futex word too, for waitv
Sleeper sleepers[MAX_SLEEPERS];
std::atomic<int> kickFd{-1}; // the thread's eventfd, once it is named
std::atomic<int> kicking{0}; // closes writing to it
// The rest under the LayerLock, but for what the thread reads.
Watch watches[MAX_WATCHES];
Fd events, kicker, poller; // inotify; eventfd (a kick, or the end); epoll
pthread_t thread;
std::atomic<bool> stopping; // read by the thread at a kick

void bumpEpoch()
{
    epoch++;
    syscall(SYS_futex, &epoch, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// True while a sleeper that read an older epoch is left, woken or not.
bool wakeSleepers()
{
    uint32_t now = epoch;
    bool left = false;
    for (Sleeper& s : sleepers) {
        uint64_t seen = s.seen.load();
        if (seen == 0 || seen >> 1 == now)
            continue;
        if (const uint32_t* word = s.word.load())
            semWakeWord(word);
        left = true;
    }
    return left;
}

} // namespace

// The sleepers left are the thread's, whose end waits for the writes.
void semWakeAll()
{
    bumpEpoch();
    if (!wakeSleepers())
        return;
    kicking++;
    if (int fd = kickFd; fd >= 0)
        (void)eventfd_write(fd, 1); // fails only when a kick is there
    kicking--;
}

namespace {

// The sleepers left are woken again 1 ms later, then less and less often.
void* watchWriters(void*)
{
    (void)prctl(PR_SET_NAME, "doscalls-watch"); // as ps and top show it
    kickFd = kicker.get();
    kickFd.notify_one();
    alignas(inotify_event) char buf[4096];
    epoll_event ev[8];
    for (int ms = -1;;) {
        int n = epoll_wait(poller.get(), ev, 8, ms);
        if (n < 0 && errno != EINTR)
            return nullptr;
        bool wake = false;
        for (int i = 0; i < n; i++) {
            void* what = ev[i].data.ptr;
            if (what == &kicker) {
                if (read(kicker.get(), buf, 8) > 0 && stopping)
                    return nullptr;
            } else if (what == &events) {
                wake |= read(events.get(), buf, sizeof buf) > 0;
            } else {
                static_cast<Watch*>(what)->ended = true;
                wake = true;
            }
        }
        if (wake)
            bumpEpoch();
        ms = !wakeSleepers() ? -1 : n != 0 ? 1 : std::min(2 * ms, MOST_MS);
    }
}

bool watchFor(int fd, void* data, uint32_t flags = 0)
{
    epoll_event ev = {.events = EPOLLIN | flags, .data = {.ptr = data}};
    return epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void dropOwner(Watch& w)
{
    (void)epoll_ctl(poller.get(), EPOLL_CTL_DEL, w.pidfd.get(), nullptr);
    w.pidfd.reset();
    w.following = 0;
}

// Without the thread, once no close is writing to its eventfd.
void forgetAll()
{
    kickFd = -1;
    while (kicking != 0)
        pauseOneMs();
    for (Watch& w : watches) {
        w.uses = 0;
        w.pidfd.reset();
        w.following = 0;
    }
    for (Sleeper& s : sleepers)
        s.seen = 0;
    events.reset();
    kicker.reset();
    poller.reset();
}

// A process that has closed its semaphores has no thread of ours left.
void stopIfUnused()
{
    if (std::any_of(watches, watches + MAX_WATCHES,
                    [](const Watch& w) { return w.uses > 0; }))
        return;
    stopping = true;
    if (eventfd_write(kicker.get(), 1) == 0)
        pthread_join(thread, nullptr);
    forgetAll();
}

// Signals stay with the program's threads.  The thread names itself (for
// another, through /proc, which may be read-only) before we go on.
bool startWatcher()
{
    events = Fd(aboveStandard(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)));
    kicker = Fd(aboveStandard(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    poller = Fd(aboveStandard(epoll_create1(EPOLL_CLOEXEC)));
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    stopping = false;
    bool started = events && kicker && poller &&
                   watchFor(events.get(), &events) &&
                   watchFor(kicker.get(), &kicker) &&
                   pthread_create(&thread, nullptr, watchWriters, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        forgetAll();
        return false;
    }
    kickFd.wait(-1);
    return true;
}

// By a pidfd, its pid checked again once it is open: a pid reused in
// between no longer holds the lock.
bool followOwner(Watch& w, int fd, unsigned seq, bool& fresh)
{
    if (w.following == seq + 1 && !w.ended)
        return true;
    pid_t pid = 0;
    if (!ownerLives(fd, seq, &pid))
        return true; // no owner: nothing to follow
    if (pid <= 0)
        return false;
    dropOwner(w);
    w.pidfd = Fd(
        aboveStandard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
    w.ended = false; // before the thread can hear of it
    pid_t again = 0;
    bool lives = ownerLives(fd, seq, &again);
    bool followed = w.pidfd && lives && again == pid &&
                    watchFor(w.pidfd.get(), &w, EPOLLONESHOT);
    if (!followed)
        dropOwner(w);
    w.following = followed ? seq + 1 : 0;
    fresh |= followed || !lives; // or ended meanwhile
    return followed || !lives;
}

// A watch of the file open on fd, through /proc, else by path; -1: none.
int watchFile(int fd, const char* path)
{
    if (!poller && !startWatcher())
        return -1;
    int wd = inotify_add_watch(events.get(), ProcFdPath(fd).text, EVENT_MASK);
    if (wd < 0 && errno == ENOENT)
        wd = inotify_add_watch(events.get(), path, EVENT_MASK);
    Watch* w = nullptr; // the file's watch, else the first unused
    for (Watch& x : watches)
        if ((x.uses > 0 && x.wd == wd) || (x.uses == 0 && w == nullptr))
            w = &x;
    if (wd >= 0 && w != nullptr) {
        w->wd = wd;
        w->uses++;
        return static_cast<int>(w - watches);
    }
    (void)inotify_rm_watch(events.get(), wd); // if it was added
    stopIfUnused();
    return -1;
}

// For ms (-1: no end), in the futex call's timespec on any architecture.
void futexWait(const uint32_t* word, uint32_t seen, int ms)
{
    __kernel_old_timespec t = {ms / 1000, ms % 1000 * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT, seen, ms >= 0 ? &t : nullptr);
}

} // namespace

bool semHandleWatched(SemHandle& h, bool forOwner, unsigned seq, bool& fresh)
{
    int id = h.watch.load(std::memory_order_acquire);
    if (id >= 0 && watches[id].following == seq + 1 && !watches[id].ended)
        return true; // as followOwner finds it, read without the lock
    int fd = h.link.file->fd.get();
    LayerLock guard;
    id = h.watch.load(std::memory_order_relaxed);
    if (id < 0) {
        id = watchFile(fd, h.path.text);
        h.watch.store(id, std::memory_order_release);
        fresh = id >= 0;
    }
    return id >= 0 && (followOwner(watches[id], fd, seq, fresh) || !forOwner);
}

uint32_t semWakeEpoch()
{
    return epoch.load(std::memory_order_acquire);
}

void semUnwatch(int id)
{
    LayerLock guard;
    if (--watches[id].uses == 0) {
        (void)inotify_rm_watch(events.get(), watches[id].wd);
        dropOwner(watches[id]);
    }
    stopIfUnused();
}

void semWatcherInChild()
{
    kicking = 0;
    forgetAll();
}

// The slot is claimed before the epoch is read again, the epoch bumped
// before the slots are read: one of the two sees the other.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t seenEpoch,
              const timespec* deadline, bool watched)
{
    int ms = deadline != nullptr ? msUntil(*deadline) : -1;
    uint64_t mine = uint64_t{seenEpoch} << 1 | 1;
    for (Sleeper& s : sleepers) {
        uint64_t none = 0;
        if (!watched || s.seen.load(std::memory_order_relaxed) != 0 ||
            !s.seen.compare_exchange_strong(none, mine))
            continue;
        s.word.store(word, std::memory_order_release);
        if (epoch == seenEpoch)
            futexWait(word, seen, ms);
        s.seen.store(0, std::memory_order_release);
        return;
    }
    futex_waitv waits[2] = {
        {seen, reinterpret_cast<uintptr_t>(word), FUTEX_32, 0},
        {seenEpoch, reinterpret_cast<uintptr_t>(&epoch),
         FUTEX_32 | FUTEX_PRIVATE_FLAG, 0},
    };
    __kernel_timespec k = {deadline ? deadline->tv_sec : 0,
                           deadline ? deadline->tv_nsec : 0};
    if (watched && (syscall(SYS_futex_waitv, waits, 2, 0,
                            deadline ? &k : nullptr, CLOCK_MONOTONIC) == 0 ||
                    (errno != ENOSYS && errno != EPERM)))
        return;
    futexWait(word, seen, ms >= 0 ? std::min(ms, MOST_MS) : MOST_MS);
}
