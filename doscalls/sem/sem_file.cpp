// sem_file.cpp - the file behind a semaphore: its kind, its locks, its
// mapping and removing its name.

#include "sem_file.h"
#include "file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t FIRST_VERSION = 1;

} // namespace

// Our magic and a version: ours when it is this one and the size fits.
FileKind kindOf(int fd, struct stat& st)
{
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return FileKind::FOREIGN;
    uint32_t head[2];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        head[0] != SEM_MAGIC)
        return FileKind::FOREIGN;
    if (head[1] == SEM_VERSION &&
        st.st_size == static_cast<off_t>(sizeof(SemObject)))
        return FileKind::OURS;
    if (head[1] >= FIRST_VERSION && head[1] < SEM_VERSION)
        return FileKind::OLD;
    return FileKind::FOREIGN;
}

APIRET semErrno(int e)
{
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_HANDLES;
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool notASemaphore(int e)
{
    return e == ENOENT || e == ELOOP || e == EISDIR || e == ENXIO;
}

bool stillNamed(int fd, const char* path)
{
    struct stat mine, now;
    return fstat(fd, &mine) == 0 && lstat(path, &now) == 0 &&
           now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
}

bool ownerLockHeld(int fd, pid_t* pid)
{
    return lockInTheWay(fd, F_RDLCK, OWNER_BYTE, pid) == F_WRLCK;
}

// A read probe meets write locks only: readers cannot fake a takeover.
bool takeoverUnderWay(int fd)
{
    return lockInTheWay(fd, F_RDLCK, TAKEOVER_BYTE) == F_WRLCK;
}

bool heldByOthers(int fd)
{
    // Cannot tell: never take it for stale.
    return lockInTheWay(fd, F_WRLCK, HOLDERS_BYTE) != F_UNLCK;
}

bool removeIfUnheld(int fd, const char* path)
{
    bool removed = lockByte(fd, LockKind::OFD, F_WRLCK, HOLDERS_BYTE) == 0 &&
                   stillNamed(fd, path) && unlink(path) == 0;
    (void)lockByte(fd, LockKind::OFD, F_UNLCK, HOLDERS_BYTE);
    return removed;
}

SemObject* mapObject(int fd, bool writable)
{
    int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = mmap(nullptr, sizeof(SemObject), prot, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SemObject*>(p);
}

void unmapObject(SemObject* obj)
{
    if (obj != nullptr)
        munmap(obj, sizeof *obj);
}
