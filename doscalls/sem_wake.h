// sem_wake.h - sleeping until a semaphore's state changes or a writer of
// it ends.
//
// A post that releases waiters wakes them with FUTEX_WAKE on the state
// word, which works through read-only mappings too.  A writer that dies
// between changing the state and that wake, or an owner that ends, closes
// its descriptor: a thread of the waiting process, asleep on an inotify
// watch of the object, then bumps this process's wake epoch, on which
// every waiting thread also sleeps (futex_waitv).  Where no watch can be
// had, or futex_waitv is missing (before Linux 5.16) or filtered, a sleep
// lasts at most SEM_LOOK_AGAIN_MS.
#ifndef DOSCALLS_SEM_WAKE_H
#define DOSCALLS_SEM_WAKE_H

#include "doscalls.h"
#include "sem_object.h"

#include <atomic>
#include <cstdint>
#include <ctime>

constexpr long SEM_LOOK_AGAIN_MS = 100;

// Watches the object of link for ends of its writers, once per handle;
// false when that cannot be had.
bool semWatchWriters(const SemLink& link, std::atomic<bool>& watched);

// Read before looking at the state: a bump after that ends the sleep.
uint32_t semWakeEpoch();

// Wakes every waiting thread of this process to look again.
void semWakeAll();

// Until the state word's low half is no longer stateLow, the epoch is no
// longer epoch, a wake, a signal or the deadline (null: none).
void semSleep(const SemLink& link, uint32_t stateLow, uint32_t epoch,
              const timespec* deadline, bool watched);

// Wakes the state word's sleepers in every process.
void semWakeWord(const SemLink& link);

#endif
