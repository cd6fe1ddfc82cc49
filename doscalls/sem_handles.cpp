// sem_handles.cpp - handle slots, their users, and the process's end and
// forks.

#include "sem_handles.h"
#include "sem_wake.h"

#include <cstdlib>
#include <ctime>

#include <pthread.h>

namespace {

// Slot tag: state in bits 0-1, users in bits 2-15, generation above.
constexpr uint32_t FREE = 0;
constexpr uint32_t BUSY = 1; // being set up, or retired for good
constexpr uint32_t OPEN = 2;
constexpr uint32_t CLOSING = 3;
constexpr uint32_t STATE = 3;
constexpr uint32_t USER_ONE = 1u << 2;
constexpr uint32_t USERS = 0x3fffu << 2;
constexpr uint32_t GEN_ONE = 1u << 16;

constexpr int MAX_HANDLES = 64;
constexpr int EXIT_PATIENCE_MS = 100;

SemHandle slots[MAX_HANDLES];
std::atomic<uint32_t> nextSlot;

SemHandle* slotOf(HEV hev)
{
    uint32_t idx = (hev & 0xffff) - 1;
    return idx < MAX_HANDLES ? &slots[idx] : nullptr;
}

bool names(uint32_t tag, HEV hev)
{
    return (tag & STATE) == OPEN && (tag >> 16) == (hev >> 16);
}

SemHandle* reserve()
{
    uint32_t start = nextSlot.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < MAX_HANDLES; i++) {
        SemHandle& h = slots[(start + i) % MAX_HANDLES];
        uint32_t tag = h.tag.load(std::memory_order_relaxed);
        if ((tag & STATE) == FREE &&
            h.tag.compare_exchange_strong(tag, tag | BUSY))
            return &h;
    }
    return nullptr;
}

void release(SemHandle& h)
{
    uint32_t tag = h.tag.load(std::memory_order_relaxed);
    h.tag.store((tag & ~(STATE | USERS)) + GEN_ONE, std::memory_order_release);
}

// Waiters were woken to see the close; the other calls are short.
bool usersLeft(SemHandle& h, int patienceMs)
{
    for (int ms = 0; (h.tag.load() & USERS) != 0; ms++) {
        if (patienceMs >= 0 && ms >= patienceMs)
            return false;
        timespec pause = {0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    return true;
}

APIRET closeSlot(SemHandle& h, HEV hev, int patienceMs)
{
    uint32_t tag = h.tag.load(std::memory_order_acquire);
    do {
        if (!names(tag, hev))
            return ERROR_INVALID_HANDLE; // another thread closed it first
    } while (!h.tag.compare_exchange_weak(tag, (tag & ~STATE) | CLOSING));
    semWakeAll();
    semWakeWord(h.link); // for waits that look again instead
    if (!usersLeft(h, patienceMs))
        return NO_ERROR; // at exit: the kernel lets go of it all
    bool reusable = semLeave(h.link, h.path.text);
    h.watched.store(false, std::memory_order_relaxed);
    if (reusable)
        release(h);
    else
        h.tag.store((tag & ~(STATE | USERS)) | BUSY); // retired for good
    return NO_ERROR;
}

HEV handleOf(const SemHandle& h, uint32_t tag)
{
    return (tag & ~(GEN_ONE - 1)) | static_cast<uint32_t>(&h - slots + 1);
}

// Like OS/2, a process that ends through exit() closes its semaphores.
void closeAtExit()
{
    for (SemHandle& h : slots) {
        uint32_t tag = h.tag.load(std::memory_order_acquire);
        if ((tag & STATE) == OPEN)
            (void)closeSlot(h, handleOf(h, tag), EXIT_PATIENCE_MS);
    }
}

// The forking thread is the child's only one; what other threads were
// setting up or closing is lost with them.
void takeOverInChild()
{
    for (SemHandle& h : slots) {
        uint32_t tag = h.tag.load(std::memory_order_relaxed);
        bool keep = (tag & STATE) == OPEN && semReopenInChild(h.link);
        h.watched.store(false, std::memory_order_relaxed);
        if (keep)
            h.tag.store(tag & ~USERS);
        else if ((tag & STATE) != FREE)
            h.tag.store((tag & ~(STATE | USERS)) | BUSY);
    }
}

void hookProcess()
{
    (void)atexit(closeAtExit);
    (void)pthread_atfork(nullptr, nullptr, takeOverInChild);
}

void setProcessHooks()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, hookProcess);
}

} // namespace

HandleUse::HandleUse(HEV hev)
{
    SemHandle* h = slotOf(hev);
    if (h == nullptr)
        return;
    uint32_t tag = h->tag.load(std::memory_order_acquire);
    do {
        if (!names(tag, hev) || (tag & USERS) == USERS)
            return;
    } while (!h->tag.compare_exchange_weak(tag, tag + USER_ONE,
                                           std::memory_order_acquire));
    handle = h;
}

HandleUse::~HandleUse()
{
    if (handle != nullptr)
        handle->tag.fetch_sub(USER_ONE, std::memory_order_release);
}

bool HandleUse::closed() const
{
    return (handle->tag.load(std::memory_order_acquire) & STATE) != OPEN;
}

APIRET semHandleNew(const SemPath& path, bool create, bool posted, PHEV phev)
{
    setProcessHooks();
    SemHandle* h = reserve();
    if (h == nullptr)
        return ERROR_TOO_MANY_HANDLES;
    APIRET rc = create ? semCreate(path.text, posted, h->link)
                       : semOpen(path.text, h->link);
    if (rc != NO_ERROR) {
        release(*h);
        return rc;
    }
    h->path = path;
    uint32_t tag = (h->tag.load(std::memory_order_relaxed) & ~STATE) | OPEN;
    h->tag.store(tag, std::memory_order_release);
    *phev = handleOf(*h, tag);
    return NO_ERROR;
}

APIRET semHandleClose(HEV hev)
{
    SemHandle* h = slotOf(hev);
    return h == nullptr ? ERROR_INVALID_HANDLE : closeSlot(*h, hev, -1);
}
