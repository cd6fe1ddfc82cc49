// sem_object.cpp - changes of the state word.

#include "sem_object.h"
#include "sem_wake.h"

#include <atomic>
#include <bit>

namespace {

std::atomic_ref<uint64_t> stateOf(SemObject* obj)
{
    return std::atomic_ref<uint64_t>(obj->state);
}

// A post that finds it reset: a new generation, the owner's too when it
// is the owner's.
uint64_t firstPost(uint64_t old, bool byOwner)
{
    uint64_t next = (old & (SEM_SEQ_MASK | SEM_REPLACED | SEM_HEARD_MASK |
                            SEM_UNREPORTED)) |
                    ((old + SEM_GEN_ONE) & SEM_GEN_MASK) | SEM_POSTED |
                    SEM_COUNT_ONE;
    if (byOwner)
        next = (next & ~SEM_HEARD_MASK) |
               ((old + SEM_HEARD_ONE) & SEM_HEARD_MASK);
    return next;
}

// Applies change until it sticks; false when change declines.
template <typename Change>
bool update(SemObject* obj, uint64_t& old, uint64_t& next, Change change)
{
    auto word = stateOf(obj);
    old = word.load(std::memory_order_relaxed);
    do {
        if (!change(old, next))
            return false;
    } while (!word.compare_exchange_weak(old, next));
    if ((old ^ next) & 0xffffffffull)
        semWakeWord(semWord(obj));
    return true;
}

} // namespace

uint64_t semOwnersState(uint64_t old, bool posted)
{
    uint64_t kept = old & (SEM_GEN_MASK | SEM_HEARD_MASK);
    uint64_t seq = (old + SEM_SEQ_ONE) & SEM_SEQ_MASK;
    // Reset is also "nothing published yet": only a report or a posted
    // start says what the line is.
    return posted ? firstPost(kept | seq, true) : kept | seq | SEM_UNREPORTED;
}

uint64_t semLoad(const SemObject* obj)
{
    return std::atomic_ref<uint64_t>(const_cast<SemObject*>(obj)->state)
        .load(std::memory_order_acquire);
}

const uint32_t* semWord(const SemObject* obj)
{
    auto* halves = reinterpret_cast<const uint32_t*>(&obj->state);
    return std::endian::native == std::endian::little ? halves : halves + 1;
}

// Should we die before the wake, the close of our descriptor wakes them.
APIRET semPost(SemObject* obj, bool byOwner)
{
    uint64_t old, next;
    (void)update(obj, old, next, [&](uint64_t o, uint64_t& n) {
        uint64_t reported = byOwner ? o & ~SEM_UNREPORTED : o;
        ULONG count = postCount(o);
        if (count == SEM_COUNT_MAX) {
            n = reported;
            return reported != o;
        }
        n = count != 0 ? reported + SEM_COUNT_ONE
                       : firstPost(reported, byOwner);
        return true;
    });
    if (postCount(old) == SEM_COUNT_MAX)
        return ERROR_TOO_MANY_POSTS;
    return postCount(old) != 0 ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET semReset(SemObject* obj, bool byOwner, ULONG* count)
{
    uint64_t old, next;
    (void)update(obj, old, next, [&](uint64_t o, uint64_t& n) {
        n = (byOwner ? o & ~SEM_UNREPORTED : o) &
            ~(SEM_COUNT_MASK | SEM_POSTED);
        return n != o;
    });
    if (postCount(old) == 0)
        return ERROR_ALREADY_RESET;
    *count = postCount(old);
    return NO_ERROR;
}

void semBeginOwner(SemObject* obj, bool posted)
{
    uint64_t old, next;
    (void)update(obj, old, next, [&](uint64_t o, uint64_t& n) {
        n = semOwnersState(o, posted);
        return true;
    });
}

void semMarkReplaced(SemObject* obj)
{
    uint64_t old, next;
    (void)update(obj, old, next, [](uint64_t o, uint64_t& n) {
        n = o | SEM_REPLACED;
        return true;
    });
}
