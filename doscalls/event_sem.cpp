// event_sem.cpp - the event-semaphore calls, and the owner extension.

#include "clock.h"
#include "doscalls.h"
#include "lxevsem.h"
#include "sem_handles.h"
#include "sem_wake.h"

namespace {

enum class WaitEnd { NONE, POSTED, OWNER_GONE, CLOSED };

// Plain waits believe any post; owned waits only a live owner's.
class WaitFor {
public:
    WaitFor(const HandleUse& use, bool owned, bool ownerEnds)
        : use(use), owned(owned), ownerEnds(ownerEnds),
          before(semState(use->link)), seen(before)
    {
    }

    WaitEnd check()
    {
        if (use.closed())
            return WaitEnd::CLOSED;
        seen = semState(use->link);
        if (owned && !semOwnerLives(use->link))
            return ownerEnds ? WaitEnd::OWNER_GONE : WaitEnd::NONE;
        return postedSince(before, seen) ? WaitEnd::POSTED : WaitEnd::NONE;
    }

    // What the state word held at the last check.
    uint32_t seenLow() const { return static_cast<uint32_t>(seen); }

private:
    const HandleUse& use;
    bool owned;
    bool ownerEnds;
    uint64_t before;
    uint64_t seen;
};

APIRET resultOf(WaitEnd end)
{
    switch (end) {
    case WaitEnd::POSTED:
        return NO_ERROR;
    case WaitEnd::OWNER_GONE:
        return ERROR_SEM_OWNER_DIED;
    case WaitEnd::CLOSED:
        return ERROR_INVALID_HANDLE;
    case WaitEnd::NONE:
        break;
    }
    return ERROR_TIMEOUT;
}

APIRET waitOn(HEV hev, ULONG timeout, bool owned, bool ownerEnds)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    WaitFor rule(use, owned, ownerEnds);
    WaitEnd end = rule.check();
    if (end != WaitEnd::NONE || timeout == SEM_IMMEDIATE_RETURN)
        return resultOf(end);
    bool watched = semWatchWriters(use->link, use->watched);
    timespec deadline;
    if (timeout != SEM_INDEFINITE_WAIT)
        deadline = monoAfter(timeout);
    const timespec* until = timeout != SEM_INDEFINITE_WAIT ? &deadline
                                                           : nullptr;
    for (;;) {
        uint32_t epoch = semWakeEpoch(); // before the look: see sem_wake.h
        end = rule.check();
        if (end != WaitEnd::NONE ||
            (until != nullptr && msUntil(deadline) == 0))
            return resultOf(end);
        semSleep(use->link, rule.seenLow(), epoch, until, watched);
    }
}

// Calls that change the state: only a handle that may write the object.
template <typename Change>
APIRET change(HEV hev, Change fn)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    if (!use->link.writable)
        return ERROR_ACCESS_DENIED;
    return fn(use->link);
}

// Calls that store what they find in *out.
template <typename T, typename Look>
APIRET lookAt(HEV hev, T* out, Look fn)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    if (out == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = fn(use->link);
    return NO_ERROR;
}

} // namespace

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    if (phev == nullptr || (flAttr & ~static_cast<ULONG>(DC_SEM_SHARED)) != 0)
        return ERROR_INVALID_PARAMETER;
    SemPath path;
    APIRET rc = semPathOf(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    return semHandleNew(path, true, fState != FALSE, phev);
}

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    if (phev == nullptr || *phev != 0)
        return ERROR_INVALID_PARAMETER;
    SemPath path;
    APIRET rc = semPathOf(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    return semHandleNew(path, false, false, phev);
}

APIRET DosCloseEventSem(HEV hev)
{
    return semHandleClose(hev);
}

APIRET DosPostEventSem(HEV hev)
{
    return change(hev, [](const SemLink& link) { return semPost(link); });
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt)
{
    return change(hev, [pulPostCt](const SemLink& link) {
        ULONG count;
        APIRET rc = semReset(link, &count);
        if (rc == NO_ERROR && pulPostCt != nullptr)
            *pulPostCt = count;
        return rc;
    });
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    return waitOn(hev, ulTimeout, false, false);
}

APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt)
{
    return lookAt(hev, pulPostCt, [](const SemLink& link) {
        return postCount(semState(link));
    });
}

APIRET LxQueryEventSemOwner(HEV hev, PBOOL32 pfLives)
{
    return lookAt(hev, pfLives, [](const SemLink& link) -> BOOL32 {
        return semOwnerLives(link) ? TRUE : FALSE;
    });
}

APIRET LxWaitEventSemOwned(HEV hev, ULONG ulTimeout, ULONG flWait)
{
    if ((flWait & ~static_cast<ULONG>(LXSEM_OWNER_RETURNS)) != 0)
        return ERROR_INVALID_PARAMETER;
    return waitOn(hev, ulTimeout, true, flWait == LXSEM_OWNER_ENDS);
}
