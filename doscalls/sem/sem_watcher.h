// sem_watcher.h - how a waiting thread sleeps, and the thread of a
// waiting process that turns what no state word shows into a wake.
//
// A waiter reads the process's wake epoch before each look at the word.
// To sleep it claims a sleeper's slot with the epoch it read, and sleeps
// on the word alone if the epoch has not moved since.  Whoever bumps the
// epoch (the watcher thread, or a close) wakes the word of each slot that
// read an older one, and the thread does so again until each has been
// left: a waiter between its last look and the kernel's queue misses the
// first wake, not a later one.  Beyond the slots a waiter sleeps on the
// word and the epoch at once, with futex_waitv.
//
// One inotify instance, one epoll instance and one thread per process,
// started with the first watch and ended with the last one.  A writer's
// close (IN_CLOSE_WRITE), the unlink (IN_ATTRIB), and the end of the
// process that holds the owner's lock (a pidfd: the close of the owner's
// last descriptor is late or never while a child made without fork
// handlers holds it) bump the epoch.
#ifndef DOSCALLS_SEM_WATCHER_H
#define DOSCALLS_SEM_WATCHER_H

#include "sem_handles.h"

#include <cstdint>
#include <ctime>

// The watch of a handle in use, set up at its first wait and pointed at
// the owner of sequence seq; fresh says whether it was set up, or pointed
// at another owner, just now.  False when none can be had, or, for a wait
// on the owner's end (forOwner), when the owner lives but cannot be
// followed: it has no pid in our pid namespace or no pidfd can be had.
bool semHandleWatched(SemHandle& h, bool forOwner, unsigned seq, bool& fresh);

// Without a watch, or beyond the slots without futex_waitv (before Linux
// 5.16), a sleep lasts at most this.
constexpr long SEM_LOOK_AGAIN_MS = 100;

// Read before looking at what is waited for: a bump after it ends the
// sleep.
uint32_t semWakeEpoch();

// Until *word is no longer seen, the epoch is no longer epoch, a wake, a
// signal or the deadline (null: none); watched: the epoch will be bumped
// for what the word does not show.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t epoch,
              const timespec* deadline, bool watched);

#endif
