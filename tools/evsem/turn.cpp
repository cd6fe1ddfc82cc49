// turn.cpp - a waiter's place in the queue of a port, as abstract sockets.

#include "turn.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Names are compared without regard to case, so their hash is too.
unsigned long long hashName(const char* name)
{
    unsigned long long h = 14695981039346656037ull;
    for (const char* p = name; *p != '\0'; p++) {
        // tolower is undefined for negative values other than EOF, so a char above 127 is made
        // unsigned first.
        h ^= static_cast<unsigned char>(
            tolower(static_cast<unsigned char>(*p)));
        h *= 1099511628211ull;
    }
    return h;
}

// Running: alive and not stopped.  What /proc does not tell counts as
// running.
bool running(pid_t pid)
{
    // EPERM still means the process exists, under another user, so only ESRCH counts as gone.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* fp = fopen(path, "re");
    if (fp == nullptr)
        return true;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    // The command name may itself hold parentheses, as in "12 (a) b) S", so the state is looked
    // for after the last one.
    const char* end = strrchr(buf, ')');
    if (end == nullptr || end[1] != ' ')
        return true;
    char state = end[2];
    // kill still succeeds on a zombie, so its state has to rule it out here.
    return state != 'T' && state != 't' && state != 'Z' && state != 'X';
}

} // namespace

void Turn::join(const std::string& lockName, const char* semName)
{
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    char text[64];
    snprintf(text, sizeof text, "%016llx/", hashName(semName));
    prefix_ = "evsem/" + lockName + "/" + text;
    // Zero padding makes text order match time order: 5 s and 7 ns give 00000000005000000007, then
    // a dot and the pid.
    snprintf(text, sizeof text, "%020llu.%d",
             static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(now.tv_nsec),
             static_cast<int>(getpid()));
    place_ = text;

    std::string name = prefix_ + place_;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The extra byte is the leading NUL that makes the name abstract. A name too long leaves
    // socket_ empty, and ahead() then returns 0.
    if (name.size() + 1 > sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path + 1, name.data(), name.size());
    socket_ = Fd(aboveStandard(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    // The length must end with the name, since every byte counted belongs to an abstract name,
    // trailing zeros too.
    if (socket_ && bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               1 + name.size())) != 0)
        socket_.reset();
}

pid_t Turn::ahead() const
{
    if (!socket_)
        return 0;
    FILE* fp = fopen("/proc/net/unix", "re");
    if (fp == nullptr)
        return 0;
    // /proc/net/unix prints the leading NUL as '@'.
    std::string at = "@" + prefix_;
    pid_t found = 0;
    char line[512];
    // Any one live earlier waiter will do, so the search stops at the first, not necessarily the
    // earliest.
    while (found == 0 && fgets(line, sizeof line, fp) != nullptr) {
        const char* path = strstr(line, at.c_str());
        if (path == nullptr)
            continue;
        std::string place(path + at.size());
        while (!place.empty() &&
               isspace(static_cast<unsigned char>(place.back())))
            place.pop_back();
        // Tickets are of one width: the earlier compares less.
        size_t dot = place.find('.');
        // Our own entry compares equal and is skipped; equal tickets are ordered by the pid's
        // text.
        if (dot != 20 || place >= place_)
            continue;
        pid_t pid = static_cast<pid_t>(
            strtol(place.c_str() + dot + 1, nullptr, 10));
        if (pid > 0 && pid != getpid() && running(pid))
            found = pid;
    }
    fclose(fp);
    return found;
}
