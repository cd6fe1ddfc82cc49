// sem_name.h - where the object behind a semaphore's name lives, who
// publishes it, and whom a client believes.
//
// A name that has a publisher lives in that publisher's directory,
// /run/doscalls/USER/, which only the publisher and root may write:
// nothing anybody else makes can be at that name.  Any other name lives in
// /dev/shm, where each user believes only his own objects and root's.  The
// file's name is "sem32." and the rest of the semaphore's name, case
// folded, with '%' and '/' escaped.
//
// Publishers are named in files "*.conf" of the directories below, read
// in the order of their file names; a file in an earlier directory hides
// one of the same name in a later one (a link to /dev/null hides it for
// good).  Each line is a semaphore's name and a user, a name or a number,
// separated by blanks; '#' starts a comment line.  The first line for a
// name counts; a later one is ignored.
//
//   # /usr/lib/doscalls/publishers.d/dcd_tracker.conf
//   \sem32\dcd_tracker  dcd_tracker
//
// A file or directory that another user than root (or the caller) may
// write is ignored, as is a file longer than SEM_PUBLISHERS_MAX, one that
// is not a regular file, the files beyond the 64th, and a line that is
// malformed or names a user that does not exist; each says so in one line
// on standard error, once per process.
#ifndef DOSCALLS_SEM_NAME_H
#define DOSCALLS_SEM_NAME_H

#include "doscalls.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

constexpr char SEM_DIR[] = "/dev/shm";
constexpr char SEM_PUBLISHED_DIR[] = "/run/doscalls";
constexpr size_t SEM_NAME_MAX = 255;

// "sem32.rest" for "\SEM32\Rest".
struct SemLeaf {
    char text[SEM_NAME_MAX + 1];
};

struct SemPath {
    char text[SEM_NAME_MAX + 128]; // the directory, '/', the leaf
    size_t dirLength = 0;
    bool published = false;
    uid_t publisher = 0;
    APIRET dirError = NO_ERROR; // as semDirError tells it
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

// ---- Publishers --------------------------------------------------------

constexpr const char* SEM_PUBLISHER_DIRS[] = {
    "/etc/doscalls/publishers.d",
    "/run/doscalls/publishers.d",
    "/usr/local/lib/doscalls/publishers.d",
    "/usr/lib/doscalls/publishers.d",
};

constexpr size_t SEM_PUBLISHERS_MAX = 64 * 1024;

// A user as a publisher file names it: a name or a number.
struct SemUser {
    char text[65];
};

// The user that text names for the semaphore of leaf; the first line that
// is wrong goes to *bad (1-based) when it is not 0.
bool publisherIn(std::string_view text, const char* leaf, SemUser& user,
                 size_t* bad = nullptr);

// The publisher of the semaphore of leaf as the files name it, when they
// name a user that exists: its uid and the name it is given there.  A
// directory, file or user that could not be read for want of descriptors
// or memory leaves the answer unknown: false, with the errno in
// *cannotTell (0 otherwise), so that such a name is never taken for one
// without a publisher.  Read once per name and process, and again only
// when something that reading looked at changed.
bool semPublisherOf(const char* leaf, uid_t& uid, SemUser& user,
                    int* cannotTell = nullptr);

// Whether a client believes an object whose file is st, at path.
bool semBelieved(const struct stat& st, const SemPath& path);

// For tests: up to four directories to read in place of
// SEM_PUBLISHER_DIRS (none: those).
void semSetPublisherDirs(std::initializer_list<const char*> dirs);

#endif
