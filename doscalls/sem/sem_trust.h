// sem_trust.h - whom a client believes: the object's file must belong to
// root, to the client's own user or to the user named as the publisher
// of that semaphore, and nobody else may write it.
//
// Publishers are named in files "*.conf" of the directories below, read
// in the order of their file names; a file in an earlier directory hides
// one of the same name in a later one (a link to /dev/null hides it for
// good).  Each line is a semaphore's name and a user, a name or a number,
// separated by blanks; '#' starts a comment line.  The first line for a
// name counts.
//
//   # /usr/lib/doscalls/publishers.d/dcd_tracker.conf
//   \sem32\dcd_tracker  dcd_tracker
#ifndef DOSCALLS_SEM_TRUST_H
#define DOSCALLS_SEM_TRUST_H

#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

constexpr const char* SEM_PUBLISHER_DIRS[] = {
    "/etc/doscalls/publishers.d",
    "/run/doscalls/publishers.d",
    "/usr/local/lib/doscalls/publishers.d",
    "/usr/lib/doscalls/publishers.d",
};

// The user that text names for the semaphore whose object is at path.
bool publisherIn(std::string_view text, const char* path, std::string& user);

// The publisher of the semaphore at path as the files name it, when they
// name a user that exists.
bool semPublisherOf(const char* path, uid_t& uid);

// Whether a client believes an object whose file is st, at path.
bool semBelieved(const struct stat& st, const char* path);

// For tests: the directories to read in place of SEM_PUBLISHER_DIRS.
void semSetPublisherDirs(const std::vector<std::string>& dirs);

#endif
