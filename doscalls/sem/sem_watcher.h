// sem_watcher.h - how a waiting thread sleeps, and the thread of a
// waiting process that turns the end of a semaphore's writer, its owner's
// end among them, into a wake.
//
// A waiter reads the process's wake epoch before each look at the word,
// and sleeps on the word's futex alone: it stores the word and the epoch
// in a sleeper's slot, and sleeps only if the epoch is still the one it
// read.  Whoever bumps the epoch (the watcher thread, or a close) then
// wakes the word of every slot that read an older one, and the watcher
// thread does it again until each has left or looked again: a waiter
// between its look and the kernel's queue misses the first wake, not
// the later ones.  A waiter without a slot sleeps on the word and the
// epoch at once, with futex_waitv.
//
// One inotify instance, one epoll instance and one thread per process,
// started with the first watch and ended with the last one: a process
// that has closed its semaphores has no thread of ours left.  Any
// IN_CLOSE_WRITE, and an IN_ATTRIB such as the file's unlink, bumps the
// epoch.  The close of the owner's last descriptor is late or never when
// a child of the owner still holds it (one made without fork handlers),
// so the watcher also watches the owning process itself, by a pidfd of
// the process that holds the owner's lock: its end is a wake.
#ifndef DOSCALLS_SEM_WATCHER_H
#define DOSCALLS_SEM_WATCHER_H

#include "sem_handles.h"

#include <cstdint>
#include <ctime>

// The watch of a handle in use, set up at its first wait and pointed at
// the owner of the moment before each sleep; false when none can be had,
// or, for a wait on the owner's end (forOwner), when the owner lives but
// cannot be followed: it has no pid in our pid namespace (a container's
// waiter) or no pidfd can be had.  Such a wait looks again every
// SEM_LOOK_AGAIN_MS, since a child made without fork handlers that holds
// the file keeps the close from reaching the watch.
// The owner followed is that of sequence seq; fresh says whether the
// watch was set up, or pointed at another owner, just now.
bool semHandleWatched(SemHandle& h, bool forOwner, unsigned seq, bool& fresh);

// Without a watch, or without a slot where futex_waitv is missing
// (before Linux 5.16) or filtered, a sleep lasts at most this.
constexpr long SEM_LOOK_AGAIN_MS = 100;

// Read before looking at what is waited for: a bump after that read ends
// the sleep.
uint32_t semWakeEpoch();

// Until *word is no longer seen, the epoch is no longer epoch, a wake, a
// signal or the deadline (null: none); watched says whether the epoch
// will be bumped for what the word does not show.
void semSleep(const uint32_t* word, uint32_t seen, uint32_t epoch,
              const timespec* deadline, bool watched);

#endif
