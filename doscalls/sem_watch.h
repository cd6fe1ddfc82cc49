// sem_watch.h - what a waiting thread sleeps on: an inotify watch on the
// object, which sees every post and the end of every writer, and an
// eventfd that the handle's close writes.
#ifndef DOSCALLS_SEM_WATCH_H
#define DOSCALLS_SEM_WATCH_H

#include "doscalls.h"
#include "sem_object.h"

#include <atomic>
#include <ctime>
#include <mutex>

struct SemWatch {
    std::mutex setUp;
    int changes = -1; // inotify, made at the first wait: most handles never wait
    int closed = -1;  // eventfd
    std::atomic<bool> inUse{false};
};

// What a wait is for, checked after every wake-up.
enum class WaitEnd { NONE, POSTED, OWNER_GONE, CLOSED };

class SemWaitRule {
public:
    virtual WaitEnd check() = 0;

protected:
    ~SemWaitRule() = default;
};

// Sleeps until rule.check() says why to stop or the deadline (null: none)
// passes (WaitEnd::NONE).  Failures to set up the watch are an APIRET.
APIRET semWatchWait(SemWatch& watch, const SemLink& link, SemWaitRule& rule,
                    const timespec* deadline, WaitEnd& end);

// Wakes every waiter of the handle for good: it is being closed.
void semWatchClose(SemWatch& watch);
void semWatchFree(SemWatch& watch);

// After fork(): the parent's watch is not ours.
void semWatchForget(SemWatch& watch);

#endif
