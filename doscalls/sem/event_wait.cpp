// event_wait.cpp - DosWaitEventSem, the owner-aware LxWaitEventSemOwned
// and LxWaitEventSemChange: a file of its own, so that a program that
// never waits does not link the watcher thread.

#include "clock.h"
#include "doscalls.h"
#include "lxevsem.h"
#include "sem_handles.h"
#include "sem_watcher.h"

#include <optional>

namespace {

// What a wait's rule says at one look: done with a result, or not yet.
using Verdict = std::optional<APIRET>;

// One look: the epoch read before it, the word it saw, and whether the
// watch, set up before the epoch was read, follows that word's owner.
struct Look {
    uint32_t epoch;
    uint64_t word;
    bool watched;
    unsigned followed; // the owner sequence the watch follows
};

// What a look under the watch learnt about the owner or the name stays
// true until the epoch moves or the word names another owner, or one that
// left (each end of it is an event of the watch or a change of those
// bits): a later look, of this wait or the next, need not ask again.
enum Fact : uint64_t { OWNER_LIVES = 1, NAMED = 2 };

uint64_t factKey(const Look& l, Fact f)
{
    return (static_cast<uint64_t>(l.epoch) << 32) |
           (l.word & (SEM_SEQ_MASK | SEM_LEFT)) | f;
}

bool known(const SemHandle& h, const Look& l, Fact f)
{
    return h.learnt.load(std::memory_order_relaxed) == factKey(l, f);
}

void learn(SemHandle& h, const Look& l, Fact f)
{
    if (l.watched && ownerSeq(l.word) == l.followed)
        h.learnt.store(factKey(l, f), std::memory_order_relaxed);
}

// Looks with check until it gives a verdict, the handle is closed or the
// deadline passes, sleeping between looks until the word changes or the
// epoch read before the look moves.  A look holds until one of them
// moves, so it is made again before a sleep only when the watch was set
// up or pointed at another owner meanwhile.
template <typename Check>
APIRET waitUntil(const HandleUse& use, ULONG timeout, bool forOwner,
                 Check check)
{
    Look l = {0, 0, false, 0};
    auto look = [&]() -> Verdict {
        l.epoch = semWakeEpoch();
        l.word = semState(use->link);
        if (use.closed())
            return ERROR_INVALID_HANDLE;
        return check(l);
    };
    Verdict end = look();
    if (end || timeout == SEM_IMMEDIATE_RETURN)
        return end.value_or(ERROR_TIMEOUT);
    timespec deadline = {};
    if (timeout != SEM_INDEFINITE_WAIT)
        deadline = monoAfter(timeout);
    const timespec* until = timeout != SEM_INDEFINITE_WAIT ? &deadline
                                                           : nullptr;
    for (;;) {
        bool fresh = false;
        l.followed = ownerSeq(l.word);
        l.watched = semHandleWatched(*use, forOwner, l.followed, fresh);
        if (fresh && (end = look()))
            return *end;
        if (until != nullptr && msUntil(deadline) == 0)
            return ERROR_TIMEOUT;
        semSleep(semWord(use->link), static_cast<uint32_t>(l.word), l.epoch,
                 until, l.watched);
        if ((end = look()))
            return *end;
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
    // Only a wait that goes on asks whether the file still has a name.
    return waitUntil(use, timeout, owned, [&](const Look& l) -> Verdict {
        uint64_t now = l.word;
        bool lives = true;
        if (!owned) {
            if (postedSince(before, now))
                return NO_ERROR;
            if (known(*use, l, NAMED))
                return std::nullopt;
            if (semUnnamed(use->link))
                (void)semStateWithOwner(use->link, lives);
            else
                learn(*use, l, NAMED);
            return lives ? std::nullopt : Verdict(ERROR_SEM_OWNER_DIED);
        }
        // While a look under the watch found the owner alive, its own post
        // ends the wait and nothing else does: no need to ask again.  A
        // post by another writer is believed only after a look now.
        bool heard = heardSince(before, now);
        if ((heard || postCount(now) == 0) && known(*use, l, OWNER_LIVES))
            return heard ? Verdict(NO_ERROR) : std::nullopt;
        now = semStateWithOwner(use->link, lives);
        if (lives && now == l.word)
            learn(*use, l, OWNER_LIVES);
        if (lives)
            return postCount(now) != 0 || heardSince(before, now)
                       ? Verdict(NO_ERROR)
                       : std::nullopt;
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
    return waitUntil(use, ulTimeout, true, [&](const Look&) -> Verdict {
        LXSEMSTATE st = stateNow(use->link);
        if (!st.fOwnerLives && semUnnamed(use->link))
            return ERROR_SEM_OWNER_DIED;
        if (!differs(st, seen))
            return std::nullopt;
        *pState = st;
        return NO_ERROR;
    });
}
