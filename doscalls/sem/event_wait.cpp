// event_wait.cpp - DosWaitEventSem, the owner-aware LxWaitEventSemOwned
// and LxWaitEventSemChange: a file of its own, so that a program that
// never waits does not link the watcher thread.

#include "lxevsem.h"
#include "sem_watcher.h"

namespace {

constexpr APIRET NOT_YET = ~APIRET{0}; // a look's verdict: wait on

// Looks with check until a verdict, the close or the deadline, sleeping
// between looks (not after a fresh watch) until the word or the epoch
// moves.  check(link, before, word, known) is told whether its fact (the
// owner lives; for a plain wait, the file has a name) is known and says
// whether it holds: learnt under the watch of the word's owner, it holds
// until the epoch moves or the word names another owner, or one that left.
template <typename Check>
APIRET waitUntil(HEV hev, ULONG timeout, bool forOwner, Check check)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    uint64_t before = semState(use->link);
    bool ends = timeout != SEM_INDEFINITE_WAIT;
    timespec deadline = ends ? monoAfter(timeout) : timespec{};
    bool watched = false;
    unsigned followed = 0;
    for (;;) {
        uint32_t epoch = semWakeEpoch();
        uint64_t word = semState(use->link);
        if (use.closed())
            return ERROR_INVALID_HANDLE;
        uint64_t key = uint64_t{epoch} << 32 |
                       (word & (SEM_SEQ_MASK | SEM_LEFT)) | (forOwner ? 1 : 2);
        uint64_t learnt = use->learnt.load(std::memory_order_relaxed);
        bool known = learnt == key;
        APIRET end = check(use->link, before, word, known);
        if (known && learnt != key && watched && ownerSeq(word) == followed)
            use->learnt.store(key, std::memory_order_relaxed);
        if (end != NOT_YET)
            return end;
        if (ends && msUntil(deadline) == 0)
            return ERROR_TIMEOUT;
        bool fresh = false;
        followed = ownerSeq(word);
        watched = semHandleWatched(*use, forOwner, followed, fresh);
        if (!fresh)
            semSleep(semWord(use->link), static_cast<uint32_t>(word), epoch,
                     ends ? &deadline : nullptr, watched);
    }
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

} // namespace

// A plain wait believes any post.
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    auto check = [](const SemLink& link, uint64_t before, uint64_t word,
                    bool& named) -> APIRET {
        if (postedSince(before, word))
            return NO_ERROR;
        // Only a wait that goes on asks whether the file has a name.
        named = named || !semUnnamed(link);
        bool lives = true;
        if (!named)
            (void)semStateWithOwner(link, lives);
        return lives ? NOT_YET : ERROR_SEM_OWNER_DIED;
    };
    return waitUntil(hev, ulTimeout, false, check);
}

// An owned wait believes only posts made while an owner lived, and only
// while one lives: while the owner is known to live, its own post ends it
// and nothing else does; another writer's post only after a look now.
APIRET LxWaitEventSemOwned(HEV hev, ULONG ulTimeout, ULONG flWait)
{
    if ((flWait & ~static_cast<ULONG>(LXSEM_OWNER_RETURNS)) != 0)
        return ERROR_INVALID_PARAMETER;
    auto check = [&](const SemLink& link, uint64_t before, uint64_t word,
                     bool& known) -> APIRET {
        bool heard = heardSince(before, word);
        if (!known || (!heard && postCount(word) != 0)) {
            bool lives = false;
            uint64_t now = semStateWithOwner(link, lives);
            known = lives && now == word;
            if (!lives)
                return flWait == LXSEM_OWNER_ENDS || semUnnamed(link)
                           ? ERROR_SEM_OWNER_DIED
                           : NOT_YET;
            heard = postCount(now) != 0 || heardSince(before, now);
        }
        return heard ? NO_ERROR : NOT_YET;
    };
    return waitUntil(hev, ulTimeout, true, check);
}

APIRET LxQueryEventSemState(HEV hev, PLXSEMSTATE pState)
{
    return semLookAt(hev, pState, stateNow);
}

APIRET LxWaitEventSemChange(HEV hev, ULONG ulTimeout, PLXSEMSTATE pState)
{
    if (pState == nullptr)
        return HandleUse(hev) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    LXSEMSTATE seen = *pState;
    auto check = [&](const SemLink& link, uint64_t, uint64_t, bool&) -> APIRET {
        LXSEMSTATE st = stateNow(link);
        if (!st.fOwnerLives && semUnnamed(link))
            return ERROR_SEM_OWNER_DIED;
        bool same = !st.ulPostCt == !seen.ulPostCt &&
                    !st.fOwnerLives == !seen.fOwnerLives &&
                    !st.fReported == !seen.fReported &&
                    st.ulPosts == seen.ulPosts && st.ulOwners == seen.ulOwners;
        if (!same)
            *pState = st;
        return same ? NOT_YET : NO_ERROR;
    };
    return waitUntil(hev, ulTimeout, true, check);
}
