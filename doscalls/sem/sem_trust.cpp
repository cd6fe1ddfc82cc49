// sem_trust.cpp - the publisher files and the rule of belief.

#include "sem_trust.h"
#include "fd.h"
#include "sem_file.h"
#include "sem_name.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_FILE = 64 * 1024;

std::mutex dirsLock;
std::vector<std::string> testDirs;

std::vector<std::string> publisherDirs()
{
    std::lock_guard<std::mutex> guard(dirsLock);
    if (!testDirs.empty())
        return testDirs;
    return {std::begin(SEM_PUBLISHER_DIRS), std::end(SEM_PUBLISHER_DIRS)};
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

bool namesPath(std::string_view name, const char* path)
{
    std::string text(name);
    SemPath mine;
    return semPathOf(text.c_str(), mine) == NO_ERROR &&
           strcmp(mine.text, path) == 0;
}

std::string readText(int dir, const char* file)
{
    std::string text;
    Fd fd(aboveStandard(
        openat(dir, file, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
    if (!fd)
        return text;
    char buf[4096];
    ssize_t n;
    while (text.size() < MAX_FILE && (n = read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

struct ConfFile {
    std::string name;
    size_t dir;
};

// The "*.conf" names of dir not already seen in an earlier directory.
void listConfs(const std::string& dir, size_t index,
               std::vector<ConfFile>& files)
{
    Fd fd = openFd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd ? fdopendir(fd.get()) : nullptr;
    if (d == nullptr)
        return;
    (void)fd.release(); // closedir closes it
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

bool publisherIn(std::string_view text, const char* path, std::string& user)
{
    while (!text.empty()) {
        size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        size_t pos = 0;
        std::string_view name = word(line, pos);
        if (name.empty() || name[0] == '#' || !namesPath(name, path))
            continue;
        std::string_view who = word(line, pos);
        if (who.empty() || !word(line, pos).empty())
            continue; // malformed: names nobody
        user = who;
        return true;
    }
    return false;
}

bool semPublisherOf(const char* path, uid_t& uid)
{
    std::vector<std::string> dirs = publisherDirs();
    std::vector<ConfFile> files;
    for (size_t i = 0; i < dirs.size(); i++)
        listConfs(dirs[i], i, files);
    std::sort(
        files.begin(), files.end(),
        [](const ConfFile& a, const ConfFile& b) { return a.name < b.name; });
    for (const ConfFile& f : files) {
        Fd dir = openFd(dirs[f.dir].c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string user;
        if (dir && publisherIn(readText(dir.get(), f.name.c_str()), path, user))
            return uidOf(user, uid);
    }
    return false;
}

bool semBelieved(const struct stat& st, const char* path)
{
    if (othersMayWrite(st))
        return false;
    if (st.st_uid == 0 || st.st_uid == geteuid())
        return true;
    uid_t publisher;
    return semPublisherOf(path, publisher) && st.st_uid == publisher;
}

void semSetPublisherDirs(const std::vector<std::string>& dirs)
{
    std::lock_guard<std::mutex> guard(dirsLock);
    testDirs = dirs;
}
