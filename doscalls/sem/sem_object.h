// sem_object.h - a named event semaphore's object: the file every holder
// maps, its state word, its locks, and who owns it.
//
// The file holds a magic, a layout version and one 64-bit state word,
// changed only by compare-and-swap.  From the low bits up:
//
//   generation   posts that found it reset, 22 bits
//   posted       1 bit
//   unreported   1 bit: a new owner made it reset and has neither posted
//                nor reset it since
//   owners       the owner sequence, bumped by each new owner, 7 bits
//   left         1 bit, flipped when an owner gives its lock up in a close,
//                which no other event tells a waiter about to sleep
//   heard        the owner's own posts that found it reset, 16 bits
//   count        posts since the last reset, 16 bits
//
// Byte locks on the file say who holds and who owns it; none is ever
// waited for:
//
//   byte 0      an OFD read lock per holding process; the last holder
//               removes the name under the OFD write lock, which it gets
//               only when nobody else holds
//   byte 1      an OFD write lock while a creator takes the object over:
//               creators exclude each other
//   byte 2 + s  a process write lock while the owner of sequence s lives
//
// The protocol.  A creator builds a new object complete, its owner's lock
// held, before it links it under the name: nobody sees it half made or
// without its owner.  A takeover, under byte 1, reads the sequence s of
// the word; its owner has ended when nobody write-locks byte 2 + s.  The
// taker locks byte 2 + s + 1 first, then sets the word to its own state
// with sequence s + 1, in one change: the owner the word names lives
// exactly while its byte is locked, so a waiter that reads the word and
// then probes that byte always pairs a state with its own owner, and a
// taker that dies between the two steps leaves the old, ended owner.
// The kernel drops a process lock when the owner gives it up, closes any
// descriptor of the file, execs or ends, however it ends, before the
// close reaches inotify watchers.
//
// Wakes.  The word's low half is the futex word waiters sleep on: every
// change but a post on a posted semaphore changes it, and is followed by
// FUTEX_WAKE, which works across users and read-only mappings.  An owner
// that gives its lock up in a close flips the left bit, since its process
// may keep the file open.  What no word shows (the owner's end, a poster
// killed between its change and its wake, the name's removal) reaches a
// waiting process through its watcher (sem_watcher.h).
#ifndef DOSCALLS_SEM_OBJECT_H
#define DOSCALLS_SEM_OBJECT_H

#include "doscalls.h"

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

struct SemObject {
    uint32_t magic;
    uint32_t version;
    uint64_t state;
};

constexpr uint32_t SEM_MAGIC = 0x4d455332;
constexpr uint32_t SEM_VERSION = 5;
constexpr mode_t SEM_MODE = 0644;

constexpr off_t HOLDERS_BYTE = 0;
constexpr off_t TAKEOVER_BYTE = 1;

constexpr uint64_t SEM_GEN_ONE = 1;
constexpr uint64_t SEM_GEN_MASK = 0x3fffff;
constexpr uint64_t SEM_POSTED = 1ull << 22;
constexpr uint64_t SEM_UNREPORTED = 1ull << 23;
constexpr uint64_t SEM_SEQ_ONE = 1ull << 24;
constexpr uint64_t SEM_SEQ_MASK = 0x7full << 24;
constexpr uint64_t SEM_LEFT = 1ull << 31;
constexpr uint64_t SEM_HEARD_ONE = 1ull << 32;
constexpr uint64_t SEM_HEARD_MASK = 0xffffull << 32;
constexpr uint64_t SEM_COUNT_ONE = 1ull << 48;
constexpr uint64_t SEM_COUNT_MASK = 0xffffull << 48;
constexpr ULONG SEM_COUNT_MAX = 0xffff;

inline ULONG postCount(uint64_t state)
{
    return static_cast<ULONG>(state >> 48);
}

inline unsigned ownerSeq(uint64_t state)
{
    return static_cast<unsigned>((state & SEM_SEQ_MASK) / SEM_SEQ_ONE);
}

// The byte whose process lock the owner of sequence seq holds.
inline off_t ownerByte(unsigned seq)
{
    return 2 + static_cast<off_t>(seq % 128);
}

// A plain waiter that saw `before` is released by `now`: posted, or
// posted and reset again meanwhile.
inline bool postedSince(uint64_t before, uint64_t now)
{
    return postCount(now) != 0 ||
           (now & SEM_GEN_MASK) != (before & SEM_GEN_MASK);
}

// The owner posted it since `before`, finding it reset.
inline bool heardSince(uint64_t before, uint64_t now)
{
    return (now & SEM_HEARD_MASK) != (before & SEM_HEARD_MASK);
}

// ---- The word -----------------------------------------------------------

uint64_t semLoad(const SemObject* obj);
const uint32_t* semWord(const SemObject* obj);

// byOwner: through the owner's handle, which is the owner's report.
APIRET semPost(SemObject* obj, bool byOwner);
APIRET semReset(SemObject* obj, bool byOwner, ULONG* count);

// A new object's first owner; a new owner of an old one in one change,
// with the next sequence; an owner that gave its lock up (the left bit).
void semInitObject(SemObject* obj, bool posted);
void semBeginOwner(SemObject* obj, bool posted);
void semOwnerLeft(SemObject* obj);

// Wakes the word's sleepers in every process.
void semWakeWord(const uint32_t* word);

// ---- The file and its locks ---------------------------------------------

// The file open on fd, whose fstat is st: a semaphore of this layout, one
// of an earlier layout (never read, replaced), or anything else (never
// touched).
enum class FileKind { OURS, OLD, FOREIGN };
FileKind kindOf(int fd, const struct stat& st);

// Group or others may write it: nobody believes it.
inline bool othersMayWrite(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// path names the file dev, ino.
bool namesFile(const char* path, dev_t dev, ino_t ino);

// Under the exclusive lock, and only while path still names the file.
bool removeIfUnheld(int fd, dev_t dev, ino_t ino, const char* path);

// OFD locks belong to an open file description: each handle's own, gone
// with its last descriptor.  Process locks (F_SETLK) belong to the
// process.  -1 with errno (EAGAIN: held).
enum class LockKind { OFD, PROCESS };
int lockByte(int fd, LockKind kind, short type, off_t byte);

// The kind of lock, held through another description or by another
// process, ours included, that keeps a lock of type from byte: F_UNLCK
// for none, -1 when it cannot be told.  A process lock's pid goes to *pid
// (0 when it has none in our pid namespace, -1 for an OFD lock).
int lockInTheWay(int fd, short type, off_t byte, pid_t* pid = nullptr);

// The owner of sequence seq lives; its lock's pid to *pid.
bool ownerLives(int fd, unsigned seq, pid_t* pid = nullptr);

// The code for a failed system call on a semaphore.
APIRET semErrno(int e);

#endif
