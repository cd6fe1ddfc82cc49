// sem_watch.cpp - sleeping until a semaphore changes, without polling.
//
// A thread drains its inotify queue before it looks at the state, so an
// event that arrives after the look wakes its poll().  Two threads must
// not share one queue (one would drain the other's wake-up), so a second
// concurrent waiter on a handle gets a watch of its own for that wait.

#include "clock.h"
#include "sem_watch.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr uint32_t WATCH_EVENTS = IN_MODIFY | IN_CLOSE_WRITE;

int newChanges(int fd, APIRET& rc)
{
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) {
        rc = semErrno(errno);
        return -1;
    }
    // The watch is on our own file, even where the name was replaced.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(in, self, WATCH_EVENTS) < 0) {
        rc = semErrno(errno);
        close(in);
        return -1;
    }
    return in;
}

APIRET setUp(SemWatch& watch, const SemLink& link)
{
    std::lock_guard<std::mutex> guard(watch.setUp);
    APIRET rc = NO_ERROR;
    if (watch.closed < 0) {
        watch.closed = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (watch.closed < 0)
            return semErrno(errno);
    }
    if (watch.changes < 0)
        watch.changes = newChanges(link.fd, rc);
    return rc;
}

void drain(int in)
{
    alignas(inotify_event) char buf[4096];
    while (read(in, buf, sizeof buf) > 0)
        ;
}

WaitEnd sleepOn(int changes, int closed, SemWaitRule& rule,
                const timespec* deadline)
{
    for (;;) {
        drain(changes);
        WaitEnd end = rule.check();
        if (end != WaitEnd::NONE)
            return end;
        int ms = deadline != nullptr ? msUntil(*deadline) : -1;
        if (ms == 0)
            return WaitEnd::NONE;
        pollfd fds[2] = {{changes, POLLIN, 0}, {closed, POLLIN, 0}};
        // Any return (event, signal, timeout) is checked above.
        (void)poll(fds, 2, ms);
    }
}

} // namespace

APIRET semWatchWait(SemWatch& watch, const SemLink& link, SemWaitRule& rule,
                    const timespec* deadline, WaitEnd& end)
{
    APIRET rc = setUp(watch, link);
    if (rc != NO_ERROR)
        return rc;
    if (!watch.inUse.exchange(true, std::memory_order_acquire)) {
        end = sleepOn(watch.changes, watch.closed, rule, deadline);
        watch.inUse.store(false, std::memory_order_release);
        return NO_ERROR;
    }
    int own = newChanges(link.fd, rc);
    if (own < 0)
        return rc;
    end = sleepOn(own, watch.closed, rule, deadline);
    close(own);
    return NO_ERROR;
}

void semWatchClose(SemWatch& watch)
{
    std::lock_guard<std::mutex> guard(watch.setUp);
    uint64_t one = 1;
    if (watch.closed >= 0)
        (void)!write(watch.closed, &one, sizeof one);
}

void semWatchFree(SemWatch& watch)
{
    if (watch.changes >= 0)
        close(watch.changes);
    if (watch.closed >= 0)
        close(watch.closed);
    watch.changes = watch.closed = -1;
}

void semWatchForget(SemWatch& watch)
{
    semWatchFree(watch);
    new (&watch.setUp) std::mutex; // another thread may have held it
    watch.inUse.store(false);
}
