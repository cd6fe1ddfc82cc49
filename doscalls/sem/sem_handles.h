// sem_handles.h - this process's table of semaphore handles.
//
// A handle is a slot and its generation, which only grows (a slot whose
// generations are used up is no longer handed out), so a closed handle
// never names a later semaphore.  Each call is a user of the slot while
// it lasts.  A close marks the slot closing, wakes its waits, waits for
// the other users and leaves the object: a call racing a close acts on
// that handle's semaphore or fails.  A signal handler's close returns at
// once when its thread is inside a call on that handle or holds the
// LayerLock (sem_files.h); the last user, or that thread, leaves it later.
#ifndef DOSCALLS_SEM_HANDLES_H
#define DOSCALLS_SEM_HANDLES_H

#include "sem_files.h"

#include <atomic>

struct SemHandle {
    std::atomic<uint64_t> tag{0};
    SemLink link;
    SemPath path;
    std::atomic<int> watch{-1};      // sem_watcher.h, once a wait needs it
    std::atomic<uint64_t> learnt{0}; // what a look under it learnt
};

// A handle in use for the length of one call.
class HandleUse {
public:
    explicit HandleUse(HEV hev);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    explicit operator bool() const { return handle != nullptr; }
    SemHandle* operator->() const { return handle; }
    SemHandle& operator*() const { return *handle; }
    bool closed() const; // by another thread, since this call began

private:
    SemHandle* handle = nullptr;
};

// A call that stores what fn finds through the handle in *out.
template <typename T, typename Look>
APIRET semLookAt(HEV hev, T* out, Look fn)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    if (out == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = fn(use->link);
    return NO_ERROR;
}

#endif
