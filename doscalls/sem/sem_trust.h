// sem_trust.h - who publishes a semaphore, and whom a client believes.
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
// is not a regular file, and a line that is malformed or names a user
// that does not exist; each says so in one line on standard error, once
// per process.
#ifndef DOSCALLS_SEM_TRUST_H
#define DOSCALLS_SEM_TRUST_H

#include "sem_name.h"

#include <initializer_list>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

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
// without a publisher.
bool semPublisherOf(const char* leaf, uid_t& uid, SemUser& user,
                    int* cannotTell = nullptr);

// Whether a client believes an object whose file is st, at path.
bool semBelieved(const struct stat& st, const SemPath& path);

// For tests: up to four directories to read in place of
// SEM_PUBLISHER_DIRS (none: those).
void semSetPublisherDirs(std::initializer_list<const char*> dirs);

#endif
