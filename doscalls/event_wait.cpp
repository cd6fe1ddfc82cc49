// event_wait.cpp - waiting on an event semaphore: DosWaitEventSem and the
// owner-aware LxWaitEventSemOwned.  A file of its own, so that a program
// that never waits does not link the watcher thread.

#include "clock.h"
#include "doscalls.h"
#include "lxevsem.h"
#include "sem_handles.h"
#include "sem_wake.h"

namespace {

enum class WaitEnd { NONE, POSTED, OWNER_GONE, CLOSED };

// Plain waits believe any post; owned waits only those made while an
// owner lived, and only while one lives.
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
        if (isReplaced(seen))
            return WaitEnd::OWNER_GONE; // no owner will ever come back
        if (!owned)
            return postedSince(before, seen) ? WaitEnd::POSTED : WaitEnd::NONE;
        if (!semOwnerLives(use->link))
            return ownerEnds ? WaitEnd::OWNER_GONE : WaitEnd::NONE;
        return heardSince(before, seen) ? WaitEnd::POSTED : WaitEnd::NONE;
    }

    // The futex half of the state word at the last check.
    uint32_t seenWord() const { return static_cast<uint32_t>(seen); }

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
    bool watched = semHandleWatched(*use);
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
        semSleep(semWord(use->link), rule.seenWord(), epoch, until, watched);
    }
}

} // namespace

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    return waitOn(hev, ulTimeout, false, false);
}

APIRET LxWaitEventSemOwned(HEV hev, ULONG ulTimeout, ULONG flWait)
{
    if ((flWait & ~static_cast<ULONG>(LXSEM_OWNER_RETURNS)) != 0)
        return ERROR_INVALID_PARAMETER;
    return waitOn(hev, ulTimeout, true, flWait == LXSEM_OWNER_ENDS);
}
