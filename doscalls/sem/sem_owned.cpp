// sem_owned.cpp - owned files and parked descriptors.

#include "sem_owned.h"
#include "file_lock.h"

#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

namespace {

constexpr int MAX_OWNED = 64;
constexpr int MAX_PARKED = 64;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

struct Parked {
    FileId file;
    Fd fd;
};

std::mutex lock;
FileId owned[MAX_OWNED];
int ownedCount;
Parked parked[MAX_PARKED];

bool idOf(int fd, FileId& id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

bool isOwned(const FileId& id)
{
    for (int i = 0; i < ownedCount; i++)
        if (owned[i] == id)
            return true;
    return false;
}

// A child owns nothing; what it inherited is no lock of its own.
void forgetInChild()
{
    new (&lock) std::mutex;
    ownedCount = 0;
    for (Parked& p : parked)
        p.fd.reset();
}

void hookFork()
{
    (void)pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); },
                         forgetInChild);
}

} // namespace

bool semOwn(int fd)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, hookFork);
    FileId id;
    if (!idOf(fd, id))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (ownedCount == MAX_OWNED)
        return false;
    owned[ownedCount++] = id;
    return true;
}

void semDisown(int fd)
{
    FileId id;
    if (!idOf(fd, id))
        return;
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < ownedCount; i++)
        if (owned[i] == id) {
            owned[i] = owned[--ownedCount];
            break;
        }
    if (isOwned(id))
        return;
    for (Parked& p : parked)
        if (p.fd && p.file == id)
            p.fd.reset();
}

void semDrop(Fd& fd)
{
    FileId id;
    std::lock_guard<std::mutex> guard(lock);
    if (ownedCount > 0 && idOf(fd.get(), id) && isOwned(id))
        for (Parked& p : parked)
            if (!p.fd) {
                (void)unlockDescription(fd.get()); // parked is no holder
                p = {id, std::move(fd)};
                return;
            }
    fd.reset(); // parking full: the lock may go, never the descriptor limit
}

// An O_PATH descriptor looks without counting as an open of the file:
// its close drops no process lock.
Fd semParkedFor(const char* path)
{
    FileId id;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (ownedCount == 0)
            return Fd();
    }
    Fd probe = openFd(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!probe || !idOf(probe.get(), id))
        return Fd();
    std::lock_guard<std::mutex> guard(lock);
    for (Parked& p : parked)
        if (p.fd && p.file == id)
            return std::move(p.fd);
    return Fd();
}
