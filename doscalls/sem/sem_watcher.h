// sem_watcher.h - how a waiting thread sleeps, and the thread of a
// waiting process that turns what no state word shows into a wake.
//
// A waiter reads the wake epoch before each look, then sleeps on the word
// alone from a sleeper's slot holding that epoch, unless it has moved.
// Whoever bumps the epoch wakes the word of each slot with an older one,
// and the watcher thread again until the slot is left: a waiter not yet
// in the kernel's queue misses the first wake only.  Beyond the slots it
// sleeps on the word and the epoch at once (futex_waitv).  A writer's
// close, the unlink and the end of the owner's process (by pidfd: a child
// made without fork handlers delays its last close) bump the epoch, seen
// by the thread from a process's first watch to its last.
#ifndef DOSCALLS_SEM_WATCHER_H
#define DOSCALLS_SEM_WATCHER_H

#include "sem_handles.h"

// The watch of a handle in use, following the owner of sequence seq (fresh:
// just set up, pointed at that owner, or found it ended); false without
// one, or, forOwner, when a living owner has no pid of ours or no pidfd.
bool semHandleWatched(SemHandle& h, bool forOwner, unsigned seq, bool& fresh);

uint32_t semWakeEpoch();

// What a close and a fork ask of the watcher: every waiting thread of this
// process looks again (from any thread or signal handler); a handle's
// watch ends; a child forgets the parent's watches.  Weak, so that a
// program that never waits (event_wait.cpp) does not link the watcher:
// null then, and not called.
[[gnu::weak]] void semWakeAll();
[[gnu::weak]] void semUnwatch(int id);
[[gnu::weak]] void semWatcherInChild();

// Until *word is no longer seen, the epoch moves on from epoch, a wake, a
// signal or the deadline (null: none); watched: the epoch will be bumped
// for what the word does not show.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t epoch,
              const timespec* deadline, bool watched);

#endif
