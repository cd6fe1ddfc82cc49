// sem_trust.cpp - the publisher files and the rule of belief.

#include "sem_trust.h"
#include "fd.h"
#include "sem_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

std::mutex lock; // the test directories and what has been said
std::vector<std::string> testDirs;
std::vector<std::string> said;

std::vector<std::string> publisherDirs()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!testDirs.empty())
        return testDirs;
    return {std::begin(SEM_PUBLISHER_DIRS), std::end(SEM_PUBLISHER_DIRS)};
}

// One line on standard error, once per file and process.
void complain(const std::string& file, const char* why)
{
    std::lock_guard<std::mutex> guard(lock);
    if (std::find(said.begin(), said.end(), file) != said.end())
        return;
    said.push_back(file);
    std::string line = "doscalls: " + file + ": " + why + "\n";
    (void)!write(2, line.data(), line.size());
}

// Only root, or the caller itself, may change what it trusts.
bool safeToRead(const struct stat& st)
{
    return (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of line, from pos on.
std::string_view word(std::string_view line, size_t& pos)
{
    while (pos < line.size() && isBlank(line[pos]))
        pos++;
    size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos]))
        pos++;
    return line.substr(start, pos - start);
}

bool namesLeaf(std::string_view name, const char* leaf)
{
    std::string text(name);
    SemLeaf mine;
    return semLeafOf(text.c_str(), mine) == NO_ERROR &&
           strcmp(mine.text, leaf) == 0;
}

// Users are words of the portable set; a directory is named after them.
bool plausibleUser(std::string_view who)
{
    return !who.empty() && who.size() <= 64 && who[0] != '-' &&
           std::all_of(who.begin(), who.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') ||
                                  (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '_' ||
                                  c == '-' || c == '.';
                       }) &&
           who != "." && who != "..";
}

// The text of a publisher file, or false with the reason told.
bool readText(int dir, const std::string& dirName, const std::string& name,
              std::string& text)
{
    std::string file = dirName + "/" + name;
    Fd fd(aboveStandard(openat(dir, name.c_str(),
                               O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        complain(file, strerror(errno));
        return false;
    }
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return false; // masked
    if (!S_ISREG(st.st_mode)) {
        complain(file, "ignored: not a regular file");
        return false;
    }
    if (!safeToRead(st)) {
        complain(file, "ignored: another user than root may write it");
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > SEM_PUBLISHERS_MAX) {
            complain(file, "ignored: longer than 64 KiB");
            return false;
        }
    }
    if (n < 0) {
        complain(file, strerror(errno));
        return false;
    }
    return true;
}

struct ConfFile {
    std::string name;
    size_t dir;
};

// The "*.conf" names of dir not already seen in an earlier directory;
// the directory stays open in *kept, so that its files are read from the
// one that was checked.
void listConfs(const std::string& dir, size_t index,
               std::vector<ConfFile>& files, Fd& kept)
{
    Fd fd = openFd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return;
    if (!safeToRead(st)) {
        complain(dir, "ignored: another user than root may write it");
        return;
    }
    Fd listed(aboveStandard(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)));
    DIR* d = listed ? fdopendir(listed.get()) : nullptr;
    if (d == nullptr)
        return;
    (void)listed.release(); // closedir closes it
    kept = std::move(fd);
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= 5 || name.substr(name.size() - 5) != ".conf")
            continue;
        if (std::none_of(files.begin(), files.end(),
                         [&](const ConfFile& f) { return f.name == name; }))
            files.push_back({std::string(name), index});
    }
    closedir(d);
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
    for (size_t lineNo = 1; !text.empty(); lineNo++) {
        size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        size_t pos = 0;
        std::string_view name = word(line, pos);
        if (name.empty() || name[0] == '#')
            continue;
        std::string_view who = word(line, pos);
        bool malformed = line.find('\0') != line.npos || !plausibleUser(who) ||
                         !word(line, pos).empty();
        bool ours = !malformed && namesLeaf(name, leaf);
        if ((malformed || (named && ours)) && bad != nullptr && *bad == 0)
            *bad = lineNo;
        if (named || !ours)
            continue;
        user = who;
        named = true;
    }
    return named;
}

bool semPublisherOf(const char* leaf, uid_t& uid, std::string& user)
{
    std::vector<std::string> dirs = publisherDirs();
    std::vector<Fd> dirFds(dirs.size());
    std::vector<ConfFile> files;
    for (size_t i = 0; i < dirs.size(); i++)
        listConfs(dirs[i], i, files, dirFds[i]);
    std::sort(
        files.begin(), files.end(),
        [](const ConfFile& a, const ConfFile& b) { return a.name < b.name; });
    for (const ConfFile& f : files) {
        const std::string& dirName = dirs[f.dir];
        std::string text;
        size_t bad = 0;
        if (!readText(dirFds[f.dir].get(), dirName, f.name, text))
            continue;
        bool named = publisherIn(text, leaf, user, &bad);
        std::string file = dirName + "/" + f.name;
        if (bad != 0) {
            std::string why = "line " + std::to_string(bad) +
                              " ignored: malformed, or the name again";
            complain(file, why.c_str());
        }
        if (!named)
            continue;
        if (uidOf(user, uid))
            return true;
        complain(file, ("ignored for this name: no user " + user).c_str());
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
