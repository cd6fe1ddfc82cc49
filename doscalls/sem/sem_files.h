// sem_files.h - the semaphore files this process has open, and which of
// them it owns.
//
// The owner's lock is a process lock (sem_object.h), which any close of a
// descriptor of its file in this process would drop.  So the handles of a
// file share one entry and descriptor, closed with its last handle, all
// under the LayerLock.  While the process owns a file, an open looks first
// through an O_PATH descriptor, whose close drops no lock, and opens again
// only the very file it looked at when that is not an owned one.
#ifndef DOSCALLS_SEM_FILES_H
#define DOSCALLS_SEM_FILES_H

#include "clock.h"
#include "fd.h"
#include "sem_name.h"
#include "sem_object.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

struct SemFile {
    dev_t dev = 0;
    ino_t ino = 0;
    Fd fd;
    SemObject* obj = nullptr; // mapped once it is known to be ours
    bool writable = false;    // opened read-write
    uid_t euid = 0;           // by this effective user
    bool held = false;        // our read lock on the holders' byte
    bool owned = false;       // our process lock on the owner's byte
    unsigned seq = 0;         // whose byte that is
    int uses = 0;
};

// One handle's use of a file; the owner's handle is the owner.  A child
// that dropped its parent's user shares a read-write descriptor, but may
// not post: writable is the handle's own.
struct SemLink {
    SemFile* file = nullptr;
    bool owner = false;
    bool writable = false;
};

// The layer's one lock, held by this thread for a scope.  A close that a
// signal handler makes meanwhile, of any handle, cannot take it: it
// returns at once, and the handle is left when the thread lets go.
class LayerLock {
public:
    LayerLock() { lock(); }
    ~LayerLock() { unlock(); }
    LayerLock(const LayerLock&) = delete;
    LayerLock& operator=(const LayerLock&) = delete;

    // Also across fork().
    static void lock();
    static void unlock();
};

// The file at path with one more use: the one open here, or opened now,
// read-write where we may, and what it is now in st.  Null with errno.
SemFile* semFileAt(const char* path, struct stat& st);

// A file made here, under no name yet, with one use.
SemFile* semFileAdopt(Fd fd);

// The file is writable for us as we are now, effective user euid.
bool semFileWritable(const SemFile& f, uid_t euid);

// Our hold of the file and its mapping, taken when it has none;
// SEM_AGAIN when path (null for a file under no name) no longer names it.
APIRET semFileJoin(SemFile& f, const char* path);

// The lock of the owner of sequence seq, taken; false with errno.
bool semFileOwn(SemFile& f, unsigned seq);

// One use less; the last gives up the owner's lock, unmaps, gives up the
// hold (removing the name at path when nobody else holds it) and closes.
void semFileRelease(SemFile* f, const char* path);

// What a try gives when the name changed under us; no OS/2 code has it.
constexpr APIRET SEM_AGAIN = 0xffffffff;

// Tries at the file at path, each under the lock: tryIt(its entry, its
// stat), or tryIt(nullptr, st) when there is none; what cannot be a
// semaphore gives notThere, and the file is let go unless link took it.
// SEM_AGAIN tries at once, then after short pauses: no lock is awaited.
template <typename TryIt>
APIRET semSettle(const char* path, SemLink& link, APIRET notThere, TryIt tryIt)
{
    for (int i = 0; i < 200; i++) {
        APIRET rc;
        {
            LayerLock guard;
            struct stat st;
            SemFile* f = semFileAt(path, st);
            int e = errno;
            if (f != nullptr || e == ENOENT)
                rc = tryIt(f, st);
            else if (e == ELOOP || e == EISDIR || e == ENXIO)
                rc = notThere;
            else
                rc = semErrno(e);
            if (f != nullptr && link.file != f)
                semFileRelease(f, path);
        }
        if (rc != SEM_AGAIN)
            return rc;
        if (i >= 3)
            pauseOneMs();
    }
    return notThere;
}

// A handle's link let go: its ownership first, which wakes the object's
// waiters in every process, then its use of the file.
void semLeave(SemLink& link, const char* path);

// What the calls ask of a link's object.
inline uint64_t semState(const SemLink& link)
{
    return semLoad(link.file->obj);
}

inline const uint32_t* semWord(const SemLink& link)
{
    return semWord(link.file->obj);
}

// The state word and whether the owner it names lives, which it does
// exactly while its byte is locked (sem_object.h): the pair is that
// word's, however late the probe.
inline uint64_t semStateWithOwner(const SemLink& link, bool& lives)
{
    uint64_t word = semState(link);
    lives = link.owner || ownerLives(link.file->fd.get(), ownerSeq(word));
    return word;
}

// The object's file has no name left (replaced or removed), and this
// handle is not its owner's: once no owner lives, none will come back.
inline bool semUnnamed(const SemLink& link)
{
    struct stat st;
    return !link.owner && fstat(link.file->fd.get(), &st) == 0 &&
           st.st_nlink == 0;
}

// The object of a new handle's link: created (sem_create.cpp) or opened
// (sem_open.cpp).  Fills link on NO_ERROR only.
APIRET semCreate(const SemPath& path, bool posted, SemLink& link);
APIRET semOpen(const SemPath& path, SemLink& link);

// In a child: descriptions of its own at the same descriptors, owned by
// nobody.
void semFilesInChild();

#endif
