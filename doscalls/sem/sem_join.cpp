// sem_join.cpp - DosOpenEventSem's object: a believed one that somebody
// holds; and what the name-based extensions see there.
//
// A separate file from creating, so that a program that only publishes
// does not link the publisher files and the user database.

#include "sem_join.h"
#include "file_lock.h"
#include "sem_file.h"
#include "sem_owned.h"
#include "sem_trust.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

Attempt join(Fd& fd, const char* path, bool writable, SemLink& link)
{
    struct stat st;
    if (kindOf(fd.get(), st) != FileKind::OURS || !semBelieved(st, path))
        return done(ERROR_SEM_NOT_FOUND); // never mapped
    if (!heldByOthers(fd.get())) {
        // Left behind by holders that all ended.
        if (writable)
            (void)removeIfUnheld(fd.get(), path);
        return done(ERROR_SEM_NOT_FOUND);
    }
    Attempt a = hold(fd.get(), path);
    if (a.again || a.rc != NO_ERROR)
        return a;
    SemObject* obj = mapObject(fd.get(), writable);
    if (obj == nullptr)
        return done(semErrno(errno));
    link = {std::move(fd), obj, writable, false};
    return done(NO_ERROR);
}

Attempt openOnce(const char* path, SemLink& link)
{
    bool writable;
    Fd fd = openNamed(path, writable);
    if (!fd)
        return done(notASemaphore(errno) ? ERROR_SEM_NOT_FOUND
                                         : semErrno(errno));
    Attempt a = join(fd, path, writable, link);
    if (fd)
        semDrop(fd);
    return a;
}

} // namespace

APIRET semOpen(const char* path, SemLink& link)
{
    return untilSettled([&] { return openOnce(path, link); },
                        ERROR_SEM_NOT_FOUND);
}

APIRET semHolder(const char* path, uid_t& holder, uid_t& publisher, bool& named)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? ERROR_SEM_NOT_FOUND : semErrno(errno);
    holder = st.st_uid;
    named = semPublisherOf(path, publisher);
    return NO_ERROR;
}

APIRET semRemoveForeign(const char* path, uid_t keep)
{
    Fd fd = openFd(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return errno == ENOENT ? NO_ERROR : semErrno(errno);
    if (st.st_uid == keep && S_ISREG(st.st_mode) && !othersMayWrite(st))
        return NO_ERROR;
    if (S_ISREG(st.st_mode)) {
        // Its holders believed it (root's, say): tell them it is gone.
        Fd rw = openFd(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat now;
        if (rw && kindOf(rw.get(), now) == FileKind::OURS &&
            sameFile(rw.get(), fd.get()))
            (void)semMarkReplaced(rw.get());
        semDrop(rw);
    }
    int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT)
        return semErrno(errno);
    return NO_ERROR;
}
