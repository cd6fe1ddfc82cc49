// sem_object.cpp - the state word's changes, the object's file, its locks.

#include "sem_object.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A post that finds it reset: a new generation, the owner's too when it
// is the owner's.
uint64_t firstPost(uint64_t old, bool byOwner)
{
    uint64_t kept = SEM_SEQ_MASK | SEM_LEFT | SEM_UNREPORTED |
                    (byOwner ? 0 : SEM_HEARD_MASK);
    uint64_t heard = byOwner ? (old + SEM_HEARD_ONE) & SEM_HEARD_MASK : 0;
    return (old & kept) | heard | ((old + SEM_GEN_ONE) & SEM_GEN_MASK) |
           SEM_POSTED | SEM_COUNT_ONE;
}

// The state a new owner gives it.  Reset is also "nothing published
// yet": only a report or a posted start says what the line is.
uint64_t ownersState(uint64_t old, bool posted)
{
    uint64_t next = (old & (SEM_GEN_MASK | SEM_LEFT | SEM_HEARD_MASK)) |
                    ((old + SEM_SEQ_ONE) & SEM_SEQ_MASK);
    return posted ? firstPost(next, true) : next | SEM_UNREPORTED;
}

// The word changed by change(old) until it sticks, its sleepers woken
// when the low half moved; the word it found.
template <typename Change>
uint64_t update(SemObject* obj, Change change)
{
    std::atomic_ref<uint64_t> word(obj->state);
    uint64_t old = word.load(std::memory_order_relaxed), next;
    do {
        next = change(old);
        if (next == old)
            return old;
    } while (!word.compare_exchange_weak(old, next));
    if ((old ^ next) & 0xffffffffull)
        semWakeWord(semWord(obj));
    return old;
}

struct flock byteLock(short type, off_t byte)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_start = byte; // from SEEK_SET, 0
    fl.l_len = 1;
    return fl;
}

} // namespace

uint64_t semLoad(const SemObject* obj)
{
    return std::atomic_ref<uint64_t>(const_cast<SemObject*>(obj)->state)
        .load(std::memory_order_acquire);
}

const uint32_t* semWord(const SemObject* obj)
{
    auto* halves = reinterpret_cast<const uint32_t*>(&obj->state);
    return std::endian::native == std::endian::little ? halves : halves + 1;
}

// Should we die before the wake, the close of our descriptor wakes them.
APIRET semPost(SemObject* obj, bool byOwner)
{
    uint64_t old = update(obj, [byOwner](uint64_t o) {
        uint64_t n = byOwner ? o & ~SEM_UNREPORTED : o;
        if (postCount(o) == SEM_COUNT_MAX)
            return n;
        return postCount(o) != 0 ? n + SEM_COUNT_ONE : firstPost(n, byOwner);
    });
    if (postCount(old) == SEM_COUNT_MAX)
        return ERROR_TOO_MANY_POSTS;
    return postCount(old) != 0 ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET semReset(SemObject* obj, bool byOwner, ULONG* count)
{
    uint64_t old = update(obj, [byOwner](uint64_t o) {
        return (byOwner ? o & ~SEM_UNREPORTED : o) &
               ~(SEM_COUNT_MASK | SEM_POSTED);
    });
    *count = postCount(old);
    return *count == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

void semInitObject(SemObject* obj, bool posted)
{
    obj->magic = SEM_MAGIC;
    obj->version = SEM_VERSION;
    obj->state = ownersState(0, posted);
}

void semBeginOwner(SemObject* obj, bool posted)
{
    (void)update(obj, [posted](uint64_t o) { return ownersState(o, posted); });
}

void semOwnerLeft(SemObject* obj)
{
    (void)update(obj, [](uint64_t o) { return o ^ SEM_LEFT; });
}

// ---- Wakes ------------------------------------------------------------

void semWakeWord(const uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---- The file and its locks --------------------------------------------

// Our magic and a version: ours when it is this one and the size fits.
FileKind kindOf(int fd, const struct stat& st)
{
    uint32_t head[2];
    if (!S_ISREG(st.st_mode) ||
        pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        head[0] != SEM_MAGIC || head[1] == 0 || head[1] > SEM_VERSION)
        return FileKind::FOREIGN;
    if (head[1] < SEM_VERSION)
        return FileKind::OLD;
    return st.st_size == static_cast<off_t>(sizeof(SemObject))
               ? FileKind::OURS
               : FileKind::FOREIGN;
}

APIRET semErrno(int e)
{
    if (e == EACCES || e == EPERM || e == EROFS)
        return ERROR_ACCESS_DENIED;
    if (e == ENOMEM || e == ENOSPC)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (e == EMFILE || e == ENFILE)
        return ERROR_TOO_MANY_HANDLES;
    return ERROR_GEN_FAILURE;
}

bool namesFile(const char* path, dev_t dev, ino_t ino)
{
    struct stat now;
    return lstat(path, &now) == 0 && now.st_dev == dev && now.st_ino == ino;
}

// A read probe meets write locks only: readers cannot fake an owner.
bool ownerLives(int fd, unsigned seq, pid_t* pid)
{
    return lockInTheWay(fd, F_RDLCK, ownerByte(seq), pid) == F_WRLCK;
}

bool removeIfUnheld(int fd, dev_t dev, ino_t ino, const char* path)
{
    bool removed = lockByte(fd, LockKind::OFD, F_WRLCK, HOLDERS_BYTE) == 0 &&
                   namesFile(path, dev, ino) && unlink(path) == 0;
    (void)lockByte(fd, LockKind::OFD, F_UNLCK, HOLDERS_BYTE);
    return removed;
}

int lockByte(int fd, LockKind kind, short type, off_t byte)
{
    struct flock fl = byteLock(type, byte);
    int cmd = kind == LockKind::OFD ? F_OFD_SETLK : F_SETLK;
    int rc;
    do
        rc = fcntl(fd, cmd, &fl);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EACCES)
        errno = EAGAIN; // both mean held by someone else
    return rc;
}

// An OFD probe conflicts with every other description's locks and with
// every process lock, our own process's included.
int lockInTheWay(int fd, short type, off_t byte, pid_t* pid)
{
    struct flock fl = byteLock(type, byte);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return -1;
    if (pid != nullptr)
        *pid = fl.l_pid;
    return fl.l_type;
}
