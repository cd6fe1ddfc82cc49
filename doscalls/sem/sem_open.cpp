// sem_open.cpp - DosOpenEventSem's object: a believed one that somebody
// holds; and what the name-based extension sees there.

#include "sem_files.h"
#include "sem_name.h"

#include <cerrno>

#include <unistd.h>

namespace {

Attempt join(SemFile& f, const struct stat& st, const SemPath& path,
             SemLink& link)
{
    int fd = f.fd.get();
    if (kindOf(fd, st) != FileKind::OURS || !semBelieved(st, path))
        return done(ERROR_SEM_NOT_FOUND); // never mapped
    if (!f.held && !heldByOthers(fd)) {
        // Left behind by holders that all ended.
        if (f.writable)
            (void)removeIfUnheld(fd, f.dev, f.ino, path.text);
        return done(ERROR_SEM_NOT_FOUND);
    }
    Attempt a = semFileHold(f, path.text);
    if (!succeeded(a))
        return a;
    if (!semFileMap(f))
        return done(semErrno(errno));
    link = {&f, false, semFileWritable(f, geteuid())};
    return done(NO_ERROR);
}

Attempt openOnce(const SemPath& path, SemLink& link)
{
    return semTryAt(
        path.text, link,
        [&](SemFile& f, const struct stat& st) {
            return join(f, st, path, link);
        },
        [](int e) {
            return done(notASemaphore(e) ? ERROR_SEM_NOT_FOUND : semErrno(e));
        });
}

} // namespace

APIRET semOpen(const SemPath& path, SemLink& link)
{
    if (semDirError(path) != NO_ERROR)
        return ERROR_SEM_NOT_FOUND; // nothing there can be believed
    return untilSettled([&] { return openOnce(path, link); },
                        ERROR_SEM_NOT_FOUND);
}

APIRET semHolder(const SemPath& path, uid_t& holder)
{
    struct stat st;
    if (APIRET rc = semDirError(path); rc != NO_ERROR)
        return rc;
    if (lstat(path.text, &st) != 0)
        return errno == ENOENT ? ERROR_SEM_NOT_FOUND : semErrno(errno);
    holder = st.st_uid;
    return NO_ERROR;
}
