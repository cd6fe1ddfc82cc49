// sem_create.cpp - DosCreateEventSem's object: a new one, or the one at
// the name taken over or replaced.
//
// A creator takes over only an object of its own user whose owner has
// ended (root also the publisher's, in the publisher's directory, where
// root's objects are the publisher's from the start), and only through
// byte 1, so that two creators never both own.  It replaces an object of
// an earlier layout, and one whose bytes somebody has read-locked to keep
// owners out.  Another user's object is never touched.

#include "proc_fd.h"
#include "sem_files.h"
#include "sem_name.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> tempCount;

// Complete, held and owned before it is visible under the name, linked in
// from /proc or from its temporary name; root's in a publisher's
// directory is the publisher's.
APIRET buildAndLink(Fd fd, const char* tempName, const SemPath& path,
                    bool posted, SemLink& link)
{
    uid_t me = geteuid();
    uid_t owner = path.published && me == 0 ? path.publisher : me;
    SemFile* f = nullptr;
    auto failed = [&] {
        int e = errno;
        if (f != nullptr)
            semFileRelease(f, path.text);
        return e == EEXIST ? SEM_AGAIN : semErrno(e);
    };
    if (fchmod(fd.get(), SEM_MODE) != 0 ||
        (owner != me && fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) ||
        fallocate(fd.get(), 0, 0, sizeof(SemObject)) != 0 ||
        (f = semFileAdopt(std::move(fd))) == nullptr ||
        semFileJoin(*f, nullptr) != NO_ERROR)
        return failed();
    int at = f->fd.get();
    semInitObject(f->obj, posted);
    if (!semFileOwn(*f, ownerSeq(f->obj->state)) ||
        (tempName != nullptr ? ::link(tempName, path.text)
                             : linkat(AT_FDCWD, ProcFdPath(at).text, AT_FDCWD,
                                      path.text, AT_SYMLINK_FOLLOW)) != 0)
        return failed();
    link = {f, true, true};
    return NO_ERROR;
}

// Built under no name, or without /proc under one no semaphore can have
// ('%' is always escaped in theirs), removed again at once.
APIRET publishNew(const SemPath& path, bool posted, SemLink& link)
{
    char temp[sizeof path.text + 64];
    bool named = access("/proc/self/fd", F_OK) != 0;
    (void)snprintf(temp, sizeof temp, named ? "%.*s/sem32.%%new.%d.%u" : "%.*s",
                   static_cast<int>(path.dirLength), path.text,
                   named ? static_cast<int>(getpid()) : 0, tempCount++);
    Fd fd = named ? openFd(temp,
                           O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                           SEM_MODE)
                  : openFd(temp, O_TMPFILE | O_RDWR | O_CLOEXEC, SEM_MODE);
    if (!fd)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : semErrno(errno);
    APIRET rc = buildAndLink(std::move(fd), named ? temp : nullptr, path,
                             posted, link);
    if (named)
        (void)unlink(temp);
    return rc;
}

// The name goes to a new object; holders of this one see that their file
// has no name left.
APIRET replace(SemFile& f, const char* path)
{
    bool stuck = namesFile(path, f.dev, f.ino) && unlink(path) != 0 &&
                 errno != ENOENT;
    return stuck ? ERROR_DUPLICATE_NAME : SEM_AGAIN;
}

// A lock on byte that we could not take: another creator's brief one, one
// gone already, or only read locks, which no creator or owner takes:
// somebody's, to keep every owner out, so the name goes to a new object.
APIRET blocked(SemFile& f, const char* path, off_t byte)
{
    if (errno != EAGAIN)
        return semErrno(errno);
    int fd = f.fd.get();
    if (lockInTheWay(fd, F_RDLCK, byte) == F_UNLCK &&
        lockInTheWay(fd, F_WRLCK, byte) == F_RDLCK)
        return replace(f, path);
    return SEM_AGAIN;
}

// Under byte 1, of an object whose owner has ended: the next sequence's
// lock first, then the word that names it (sem_object.h).
APIRET takeOver(SemFile& f, const char* path, bool posted, SemLink& link)
{
    if (APIRET rc = semFileJoin(f, path); rc != NO_ERROR)
        return rc;
    int fd = f.fd.get();
    if (lockByte(fd, LockKind::OFD, F_WRLCK, TAKEOVER_BYTE) != 0) {
        if (errno == EAGAIN && ownerLives(fd, ownerSeq(semLoad(f.obj))))
            return ERROR_DUPLICATE_NAME;
        return blocked(f, path, TAKEOVER_BYTE);
    }
    unsigned seq = ownerSeq(semLoad(f.obj));
    APIRET rc = ERROR_DUPLICATE_NAME;
    if (!ownerLives(fd, seq)) {
        if (semFileOwn(f, seq + 1)) {
            semBeginOwner(f.obj, posted);
            link = {&f, true, true};
            rc = NO_ERROR;
        } else {
            rc = blocked(f, path, ownerByte(seq + 1));
        }
    }
    (void)lockByte(fd, LockKind::OFD, F_UNLCK, TAKEOVER_BYTE);
    return rc;
}

// An earlier layout's is replaced where we may unlink it: in /dev/shm
// ours, in a publisher's directory also root's, made before root's
// objects there were given to the publisher.  Ours is, for root, also
// the publisher's in the publisher's directory.
APIRET claim(SemFile& f, const struct stat& st, const SemPath& path,
             bool posted, SemLink& link)
{
    uid_t me = geteuid();
    bool ours = st.st_uid == me ||
                (me == 0 && path.published && st.st_uid == path.publisher);
    FileKind kind = kindOf(f.fd.get(), st);
    if (kind == FileKind::FOREIGN || othersMayWrite(st))
        return ERROR_DUPLICATE_NAME; // never touch what is not ours
    if (kind == FileKind::OLD && (ours || path.published))
        return replace(f, path.text);
    if (kind == FileKind::OLD || !ours || !semFileWritable(f, me))
        return ERROR_DUPLICATE_NAME;
    return takeOver(f, path.text, posted, link);
}

} // namespace

APIRET semCreate(const SemPath& path, bool posted, SemLink& link)
{
    if (path.dirError != NO_ERROR)
        return path.dirError;
    return semSettle(path.text, link, ERROR_DUPLICATE_NAME,
                     [&](SemFile* f, const struct stat& st) {
                         return f != nullptr ? claim(*f, st, path, posted, link)
                                             : publishNew(path, posted, link);
                     });
}
