// event_wait.cpp - DosWaitEventSem, the owner-aware LxWaitEventSemOwned
// and LxWaitEventSemChange: a file of its own, so that a program that
// never waits does not link the watcher thread.

#include "clock.h"
#include "lxevsem.h"
#include "sem_watcher.h"

#include <optional>

namespace {

// A wait's rule at one look: done with a result, or not yet.
using Verdict = std::optional<APIRET>;

// One look: the epoch read before it, the word it saw, and the watch's.
struct Look {
    uint32_t epoch;
    uint64_t word;
    bool watched;
    unsigned followed; // the owner sequence the watch follows
};

// What a look under the watch that follows the word's owner learnt about
// the owner or the name holds until the epoch moves or the word names
// another owner, or one that left: a later look need not ask again.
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

// Looks with check until a verdict, the handle's close or the deadline,
// sleeping between looks until the word or the epoch moves; a look is
// made again before a sleep only when the watch has just been set up or
// pointed at another owner.
template <typename Check>
APIRET waitUntil(const HandleUse& use, ULONG timeout, bool forOwner,
                 Check check)
{
    Look l = {0, 0, false, 0};
    auto look = [&]() -> Verdict {
        l.epoch = semWakeEpoch();
        l.word = semState(use->link);
        return use.closed() ? Verdict(ERROR_INVALID_HANDLE) : check(l);
    };
    Verdict end = look();
    if (end || timeout == SEM_IMMEDIATE_RETURN)
        return end.value_or(ERROR_TIMEOUT);
    bool ends = timeout != SEM_INDEFINITE_WAIT;
    timespec deadline = ends ? monoAfter(timeout) : timespec{};
    const timespec* until = ends ? &deadline : nullptr;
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
        // While the owner is known to live, its own post ends the wait and
        // nothing else does; another writer's post only after a look now.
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
        return ownerEnds || semUnnamed(use->link)
                   ? Verdict(ERROR_SEM_OWNER_DIED)
                   : std::nullopt;
    });
}

LXSEMSTATE stateNow(const SemLink& link)
{
    bool lives;
    uint64_t word = semStateWithOwner(link, lives);
    return {.ulPostCt = postCount(word),
            .fOwnerLives = lives,
            .ulPosts = static_cast<ULONG>((word & SEM_HEARD_MASK) >> 32),
            .ulOwners = ownerSeq(word),
            .fReported = (word & SEM_UNREPORTED) == 0};
}

bool differs(const LXSEMSTATE& a, const LXSEMSTATE& b)
{
    return !a.ulPostCt != !b.ulPostCt || !a.fOwnerLives != !b.fOwnerLives ||
           !a.fReported != !b.fReported || a.ulPosts != b.ulPosts ||
           a.ulOwners != b.ulOwners;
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
