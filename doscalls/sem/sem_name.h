// sem_name.h - where the object behind a semaphore's name lives, who
// publishes it, and whom a client believes.
//
// A name with a publisher lives in /run/doscalls/USER/, which only the
// publisher and root may write; any other in /dev/shm, where each user
// believes only his own objects and root's.  The file is "sem32." and the
// rest of the name, case folded, with '%' and '/' escaped: no two names
// share a file, and none leaves the directory.
//
// The "*.conf" files of SEM_PUBLISHER_DIRS name the publishers, read in
// the order of their names; one in an earlier directory hides one of the
// same name in a later one (a link to /dev/null hides it for good).  A
// line is a name and a user (a name or a number) between blanks, or a
// comment after '#'; the first line for a name counts:
//
//   \sem32\dcd_tracker  dcd_tracker
//
// Ignored, and said once per process in a line on standard error: files
// or directories that another user than root (or the caller) may write,
// files not regular or longer than SEM_PUBLISHERS_MAX, files beyond the
// 64th, lines malformed or for a name again, users that do not exist.
#ifndef DOSCALLS_SEM_NAME_H
#define DOSCALLS_SEM_NAME_H

#include "doscalls.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <sys/stat.h>

constexpr char SEM_PUBLISHED_DIR[] = "/run/doscalls";
constexpr const char* SEM_PUBLISHER_DIRS[] = {
    "/etc/doscalls/publishers.d",
    "/run/doscalls/publishers.d",
    "/usr/local/lib/doscalls/publishers.d",
    "/usr/lib/doscalls/publishers.d",
};
constexpr size_t SEM_PUBLISHERS_MAX = 64 * 1024;
constexpr size_t SEM_NAME_MAX = 255;

using SemLeaf = char[SEM_NAME_MAX + 1];

struct SemPath {
    char text[SEM_NAME_MAX + 128]; // the directory, '/', the leaf
    size_t dirLength = 0;
    bool published = false;
    uid_t publisher = 0;
    // A published name's directory: ERROR_PATH_NOT_FOUND when missing,
    // ERROR_ACCESS_DENIED when others may change it.
    APIRET dirError = NO_ERROR;
};

using SemUser = char[65]; // a user as a publisher file names it

// ERROR_INVALID_NAME, or ERROR_FILENAME_EXCED_RANGE for a leaf too long.
APIRET semLeafOf(std::string_view name, SemLeaf& leaf);

// Where name's object lives, who publishes it, how its directory stands.
APIRET semPathOf(PCSZ name, SemPath& path);

// Whether a client believes an object whose file is st, at path.
bool semBelieved(const struct stat& st, const SemPath& path);

// The user that text names for the semaphore of leaf; with a file, the
// first wrong line of text is said as one of that file.
bool publisherIn(std::string_view text, const char* leaf, SemUser& user,
                 const char* file = nullptr);

// For tests: other directories in place of SEM_PUBLISHED_DIR (null: that)
// and of SEM_PUBLISHER_DIRS (up to four; none: those), whose strings must
// live until the next call.
void semSetTestDirs(const char* published,
                    std::initializer_list<const char*> dirs);

#endif
