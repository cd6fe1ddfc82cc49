// sem_watcher.cpp - the thread of a waiting process that turns the end of
// a writer of a semaphore into a wake of its waiting threads.

#include "proc_fd.h"
#include "sem_wake.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

std::mutex watcherSetUp;
int events = -1; // inotify; the watcher thread reads it

// Any writer's end may be the one a waiter waits for: all look again.
void* watchWriters(void* fdp)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(fdp));
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            semWakeAll();
        else if (n < 0 && errno != EINTR)
            return nullptr; // the fd went with a fork: not ours
    }
}

// Signals stay with the program's own threads.
bool startWatcher(int fd)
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
    return rc == 0;
}

// After fork(): the parent's thread is not the child's, nor its watches.
void forgetInChild()
{
    if (events >= 0)
        close(events);
    events = -1;
    new (&watcherSetUp) std::mutex;
}

bool ensureWatcher()
{
    static bool hooked = pthread_atfork(nullptr, nullptr, forgetInChild) == 0;
    if (events >= 0 || !hooked)
        return hooked;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return false;
    if (!startWatcher(fd)) {
        close(fd);
        return false;
    }
    events = fd;
    return true;
}

} // namespace

bool semWatchWriters(const SemLink& link, std::atomic<bool>& watched)
{
    if (watched.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> guard(watcherSetUp);
    if (watched.load(std::memory_order_relaxed))
        return true;
    if (!ensureWatcher())
        return false;
    if (inotify_add_watch(events, ProcFdPath(link.fd).text, IN_CLOSE_WRITE) < 0)
        return false;
    watched.store(true, std::memory_order_release);
    return true;
}
