// sem_handles.cpp - handle slots, their users, the calls that make and
// close a handle, and the process's end and forks.

#include "sem_handles.h"
#include "sem_watcher.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>
#include <unistd.h>

namespace {

// Slot tag: state in bits 0-1, users in bits 2-17, generation above.  A
// handle: the generation above the slot's number + 1, in 7 bits.
constexpr uint64_t FREE = 0, BUSY = 1, OPEN = 2, CLOSING = 3, STATE = 3;
constexpr uint64_t USER_ONE = 1u << 2, USERS = 0xffffull << 2;
constexpr int GEN_SHIFT = 18, SLOT_BITS = 7, MAX_HANDLES = 64;
constexpr uint64_t GEN_ONE = 1ull << GEN_SHIFT;
constexpr uint64_t GEN_LAST = (1ull << (32 - SLOT_BITS)) - 1;
constexpr int EXIT_PATIENCE_MS = 100;

SemHandle slots[MAX_HANDLES]; // BUSY: being set up or left
std::mutex layerLock;
pid_t tablePid; // the process the table belongs to, once it has one
thread_local uint16_t myUses[MAX_HANDLES];
// The layer's locks this thread holds: what its signal handlers close
// meanwhile (leftOver) is left once it holds none.
thread_local int locksHeld;
thread_local std::atomic<bool> leftOver;

HEV handleOf(const SemHandle& h, uint64_t tag)
{
    return static_cast<HEV>((tag >> GEN_SHIFT) << SLOT_BITS | (&h - slots + 1));
}

// Whoever sees the closing slot without users first leaves the object,
// unless it interrupted its own thread inside the layer's locks.
void finishIfLast(SemHandle& h)
{
    uint64_t tag = h.tag.load(std::memory_order_acquire);
    if ((tag & (STATE | USERS)) != CLOSING) // or in use
        return;
    if (locksHeld > 0) {
        leftOver.store(true, std::memory_order_relaxed);
        return;
    }
    if (!h.tag.compare_exchange_strong(tag, (tag & ~STATE) | BUSY))
        return;
    if (int id = h.watch.exchange(-1); id >= 0)
        semUnwatch(id);
    LayerLock guard;
    semLeave(h.link, h.path.text);
    h.tag.store(tag & ~STATE, std::memory_order_release);
}

// A user itself, so that the link it wakes through is not left under it.
APIRET closeSlot(HEV hev, int patienceMs)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    SemHandle& h = *use;
    // In use, the slot is open, or closing by another thread's close.
    if ((h.tag.fetch_or(CLOSING, std::memory_order_acq_rel) & STATE) != OPEN)
        return ERROR_INVALID_HANDLE;
    // Every waiting thread here, and its waits elsewhere, look again.
    if (semWakeAll != nullptr)
        semWakeAll();
    semWakeWord(semWord(h.link));
    // A signal handler's, left when the interrupted thread is done with it.
    if (myUses[&h - slots] > 1 || locksHeld > 0)
        return NO_ERROR;
    // At exit only so long, since the kernel lets go of it all.
    int ms = 0;
    while ((h.tag.load(std::memory_order_acquire) & USERS) != USER_ONE &&
           (patienceMs < 0 || ms++ < patienceMs))
        pauseOneMs();
    return NO_ERROR;
}

// The forking thread is the child's only one: what other threads were
// setting up or closing is given up.  The child owns nothing.
void takeOverInChild()
{
    tablePid = getpid();
    locksHeld = 0;
    new (&layerLock) std::mutex;
    semFilesInChild();
    if (semWatcherInChild != nullptr)
        semWatcherInChild();
    for (SemHandle& h : slots) {
        uint64_t tag = h.tag;
        bool open = (tag & STATE) == OPEN;
        h.watch = -1;
        h.learnt = 0;
        h.link.owner = false; // a free slot's link is empty
        if (!open && h.link.file != nullptr)
            semLeave(h.link, h.path.text);
        h.tag = tag & ~(open ? USERS : STATE | USERS);
    }
}

// The process's hooks, set at its first create or open.  A child made
// without fork handlers (_Fork) shares its parent's descriptions and
// locks: it takes the table over as fork() does, or its close would give
// up the parent's hold and remove the name.
void adoptIfForked()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        tablePid = getpid();
        // Like OS/2, exit() closes the process's semaphores.
        (void)atexit([] {
            adoptIfForked();
            for (SemHandle& h : slots) {
                uint64_t tag = h.tag.load(std::memory_order_acquire);
                if ((tag & STATE) == OPEN)
                    (void)closeSlot(handleOf(h, tag), EXIT_PATIENCE_MS);
            }
        });
        (void)pthread_atfork(LayerLock::lock, LayerLock::unlock,
                             takeOverInChild);
    });
    if (tablePid != getpid())
        takeOverInChild();
}

// A new handle of name's semaphore, created (posted or not) or opened.
APIRET newHandle(PCSZ name, bool create, bool posted, PHEV phev)
{
    adoptIfForked();
    SemPath path;
    if (APIRET rc = semPathOf(name, path); rc != NO_ERROR)
        return rc;
    for (SemHandle& h : slots) {
        uint64_t tag = h.tag.load(std::memory_order_relaxed);
        if ((tag & STATE) != FREE || (tag >> GEN_SHIFT) >= GEN_LAST ||
            !h.tag.compare_exchange_strong(tag, tag + GEN_ONE + BUSY))
            continue;
        APIRET rc = create ? semCreate(path, posted, h.link)
                           : semOpen(path, h.link);
        if (rc != NO_ERROR) {
            h.tag.store(tag + GEN_ONE, std::memory_order_release);
            return rc;
        }
        h.path = path;
        h.learnt.store(0, std::memory_order_relaxed);
        h.tag.store(tag + GEN_ONE + OPEN, std::memory_order_release);
        *phev = handleOf(h, tag + GEN_ONE);
        return NO_ERROR;
    }
    return ERROR_TOO_MANY_HANDLES;
}

} // namespace

void LayerLock::lock()
{
    locksHeld++;
    layerLock.lock();
}

void LayerLock::unlock()
{
    layerLock.unlock();
    if (--locksHeld == 0 && leftOver.exchange(false, std::memory_order_relaxed))
        for (SemHandle& h : slots)
            finishIfLast(h);
}

HandleUse::HandleUse(HEV hev)
{
    uint32_t idx = (hev & ((1u << SLOT_BITS) - 1)) - 1;
    if (idx >= MAX_HANDLES)
        return;
    SemHandle& h = slots[idx];
    uint64_t named = uint64_t{hev >> SLOT_BITS} << GEN_SHIFT | OPEN;
    uint64_t tag = h.tag.load(std::memory_order_acquire);
    do {
        if ((tag & ~USERS) != named || (tag & USERS) == USERS)
            return;
    } while (!h.tag.compare_exchange_weak(tag, tag + USER_ONE,
                                          std::memory_order_acquire));
    myUses[idx]++;
    handle = &h;
}

HandleUse::~HandleUse()
{
    if (handle == nullptr)
        return;
    myUses[handle - slots]--;
    handle->tag.fetch_sub(USER_ONE, std::memory_order_acq_rel);
    finishIfLast(*handle);
}

bool HandleUse::closed() const
{
    return (handle->tag.load(std::memory_order_acquire) & STATE) != OPEN;
}

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    if (phev == nullptr || (flAttr & ~static_cast<ULONG>(DC_SEM_SHARED)) != 0)
        return ERROR_INVALID_PARAMETER;
    return newHandle(pszName, true, fState != FALSE, phev);
}

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    if (phev == nullptr || *phev != 0)
        return ERROR_INVALID_PARAMETER;
    return newHandle(pszName, false, false, phev);
}

APIRET DosCloseEventSem(HEV hev)
{
    // No handle yet: nothing to adopt, and no pthread_once in a handler.
    if (tablePid != 0)
        adoptIfForked();
    return closeSlot(hev, -1);
}
