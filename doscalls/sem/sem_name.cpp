// sem_name.cpp - semaphore names to object paths, the publisher files
// and the rule of belief.
//
// Plain buffers and no containers: every program that names a semaphore
// reads these files, the tracker too.

#include "sem_name.h"
#include "fd.h"
#include "sem_object.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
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

// ---- Publishers --------------------------------------------------------

namespace {

constexpr size_t MAX_DIRS = std::size(SEM_PUBLISHER_DIRS);
constexpr int MAX_SAID = 64;
constexpr char BLANKS[] = " \t\r";
constexpr char UNSAFE[] = "ignored: another user than root may write it";

// Held while the files are read: the test directories and the buffer.
std::mutex readLock;
char testDirs[MAX_DIRS][PATH_MAX];
size_t testDirCount;
char fileText[SEM_PUBLISHERS_MAX + 1];

std::mutex saidLock;
uint64_t said[MAX_SAID]; // the files told about, by a hash of their names
int saidCount;

const char* dirName(size_t i)
{
    return testDirCount != 0 ? testDirs[i] : SEM_PUBLISHER_DIRS[i];
}

// Want of descriptors or memory: nothing to say about the file.
bool outOfRoom(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOMEM;
}

// The first such want met while reading, for the caller.
thread_local int roomLacking;

bool lacking(int e)
{
    if (roomLacking == 0)
        roomLacking = e;
    return false;
}

uint64_t hashOf(const char* s)
{
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (; *s != '\0'; s++)
        h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
    return h;
}

// One line on standard error, the file and why, once per file and
// process (a hash collision only keeps a line back); false, for the
// caller that refuses the file.
bool complain(const char* file, std::initializer_list<const char*> why)
{
    std::lock_guard<std::mutex> guard(saidLock);
    uint64_t h = hashOf(file);
    if (std::find(said, said + saidCount, h) != said + saidCount)
        return false;
    if (saidCount < MAX_SAID)
        said[saidCount++] = h;
    iovec parts[8];
    int n = 0;
    auto add = [&](const char* s) {
        parts[n++] = {const_cast<char*>(s), strlen(s)};
    };
    add("doscalls: ");
    add(file);
    add(": ");
    for (const char* s : why)
        if (n < 7)
            add(s);
    add("\n");
    (void)!writev(2, parts, n);
    return false;
}

// Only root, or the caller itself, may change what it trusts.
bool safeToRead(const struct stat& st)
{
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !othersMayWrite(st);
}

// Users are words of the portable set; a directory is named after them.
bool plausibleUser(std::string_view who)
{
    return who.size() < sizeof SemUser::text && who[0] != '-' && who != "." &&
           who != ".." &&
           who.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
               who.npos;
}

// The blank-separated words of line, three at most.
int wordsOf(std::string_view line, std::string_view (&words)[3])
{
    int n = 0;
    for (size_t pos = 0; n < 3; n++) {
        if ((pos = line.find_first_not_of(BLANKS, pos)) == line.npos)
            break;
        size_t end = std::min(line.find_first_of(BLANKS, pos), line.size());
        words[n] = line.substr(pos, end - pos);
        pos = end;
    }
    return n;
}

bool namesLeaf(std::string_view name, const char* leaf)
{
    char text[SEM_NAME_MAX + 1];
    SemLeaf mine;
    if (name.size() > SEM_NAME_MAX)
        return false;
    memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    return semLeafOf(text, mine) == NO_ERROR && strcmp(mine.text, leaf) == 0;
}

// What a directory or file was when it was read, to tell whether it
// changed since: a file's content, or the names in a directory.
struct Seen {
    int err = 0; // the stat's, or 0
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtim = {}, ctim = {};
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
};

// Changed in the tick of the kernel's clock that is still running: a
// change later in it would leave the same times, so not to be kept.
bool recent(const timespec& t)
{
    timespec now;
    return clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
           now.tv_sec < t.tv_sec ||
           (now.tv_sec == t.tv_sec && now.tv_nsec <= t.tv_nsec);
}

bool anyRecent;

Seen seenOf(int rc, const struct stat& st)
{
    Seen s;
    if (rc != 0) {
        s.err = errno;
        return s;
    }
    anyRecent |= recent(st.st_mtim) || recent(st.st_ctim);
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtim = st.st_mtim;
    s.ctim = st.st_ctim;
    s.size = st.st_size;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    return s;
}

bool same(const Seen& a, const Seen& b)
{
    auto sameTime = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.err == b.err && a.dev == b.dev && a.ino == b.ino &&
           sameTime(a.mtim, b.mtim) && sameTime(a.ctim, b.ctim) &&
           a.size == b.size && a.mode == b.mode && a.uid == b.uid;
}

Seen seenAt(const char* path)
{
    struct stat st;
    return seenOf(stat(path, &st), st);
}

constexpr int MAX_ANSWERS = 8;
constexpr int MAX_READ = 16;

// One name's answer, with everything its reading looked at, taken before
// it was read: valid while none of it changed.
struct Answer {
    char leaf[SEM_NAME_MAX + 1];
    bool named;
    uid_t uid;
    SemUser user;
    Seen dirs[MAX_DIRS];
    int files;
    struct {
        size_t dir;
        char name[NAME_MAX + 1];
        Seen seen;
    } file[MAX_READ];
    bool complete; // no more files read than it can keep
};

Answer answers[MAX_ANSWERS];
int answerCount, nextAnswer;
Answer reading; // the answer being read, under readLock

// A file read for the answer being read: name in directory dir.
void sawFile(size_t dir, const char* name, int rc, const struct stat& st)
{
    if (reading.files == MAX_READ) {
        reading.complete = false;
        return;
    }
    auto& f = reading.file[reading.files++];
    f.dir = dir;
    strcpy(f.name, name); // NAME_MAX at most
    f.seen = seenOf(rc, st);
}

// The text of publisher file name in the directory which, open as dir, in
// fileText, n bytes, or false with the reason told.
bool readText(size_t which, int dir, const char* file, const char* name,
              size_t& n)
{
    Fd fd(aboveStandard(
        openat(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    struct stat st;
    int rc = fd ? fstat(fd.get(), &st) : -1, e = errno;
    if (fd || !outOfRoom(e))
        sawFile(which, name, fd ? rc : fstatat(dir, name, &st, 0), st);
    errno = e;
    if (!fd || rc != 0)
        return outOfRoom(errno) ? lacking(errno)
                                : complain(file, {strerror(errno)});
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return false; // masked
    if (!S_ISREG(st.st_mode))
        return complain(file, {"ignored: not a regular file"});
    if (!safeToRead(st))
        return complain(file, {UNSAFE});
    ssize_t got = 0;
    for (n = 0; n < sizeof fileText; n += static_cast<size_t>(got))
        if ((got = read(fd.get(), fileText + n, sizeof fileText - n)) <= 0)
            break;
    if (got < 0)
        return outOfRoom(errno) ? lacking(errno)
                                : complain(file, {strerror(errno)});
    if (n > SEM_PUBLISHERS_MAX)
        return complain(file, {"ignored: longer than 64 KiB"});
    return true;
}

// A directory to read the files of, when it is one only root may change.
Fd openChecked(const char* name, Seen& seen)
{
    Fd fd = openFd(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    int rc = fd ? fstat(fd.get(), &st) : -1;
    seen = seenOf(rc, st); // the open's errno when there is none
    if (!fd || rc != 0) {
        if (outOfRoom(errno))
            lacking(errno);
        return Fd();
    }
    if (!safeToRead(st)) {
        complain(name, {UNSAFE});
        return Fd();
    }
    return fd;
}

bool isConf(const char* name)
{
    size_t len = strlen(name);
    return len > 5 && strcmp(name + len - 5, ".conf") == 0;
}

constexpr int MAX_CONFS = 64;

// A "*.conf" name, from the first directory that has it.
struct Conf {
    char name[NAME_MAX + 1];
    size_t dir;
};

Conf confs[MAX_CONFS];
char entries[8192];

// Every "*.conf" name of the directories once, in order, in confs[0, n),
// each directory read once; beyond MAX_CONFS, the rest is said and
// ignored.
int listConfs(const Fd (&dirs)[MAX_DIRS], size_t count)
{
    int n = 0;
    for (size_t i = 0; i < count; i++)
        for (ssize_t got; dirs[i] && (got = getdents64(dirs[i].get(), entries,
                                                       sizeof entries)) > 0;)
            for (ssize_t at = 0; at < got;) {
                auto* e = reinterpret_cast<dirent64*>(entries + at);
                at += e->d_reclen;
                if (!isConf(e->d_name) ||
                    std::any_of(confs, confs + n, [&](const Conf& c) {
                        return strcmp(c.name, e->d_name) == 0;
                    }))
                    continue;
                if (n == MAX_CONFS) {
                    complain(dirName(i), {"files beyond the 64th ignored"});
                    continue;
                }
                strcpy(confs[n].name, e->d_name);
                confs[n++].dir = i;
            }
    std::sort(confs, confs + n, [](const Conf& a, const Conf& b) {
        return strcmp(a.name, b.name) < 0;
    });
    return n;
}

bool uidOf(const char* user, uid_t& uid)
{
    unsigned long n = 0;
    const char* end = user + strlen(user);
    auto [p, ec] = std::from_chars(user, end, n);
    if (ec == std::errc() && p == end) {
        uid = static_cast<uid_t>(n);
        return n == uid && uid != static_cast<uid_t>(-1);
    }
    passwd pw, *found = nullptr;
    char buf[4096];
    int rc = getpwnam_r(user, &pw, buf, sizeof buf, &found);
    if (outOfRoom(rc))
        return lacking(rc);
    if (rc != 0 || found == nullptr)
        return false;
    uid = pw.pw_uid;
    return true;
}

} // namespace

bool publisherIn(std::string_view text, const char* leaf, SemUser& user,
                 size_t* bad)
{
    bool named = false;
    for (size_t at = 0, lineNo = 1; at < text.size(); lineNo++) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at), w[3];
        at = end + 1;
        int n = wordsOf(line, w);
        if (n == 0 || w[0][0] == '#')
            continue;
        bool wellFormed = n == 2 && line.find('\0') == line.npos &&
                          plausibleUser(w[1]);
        bool ours = wellFormed && namesLeaf(w[0], leaf);
        if ((!wellFormed || (named && ours)) && bad != nullptr && *bad == 0)
            *bad = lineNo;
        if (ours && !named) {
            memcpy(user.text, w[1].data(), w[1].size());
            user.text[w[1].size()] = '\0';
            named = true;
        }
    }
    return named;
}

namespace {

// Every "*.conf" name once, in order, from the first directory that has
// it; each file is read from the very directory that was checked.
bool publisherNamed(const char* leaf, uid_t& uid, SemUser& user)
{
    Fd dirs[MAX_DIRS];
    size_t count = testDirCount != 0 ? testDirCount : MAX_DIRS;
    for (size_t i = 0; i < count; i++)
        dirs[i] = openChecked(dirName(i), reading.dirs[i]);
    int confCount = listConfs(dirs, count);
    char file[PATH_MAX + NAME_MAX + 2];
    for (int c = 0; c < confCount; c++) {
        size_t i = confs[c].dir;
        const char* name = confs[c].name;
        char* p = static_cast<char*>(
            mempcpy(file, dirName(i), strlen(dirName(i))));
        *p++ = '/';
        strcpy(p, name);
        size_t n = 0, bad = 0;
        if (!readText(i, dirs[i].get(), file, name, n))
            continue;
        bool named = publisherIn({fileText, n}, leaf, user, &bad);
        if (bad != 0) {
            char number[24];
            putDecimal(number, bad);
            complain(file, {"line ", number,
                            " ignored: malformed, or the name again"});
        }
        if (!named)
            continue;
        if (uidOf(user.text, uid))
            return true;
        if (roomLacking == 0)
            complain(file, {"ignored for this name: no user ", user.text});
        return false;
    }
    return false;
}

} // namespace

namespace {

// Nothing that the answer's reading looked at changed.
bool stillTrue(const Answer& a)
{
    size_t count = testDirCount != 0 ? testDirCount : MAX_DIRS;
    for (size_t i = 0; i < count; i++)
        if (!same(seenAt(dirName(i)), a.dirs[i]))
            return false;
    char path[PATH_MAX + NAME_MAX + 2];
    for (int i = 0; i < a.files; i++) {
        const char* dir = dirName(a.file[i].dir);
        char* p = static_cast<char*>(mempcpy(path, dir, strlen(dir)));
        *p++ = '/';
        strcpy(p, a.file[i].name);
        if (!same(seenAt(path), a.file[i].seen))
            return false;
    }
    return true;
}

const Answer* answerFor(const char* leaf)
{
    for (int i = 0; i < answerCount; i++)
        if (strcmp(answers[i].leaf, leaf) == 0)
            return stillTrue(answers[i]) ? &answers[i] : nullptr;
    return nullptr;
}

void keep(const Answer& a)
{
    for (int i = 0; i < answerCount; i++)
        if (strcmp(answers[i].leaf, a.leaf) == 0) {
            answers[i] = a;
            return;
        }
    answers[nextAnswer] = a;
    nextAnswer = (nextAnswer + 1) % MAX_ANSWERS;
    if (answerCount < MAX_ANSWERS)
        answerCount++;
}

} // namespace

// Read once per name and process, and again only when a directory or a
// file that the reading looked at changed (a stat of each tells), or when
// one had changed just before.
bool semPublisherOf(const char* leaf, uid_t& uid, SemUser& user,
                    int* cannotTell)
{
    std::lock_guard<std::mutex> guard(readLock);
    if (cannotTell != nullptr)
        *cannotTell = 0;
    if (const Answer* a = answerFor(leaf)) {
        uid = a->uid;
        user = a->user;
        return a->named;
    }
    reading = Answer{};
    reading.complete = true;
    anyRecent = false;
    // A file unread could have hidden the one that named it.
    roomLacking = 0;
    bool named = publisherNamed(leaf, uid, user);
    if (cannotTell != nullptr)
        *cannotTell = roomLacking;
    if (roomLacking != 0)
        return false;
    if (reading.complete && !anyRecent && strlen(leaf) < sizeof reading.leaf) {
        strcpy(reading.leaf, leaf);
        reading.named = named;
        reading.uid = named ? uid : 0;
        reading.user = user;
        keep(reading);
    }
    return named;
}

bool semBelieved(const struct stat& st, const SemPath& path)
{
    if (othersMayWrite(st))
        return false;
    if (path.published)
        return path.dir == SemDir::GOOD &&
               (st.st_uid == 0 || st.st_uid == path.publisher);
    return st.st_uid == 0 || st.st_uid == geteuid();
}

void semSetPublisherDirs(std::initializer_list<const char*> dirs)
{
    std::lock_guard<std::mutex> guard(readLock);
    answerCount = nextAnswer = 0;
    testDirCount = 0;
    for (const char* dir : dirs)
        if (testDirCount < MAX_DIRS) {
            strncpy(testDirs[testDirCount], dir, PATH_MAX - 1);
            testDirs[testDirCount++][PATH_MAX - 1] = '\0';
        }
}
