// sem_object.cpp - creating, taking over, joining and leaving the shared
// object of a semaphore, and the changes of its state.
//
// Every holder has a shared OFD lock on byte 0 through a description of
// its own: the kernel drops it however the holder ends, so "nobody holds
// a lock" means "nobody holds the semaphore".  A name is removed only
// under the exclusive lock, and only while it still names the locked file.
// No lock is ever waited for: a conflict is brief or a reason to give up.

#include "sem_object.h"
#include "proc_fd.h"
#include "sem_name.h"
#include "sem_wake.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t SEM_MAGIC = 0x4d455332;
constexpr uint32_t SEM_VERSION = 2;
constexpr mode_t SEM_MODE = 0644;
constexpr int OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int MAX_TRIES = 200;
constexpr uid_t DEFAULT_UID_MIN = 1000;

// The robust mutex's lock word: the owner's thread id, and the bit the
// kernel sets when that thread ends.
uint32_t ownerLock(const SemLink& link)
{
    int* word = &link.obj->owner.__data.__lock;
    return static_cast<uint32_t>(
        std::atomic_ref<int>(*word).load(std::memory_order_acquire));
}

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

std::atomic_ref<uint64_t> stateOf(SemObject* obj)
{
    return std::atomic_ref<uint64_t>(obj->state);
}

int setLock(int fd, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    int rc;
    do
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

bool heldByOthers(int fd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return true; // cannot tell: never take it for stale
    return fl.l_type != F_UNLCK;
}

// The number after "UID_MIN" at the start of a line of text, or dflt.
uid_t uidMinIn(const char* text, uid_t dflt)
{
    constexpr char KEY[] = "UID_MIN";
    for (const char* p = text; p != nullptr && *p != '\0';) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (strncmp(p, KEY, sizeof KEY - 1) == 0 &&
            (p[sizeof KEY - 1] == ' ' || p[sizeof KEY - 1] == '\t')) {
            char* end;
            unsigned long v = strtoul(p + sizeof KEY, &end, 10);
            if (end != p + sizeof KEY)
                dflt = static_cast<uid_t>(v);
        }
        p = strchr(p, '\n');
        if (p != nullptr)
            p++;
    }
    return dflt;
}

// UID_MIN of /etc/login.defs: accounts below it are system accounts.
uid_t firstOrdinaryUid()
{
    static const uid_t uidMin = [] {
        char text[16384];
        int fd = open("/etc/login.defs", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        text[n > 0 ? n : 0] = '\0';
        return uidMinIn(text, DEFAULT_UID_MIN);
    }();
    return uidMin;
}

// Believed only when it belongs to root, a system account or ourselves
// and nobody else may write it: an ordinary user's object could lie about
// the state, or be truncated under our mapping.
bool trusted(const struct stat& st)
{
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return st.st_uid == 0 || st.st_uid == geteuid() ||
           st.st_uid < firstOrdinaryUid();
}

// Only a regular file of our size, magic and version is one of ours.
bool isOurs(int fd, struct stat& st)
{
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(sizeof(SemObject)))
        return false;
    uint32_t head[2];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
        return false;
    return head[0] == SEM_MAGIC && head[1] == SEM_VERSION;
}

bool stillNamed(int fd, const char* path)
{
    struct stat mine, now;
    return fstat(fd, &mine) == 0 && lstat(path, &now) == 0 &&
           now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
}

// Read-write where we may, else read-only: another user's semaphore can
// still be waited on and queried.
int openNamed(const char* path, bool& writable)
{
    writable = true;
    int fd = open(path, O_RDWR | OPEN_FLAGS);
    if (fd < 0 && errno == EACCES) {
        writable = false;
        fd = open(path, O_RDONLY | OPEN_FLAGS);
    }
    return fd;
}

bool notASemaphore(int e)
{
    return e == ENOENT || e == ELOOP || e == EISDIR || e == ENXIO;
}

SemObject* mapObject(int fd, bool writable)
{
    int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = mmap(nullptr, sizeof(SemObject), prot, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SemObject*>(p);
}

void unmapObject(SemObject* obj)
{
    munmap(obj, sizeof *obj);
}

// The state after a post that finds the semaphore reset.
uint64_t firstPost(uint64_t old)
{
    return SEM_COUNT_ONE | ((old + 1) & SEM_GEN_MASK);
}

// The descriptor stays only with an attempt that got the semaphore.
Attempt keptOrClosed(int fd, Attempt a)
{
    if (a.again || a.rc != NO_ERROR)
        close(fd);
    return a;
}

// One more holder, of the file the name still refers to.
Attempt hold(int fd, const char* path)
{
    if (setLock(fd, F_RDLCK) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            return AGAIN; // the last holder is removing the name
        return done(semErrno(errno));
    }
    return stillNamed(fd, path) ? done(NO_ERROR) : AGAIN;
}

bool lockOwner(SemObject* obj, int& rc)
{
    rc = pthread_mutex_trylock(&obj->owner);
    if (rc == EOWNERDEAD && (rc = pthread_mutex_consistent(&obj->owner)) != 0)
        pthread_mutex_unlock(&obj->owner); // off our robust list before unmap
    return rc == 0;
}

// The requested state, and a wake for waiters that wait for an owner.
void setState(const SemLink& link, bool posted)
{
    auto word = stateOf(link.obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = old & SEM_GEN_MASK;
        if (posted)
            next = postCount(old) == 0 ? firstPost(old) : next | SEM_COUNT_ONE;
    } while (!word.compare_exchange_weak(old, next));
    semWakeWord(link);
}

bool initObject(SemObject* obj, bool posted)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) ==
                  0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&obj->owner, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok || pthread_mutex_lock(&obj->owner) != 0)
        return false;
    obj->magic = SEM_MAGIC;
    obj->version = SEM_VERSION;
    obj->state = posted ? firstPost(0) : 0;
    return true;
}

// Complete, locked and owned before linkat makes it visible: nobody ever
// sees a half-built object under the name.
Attempt buildAndLink(int fd, const char* path, bool posted, SemLink& link)
{
    if (fchmod(fd, SEM_MODE) != 0 ||
        fallocate(fd, 0, 0, sizeof(SemObject)) != 0 ||
        setLock(fd, F_RDLCK) != 0)
        return done(semErrno(errno));
    SemObject* obj = mapObject(fd, true);
    if (obj == nullptr)
        return done(semErrno(errno));
    if (!initObject(obj, posted)) {
        unmapObject(obj);
        return done(ERROR_GEN_FAILURE);
    }
    ProcFdPath self(fd);
    if (linkat(AT_FDCWD, self.text, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
        int e = errno;
        pthread_mutex_unlock(&obj->owner);
        unmapObject(obj);
        return e == EEXIST ? AGAIN : done(semErrno(e));
    }
    link = {fd, obj, true, true};
    return done(NO_ERROR);
}

Attempt publishNew(const char* path, bool posted, SemLink& link)
{
    int fd = open(SEM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, SEM_MODE);
    if (fd < 0)
        return done(semErrno(errno));
    return keptOrClosed(fd, buildAndLink(fd, path, posted, link));
}

// An object whose owner has ended gets a new one, whoever still holds it.
Attempt takeOver(int fd, const char* path, bool writable, bool posted,
                 SemLink& link)
{
    struct stat st;
    if (!isOurs(fd, st) || !trusted(st) || !writable)
        return done(ERROR_DUPLICATE_NAME); // never touch what is not ours
    Attempt a = hold(fd, path);
    if (a.again || a.rc != NO_ERROR)
        return a;
    SemObject* obj = mapObject(fd, true);
    if (obj == nullptr)
        return done(semErrno(errno));
    int rc;
    if (!lockOwner(obj, rc)) {
        unmapObject(obj);
        return done(rc == EBUSY ? ERROR_DUPLICATE_NAME : ERROR_GEN_FAILURE);
    }
    link = {fd, obj, true, true};
    setState(link, posted);
    return done(NO_ERROR);
}

Attempt createOnce(const char* path, bool posted, SemLink& link)
{
    bool writable;
    int fd = openNamed(path, writable);
    if (fd < 0) {
        if (errno == ENOENT)
            return publishNew(path, posted, link);
        return done(notASemaphore(errno) ? ERROR_DUPLICATE_NAME
                                         : semErrno(errno));
    }
    return keptOrClosed(fd, takeOver(fd, path, writable, posted, link));
}

// Left behind by holders that all ended: remove it, if it is still so.
void removeStale(int fd, const char* path)
{
    if (setLock(fd, F_WRLCK) == 0 && stillNamed(fd, path))
        unlink(path);
}

Attempt join(int fd, const char* path, bool writable, SemLink& link)
{
    struct stat st;
    if (!isOurs(fd, st) || !trusted(st))
        return done(ERROR_SEM_NOT_FOUND);
    if (!heldByOthers(fd)) {
        if (writable)
            removeStale(fd, path);
        return done(ERROR_SEM_NOT_FOUND);
    }
    Attempt a = hold(fd, path);
    if (a.again || a.rc != NO_ERROR)
        return a;
    SemObject* obj = mapObject(fd, writable);
    if (obj == nullptr)
        return done(semErrno(errno));
    link = {fd, obj, writable, false};
    return done(NO_ERROR);
}

Attempt openOnce(const char* path, SemLink& link)
{
    bool writable;
    int fd = openNamed(path, writable);
    if (fd < 0)
        return done(notASemaphore(errno) ? ERROR_SEM_NOT_FOUND
                                         : semErrno(errno));
    return keptOrClosed(fd, join(fd, path, writable, link));
}

// A name changing under us is tried again at once, then with short
// pauses; it never becomes a wait on somebody else's lock.
template <typename Try>
APIRET untilSettled(Try once, APIRET givenUp)
{
    for (int i = 0; i < MAX_TRIES; i++) {
        Attempt a = once();
        if (!a.again)
            return a.rc;
        if (i >= 3) {
            timespec pause = {0, 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    return givenUp;
}

} // namespace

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

APIRET semCreate(const char* path, bool posted, SemLink& link)
{
    return untilSettled([&] { return createOnce(path, posted, link); },
                        ERROR_DUPLICATE_NAME);
}

APIRET semOpen(const char* path, SemLink& link)
{
    return untilSettled([&] { return openOnce(path, link); },
                        ERROR_SEM_NOT_FOUND);
}

bool semLeave(SemLink& link, const char* path)
{
    // Another thread cannot unlock it, and the mutex stays on the owning
    // thread's robust list: its mapping must then outlive the handle.
    bool mine = (ownerLock(link) & FUTEX_TID_MASK) ==
                static_cast<uint32_t>(gettid());
    bool unlocked = !link.owner ||
                    (mine && pthread_mutex_unlock(&link.obj->owner) == 0);
    if (unlocked)
        unmapObject(link.obj);
    // Give up the shared lock before asking for the exclusive one, so that
    // two last holders cannot keep the name for each other.
    if (link.writable && setLock(link.fd, F_UNLCK) == 0) {
        removeStale(link.fd, path);
        (void)setLock(link.fd, F_UNLCK);
    }
    close(link.fd);
    link = {};
    return unlocked;
}

uint64_t semState(const SemLink& link)
{
    return stateOf(link.obj).load(std::memory_order_acquire);
}

bool semOwnerLives(const SemLink& link)
{
    uint32_t lock = ownerLock(link);
    return (lock & FUTEX_TID_MASK) != 0 && (lock & FUTEX_OWNER_DIED) == 0;
}

APIRET semPost(const SemLink& link)
{
    auto word = stateOf(link.obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        ULONG count = postCount(old);
        if (count == SEM_COUNT_MAX)
            return ERROR_TOO_MANY_POSTS;
        next = count != 0 ? old + SEM_COUNT_ONE : firstPost(old);
    } while (!word.compare_exchange_weak(old, next));
    if (postCount(old) != 0)
        return ERROR_ALREADY_POSTED;
    // Should we die before this, the close of our descriptor wakes them.
    semWakeWord(link);
    return NO_ERROR;
}

APIRET semReset(const SemLink& link, ULONG* count)
{
    auto word = stateOf(link.obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    do {
        if (postCount(old) == 0)
            return ERROR_ALREADY_RESET;
    } while (!word.compare_exchange_weak(old, old & SEM_GEN_MASK));
    *count = postCount(old);
    return NO_ERROR;
}

bool semReopenInChild(SemLink& link)
{
    // The magic link itself must be followed here: no O_NOFOLLOW.
    int fd = open(ProcFdPath(link.fd).text,
                  (link.writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY |
                      O_CLOEXEC);
    bool ok = fd >= 0 && setLock(fd, F_RDLCK) == 0;
    int prot = link.writable ? PROT_READ | PROT_WRITE : PROT_READ;
    ok = ok && mmap(link.obj, sizeof(SemObject), prot, MAP_SHARED | MAP_FIXED,
                    fd, 0) != MAP_FAILED;
    ok = ok && dup3(fd, link.fd, O_CLOEXEC) >= 0;
    if (fd >= 0)
        close(fd);
    link.owner = false;
    if (!ok) {
        unmapObject(link.obj);
        close(link.fd);
        link = {};
    }
    return ok;
}
