// sem_watcher.cpp - the watcher thread and its watches.

#include "sem_watcher.h"
#include "fd.h"
#include "proc_fd.h"
#include "sem_wake.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int MAX_WATCHES = 64;
constexpr char WATCHER_NAME[] = "doscalls-watch"; // as ps and top show it

// Handles of one file share its watch descriptor.
struct Watch {
    int wd = -1;
    int uses = 0;
};

std::mutex lock;
Watch watches[MAX_WATCHES];
int liveWatches;
Fd events;  // inotify
Fd stopper; // eventfd that ends the thread
pthread_t thread;

void* watchWriters(void*)
{
    alignas(inotify_event) char buf[4096];
    pollfd fds[2] = {{events.get(), POLLIN, 0}, {stopper.get(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return nullptr;
        if (fds[1].revents != 0)
            return nullptr;
        if (fds[0].revents != 0 && read(events.get(), buf, sizeof buf) > 0)
            semWakeAll();
    }
}

// Signals stay with the program's own threads.
bool startThread()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setstacksize(&attr, 64 * 1024);
        rc = pthread_create(&thread, &attr, watchWriters, nullptr);
        pthread_attr_destroy(&attr);
        if (rc == 0)
            (void)pthread_setname_np(thread, WATCHER_NAME);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc == 0;
}

bool startWatcher()
{
    events = Fd(aboveStandard(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)));
    stopper = Fd(aboveStandard(eventfd(0, EFD_CLOEXEC)));
    if (events && stopper && startThread())
        return true;
    events.reset();
    stopper.reset();
    return false;
}

void stopWatcher()
{
    uint64_t one = 1;
    if (write(stopper.get(), &one, sizeof one) == sizeof one)
        pthread_join(thread, nullptr);
    events.reset();
    stopper.reset();
}

int addWatch(int fd, const char* path)
{
    int wd = inotify_add_watch(events.get(), ProcFdPath(fd).text,
                               IN_CLOSE_WRITE);
    if (wd < 0 && errno == ENOENT) // no /proc here
        wd = inotify_add_watch(events.get(), path, IN_CLOSE_WRITE);
    return wd;
}

Watch* find(int wd)
{
    for (Watch& w : watches)
        if (w.uses > 0 && w.wd == wd)
            return &w;
    return nullptr;
}

Watch* freeEntry()
{
    for (Watch& w : watches)
        if (w.uses == 0)
            return &w;
    return nullptr;
}

// After fork(): the parent's thread is not the child's.
void lockForFork()
{
    lock.lock();
}

void unlockAfterFork()
{
    lock.unlock();
}

void forgetInChild()
{
    new (&lock) std::mutex;
    for (Watch& w : watches)
        w = Watch{};
    liveWatches = 0;
    events.reset();
    stopper.reset();
}

} // namespace

int semWatch(int fd, const char* path)
{
    static bool hooked = pthread_atfork(lockForFork, unlockAfterFork,
                                        forgetInChild) == 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!hooked || (liveWatches == 0 && !startWatcher()))
        return -1;
    int wd = addWatch(fd, path);
    Watch* w = wd < 0 ? nullptr : find(wd);
    if (w == nullptr && wd >= 0 && (w = freeEntry()) != nullptr)
        w->wd = wd;
    if (w == nullptr) {
        if (wd >= 0)
            (void)inotify_rm_watch(events.get(), wd);
        if (liveWatches == 0)
            stopWatcher();
        return -1;
    }
    w->uses++;
    liveWatches++;
    return wd;
}

void semUnwatch(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    Watch* w = id < 0 ? nullptr : find(id);
    if (w == nullptr)
        return;
    liveWatches--;
    if (--w->uses == 0)
        (void)inotify_rm_watch(events.get(), w->wd);
    if (liveWatches == 0)
        stopWatcher();
}
