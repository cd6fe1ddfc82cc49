// file_lock.h - one byte of a file locked, unlocked or looked at.
//
// OFD locks belong to an open file description: each handle's own, gone
// with its last descriptor.  Process locks (F_SETLK) belong to the
// process: gone when it closes any descriptor of the file, ends or
// execs, and gone before the close is reported to inotify watchers.
// No lock is ever waited for.
#ifndef DOSCALLS_FILE_LOCK_H
#define DOSCALLS_FILE_LOCK_H

#include <sys/types.h>

enum class LockKind { OFD, PROCESS };

// F_RDLCK, F_WRLCK or F_UNLCK on byte; -1 with errno (EAGAIN: held).
int lockByte(int fd, LockKind kind, short type, off_t byte);

// The kind of lock, held through another description or by another
// process, that keeps a lock of type from byte: F_UNLCK for none, -1
// when it cannot be told.  A process lock's process id goes to *pid (0
// when it is not in our pid namespace, -1 for an OFD lock).
int lockInTheWay(int fd, short type, off_t byte, pid_t* pid = nullptr);

#endif
