// sem_trust.cpp - the publisher files and the rule of belief.

#include "sem_trust.h"
#include "fd.h"
#include "sem_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr char BLANKS[] = " \t\r";
constexpr char UNSAFE[] = "ignored: another user than root may write it";

std::mutex lock; // the test directories and what has been said
std::vector<std::string> testDirs;
std::set<std::string> said;

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// One line on standard error, once per file and process; false, for the
// caller that refuses the file.
bool complain(const std::string& file, const std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    if (said.insert(file).second) {
        std::string line = "doscalls: " + file + ": " + why + "\n";
        (void)!write(2, line.data(), line.size());
    }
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
    return who.size() <= 64 && who[0] != '-' && who != "." && who != ".." &&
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
    SemLeaf mine;
    return semLeafOf(std::string(name).c_str(), mine) == NO_ERROR &&
           strcmp(mine.text, leaf) == 0;
}

// The text of a publisher file, or false with the reason told.
bool readText(DIR* dir, const std::string& file, const char* name,
              std::string& text)
{
    Fd fd(aboveStandard(openat(dirfd(dir), name,
                               O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return complain(file, strerror(errno));
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return false; // masked
    if (!S_ISREG(st.st_mode))
        return complain(file, "ignored: not a regular file");
    if (!safeToRead(st))
        return complain(file, UNSAFE);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > SEM_PUBLISHERS_MAX)
            return complain(file, "ignored: longer than 64 KiB");
    }
    if (n < 0)
        return complain(file, strerror(errno));
    return true;
}

// A directory to read the files of, when it is one only root may change.
Dir openChecked(const std::string& name)
{
    Fd fd = openFd(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    bool safe = fd && fstat(fd.get(), &st) == 0 &&
                (safeToRead(st) || complain(name, UNSAFE));
    Dir d(safe ? fdopendir(fd.get()) : nullptr, closedir);
    if (d)
        (void)fd.release(); // closedir closes it
    return d;
}

bool uidOf(const std::string& user, uid_t& uid)
{
    unsigned long n = 0;
    const char* end = user.data() + user.size();
    auto [p, ec] = std::from_chars(user.data(), end, n);
    if (ec == std::errc() && p == end) {
        uid = static_cast<uid_t>(n);
        return n == uid && uid != static_cast<uid_t>(-1);
    }
    passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 ||
        found == nullptr)
        return false;
    uid = pw.pw_uid;
    return true;
}

} // namespace

bool publisherIn(std::string_view text, const char* leaf, std::string& user,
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
        bool wellFormed =
            n == 2 && line.find('\0') == line.npos && plausibleUser(w[1]);
        bool ours = wellFormed && namesLeaf(w[0], leaf);
        if ((!wellFormed || (named && ours)) && bad != nullptr && *bad == 0)
            *bad = lineNo;
        if (ours && !named) {
            user = w[1];
            named = true;
        }
    }
    return named;
}

// Every "*.conf" name once, in order, from the first directory that has
// it; each file is read from the very directory that was checked.
bool semPublisherOf(const char* leaf, uid_t& uid, std::string& user)
{
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        names = testDirs;
    }
    if (names.empty())
        names.assign(std::begin(SEM_PUBLISHER_DIRS),
                     std::end(SEM_PUBLISHER_DIRS));
    std::vector<Dir> dirs;
    std::map<std::string, size_t> files;
    for (const std::string& name : names) {
        DIR* d = dirs.emplace_back(openChecked(name)).get();
        for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
            size_t len = strlen(e->d_name);
            if (len > 5 && strcmp(e->d_name + len - 5, ".conf") == 0)
                files.emplace(e->d_name, dirs.size() - 1);
        }
    }
    for (const auto& [name, i] : files) {
        std::string file = names[i] + "/" + name, text;
        size_t bad = 0;
        if (!readText(dirs[i].get(), file, name.c_str(), text))
            continue;
        bool named = publisherIn(text, leaf, user, &bad);
        if (bad != 0)
            complain(file, "line " + std::to_string(bad) +
                               " ignored: malformed, or the name again");
        if (!named)
            continue;
        if (uidOf(user, uid))
            return true;
        complain(file, "ignored for this name: no user " + user);
        return false;
    }
    return false;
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

void semSetPublisherDirs(const std::vector<std::string>& dirs)
{
    std::lock_guard<std::mutex> guard(lock);
    testDirs = dirs;
}
