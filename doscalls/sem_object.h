// sem_object.h - the shared object behind a named event semaphore.
//
// A small file in /dev/shm, mapped by every holder.  Its state word is
// changed with compare-and-swap (see sem_wake.h for how waiters learn of
// it).  The owner holds a robust mutex in the object: the kernel marks it
// when the owner's thread ends, however it ends.
#ifndef DOSCALLS_SEM_OBJECT_H
#define DOSCALLS_SEM_OBJECT_H

#include "doscalls.h"

#include <cstdint>

#include <pthread.h>

struct SemObject {
    uint32_t magic;
    uint32_t version;
    uint64_t state; // post count << 48 | generation
    pthread_mutex_t owner;
};

// The generation counts the posts that found the semaphore reset.
constexpr uint64_t SEM_GEN_MASK = (1ull << 48) - 1;
constexpr uint64_t SEM_COUNT_ONE = 1ull << 48;
constexpr ULONG SEM_COUNT_MAX = 0xffff;

inline ULONG postCount(uint64_t state)
{
    return static_cast<ULONG>(state >> 48);
}

// A waiter that saw `before` is released by `now`: posted, or posted and
// reset again meanwhile.
inline bool postedSince(uint64_t before, uint64_t now)
{
    return postCount(now) != 0 ||
           (now & SEM_GEN_MASK) != (before & SEM_GEN_MASK);
}

// One handle's hold on an object: its own open file description (with a
// shared lock that counts it as a holder) and its mapping.
struct SemLink {
    int fd = -1;
    SemObject* obj = nullptr;
    bool writable = false;
    bool owner = false;
};

// The code for a failed system call on a semaphore.
APIRET semErrno(int e);

// Both fill link on NO_ERROR only.
APIRET semCreate(const char* path, bool posted, SemLink& link);
APIRET semOpen(const char* path, SemLink& link);

// Gives up the hold; the last holder removes the name.  False when the
// mapping had to stay (an owner's mutex that this thread cannot unlock):
// its address must not be reused.
bool semLeave(SemLink& link, const char* path);

uint64_t semState(const SemLink& link);
bool semOwnerLives(const SemLink& link);
APIRET semPost(const SemLink& link);
APIRET semReset(const SemLink& link, ULONG* count);

// After fork(): a description and lock of the child's own, at the same
// address, never as the owner.  False when that cannot be had.
bool semReopenInChild(SemLink& link);

#endif
