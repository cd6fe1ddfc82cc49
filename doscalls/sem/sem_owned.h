// sem_owned.h - the objects this process owns, and its other descriptors
// of them.
//
// The owner's lock is a process lock, which any close of the same file in
// the process would drop.  While the process owns a file, a descriptor of
// it that the layer is done with is parked instead of closed, and closed
// when the owner handle goes.  Code outside the layer must not open the
// object of a semaphore its process owns: its close would end the owner.
#ifndef DOSCALLS_SEM_OWNED_H
#define DOSCALLS_SEM_OWNED_H

#include "fd.h"

// Before the owner's lock is taken through fd; false when no more files
// can be owned.
bool semOwn(int fd);

// After the owner's lock has gone: the parked descriptors are closed.
void semDisown(int fd);

// Closes fd, or parks it while its file is owned here.
void semDrop(Fd& fd);

// A parked descriptor of the file at path, when this process owns that
// file: opening it anew would only park one more.
Fd semParkedFor(const char* path);

#endif
