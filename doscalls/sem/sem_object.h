// sem_object.h - the shared state of a named event semaphore.
//
// The object is a small file (sem_file.h), mapped by every holder, that
// holds one 64-bit state word changed with compare-and-swap.  Its low
// half is the futex word that waiters sleep on (sem_wake.h): every change
// but a post on a posted semaphore changes it.  From the low bits up:
//
//   generation   posts that found it reset, 22 bits
//   posted       1 bit
//   unreported   1 bit: a new owner made it reset and has neither posted
//                nor reset it since
//   owners       the owner sequence, bumped by each new owner, 7 bits
//   replaced     1 bit: the name now names another object
//   heard        the owner's own posts that found it reset, 16 bits
//   count        posts since the last reset, 16 bits
#ifndef DOSCALLS_SEM_OBJECT_H
#define DOSCALLS_SEM_OBJECT_H

#include "doscalls.h"

#include <cstdint>

struct SemObject {
    uint32_t magic;
    uint32_t version;
    uint64_t state;
};

constexpr uint64_t SEM_GEN_ONE = 1;
constexpr uint64_t SEM_GEN_MASK = 0x3fffff;
constexpr uint64_t SEM_POSTED = 1ull << 22;
constexpr uint64_t SEM_UNREPORTED = 1ull << 23;
constexpr uint64_t SEM_SEQ_ONE = 1ull << 24;
constexpr uint64_t SEM_SEQ_MASK = 0x7full << 24;
constexpr uint64_t SEM_REPLACED = 1ull << 31;
constexpr uint64_t SEM_HEARD_ONE = 1ull << 32;
constexpr uint64_t SEM_HEARD_MASK = 0xffffull << 32;
constexpr uint64_t SEM_COUNT_ONE = 1ull << 48;
constexpr uint64_t SEM_COUNT_MASK = 0xffffull << 48;
constexpr ULONG SEM_COUNT_MAX = 0xffff;

inline ULONG postCount(uint64_t state)
{
    return static_cast<ULONG>(state >> 48);
}

inline bool isReplaced(uint64_t state)
{
    return (state & SEM_REPLACED) != 0;
}

// A plain waiter that saw `before` is released by `now`: posted, or
// posted and reset again meanwhile.
inline bool postedSince(uint64_t before, uint64_t now)
{
    return postCount(now) != 0 ||
           (now & SEM_GEN_MASK) != (before & SEM_GEN_MASK);
}

// The same for a waiter that believes only the owner: posted, or posted by
// the owner meanwhile.
inline bool heardSince(uint64_t before, uint64_t now)
{
    return postCount(now) != 0 ||
           (now & SEM_HEARD_MASK) != (before & SEM_HEARD_MASK);
}

// The state of a new object, or of one a new owner takes over from old.
uint64_t semOwnersState(uint64_t old, bool posted);

uint64_t semLoad(const SemObject* obj);
const uint32_t* semWord(const SemObject* obj);

// byOwner: through the owner's handle, which is the owner's report.
APIRET semPost(SemObject* obj, bool byOwner);
APIRET semReset(SemObject* obj, bool byOwner, ULONG* count);

// A new owner's state in one change, or the replaced mark; both wake.
void semBeginOwner(SemObject* obj, bool posted);
void semMarkReplaced(SemObject* obj);

#endif
