// sem_create.cpp - DosCreateEventSem's object: a new one, or the one at
// the name taken over or replaced.
//
// A creator takes over only an object of its own user whose owner has
// ended, and only through byte 1, so that two creators never both own.
// It replaces, under the name, an object of an earlier layout and one
// whose owner's byte somebody else has locked to keep owners out; an
// object of another user is replaced only when nobody holds it and the
// creator may remove it.  Everything else gives ERROR_DUPLICATE_NAME.

#include "file_lock.h"
#include "proc_fd.h"
#include "sem_file.h"
#include "sem_name.h"
#include "sem_owned.h"
#include "text.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> tempCount;

enum class Blocker { NONE, WRITER, READERS };

// Who kept us from write-locking byte: gone already, a writer, or only
// readers, which no creator ever is.
Blocker blockerOf(int fd, off_t byte)
{
    if (lockInTheWay(fd, F_RDLCK, byte) != F_UNLCK)
        return Blocker::WRITER;
    int type = lockInTheWay(fd, F_WRLCK, byte);
    return type == F_RDLCK   ? Blocker::READERS
           : type == F_UNLCK ? Blocker::NONE
                             : Blocker::WRITER;
}

// The owner's lock, taken while the file is marked as ours to own.
bool lockAsOwner(int fd)
{
    if (!semOwn(fd)) {
        errno = EMFILE;
        return false;
    }
    if (lockByte(fd, LockKind::PROCESS, F_WRLCK, OWNER_BYTE) == 0)
        return true;
    int e = errno;
    semDisown(fd);
    errno = e;
    return false;
}

// Gives the built file the name: from its descriptor where /proc or our
// privileges allow, else from the temporary name it was built under.
int linkIn(int fd, const char* tempName, const char* path)
{
    if (tempName != nullptr)
        return link(tempName, path);
    int rc = linkat(AT_FDCWD, ProcFdPath(fd).text, AT_FDCWD, path,
                    AT_SYMLINK_FOLLOW);
    if (rc == 0 || errno != ENOENT)
        return rc;
    return linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
}

bool initObject(int fd, bool posted, SemObject*& obj)
{
    if (fchmod(fd, SEM_MODE) != 0 ||
        fallocate(fd, 0, 0, sizeof(SemObject)) != 0 ||
        lockByte(fd, LockKind::OFD, F_RDLCK, HOLDERS_BYTE) != 0 ||
        (obj = mapObject(fd, true)) == nullptr)
        return false;
    obj->magic = SEM_MAGIC;
    obj->version = SEM_VERSION;
    obj->state = posted
                     ? SEM_COUNT_ONE | SEM_HEARD_ONE | SEM_POSTED | SEM_GEN_ONE
                     : 0;
    return true;
}

// Complete, held and owned before it is visible: nobody ever sees a
// half-built object or one without its owner under the name.
Attempt buildAndLink(Fd& fd, const char* tempName, const char* path,
                     bool posted, SemLink& link)
{
    SemObject* obj = nullptr;
    if (!initObject(fd.get(), posted, obj) || !lockAsOwner(fd.get())) {
        int e = errno;
        if (obj != nullptr)
            unmapObject(obj);
        return done(semErrno(e));
    }
    if (linkIn(fd.get(), tempName, path) != 0) {
        int e = errno;
        semDisown(fd.get());
        unmapObject(obj);
        return e == EEXIST ? AGAIN : done(semErrno(e));
    }
    link = {std::move(fd), obj, true, true};
    return done(NO_ERROR);
}

// Without /proc, under a name no semaphore can have ('%' is always
// escaped in theirs), removed again at once.
Attempt publishNamed(const char* path, bool posted, SemLink& link)
{
    constexpr char HEAD[] = "/sem32.%new.";
    char temp[sizeof SEM_DIR + sizeof HEAD + 2 * 24];
    char* p = temp;
    p = static_cast<char*>(mempcpy(p, SEM_DIR, sizeof SEM_DIR - 1));
    p = static_cast<char*>(mempcpy(p, HEAD, sizeof HEAD - 1));
    p = putDecimal(p, static_cast<unsigned long>(getpid()));
    *p++ = '.';
    putDecimal(p, tempCount.fetch_add(1));
    Fd fd = openFd(temp, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                   SEM_MODE);
    if (!fd)
        return done(semErrno(errno));
    Attempt a = buildAndLink(fd, temp, path, posted, link);
    (void)unlink(temp);
    return a;
}

Attempt publishNew(const char* path, bool posted, SemLink& link)
{
    if (access("/proc/self/fd", F_OK) != 0)
        return publishNamed(path, posted, link);
    Fd fd = openFd(SEM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, SEM_MODE);
    if (!fd)
        return done(semErrno(errno));
    return buildAndLink(fd, nullptr, path, posted, link);
}

// The name goes to a new object; holders of this one are told by its
// replaced mark.
Attempt replace(int fd, const char* path, bool markIt)
{
    if (markIt && !semMarkReplaced(fd))
        return done(semErrno(errno));
    if (!stillNamed(fd, path))
        return AGAIN;
    if (unlink(path) != 0 && errno != ENOENT)
        return done(ERROR_DUPLICATE_NAME);
    return AGAIN;
}

// Owner of an object whose owner has ended, with byte 1 held.
Attempt becomeOwner(Fd& fd, const char* path, bool posted, SemLink& link)
{
    if (ownerLockHeld(fd.get()))
        return done(ERROR_DUPLICATE_NAME); // its owner lives
    SemObject* obj = mapObject(fd.get(), true);
    if (obj == nullptr)
        return done(semErrno(errno));
    semSetOwnersState(obj, posted);
    if (!lockAsOwner(fd.get())) {
        int e = errno;
        unmapObject(obj);
        if (e != EAGAIN)
            return done(semErrno(e));
        switch (blockerOf(fd.get(), OWNER_BYTE)) {
        case Blocker::NONE:
            return AGAIN;
        case Blocker::WRITER:
            return done(ERROR_DUPLICATE_NAME);
        case Blocker::READERS: // they keep every owner out
            return replace(fd.get(), path, true);
        }
    }
    link = {std::move(fd), obj, true, true};
    semAnnounceOwner(obj);
    return done(NO_ERROR);
}

Attempt takeOver(Fd& fd, const char* path, bool posted, SemLink& link)
{
    Attempt a = hold(fd.get(), path);
    if (a.again || a.rc != NO_ERROR)
        return a;
    int raw = fd.get();
    if (lockByte(raw, LockKind::OFD, F_WRLCK, TAKEOVER_BYTE) != 0) {
        if (errno != EAGAIN)
            return done(semErrno(errno));
        // Another creator's write lock is brief; read locks are a block,
        // but one that never takes the name from a live owner.
        if (blockerOf(raw, TAKEOVER_BYTE) != Blocker::READERS)
            return AGAIN;
        if (ownerLockHeld(raw))
            return done(ERROR_DUPLICATE_NAME);
        return replace(raw, path, true);
    }
    a = becomeOwner(fd, path, posted, link);
    (void)lockByte(raw, LockKind::OFD, F_UNLCK, TAKEOVER_BYTE);
    return a;
}

// Another user's object: gone when nobody holds it and we may remove it.
Attempt replaceUnheld(int fd, const char* path, bool writable)
{
    if (!writable || heldByOthers(fd))
        return done(ERROR_DUPLICATE_NAME);
    return removeIfUnheld(fd, path) ? AGAIN : done(ERROR_DUPLICATE_NAME);
}

Attempt claim(Fd& fd, const char* path, bool writable, bool posted,
              SemLink& link)
{
    struct stat st;
    FileKind kind = kindOf(fd.get(), st);
    if (kind == FileKind::FOREIGN || othersMayWrite(st))
        return done(ERROR_DUPLICATE_NAME); // never touch what is not ours
    if (st.st_uid != geteuid())
        return replaceUnheld(fd.get(), path, writable);
    if (!writable)
        return done(ERROR_DUPLICATE_NAME);
    if (kind == FileKind::OLD)
        return replace(fd.get(), path, false);
    return takeOver(fd, path, posted, link);
}

Attempt createOnce(const char* path, bool posted, SemLink& link)
{
    bool writable;
    Fd fd = openNamed(path, writable);
    if (!fd) {
        if (errno == ENOENT)
            return publishNew(path, posted, link);
        return done(notASemaphore(errno) ? ERROR_DUPLICATE_NAME
                                         : semErrno(errno));
    }
    Attempt a = claim(fd, path, writable, posted, link);
    if (fd)
        semDrop(fd);
    return a;
}

} // namespace

APIRET semCreate(const char* path, bool posted, SemLink& link)
{
    return untilSettled([&] { return createOnce(path, posted, link); },
                        ERROR_DUPLICATE_NAME);
}
