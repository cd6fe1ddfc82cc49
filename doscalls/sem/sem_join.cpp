// sem_join.cpp - DosOpenEventSem's object: a believed one that somebody
// holds; and what the name-based extension sees there.

#include "sem_join.h"
#include "sem_file.h"
#include "sem_trust.h"

#include <cerrno>

#include <unistd.h>

namespace {

Attempt join(SemFile& f, const SemPath& path, SemLink& link)
{
    struct stat st;
    int fd = f.fd.get();
    if (kindOf(fd, st) != FileKind::OURS || !semBelieved(st, path))
        return done(ERROR_SEM_NOT_FOUND); // never mapped
    if (!f.held) {
        if (!heldByOthers(fd)) {
            // Left behind by holders that all ended.
            if (f.writable)
                (void)removeIfUnheld(fd, path.text);
            return done(ERROR_SEM_NOT_FOUND);
        }
        Attempt a = hold(fd, path.text);
        f.held = !a.again && a.rc == NO_ERROR;
        if (!f.held)
            return a;
    }
    if (f.obj == nullptr && (f.obj = mapObject(fd, f.writable)) == nullptr)
        return done(semErrno(errno));
    link = {&f, false};
    return done(NO_ERROR);
}

Attempt openOnce(const SemPath& path, SemLink& link)
{
    SemFilesLock lock;
    SemFile* f = semFileAt(path.text);
    if (f == nullptr)
        return done(notASemaphore(errno) ? ERROR_SEM_NOT_FOUND
                                         : semErrno(errno));
    Attempt a = join(*f, path, link);
    if (link.file != f)
        semFileRelease(f, path.text);
    return a;
}

} // namespace

APIRET semOpen(const SemPath& path, SemLink& link)
{
    if (path.published && path.dir != SemDir::GOOD)
        return ERROR_SEM_NOT_FOUND; // nothing there can be believed
    return untilSettled([&] { return openOnce(path, link); },
                        ERROR_SEM_NOT_FOUND);
}

APIRET semHolder(const SemPath& path, uid_t& holder)
{
    if (path.published && path.dir != SemDir::GOOD)
        return path.dir == SemDir::MISSING ? ERROR_PATH_NOT_FOUND
                                           : ERROR_ACCESS_DENIED;
    struct stat st;
    if (lstat(path.text, &st) != 0)
        return errno == ENOENT ? ERROR_SEM_NOT_FOUND : semErrno(errno);
    holder = st.st_uid;
    return NO_ERROR;
}
