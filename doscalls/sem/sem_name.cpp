// sem_name.cpp - semaphore names to object paths, the publisher files
// and the rule of belief.
//
// The publisher files are read under one lock into plain buffers, as every
// program that names a semaphore reads them.  An answer is kept with a stat
// of what its reading looked at, whose ctime moves with every change.

#include "sem_name.h"
#include "fd.h"
#include "sem_object.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr char NAME_PREFIX[] = "\\SEM32\\";
constexpr uid_t NO_PUBLISHER = static_cast<uid_t>(-1);
constexpr size_t MAX_DIRS = std::size(SEM_PUBLISHER_DIRS);
constexpr size_t MAX_CONFS = 64;
constexpr int MAX_ANSWERS = 8;
constexpr int MAX_SAID = 64;
constexpr char BLANKS[] = " \t\r";
// Users are words of the portable set: a directory is named after them.
constexpr char PORTABLE[] = "abcdefghijklmnopqrstuvwxyz"
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
constexpr char UNSAFE[] = "ignored: another user than root may write it";

// Only owner or root may change it.
bool trusted(const struct stat& st, uid_t owner)
{
    return (st.st_uid == 0 || st.st_uid == owner) && !othersMayWrite(st);
}

APIRET dirError(const char* dir, uid_t owner)
{
    struct stat st;
    if (lstat(dir, &st) != 0)
        return ERROR_PATH_NOT_FOUND;
    return S_ISDIR(st.st_mode) && trusted(st, owner) ? NO_ERROR
                                                     : ERROR_ACCESS_DENIED;
}

// What a stat found; all 0 when it failed.
struct Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long ctime; // ns
    bool operator==(const Seen&) const = default;
};

Seen seenOf(int rc, const struct stat& st)
{
    if (rc != 0)
        return {};
    return {st.st_dev, st.st_ino, st.st_size,
            st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

// A name's answer, and what its reading looked at: the directories, then
// the "*.conf" names they list, each from the first directory that has
// it, in order, up to the one that named the user.
struct Answer {
    SemLeaf leaf; // empty: none
    uid_t uid;
    SemUser user;
    long long start; // ns, when the reading began
    size_t count;
    struct {
        size_t dir;
        char name[NAME_MAX + 1]; // empty for the directory itself
        Seen seen;
    } at[MAX_DIRS + MAX_CONFS];
};

// The directories and the publisher files' state, all under readLock.
std::mutex readLock;
const char* publishedDir = SEM_PUBLISHED_DIR;
const char* testDirs[MAX_DIRS];
std::span<const char* const> publisherDirs = SEM_PUBLISHER_DIRS;
char fileText[SEM_PUBLISHERS_MAX + 1];
char entries[8192];
Answer answers[MAX_ANSWERS];
unsigned victim;       // the answer the next new name takes
size_t said[MAX_SAID]; // the files told about, by a hash of their names
int saidCount;
int roomLacking; // the first want of descriptors or memory of the reading

// dir, '/' and name in out; false when that does not fit.
template <size_t N>
bool join(char (&out)[N], const char* dir, const char* name)
{
    return static_cast<size_t>(snprintf(out, N, "%s/%s", dir, name)) < N;
}

// Want of descriptors or memory leaves the answer unknown, and nothing is
// said about the file.
bool lacking(int e)
{
    bool lack = e == EMFILE || e == ENFILE || e == ENOMEM;
    if (lack && roomLacking == 0)
        roomLacking = e;
    return lack;
}

// One line on standard error about file, once per process (a hash
// collision only keeps one back); false, for the caller that refuses it.
bool complain(const char* file, const char* why, const char* more = "")
{
    size_t h = std::hash<std::string_view>{}(file);
    if (std::find(said, said + saidCount, h) != said + saidCount)
        return false;
    if (saidCount < MAX_SAID)
        said[saidCount++] = h;
    char line[2 * PATH_MAX];
    int n = snprintf(line, sizeof line, "doscalls: %s: %s%s\n", file, why,
                     more);
    (void)!write(2, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    return false;
}

uid_t uidOf(const char* user)
{
    const char* end = user + strlen(user);
    uid_t uid = NO_PUBLISHER;
    auto [stop, ec] = std::from_chars(user, end, uid);
    if (ec == std::errc() && stop == end)
        return uid;
    passwd pw;
    passwd* found = nullptr;
    char buf[4096];
    lacking(getpwnam_r(user, &pw, buf, sizeof buf, &found));
    return found != nullptr ? pw.pw_uid : NO_PUBLISHER;
}

// The text of file, name in the directory open as dir, in fileText, n
// bytes, or false with the reason told; seen notes what it was.
bool readText(int dir, const char* file, const char* name, Seen& seen,
              size_t& n)
{
    Fd fd(aboveStandard(
        openat(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    int e = fd ? 0 : errno;
    struct stat st;
    int rc = fd ? fstat(fd.get(), &st) : fstatat(dir, name, &st, 0);
    seen = seenOf(rc, st);
    auto refuse = [&](int e) {
        return lacking(e) ? false : complain(file, strerror(e));
    };
    if (!fd || rc != 0)
        return refuse(e != 0 ? e : errno);
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return false; // masked
    if (!S_ISREG(st.st_mode))
        return complain(file, "ignored: not a regular file");
    if (!trusted(st, geteuid()))
        return complain(file, UNSAFE);
    for (n = 0; n < sizeof fileText;) {
        ssize_t got = read(fd.get(), fileText + n, sizeof fileText - n);
        if (got < 0)
            return refuse(errno);
        if (got == 0)
            break;
        n += static_cast<size_t>(got);
    }
    if (n > SEM_PUBLISHERS_MAX)
        return complain(file, "ignored: longer than 64 KiB");
    return true;
}

// a's answer for leaf: each directory opened, checked and listed once, and
// each file read from the very directory that was checked.
void readAnswer(const char* leaf, Answer& a)
{
    Fd dirs[MAX_DIRS];
    auto* first = a.at + publisherDirs.size();
    auto* end = first;
    for (size_t i = 0; i < publisherDirs.size(); i++) {
        struct stat st;
        dirs[i] = openFd(publisherDirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int rc = dirs[i] ? fstat(dirs[i].get(), &st) : -1;
        a.at[i] = {i, "", seenOf(rc, st)};
        bool readable = rc == 0 && trusted(st, geteuid());
        if (rc != 0)
            lacking(errno);
        else if (!readable)
            complain(publisherDirs[i], UNSAFE);
        auto list = [&] {
            return getdents64(dirs[i].get(), entries, sizeof entries);
        };
        for (ssize_t got = readable ? list() : 0; got > 0; got = list())
            for (ssize_t at = 0; at < got;) {
                auto* e = reinterpret_cast<dirent64*>(entries + at);
                std::string_view name = e->d_name;
                at += e->d_reclen;
                if (name.size() <= 5 || !name.ends_with(".conf") ||
                    std::any_of(first, end,
                                [&](auto& c) { return name == c.name; }))
                    continue;
                if (end - first == MAX_CONFS) {
                    complain(publisherDirs[i], "files beyond the 64th ignored");
                    continue;
                }
                *end = {i, "", {}};
                strcpy(end++->name, e->d_name);
            }
    }
    std::sort(first, end,
              [](auto& x, auto& y) { return strcmp(x.name, y.name) < 0; });
    char file[PATH_MAX + NAME_MAX + 2];
    auto* f = first;
    bool named = false;
    for (; f < end && !named; f++) {
        size_t n = 0;
        join(file, publisherDirs[f->dir], f->name); // fits
        if (readText(dirs[f->dir].get(), file, f->name, f->seen, n))
            named = publisherIn({fileText, n}, leaf, a.user, file);
    }
    a.count = static_cast<size_t>(f - a.at); // the files after it are moot
    a.uid = named ? uidOf(a.user) : NO_PUBLISHER;
    if (named && a.uid == NO_PUBLISHER && roomLacking == 0)
        complain(file, "ignored for this name: no user ", a.user);
}

// Nothing a's reading looked at changed since.  A ctime of the clock tick
// the reading began in proves nothing: a change later in that tick keeps it.
bool unchanged(const Answer& a)
{
    char path[PATH_MAX + NAME_MAX + 2];
    struct stat st;
    return std::all_of(a.at, a.at + a.count, [&](auto& l) {
        return l.seen.ctime < a.start &&
               join(path, publisherDirs[l.dir], l.name) &&
               seenOf(stat(path, &st), st) == l.seen;
    });
}

// The answer for leaf, kept or read anew; not to be believed while
// roomLacking.  Under readLock.
const Answer& answerFor(const SemLeaf& leaf)
{
    Answer* end = std::end(answers);
    Answer* a = std::find_if(answers, end, [&](const Answer& x) {
        return strcmp(x.leaf, leaf) == 0;
    });
    roomLacking = 0;
    if (a == end || !unchanged(*a)) {
        if (a == end)
            a = &answers[victim++ % MAX_ANSWERS];
        timespec now;
        bool timed = clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0;
        a->start = timed ? now.tv_sec * 1000000000ll + now.tv_nsec : LLONG_MIN;
        readAnswer(leaf, *a);
        // A file unread could have hidden the one that named it.
        strcpy(a->leaf, roomLacking == 0 ? leaf : "");
    }
    return *a;
}

} // namespace

APIRET semLeafOf(std::string_view name, SemLeaf& leaf)
{
    if (name.size() > SEM_NAME_MAX || name.size() < sizeof NAME_PREFIX ||
        !startsWithNoCase(name.data(), NAME_PREFIX))
        return ERROR_INVALID_NAME;
    char* end = stpcpy(leaf, "sem32.");
    for (char c : name.substr(sizeof NAME_PREFIX - 1)) {
        char lower[2] = {asciiLower(c), '\0'};
        const char* add = c == '%' ? "%25" : c == '/' ? "%2f" : lower;
        if (static_cast<size_t>(end - leaf) + strlen(add) > SEM_NAME_MAX)
            return ERROR_FILENAME_EXCED_RANGE;
        end = stpcpy(end, add);
    }
    return NO_ERROR;
}

APIRET semPathOf(PCSZ name, SemPath& path)
{
    SemLeaf leaf;
    if (name == nullptr)
        return ERROR_INVALID_NAME;
    if (APIRET rc = semLeafOf(name, leaf); rc != NO_ERROR)
        return rc;
    path = SemPath{};
    std::lock_guard<std::mutex> guard(readLock);
    const Answer& a = answerFor(leaf);
    if (roomLacking != 0)
        return semErrno(roomLacking);
    path.publisher = a.uid;
    path.published = a.uid != NO_PUBLISHER;
    char dir[sizeof path.text] = "/dev/shm"; // or the publisher's
    if ((path.published && !join(dir, publishedDir, a.user)) ||
        !join(path.text, dir, leaf))
        return ERROR_FILENAME_EXCED_RANGE;
    path.dirLength = strlen(dir);
    if (path.published) // publishedDir is root's, or for tests the caller's
        if ((path.dirError = dirError(publishedDir, geteuid())) == NO_ERROR)
            path.dirError = dirError(dir, path.publisher);
    return NO_ERROR;
}

bool semBelieved(const struct stat& st, const SemPath& path)
{
    uid_t owner = path.published ? path.publisher : geteuid();
    return path.dirError == NO_ERROR && trusted(st, owner);
}

bool publisherIn(std::string_view text, const char* leaf, SemUser& user,
                 const char* file)
{
    bool named = false;
    for (size_t lineNo = 1; !text.empty(); lineNo++) {
        std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(line.size() + 1, text.size()));
        std::string_view w[3];
        int n = 0;
        for (size_t at = line.find_first_not_of(BLANKS);
             at != line.npos && n < 3; n++) {
            w[n] = line.substr(at, line.find_first_of(BLANKS, at) - at);
            at = line.find_first_not_of(BLANKS, at + w[n].size());
        }
        if (n == 0 || w[0][0] == '#')
            continue;
        std::string_view who = w[1];
        bool wellFormed = n == 2 && line.find('\0') == line.npos &&
                          who.size() < sizeof(SemUser) && who[0] != '-' &&
                          who != "." && who != ".." &&
                          who.find_first_not_of(PORTABLE) == who.npos;
        SemLeaf mine;
        bool ours = wellFormed && semLeafOf(w[0], mine) == NO_ERROR &&
                    strcmp(mine, leaf) == 0;
        if ((!wellFormed || (named && ours)) && file != nullptr) {
            char where[32] = "line ";
            putDecimal(where + 5, lineNo);
            complain(file, where, " ignored: malformed, or the name again");
            file = nullptr; // one line per file
        }
        if (ours && !named)
            *std::copy(who.begin(), who.end(), user) = '\0';
        named = named || ours;
    }
    return named;
}

void semSetTestDirs(const char* published,
                    std::initializer_list<const char*> dirs)
{
    std::lock_guard<std::mutex> guard(readLock);
    publishedDir = published != nullptr ? published : SEM_PUBLISHED_DIR;
    std::fill(std::begin(answers), std::end(answers), Answer{});
    publisherDirs = {testDirs, std::min(dirs.size(), MAX_DIRS)};
    std::copy_n(dirs.begin(), publisherDirs.size(), testDirs);
    if (dirs.size() == 0)
        publisherDirs = SEM_PUBLISHER_DIRS;
}
