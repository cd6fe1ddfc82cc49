// sem_file.h - the file behind a semaphore: its layout and kind, its
// locks, mapping it, and the retries of a name that changes under us.
//
// Locks on its first bytes say who holds it:
//
//   byte 0  an OFD read lock per holding process: nobody locks it, nobody
//           holds it
//   byte 1  an OFD write lock while a creator takes the object over
//   byte 2  a process write lock while the owner lives
//
// The kernel drops byte 2 when the owner gives it up, closes any
// descriptor of the file, execs or ends, however it ends, before the close
// reaches the watchers.
#ifndef DOSCALLS_SEM_FILE_H
#define DOSCALLS_SEM_FILE_H

#include "clock.h"
#include "doscalls.h"
#include "sem_object.h"

#include <sys/stat.h>
#include <sys/types.h>

constexpr uint32_t SEM_MAGIC = 0x4d455332;
constexpr uint32_t SEM_VERSION = 4;
constexpr mode_t SEM_MODE = 0644;

constexpr off_t HOLDERS_BYTE = 0;
constexpr off_t TAKEOVER_BYTE = 1;
constexpr off_t OWNER_BYTE = 2;

enum class FileKind {
    OURS,    // a semaphore of this layout
    OLD,     // a semaphore of an earlier layout: never read, replaced
    FOREIGN, // anything else: never touched
};

FileKind kindOf(int fd, struct stat& st);

// Group or others may write it: nobody believes it.
inline bool othersMayWrite(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The code for a failed system call on a semaphore.
APIRET semErrno(int e);

// The open failed because nothing that could be a semaphore is there.
bool notASemaphore(int e);

bool stillNamed(int fd, const char* path);

// The owner's lock is held, or a creator is taking the object over: the
// owner lives, or will at once.  l_pid of the lock's process, when the
// kernel can tell it, goes to *pid.
bool ownerLockHeld(int fd, pid_t* pid = nullptr);
bool takeoverUnderWay(int fd);

// Some other description holds the object.
bool heldByOthers(int fd);

// Under the exclusive lock, and only while path still names the file.
bool removeIfUnheld(int fd, const char* path);

SemObject* mapObject(int fd, bool writable);
void unmapObject(SemObject* obj);

// One try at a name: done, with rc, or again because the name changed.
struct Attempt {
    bool again;
    APIRET rc;
};

constexpr Attempt done(APIRET rc)
{
    return {false, rc};
}

constexpr Attempt AGAIN = {true, NO_ERROR};

constexpr bool succeeded(Attempt a)
{
    return !a.again && a.rc == NO_ERROR;
}

// A name changing under us is tried again at once, then with short
// pauses; it never becomes a wait on somebody else's lock.
template <typename Try>
APIRET untilSettled(Try once, APIRET givenUp)
{
    constexpr int MAX_TRIES = 200;
    for (int i = 0; i < MAX_TRIES; i++) {
        Attempt a = once();
        if (!a.again)
            return a.rc;
        if (i >= 3)
            pauseOneMs();
    }
    return givenUp;
}

#endif
