// sem_watcher.h - the thread of a waiting process that turns the end of
// a semaphore's writer, its owner's end among them, into a wake.
//
// One inotify instance, one epoll instance and one thread per process,
// started with the first watch and ended with the last one: a process
// that has closed its semaphores has no thread of ours left.  Any
// IN_CLOSE_WRITE, and an IN_ATTRIB such as the file's unlink, bumps the
// wake epoch (sem_wake.h), and every waiting thread looks again.  The
// close of the owner's last descriptor is late or never when a child of
// the owner still holds it (one made without fork handlers), so the
// watcher also watches the owning process itself, by a pidfd of the
// process that holds the owner's lock: its end is a wake.
#ifndef DOSCALLS_SEM_WATCHER_H
#define DOSCALLS_SEM_WATCHER_H

#include "sem_handles.h"

// The watch of a handle in use, set up at its first wait and pointed at
// the owner of the moment before each sleep; false when none can be had,
// or, for a wait on the owner's end (forOwner), when the owner lives but
// cannot be followed: it has no pid in our pid namespace (a container's
// waiter) or no pidfd can be had.  Such a wait looks again every
// SEM_LOOK_AGAIN_MS, since a child made without fork handlers that holds
// the file keeps the close from reaching the watch.
bool semHandleWatched(SemHandle& h, bool forOwner);

#endif
