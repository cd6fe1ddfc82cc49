// sem_watcher.h - the thread of a waiting process that turns the close of
// a semaphore's writer, its owner's end among them, into a wake.
//
// One inotify instance and one thread per process, started with the
// first watch and ended with the last one: a process that has closed its
// semaphores has no thread of ours left.  Any IN_CLOSE_WRITE bumps the
// wake epoch (sem_wake.h), and every waiting thread looks again.
#ifndef DOSCALLS_SEM_WATCHER_H
#define DOSCALLS_SEM_WATCHER_H

// Watches the file open on fd (named path, where /proc cannot name the
// descriptor); an id for semUnwatch, or -1 when no watch can be had.
int semWatch(int fd, const char* path);

void semUnwatch(int id);

#endif
