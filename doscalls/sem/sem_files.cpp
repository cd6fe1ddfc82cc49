// sem_files.cpp - the process's semaphore files.

#include "sem_files.h"
#include "proc_fd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MAX_FILES = 64; // one per handle at most
constexpr int OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

SemFile files[MAX_FILES];
int ownedCount;

// Our descriptor may stay open for our other handles: no close reaches
// the watchers, so the word tells them.
void disown(SemFile& f)
{
    if (!f.owned)
        return;
    (void)lockByte(f.fd.get(), LockKind::PROCESS, F_UNLCK, ownerByte(f.seq));
    f.owned = false;
    ownedCount--;
    if (f.obj != nullptr)
        semOwnerLeft(f.obj);
}

// The file's entry, with one more use.
SemFile* share(const struct stat& st)
{
    for (SemFile& f : files)
        if (f.uses > 0 && f.dev == st.st_dev && f.ino == st.st_ino) {
            f.uses++;
            return &f;
        }
    return nullptr;
}

SemFile* enter(Fd fd, bool writable, const struct stat& st)
{
    for (SemFile& f : files)
        if (f.uses == 0) {
            f = {.dev = st.st_dev,
                 .ino = st.st_ino,
                 .fd = std::move(fd),
                 .writable = writable,
                 .euid = geteuid(),
                 .uses = 1};
            return &f;
        }
    errno = EMFILE;
    return nullptr;
}

// Read-only where we may not write: another user's semaphore can still
// be waited on and queried.
Fd openEither(const char* path, int flags, bool& writable)
{
    writable = true;
    Fd fd = openFd(path, O_RDWR | flags);
    if (!fd && errno == EACCES) {
        writable = false;
        fd = openFd(path, O_RDONLY | flags);
    }
    return fd;
}

} // namespace

SemFile* semFileAt(const char* path, struct stat& st)
{
    bool writable;
    Fd fd;
    if (ownedCount > 0) {
        // The file looked at, opened again through its own link: never an
        // owned one, whose close would end the ownership.
        Fd probe = openFd(path, O_PATH | OPEN_FLAGS);
        if (!probe || fstat(probe.get(), &st) != 0)
            return nullptr;
        if (SemFile* f = share(st))
            return f;
        fd = openEither(ProcFdPath(probe.get()).text,
                        O_NONBLOCK | O_NOCTTY | O_CLOEXEC, writable);
        if (!fd && errno == ENOENT) // no /proc here
            fd = openEither(path, OPEN_FLAGS, writable);
    } else {
        // Nothing owned that it could be: a close of it is harmless.
        fd = openEither(path, OPEN_FLAGS, writable);
    }
    if (!fd || fstat(fd.get(), &st) != 0)
        return nullptr;
    if (SemFile* f = share(st))
        return f;
    return enter(std::move(fd), writable, st);
}

SemFile* semFileAdopt(Fd fd)
{
    struct stat st;
    return fstat(fd.get(), &st) == 0 ? enter(std::move(fd), true, st) : nullptr;
}

bool semFileWritable(const SemFile& f, uid_t euid)
{
    return f.writable &&
           (f.euid == euid || faccessat(AT_FDCWD, ProcFdPath(f.fd.get()).text,
                                        W_OK, AT_EACCESS) == 0);
}

APIRET semFileJoin(SemFile& f, const char* path)
{
    if (!f.held) {
        if (lockByte(f.fd.get(), LockKind::OFD, F_RDLCK, HOLDERS_BYTE) != 0)
            return errno == EAGAIN ? SEM_AGAIN // the last holder removes it
                                   : semErrno(errno);
        f.held = true;
    }
    if (path != nullptr && !namesFile(path, f.dev, f.ino))
        return SEM_AGAIN;
    if (f.obj == nullptr) {
        int prot = f.writable ? PROT_READ | PROT_WRITE : PROT_READ;
        void* p = mmap(nullptr, sizeof *f.obj, prot, MAP_SHARED, f.fd.get(), 0);
        if (p == MAP_FAILED)
            return semErrno(errno);
        f.obj = static_cast<SemObject*>(p);
    }
    return NO_ERROR;
}

bool semFileOwn(SemFile& f, unsigned seq)
{
    if (lockByte(f.fd.get(), LockKind::PROCESS, F_WRLCK, ownerByte(seq)) != 0)
        return false;
    f.owned = true;
    f.seq = seq;
    ownedCount++;
    return true;
}

void semFileRelease(SemFile* f, const char* path)
{
    if (--f->uses > 0)
        return;
    disown(*f);
    if (f->obj != nullptr)
        munmap(f->obj, sizeof *f->obj);
    // Give up the read lock before asking for the exclusive one, so that
    // two last holders cannot keep the name for each other.
    if (f->held && f->writable &&
        lockByte(f->fd.get(), LockKind::OFD, F_UNLCK, HOLDERS_BYTE) == 0)
        (void)removeIfUnheld(f->fd.get(), f->dev, f->ino, path);
    *f = SemFile{};
}

void semLeave(SemLink& link, const char* path)
{
    if (link.owner)
        disown(*link.file);
    semFileRelease(link.file, path);
    link = SemLink{};
}

// A description of the child's own at the same descriptor (the magic
// link followed: no O_NOFOLLOW), with its own hold; without /proc the
// parent's, not held, so that the child's leaving keeps the parent's hold.
void semFilesInChild()
{
    ownedCount = 0;
    for (SemFile& f : files) {
        if (f.uses == 0)
            continue;
        f.owned = false;
        int access = f.writable ? O_RDWR : O_RDONLY;
        Fd fd = openFd(ProcFdPath(f.fd.get()).text,
                       access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        bool ok = fd &&
                  (!f.held || lockByte(fd.get(), LockKind::OFD, F_RDLCK,
                                       HOLDERS_BYTE) == 0) &&
                  dup3(fd.get(), f.fd.get(), O_CLOEXEC) >= 0;
        if (!ok)
            f.held = false;
    }
}
