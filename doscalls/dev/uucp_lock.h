// uucp_lock.h - who holds a serial port's UUCP lock file.
//
// Debian's dialers (cu, picocom, minicom, pppd) lock a port by creating
// /var/lock/LCK..<name>, where <name> is the device's file name, holding
// the locker's process id: ten ASCII digits and a newline, or in old
// programs the binary int.  A lock whose process no longer exists is
// stale: the next locker removes it.
#ifndef DOSCALLS_UUCP_LOCK_H
#define DOSCALLS_UUCP_LOCK_H

#include <sys/types.h>

// The lock directory; tests put one of their own in its place.
extern const char* uucpLockDir;

// "LCK..ttyS1" for "/dev/ttyS1" into buf; false when it does not fit.
bool uucpLockName(const char* devicePath, char* buf, size_t size);

// The process id in the lock file name (in uucpLockDir), or 0 when there
// is no lock, it says nothing readable, or its process has ended.
pid_t uucpLockHolder(const char* name);

#endif
