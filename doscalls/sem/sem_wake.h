// sem_wake.h - sleeping until a shared word changes or this process is
// told to look again.
//
// A change that releases waiters is followed by FUTEX_WAKE on the word,
// which works through read-only mappings and across users.  A change that
// no word shows, such as the end of a semaphore's owner or of a writer
// killed between its change and its wake, reaches a waiting process
// through its watcher (sem_watcher.h), which bumps the process's wake
// epoch; waiters sleep on both at once (futex_waitv).  Without a watch,
// or where futex_waitv is missing (before Linux 5.16) or filtered, a
// sleep lasts at most SEM_LOOK_AGAIN_MS.
#ifndef DOSCALLS_SEM_WAKE_H
#define DOSCALLS_SEM_WAKE_H

#include <cstdint>
#include <ctime>

constexpr long SEM_LOOK_AGAIN_MS = 100;

// Read before looking at what is waited for: a bump after that read ends
// the sleep.
uint32_t semWakeEpoch();

// Every waiting thread of this process looks again.
void semWakeAll();

// Until *word is no longer seen, the epoch is no longer epoch, a wake, a
// signal or the deadline (null: none); watched says whether the epoch
// will be bumped for what the word does not show.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t epoch,
              const timespec* deadline, bool watched);

// Wakes the word's sleepers in every process.
void semWakeWord(const uint32_t* word);

#endif
