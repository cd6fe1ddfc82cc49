// sem_object.h - the shared object behind a named event semaphore.
//
// A small file in /dev/shm, mapped by every holder, that holds one state
// word changed with compare-and-swap; its low half is the futex word that
// waiters sleep on (sem_wake.h).  Locks on its first bytes say the rest:
//
//   byte 0  an OFD read lock per holder: nobody locks it, nobody holds it
//   byte 1  an OFD write lock while a creator takes the object over
//   byte 2  a process write lock while the owner lives
//
// The owner is the process that created the semaphore, through its owner
// handle: the kernel drops byte 2 when that handle is closed or the
// process ends, however it ends, before the close reaches the watchers.
// A process lock falls with any close of the file in that process, so
// the owning process parks its other descriptors of the file until the
// owner handle goes.
#ifndef DOSCALLS_SEM_OBJECT_H
#define DOSCALLS_SEM_OBJECT_H

#include "doscalls.h"
#include "fd.h"

#include <cstdint>

struct SemObject {
    uint32_t magic;
    uint32_t version;
    uint64_t state;
};

// The state word, from the low bits up: the generation (posts that found
// it reset, 23 bits), posted (1 bit), the owner sequence (a new owner, 7
// bits), replaced (1 bit), the owner's generation (those of the posts made
// while an owner lived, 16 bits) and the post count (16 bits).  Every
// change but a post on a posted semaphore changes the low half, the futex
// word.
constexpr uint64_t SEM_GEN_ONE = 1;
constexpr uint64_t SEM_GEN_MASK = 0x7fffff;
constexpr uint64_t SEM_POSTED = 1ull << 23;
constexpr uint64_t SEM_SEQ_ONE = 1ull << 24;
constexpr uint64_t SEM_SEQ_MASK = 0x7full << 24;
constexpr uint64_t SEM_REPLACED = 1ull << 31;
constexpr uint64_t SEM_HEARD_ONE = 1ull << 32;
constexpr uint64_t SEM_HEARD_MASK = 0xffffull << 32;
constexpr uint64_t SEM_COUNT_ONE = 1ull << 48;
constexpr uint64_t SEM_COUNT_MASK = 0xffffull << 48;
constexpr uint64_t SEM_RESET_MASK = SEM_COUNT_MASK | SEM_POSTED;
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

// The same for a waiter that believes only posts made while an owner
// lived; the owner's state replaces whatever was set while none lived.
inline bool heardSince(uint64_t before, uint64_t now)
{
    return postCount(now) != 0 ||
           (now & SEM_HEARD_MASK) != (before & SEM_HEARD_MASK);
}

// One handle's hold on an object: its own open file description (with a
// read lock on byte 0) and its mapping.
struct SemLink {
    Fd fd;
    SemObject* obj = nullptr;
    bool writable = false;
    bool owner = false;
};

// The code for a failed system call on a semaphore.
APIRET semErrno(int e);

// Both fill link on NO_ERROR only.
APIRET semCreate(const char* path, bool posted, SemLink& link);
APIRET semOpen(const char* path, SemLink& link);

// Gives up the hold; the last holder removes the name.
void semLeave(SemLink& link, const char* path);

// Gives up the mapping and descriptor only (a fork's child, whose other
// threads' work is lost).
void semForget(SemLink& link);

uint64_t semState(const SemLink& link);
const uint32_t* semWord(const SemLink& link);
bool semOwnerLives(const SemLink& link);
APIRET semPost(const SemLink& link);
APIRET semReset(const SemLink& link, ULONG* count);

// Wakes the object's waiters in every process to look again.
void semWakeWaiters(const SemLink& link);

// After fork(): a description and read lock of the child's own, at the
// same address and descriptor, never as the owner.  False when that cannot
// be had; the link is then empty.
bool semReopenInChild(SemLink& link, const char* path);

#endif
