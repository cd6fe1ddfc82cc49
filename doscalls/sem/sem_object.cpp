// sem_object.cpp - the state of a semaphore's object, and leaving it.

#include "sem_object.h"
#include "file_lock.h"
#include "proc_fd.h"
#include "sem_file.h"
#include "sem_owned.h"
#include "sem_wake.h"

#include <atomic>
#include <bit>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::atomic_ref<uint64_t> stateOf(SemObject* obj)
{
    return std::atomic_ref<uint64_t>(obj->state);
}

// A post that finds it reset: a new generation, the owner's too when an
// owner lives.
uint64_t firstPost(uint64_t old, bool heard)
{
    uint64_t next = (old & (SEM_SEQ_MASK | SEM_REPLACED | SEM_HEARD_MASK)) |
                    ((old + SEM_GEN_ONE) & SEM_GEN_MASK) | SEM_POSTED |
                    SEM_COUNT_ONE;
    if (heard)
        next = (next & ~SEM_HEARD_MASK) |
               ((old + SEM_HEARD_ONE) & SEM_HEARD_MASK);
    return next;
}

const uint32_t* wordOf(const SemObject* obj)
{
    auto* halves = reinterpret_cast<const uint32_t*>(&obj->state);
    return std::endian::native == std::endian::little ? halves : halves + 1;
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

void semLeave(SemLink& link, const char* path)
{
    if (link.owner)
        (void)lockByte(link.fd.get(), LockKind::PROCESS, F_UNLCK, OWNER_BYTE);
    unmapObject(link.obj);
    // Give up the read lock before asking for the exclusive one, so that
    // two last holders cannot keep the name for each other.
    if (link.writable &&
        lockByte(link.fd.get(), LockKind::OFD, F_UNLCK, HOLDERS_BYTE) == 0)
        (void)removeIfUnheld(link.fd.get(), path);
    if (link.owner) {
        semDisown(link.fd.get());
        link.fd.reset();
    } else {
        semDrop(link.fd);
    }
    link = SemLink{};
}

void semForget(SemLink& link)
{
    unmapObject(link.obj);
    link = SemLink{};
}

uint64_t semState(const SemLink& link)
{
    return stateOf(link.obj).load(std::memory_order_acquire);
}

const uint32_t* semWord(const SemLink& link)
{
    return wordOf(link.obj);
}

bool semOwnerLives(const SemLink& link)
{
    if (isReplaced(semState(link)))
        return false;
    return link.owner || ownerLockHeld(link.fd.get());
}

APIRET semPost(const SemLink& link)
{
    // Another writer's post while no owner lives is no news of the owner.
    bool heard = semOwnerLives(link);
    auto word = stateOf(link.obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        ULONG count = postCount(old);
        if (count == SEM_COUNT_MAX)
            return ERROR_TOO_MANY_POSTS;
        next = count != 0 ? old + SEM_COUNT_ONE : firstPost(old, heard);
    } while (!word.compare_exchange_weak(old, next));
    if (postCount(old) != 0)
        return ERROR_ALREADY_POSTED;
    // Should we die before this, the close of our descriptor wakes them.
    semWakeWord(semWord(link));
    return NO_ERROR;
}

APIRET semReset(const SemLink& link, ULONG* count)
{
    auto word = stateOf(link.obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    do {
        if (postCount(old) == 0)
            return ERROR_ALREADY_RESET;
    } while (!word.compare_exchange_weak(old, old & ~SEM_RESET_MASK));
    *count = postCount(old);
    semWakeWord(semWord(link)); // for waits on any change
    return NO_ERROR;
}

void semWakeWaiters(const SemLink& link)
{
    semWakeAll();
    semWakeWord(semWord(link)); // for waits that look again instead
}

void semSetOwnersState(SemObject* obj, bool posted)
{
    auto word = stateOf(obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    uint64_t next;
    do
        next = posted ? firstPost(old & ~SEM_RESET_MASK, true)
                      : old & ~SEM_RESET_MASK;
    while (!word.compare_exchange_weak(old, next));
    semWakeWord(wordOf(obj));
}

void semAnnounceOwner(SemObject* obj)
{
    auto word = stateOf(obj);
    uint64_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(
        old, (old & ~SEM_SEQ_MASK) | ((old + SEM_SEQ_ONE) & SEM_SEQ_MASK)))
        ;
    semWakeWord(wordOf(obj));
}

bool semMarkReplaced(int fd)
{
    SemObject* obj = mapObject(fd, true);
    if (obj == nullptr)
        return false;
    stateOf(obj).fetch_or(SEM_REPLACED);
    semWakeWord(wordOf(obj));
    unmapObject(obj);
    return true;
}

bool semReopenInChild(SemLink& link, const char* path)
{
    int access = link.writable ? O_RDWR : O_RDONLY;
    // The magic link itself must be followed here: no O_NOFOLLOW.
    Fd fd = openFd(ProcFdPath(link.fd.get()).text,
                   access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd && errno == ENOENT) { // no /proc: the name, if still ours
        fd = openFd(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd && !sameFile(fd.get(), link.fd.get()))
            fd.reset();
    }
    bool ok = fd &&
              lockByte(fd.get(), LockKind::OFD, F_RDLCK, HOLDERS_BYTE) == 0;
    int prot = link.writable ? PROT_READ | PROT_WRITE : PROT_READ;
    ok = ok && mmap(link.obj, sizeof(SemObject), prot, MAP_SHARED | MAP_FIXED,
                    fd.get(), 0) != MAP_FAILED;
    ok = ok && dup3(fd.get(), link.fd.get(), O_CLOEXEC) >= 0;
    link.owner = false;
    if (!ok) {
        unmapObject(link.obj);
        link = SemLink{};
    }
    return ok;
}
