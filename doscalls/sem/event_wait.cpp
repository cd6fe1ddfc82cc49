// event_wait.cpp - waiting on an event semaphore: DosWaitEventSem, the
// owner-aware LxWaitEventSemOwned and LxWaitEventSemChange.  A file of its
// own, so that a program that never waits does not link the watcher
// thread.

#include "clock.h"
#include "doscalls.h"
#include "lxevsem.h"
#include "sem_handles.h"
#include "sem_watcher.h"

#include <optional>

namespace {

// What a wait's rule says at one look: done with a result, or not yet.
using Verdict = std::optional<APIRET>;

// Looks with check until it gives a verdict, the handle is closed or the
// deadline passes, sleeping on the state word between looks.
template <typename Check>
APIRET waitUntil(const HandleUse& use, ULONG timeout, bool forOwner,
                 Check check)
{
    auto look = [&]() -> Verdict {
        if (use.closed())
            return ERROR_INVALID_HANDLE;
        return check(semState(use->link));
    };
    Verdict end = look();
    if (end || timeout == SEM_IMMEDIATE_RETURN)
        return end.value_or(ERROR_TIMEOUT);
    timespec deadline;
    if (timeout != SEM_INDEFINITE_WAIT)
        deadline = monoAfter(timeout);
    const timespec* until = timeout != SEM_INDEFINITE_WAIT ? &deadline
                                                           : nullptr;
    for (;;) {
        // Both before the look: a wake after either ends the sleep.  The
        // watch follows the owner of `armed` or a later one; one that came
        // later changed the word, so the sleep does not begin.
        uint32_t epoch = semWakeEpoch();
        uint64_t armed = semState(use->link);
        bool watched = semHandleWatched(*use, forOwner);
        end = look();
        if (end)
            return *end;
        if (until != nullptr && msUntil(deadline) == 0)
            return ERROR_TIMEOUT;
        semSleep(semWord(use->link), static_cast<uint32_t>(armed), epoch, until,
                 watched);
    }
}

// Plain waits believe any post; owned waits only those made while an
// owner lived, and only while one lives.
APIRET waitPosted(HEV hev, ULONG timeout, bool owned, bool ownerEnds)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    uint64_t before = semState(use->link);
    // Whether the file still has a name is asked only of a wait that goes
    // on: a post's wake, and an owned wait on a live owner, pay for no
    // system call of it.
    return waitUntil(use, timeout, owned, [&](uint64_t now) -> Verdict {
        bool lives = true;
        if (!owned) {
            if (postedSince(before, now))
                return NO_ERROR;
            if (semUnnamed(use->link))
                (void)semStateWithOwner(use->link, lives);
            return lives ? std::nullopt : Verdict(ERROR_SEM_OWNER_DIED);
        }
        now = semStateWithOwner(use->link, lives);
        if (lives)
            return heardSince(before, now) ? Verdict(NO_ERROR) : std::nullopt;
        if (ownerEnds || semUnnamed(use->link))
            return ERROR_SEM_OWNER_DIED;
        return std::nullopt;
    });
}

LXSEMSTATE stateNow(const SemLink& link)
{
    bool lives;
    uint64_t word = semStateWithOwner(link, lives);
    LXSEMSTATE st;
    st.ulPostCt = postCount(word);
    st.fOwnerLives = lives ? TRUE : FALSE;
    st.ulPosts = static_cast<ULONG>((word & SEM_HEARD_MASK) / SEM_HEARD_ONE);
    st.ulOwners = static_cast<ULONG>((word & SEM_SEQ_MASK) / SEM_SEQ_ONE);
    st.fReported = (word & SEM_UNREPORTED) == 0 ? TRUE : FALSE;
    return st;
}

bool differs(const LXSEMSTATE& a, const LXSEMSTATE& b)
{
    return (a.ulPostCt != 0) != (b.ulPostCt != 0) ||
           (a.fOwnerLives != FALSE) != (b.fOwnerLives != FALSE) ||
           (a.fReported != FALSE) != (b.fReported != FALSE) ||
           a.ulPosts != b.ulPosts || a.ulOwners != b.ulOwners;
}

} // namespace

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    return waitPosted(hev, ulTimeout, false, false);
}

APIRET LxWaitEventSemOwned(HEV hev, ULONG ulTimeout, ULONG flWait)
{
    if ((flWait & ~static_cast<ULONG>(LXSEM_OWNER_RETURNS)) != 0)
        return ERROR_INVALID_PARAMETER;
    return waitPosted(hev, ulTimeout, true, flWait == LXSEM_OWNER_ENDS);
}

APIRET LxQueryEventSemState(HEV hev, PLXSEMSTATE pState)
{
    return semLookAt(hev, pState, stateNow);
}

APIRET LxWaitEventSemChange(HEV hev, ULONG ulTimeout, PLXSEMSTATE pState)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    if (pState == nullptr)
        return ERROR_INVALID_PARAMETER;
    LXSEMSTATE seen = *pState;
    return waitUntil(use, ulTimeout, true, [&](uint64_t now) -> Verdict {
        (void)now;
        LXSEMSTATE st = stateNow(use->link);
        if (!st.fOwnerLives && semUnnamed(use->link))
            return ERROR_SEM_OWNER_DIED;
        if (!differs(st, seen))
            return std::nullopt;
        *pState = st;
        return NO_ERROR;
    });
}
