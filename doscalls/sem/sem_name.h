// sem_name.h - where the object behind a semaphore's name lives.
//
// A name that has a publisher (sem_trust.h) lives in that publisher's
// directory, /run/doscalls/USER/, which only the publisher and root may
// write: nothing anybody else makes can be at that name.  Any other name
// lives in /dev/shm, where each user believes only his own objects and
// root's.  The file's name is "sem32." and the rest of the semaphore's
// name, case folded, with '%' and '/' escaped.
#ifndef DOSCALLS_SEM_NAME_H
#define DOSCALLS_SEM_NAME_H

#include "doscalls.h"

#include <cstddef>

#include <sys/types.h>

constexpr char SEM_DIR[] = "/dev/shm";
constexpr char SEM_PUBLISHED_DIR[] = "/run/doscalls";
constexpr size_t SEM_NAME_MAX = 255;

// "sem32.rest" for "\SEM32\Rest".
struct SemLeaf {
    char text[SEM_NAME_MAX + 1];
};

// The publisher's directory: as it should be, missing, or one that
// somebody else than the publisher or root may change.
enum class SemDir { GOOD, MISSING, UNTRUSTED };

struct SemPath {
    char text[SEM_NAME_MAX + 128]; // the directory, '/', the leaf
    size_t dirLength = 0;
    bool published = false;
    uid_t publisher = 0;
    SemDir dir = SemDir::GOOD;
};

// ERROR_INVALID_NAME or ERROR_FILENAME_EXCED_RANGE when the name cannot
// be one.
APIRET semLeafOf(PCSZ name, SemLeaf& leaf);

// The leaf in its directory, after a look at the publisher files and the
// publisher's directory.
APIRET semPathOf(PCSZ name, SemPath& path);

// What is wrong with a published name's directory: NO_ERROR,
// ERROR_PATH_NOT_FOUND (missing) or ERROR_ACCESS_DENIED (not to be trusted).
APIRET semDirError(const SemPath& path);

// For tests: another directory in place of SEM_PUBLISHED_DIR (null: that).
void semSetPublishedDir(const char* dir);

#endif
