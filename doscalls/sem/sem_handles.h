// sem_handles.h - this process's table of semaphore handles.
//
// A handle is a slot and the slot's generation, which only grows: a
// closed handle never names a later semaphore (a slot whose generations
// are used up is no longer handed out).  Calls count themselves as users
// of the slot.  A close marks the slot closing and wakes the waits on it;
// the last user to leave, or the close itself when it is not one of
// them, then leaves the object.  So a call racing a close acts on that
// handle's semaphore or fails, never on another, and a close made inside
// a call on the same handle (a signal handler's) returns at once; so does
// a handler's close of any handle while its thread holds a lock of the
// layer (sem_files.h's LayerLock), left when the thread lets go.
#ifndef DOSCALLS_SEM_HANDLES_H
#define DOSCALLS_SEM_HANDLES_H

#include "doscalls.h"
#include "sem_files.h"
#include "sem_name.h"

#include <atomic>

struct SemHandle {
    std::atomic<uint64_t> tag{0};
    SemLink link;
    SemPath path;
    std::atomic<int> watch{-1}; // sem_watcher.h, once a wait needs it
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

// Makes the link of a new handle: semCreate, or an open.  A pointer, so
// that a program that only creates does not link opening.
using SemAttach = APIRET (*)(const SemPath& path, bool posted, SemLink& link);

APIRET semHandleNew(const SemPath& path, SemAttach attach, bool posted,
                    PHEV phev);
APIRET semHandleClose(HEV hev);

// Ends a handle's watch (sem_watcher.h); set by the first watch, so that
// a program that never waits does not link the watcher.
extern void (*semUnwatchHook)(int id);
// Forgets the parent's watches in a child, set with the first watch too.
extern void (*semWatcherInChildHook)();

// What the calls ask of a handle's object.
uint64_t semState(const SemLink& link);
const uint32_t* semWord(const SemLink& link);

// The state word and whether the owner it names lives: a state set by a
// new owner is never paired with the old one's end, nor an ended owner's
// state with the new one.
uint64_t semStateWithOwner(const SemLink& link, bool& lives);

// The object's file has no name left (replaced or removed), and this
// handle is not its owner's: once no owner lives, none will ever come
// back.
bool semUnnamed(const SemLink& link);

// Every waiting thread of this process, and the object's waiters in
// every process, look again.
void semWakeWaiters(const SemLink& link);

#endif
