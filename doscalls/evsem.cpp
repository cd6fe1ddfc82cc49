// evsem.cpp - named event semaphores shared between processes.
//
// A semaphore is a 16-byte file in /dev/shm whose state word waiters sleep
// on with a process-shared futex.  Every handle holds a shared OFD lock on
// an open file description of its own; the kernel drops it however the
// holder ends, so "nobody holds a lock" means "nobody holds the semaphore".
// A name is removed only under the exclusive lock, and only while it still
// names the file that was locked.

#include "doscalls.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct SemObject {
    uint32_t magic;
    uint32_t version;
    uint32_t state;
    uint32_t reserved;
};

constexpr uint32_t SEM_MAGIC = 0x4d455332;
constexpr uint32_t SEM_VERSION = 1;

// State word: post count, a "someone sleeps in the kernel" bit, and a
// generation bumped by every reset -> posted transition, so that a post
// followed at once by a reset still releases everyone who was waiting.
constexpr uint32_t COUNT_MASK = 0xffff;
constexpr uint32_t WAITERS = 1u << 16;
constexpr uint32_t GEN_ONE = 1u << 17;
constexpr uint32_t GEN_MASK = ~(COUNT_MASK | WAITERS);

constexpr char SHM_DIR[] = "/dev/shm";
constexpr char PATH_PREFIX[] = "/dev/shm/sem32.";
constexpr char NAME_PREFIX[] = "\\SEM32\\";
constexpr size_t PREFIX_LEN = sizeof NAME_PREFIX - 1;
constexpr size_t NAME_LIMIT = 255;
constexpr size_t PATH_LIMIT = sizeof SHM_DIR + NAME_LIMIT; // "/dev/shm/" + name
constexpr int OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t SEM_MODE = 0644;

constexpr int MAX_SLOTS = 64;
constexpr int MAX_RETRIES = 100;
constexpr long READONLY_SLICE_MS = 20;
constexpr int EXIT_WAKE_TRIES = 100;
constexpr APIRET RETRY = 0xffffffff; // internal: the name changed under us

// Slot tag: state in bits 0-1, read-only view in bit 2, generation above.
// A handle is the tag's generation and the slot index + 1, never 0.
constexpr uint32_t SLOT_FREE = 0;
constexpr uint32_t SLOT_BUSY = 1;
constexpr uint32_t SLOT_OPEN = 2;
constexpr uint32_t SLOT_STATE = 3;
constexpr uint32_t SLOT_RDONLY = 4;
constexpr uint32_t SLOT_GEN_ONE = 1u << 16;

struct Slot {
    std::atomic<uint32_t> tag;
    std::atomic<uint32_t> waiters; // our threads inside DosWaitEventSem
    int fd;
    pid_t owner; // the process that created or opened it, not a fork child
    char path[PATH_LIMIT + 1];
};

Slot slots[MAX_SLOTS];
std::atomic<uint32_t> nextSlot;
std::atomic<bool> hooksSet;

// Each slot owns two fixed pages, a writable and a read-only view, that are
// never unmapped: a closed handle's page turns into anonymous memory, so a
// call racing with DosCloseEventSem in another thread can never fault.
char *pageBase;
size_t pageSize;

struct Ref {
    int idx;
    uint32_t tag;
    SemObject *obj;
    bool rdonly;
};

APIRET mapErrno(int e)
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

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "\SEM32\Rest" -> "/dev/shm/sem32.rest", '%' and '/' escaped: injective,
// and no '/' can leave the directory.
APIRET objectPath(PCSZ name, char *path)
{
    if (name == nullptr)
        return ERROR_INVALID_NAME;
    size_t len = strnlen(name, NAME_LIMIT + 1);
    if (len > NAME_LIMIT || len <= PREFIX_LEN)
        return ERROR_INVALID_NAME;
    for (size_t i = 0; i < PREFIX_LEN; i++)
        if (asciiLower(name[i]) != asciiLower(NAME_PREFIX[i]))
            return ERROR_INVALID_NAME;

    size_t n = sizeof PATH_PREFIX - 1;
    memcpy(path, PATH_PREFIX, n);
    for (const char *p = name + PREFIX_LEN; *p != '\0'; p++) {
        const char *esc = *p == '%' ? "%25" : *p == '/' ? "%2f" : nullptr;
        size_t add = esc != nullptr ? 3 : 1;
        if (n + add > PATH_LIMIT)
            return ERROR_FILENAME_EXCED_RANGE;
        if (esc != nullptr)
            memcpy(path + n, esc, 3);
        else
            path[n] = asciiLower(*p);
        n += add;
    }
    path[n] = '\0';
    return NO_ERROR;
}

bool reservePages()
{
    static const bool ok = [] {
        long sz = sysconf(_SC_PAGESIZE);
        if (sz <= 0)
            return false;
        size_t len = 2 * MAX_SLOTS * static_cast<size_t>(sz);
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return false;
        pageSize = static_cast<size_t>(sz);
        pageBase = static_cast<char *>(p);
        return true;
    }();
    return ok;
}

SemObject *slotObject(int idx, bool rdonly)
{
    size_t page = 2 * static_cast<size_t>(idx) + (rdonly ? 1 : 0);
    return reinterpret_cast<SemObject *>(pageBase + page * pageSize);
}

bool mapObject(SemObject *at, int fd, bool rdonly)
{
    int prot = rdonly ? PROT_READ : PROT_READ | PROT_WRITE;
    return mmap(at, sizeof *at, prot, MAP_SHARED | MAP_FIXED, fd, 0) !=
           MAP_FAILED;
}

bool unmapObject(SemObject *at)
{
    return mmap(at, sizeof *at, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
}

int reserveSlot()
{
    uint32_t start = nextSlot.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < MAX_SLOTS; i++) {
        int idx = static_cast<int>((start + i) % MAX_SLOTS);
        uint32_t tag = slots[idx].tag.load(std::memory_order_relaxed);
        if ((tag & SLOT_STATE) == SLOT_FREE &&
            slots[idx].tag.compare_exchange_strong(tag, tag | SLOT_BUSY))
            return idx;
    }
    return -1;
}

// A slot whose page could not be put back stays busy for good: a later
// MAP_FIXED there could hit somebody else's mapping.
void freeSlot(Slot &s, bool pageOk)
{
    uint32_t tag = s.tag.load(std::memory_order_relaxed);
    if (pageOk)
        s.tag.store((tag & ~(SLOT_STATE | SLOT_RDONLY)) + SLOT_GEN_ONE);
}

bool lookup(HEV hev, Ref &ref)
{
    uint32_t idx = (hev & 0xffff) - 1;
    if (idx >= MAX_SLOTS)
        return false;
    uint32_t tag = slots[idx].tag.load(std::memory_order_acquire);
    if ((tag & SLOT_STATE) != SLOT_OPEN || (tag >> 16) != (hev >> 16))
        return false;
    bool rdonly = (tag & SLOT_RDONLY) != 0;
    ref = {static_cast<int>(idx), tag, slotObject(idx, rdonly), rdonly};
    return true;
}

// Only a handle that may write the object changes its state.
APIRET lookupWritable(HEV hev, Ref &ref)
{
    if (!lookup(hev, ref))
        return ERROR_INVALID_HANDLE;
    return ref.rdonly ? ERROR_ACCESS_DENIED : NO_ERROR;
}

// Whole-file OFD lock; F_OFD_SETLKW waits only for a holder removing the name.
int setLock(int fd, short type, bool wait)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    do
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

bool lockedByOthers(int fd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return true; // cannot tell: never take it for stale
    return fl.l_type != F_UNLCK;
}

// Only a regular file of our size, magic and version is one of ours.
bool isOurs(int fd, struct stat *st)
{
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) ||
        st->st_size != static_cast<off_t>(sizeof(SemObject)))
        return false;
    SemObject head;
    if (pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
        return false;
    return head.magic == SEM_MAGIC && head.version == SEM_VERSION;
}

bool stillNamed(const struct stat &st, const char *path)
{
    struct stat now;
    return lstat(path, &now) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// NO_ERROR once the name no longer refers to fd's file, ERROR_DUPLICATE_NAME
// while somebody else holds it.
APIRET removeIfUnused(int fd, const char *path)
{
    struct stat st;
    if (setLock(fd, F_WRLCK, false) != 0)
        return errno == EAGAIN || errno == EACCES ? ERROR_DUPLICATE_NAME
                                                  : mapErrno(errno);
    if (fstat(fd, &st) != 0)
        return mapErrno(errno);
    if (stillNamed(st, path) && unlink(path) != 0 && errno != ENOENT)
        return mapErrno(errno);
    return NO_ERROR;
}

long futexWait(uint32_t *word, uint32_t expected, const timespec *deadline)
{
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWake(uint32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

timespec monoAfter(ULONG ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec ||
           (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool reached(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return !before(now, deadline);
}

// Threads of ours still waiting on the handle must see it closed and leave
// before its page goes; each wake makes them look at the tag again.
void wakeOurWaiters(Slot &s, SemObject *obj, int tries)
{
    for (int n = 0; s.waiters.load() != 0 && n != tries; n++) {
        futexWake(&obj->state);
        timespec ms = {0, 1000000L};
        nanosleep(&ms, nullptr);
    }
}

void releaseSlot(int idx, bool rdonly, int wakeTries)
{
    Slot &s = slots[idx];
    SemObject *obj = slotObject(idx, rdonly);
    wakeOurWaiters(s, obj, wakeTries);
    // A fork child shares the parent's open file description: leave its lock.
    if (!rdonly && s.owner == getpid()) {
        // Give up the shared lock before asking for the exclusive one, so
        // that two last closers cannot block each other and leave the name.
        // A failure leaves a stale object, which the next create reclaims.
        if (setLock(s.fd, F_UNLCK, false) == 0)
            (void)removeIfUnused(s.fd, s.path);
    }
    bool pageOk = unmapObject(obj);
    close(s.fd);
    freeSlot(s, pageOk);
}

// Handles a fork child inherited are only let go of: releaseSlot checks.
void closeAtExit()
{
    for (int i = 0; i < MAX_SLOTS; i++) {
        Slot &s = slots[i];
        uint32_t tag = s.tag.load(std::memory_order_acquire);
        if ((tag & SLOT_STATE) == SLOT_OPEN &&
            s.tag.compare_exchange_strong(tag, (tag & ~SLOT_STATE) | SLOT_BUSY))
            releaseSlot(i, (tag & SLOT_RDONLY) != 0, EXIT_WAKE_TRIES);
    }
}

// The forking thread is the child's only one: nobody of ours waits there.
void forgetWaitersInChild()
{
    for (Slot &s : slots)
        s.waiters.store(0);
}

// Like OS/2, a process that ends through exit() closes its semaphores.
void setProcessHooks()
{
    if (hooksSet.exchange(true))
        return;
    if (atexit(closeAtExit) != 0 ||
        pthread_atfork(nullptr, nullptr, forgetWaitersInChild) != 0)
        hooksSet = false; // try again on the next open
}

// Read-write where we may, else read-only: another user's semaphore can
// still be waited on and queried.
int openNamed(const char *path, bool *rdonly)
{
    *rdonly = false;
    int fd = open(path, O_RDWR | OPEN_FLAGS);
    if (fd < 0 && errno == EACCES) {
        *rdonly = true;
        fd = open(path, O_RDONLY | OPEN_FLAGS);
    }
    return fd;
}

// Returns NO_ERROR when the name is free, RETRY after removing a stale one.
APIRET claimName(const char *path)
{
    bool rdonly;
    int fd = openNamed(path, &rdonly);
    if (fd < 0) {
        if (errno == ENOENT)
            return NO_ERROR;
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
            return ERROR_DUPLICATE_NAME;
        return mapErrno(errno);
    }
    struct stat st;
    APIRET rc;
    if (!isOurs(fd, &st))
        rc = ERROR_DUPLICATE_NAME; // never touch what is not ours
    else if (rdonly)
        rc = lockedByOthers(fd) ? ERROR_DUPLICATE_NAME : ERROR_ACCESS_DENIED;
    else if ((rc = removeIfUnused(fd, path)) == NO_ERROR)
        rc = RETRY;
    close(fd);
    return rc;
}

// The object is complete and locked before linkat makes it visible.
APIRET publishNew(const char *path, bool posted, int *out)
{
    int fd = open(SHM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, SEM_MODE);
    if (fd < 0)
        return mapErrno(errno);
    SemObject init = {SEM_MAGIC, SEM_VERSION, posted ? 1u : 0u, 0};
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    APIRET rc = NO_ERROR;
    ssize_t n;
    if (fchmod(fd, SEM_MODE) != 0 ||
        (n = pwrite(fd, &init, sizeof init, 0)) < 0 ||
        setLock(fd, F_RDLCK, false) != 0)
        rc = mapErrno(errno);
    else if (n != static_cast<ssize_t>(sizeof init))
        rc = ERROR_NOT_ENOUGH_MEMORY;
    else if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0)
        rc = errno == EEXIST ? RETRY : mapErrno(errno);
    if (rc != NO_ERROR) {
        close(fd);
        return rc;
    }
    *out = fd;
    return NO_ERROR;
}

APIRET createObject(const char *path, bool posted, int *fd)
{
    for (int i = 0; i < MAX_RETRIES; i++) {
        APIRET rc = claimName(path);
        if (rc == NO_ERROR)
            rc = publishNew(path, posted, fd);
        if (rc != RETRY)
            return rc;
    }
    return ERROR_DUPLICATE_NAME;
}

// Become one more holder of a live semaphore.
APIRET joinObject(int fd, const char *path, bool rdonly)
{
    struct stat st;
    if (!isOurs(fd, &st))
        return ERROR_SEM_NOT_FOUND;
    if (!lockedByOthers(fd)) {
        // Left behind by holders that all ended.
        if (!rdonly)
            (void)removeIfUnused(fd, path);
        return ERROR_SEM_NOT_FOUND;
    }
    if (setLock(fd, F_RDLCK, true) != 0)
        return mapErrno(errno);
    // The last holder may have removed the name meanwhile.
    return stillNamed(st, path) ? NO_ERROR : RETRY;
}

APIRET openObject(const char *path, int *out, bool *rdonly)
{
    for (int i = 0; i < MAX_RETRIES; i++) {
        bool ro;
        int fd = openNamed(path, &ro);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == EISDIR ||
                errno == ENXIO)
                return ERROR_SEM_NOT_FOUND;
            return mapErrno(errno);
        }
        APIRET rc = joinObject(fd, path, ro);
        if (rc == NO_ERROR) {
            *out = fd;
            *rdonly = ro;
            return NO_ERROR;
        }
        close(fd);
        if (rc != RETRY)
            return rc;
    }
    return ERROR_SEM_NOT_FOUND;
}

APIRET newHandle(const char *path, PHEV phev, bool create, bool posted)
{
    if (!reservePages())
        return ERROR_NOT_ENOUGH_MEMORY;
    int idx = reserveSlot();
    if (idx < 0)
        return ERROR_TOO_MANY_HANDLES;
    Slot &s = slots[idx];
    int fd = -1;
    bool rdonly = false;
    APIRET rc = create ? createObject(path, posted, &fd)
                       : openObject(path, &fd, &rdonly);
    if (rc != NO_ERROR) {
        freeSlot(s, true);
        return rc;
    }
    memcpy(s.path, path, strlen(path) + 1);
    s.fd = fd;
    s.owner = getpid();
    if (!mapObject(slotObject(idx, rdonly), fd, rdonly)) {
        rc = mapErrno(errno);
        releaseSlot(idx, rdonly, 0);
        return rc;
    }
    uint32_t tag = s.tag.load(std::memory_order_relaxed);
    tag = (tag & ~SLOT_STATE) | SLOT_OPEN | (rdonly ? SLOT_RDONLY : 0);
    s.tag.store(tag, std::memory_order_release);
    setProcessHooks();
    *phev = (tag & ~(SLOT_GEN_ONE - 1)) | static_cast<uint32_t>(idx + 1);
    return NO_ERROR;
}

bool isPosted(uint32_t w, uint32_t gen)
{
    return (w & COUNT_MASK) != 0 || (w & GEN_MASK) != gen;
}

// Read-only views cannot set WAITERS, so they sleep in slices and rely on
// the count and generation.
const timespec *sleepUntil(const Ref &ref, const timespec *deadline,
                           timespec *slice)
{
    if (!ref.rdonly)
        return deadline;
    *slice = monoAfter(READONLY_SLICE_MS);
    return deadline != nullptr && before(*deadline, *slice) ? deadline : slice;
}

APIRET blockUntilPosted(const Ref &ref, uint32_t w, ULONG timeout)
{
    std::atomic_ref<uint32_t> word(ref.obj->state);
    timespec deadline;
    const timespec *until = nullptr;
    if (timeout != SEM_INDEFINITE_WAIT) {
        deadline = monoAfter(timeout);
        until = &deadline;
    }
    uint32_t gen = w & GEN_MASK;
    for (;;) {
        if (isPosted(w, gen))
            return NO_ERROR;
        if (until != nullptr && reached(deadline))
            return ERROR_TIMEOUT;
        if (!ref.rdonly && (w & WAITERS) == 0) {
            if (!word.compare_exchange_weak(w, w | WAITERS))
                continue;
            w |= WAITERS;
        }
        timespec slice;
        // Any return (wake, signal, timeout, changed word) is checked below.
        futexWait(&ref.obj->state, w, sleepUntil(ref, until, &slice));
        if (slots[ref.idx].tag.load() != ref.tag)
            return ERROR_INVALID_HANDLE; // closed by another thread
        w = word.load(std::memory_order_acquire);
    }
}

} // namespace

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    if (phev == nullptr || (flAttr & ~static_cast<ULONG>(DC_SEM_SHARED)) != 0)
        return ERROR_INVALID_PARAMETER;
    char path[PATH_LIMIT + 1];
    APIRET rc = objectPath(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    return newHandle(path, phev, true, fState != FALSE);
}

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    if (phev == nullptr || *phev != 0)
        return ERROR_INVALID_PARAMETER;
    char path[PATH_LIMIT + 1];
    APIRET rc = objectPath(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    return newHandle(path, phev, false, false);
}

APIRET DosCloseEventSem(HEV hev)
{
    Ref ref;
    if (!lookup(hev, ref))
        return ERROR_INVALID_HANDLE;
    uint32_t busy = (ref.tag & ~SLOT_STATE) | SLOT_BUSY;
    if (!slots[ref.idx].tag.compare_exchange_strong(ref.tag, busy))
        return ERROR_INVALID_HANDLE; // another thread closed it first
    releaseSlot(ref.idx, ref.rdonly, -1);
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev)
{
    Ref ref;
    if (APIRET rc = lookupWritable(hev, ref); rc != NO_ERROR)
        return rc;
    std::atomic_ref<uint32_t> word(ref.obj->state);
    uint32_t old = word.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        uint32_t count = old & COUNT_MASK;
        if (count == COUNT_MASK)
            return ERROR_TOO_MANY_POSTS;
        next = count != 0 ? old + 1 : ((old & GEN_MASK) + GEN_ONE) | 1;
    } while (!word.compare_exchange_weak(old, next));
    // Only a sleeper costs a system call.
    if ((old & WAITERS) != 0)
        futexWake(&ref.obj->state);
    return (old & COUNT_MASK) == 0 ? NO_ERROR : ERROR_ALREADY_POSTED;
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt)
{
    Ref ref;
    if (APIRET rc = lookupWritable(hev, ref); rc != NO_ERROR)
        return rc;
    std::atomic_ref<uint32_t> word(ref.obj->state);
    uint32_t old = word.load(std::memory_order_relaxed);
    do {
        if ((old & COUNT_MASK) == 0)
            return ERROR_ALREADY_RESET;
    } while (!word.compare_exchange_weak(old, old & ~COUNT_MASK));
    if (pulPostCt != nullptr)
        *pulPostCt = old & COUNT_MASK;
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    Ref ref;
    if (!lookup(hev, ref))
        return ERROR_INVALID_HANDLE;
    uint32_t w = std::atomic_ref<uint32_t>(ref.obj->state).load();
    if ((w & COUNT_MASK) != 0)
        return NO_ERROR;
    if (ulTimeout == SEM_IMMEDIATE_RETURN)
        return ERROR_TIMEOUT;
    // Counted before the tag is checked again, so a closer either sees us
    // or we see it closed.
    Slot &s = slots[ref.idx];
    s.waiters.fetch_add(1);
    APIRET rc = s.tag.load() == ref.tag ? blockUntilPosted(ref, w, ulTimeout)
                                         : ERROR_INVALID_HANDLE;
    s.waiters.fetch_sub(1);
    return rc;
}

APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt)
{
    Ref ref;
    if (!lookup(hev, ref))
        return ERROR_INVALID_HANDLE;
    if (pulPostCt == nullptr)
        return ERROR_INVALID_PARAMETER;
    *pulPostCt = std::atomic_ref<uint32_t>(ref.obj->state).load() & COUNT_MASK;
    return NO_ERROR;
}
