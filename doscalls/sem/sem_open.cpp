// sem_open.cpp - DosOpenEventSem's object: a believed one that somebody
// holds.

#include "sem_files.h"
#include "sem_name.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

APIRET join(SemFile& f, const struct stat& st, const SemPath& path,
            SemLink& link)
{
    int fd = f.fd.get();
    if (kindOf(fd, st) != FileKind::OURS || !semBelieved(st, path))
        return ERROR_SEM_NOT_FOUND; // never mapped
    // Nobody else holding it means it was left behind by holders that
    // all ended; a lock that cannot be told is never taken for that.
    if (!f.held && lockInTheWay(fd, F_WRLCK, HOLDERS_BYTE) == F_UNLCK) {
        if (f.writable)
            (void)removeIfUnheld(fd, f.dev, f.ino, path.text);
        return ERROR_SEM_NOT_FOUND;
    }
    APIRET rc = semFileJoin(f, path.text);
    if (rc == NO_ERROR)
        link = {&f, false, semFileWritable(f, geteuid())};
    return rc;
}

} // namespace

APIRET semOpen(const SemPath& path, SemLink& link)
{
    if (path.dirError != NO_ERROR)
        return ERROR_SEM_NOT_FOUND; // nothing there can be believed
    return semSettle(path.text, link, ERROR_SEM_NOT_FOUND,
                     [&](SemFile* f, const struct stat& st) {
                         return f != nullptr ? join(*f, st, path, link)
                                             : ERROR_SEM_NOT_FOUND;
                     });
}
