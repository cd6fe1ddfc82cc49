// sem_handles.h - this process's table of semaphore handles.
//
// A handle is a slot index and the slot's generation, so a closed handle
// never names a later semaphore.  Calls count themselves as users of the
// slot; a close waits for them to leave before the object goes, so a call
// racing a close acts on that handle's semaphore or fails, never on
// another.
#ifndef DOSCALLS_SEM_HANDLES_H
#define DOSCALLS_SEM_HANDLES_H

#include "doscalls.h"
#include "sem_name.h"
#include "sem_object.h"

#include <atomic>

struct SemHandle {
    std::atomic<uint32_t> tag{0};
    SemLink link;
    SemPath path;
    std::atomic<bool> watched{false}; // for ends of writers (sem_wake.h)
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
    bool closed() const; // by another thread, since this call began

private:
    SemHandle* handle = nullptr;
};

// Creates or opens the semaphore at path under a new handle.
APIRET semHandleNew(const SemPath& path, bool create, bool posted, PHEV phev);
APIRET semHandleClose(HEV hev);

#endif
