// sem_file.h - what creating and opening a semaphore share: the file's
// layout and kind, its locks, and the retries of a name that changes
// under us.
#ifndef DOSCALLS_SEM_FILE_H
#define DOSCALLS_SEM_FILE_H

#include "clock.h"
#include "doscalls.h"
#include "fd.h"
#include "sem_object.h"

#include <sys/stat.h>

constexpr uint32_t SEM_MAGIC = 0x4d455332;
constexpr uint32_t SEM_VERSION = 3;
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

// Read-write where we may, else read-only: another user's semaphore can
// still be waited on and queried.  Invalid with errno on failure.
Fd openNamed(const char* path, bool& writable);

// The open failed because nothing that could be a semaphore is there.
bool notASemaphore(int e);

bool stillNamed(int fd, const char* path);
bool sameFile(int a, int b);

// A process holds the owner's lock: the owner lives.
bool ownerLockHeld(int fd);

// Some other description holds the object.
bool heldByOthers(int fd);

// Under the exclusive lock, and only while path still names the file.
bool removeIfUnheld(int fd, const char* path);

SemObject* mapObject(int fd, bool writable);
void unmapObject(SemObject* obj);

// A new owner's state: the owner's post, or reset.
void semSetOwnersState(SemObject* obj, bool posted);

// Changes the futex word once the new owner's lock is held, so that no
// owned wait sleeps through its arrival.
void semAnnounceOwner(SemObject* obj);

// The name now names another object: every wait on the object of fd
// ends.  False when it cannot be mapped for writing.
bool semMarkReplaced(int fd);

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

// One more holder, of the file the name still refers to.
Attempt hold(int fd, const char* path);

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
