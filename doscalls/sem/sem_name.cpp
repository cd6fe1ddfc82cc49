// sem_name.cpp - semaphore names to object paths.

#include "sem_name.h"
#include "sem_object.h"
#include "sem_trust.h"
#include "text.h"

#include <climits>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char NAME_PREFIX[] = "\\SEM32\\";
constexpr size_t PREFIX_LEN = sizeof NAME_PREFIX - 1;
constexpr char LEAF_PREFIX[] = "sem32.";

const char* publishedDir = SEM_PUBLISHED_DIR;
char testPublishedDir[PATH_MAX];

// A directory that only owner (or root, or for tests the caller) may
// change.
SemDir dirState(const char* dir, uid_t owner)
{
    struct stat st;
    if (lstat(dir, &st) != 0)
        return SemDir::MISSING;
    bool byOwner = st.st_uid == owner || st.st_uid == 0;
    if (!S_ISDIR(st.st_mode) || !byOwner || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return SemDir::UNTRUSTED;
    return SemDir::GOOD;
}

} // namespace

// Case folded, '%' and '/' escaped: injective, and no '/' can leave the
// directory.
APIRET semLeafOf(PCSZ name, SemLeaf& leaf)
{
    if (name == nullptr)
        return ERROR_INVALID_NAME;
    size_t len = strnlen(name, SEM_NAME_MAX + 1);
    if (len > SEM_NAME_MAX || len <= PREFIX_LEN ||
        !startsWithNoCase(name, NAME_PREFIX))
        return ERROR_INVALID_NAME;
    char* out = leaf.text;
    size_t n = sizeof LEAF_PREFIX - 1;
    memcpy(out, LEAF_PREFIX, n);
    for (const char* p = name + PREFIX_LEN; *p != '\0'; p++) {
        const char* esc = *p == '%' ? "%25" : *p == '/' ? "%2f" : nullptr;
        size_t add = esc != nullptr ? 3 : 1;
        if (n + add > SEM_NAME_MAX)
            return ERROR_FILENAME_EXCED_RANGE;
        if (esc != nullptr)
            memcpy(out + n, esc, 3);
        else
            out[n] = asciiLower(*p);
        n += add;
    }
    out[n] = '\0';
    return NO_ERROR;
}

APIRET semPathOf(PCSZ name, SemPath& path)
{
    SemLeaf leaf;
    APIRET rc = semLeafOf(name, leaf);
    if (rc != NO_ERROR)
        return rc;
    SemUser user;
    path = SemPath{};
    int cannotTell = 0;
    path.published = semPublisherOf(leaf.text, path.publisher, user,
                                    &cannotTell);
    if (cannotTell != 0)
        return semErrno(cannotTell);
    const char* base = path.published ? publishedDir : SEM_DIR;
    size_t baseLength = strlen(base), leafLength = strlen(leaf.text);
    size_t userLength = path.published ? 1 + strlen(user.text) : 0;
    path.dirLength = baseLength + userLength;
    if (path.dirLength + 1 + leafLength >= sizeof path.text)
        return ERROR_FILENAME_EXCED_RANGE;
    memcpy(path.text, base, baseLength + 1);
    if (path.published) {
        path.dir = dirState(path.text, geteuid()); // root's
        path.text[baseLength] = '/';
        memcpy(path.text + baseLength + 1, user.text, userLength);
        if (path.dir == SemDir::GOOD)
            path.dir = dirState(path.text, path.publisher);
    }
    path.text[path.dirLength] = '/';
    memcpy(path.text + path.dirLength + 1, leaf.text, leafLength + 1);
    return NO_ERROR;
}

APIRET semDirError(const SemPath& path)
{
    if (!path.published || path.dir == SemDir::GOOD)
        return NO_ERROR;
    return path.dir == SemDir::MISSING ? ERROR_PATH_NOT_FOUND
                                       : ERROR_ACCESS_DENIED;
}

void semSetPublishedDir(const char* dir)
{
    publishedDir = SEM_PUBLISHED_DIR;
    if (dir != nullptr) {
        strncpy(testPublishedDir, dir, sizeof testPublishedDir - 1);
        publishedDir = testPublishedDir;
    }
}
