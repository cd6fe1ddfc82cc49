// uucp_lock.cpp - reading a port's UUCP lock file.

#include "uucp_lock.h"

#include "fd.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

// Turns a device path into a lock file name, and that name into the process id of a live locker.
// Reading the id and testing the process are separate steps, so a missing, unreadable or stale
// lock gives the same 0.
const char* uucpLockDir = "/var/lock";

bool uucpLockName(const char* devicePath, char* buf, size_t size)
{
    const char* base = strrchr(devicePath, '/');
    base = base != nullptr ? base + 1 : devicePath;
    constexpr char PREFIX[] = "LCK..";
    size_t len = strlen(base);
    // sizeof PREFIX already counts the terminating NUL: "ttyS1" needs 6 + 5 = 11 bytes. A path
    // ending in '/' has an empty base and is refused.
    if (len == 0 || sizeof PREFIX + len > size)
        return false;
    memcpy(buf, PREFIX, sizeof PREFIX - 1);
    memcpy(buf + sizeof PREFIX - 1, base, len + 1);
    return true;
}

namespace {

// The pid a lock file holds: HDB's ASCII, or the binary int of old UUCP.
pid_t lockPid(const char* text, ssize_t n)
{
    if (n == static_cast<ssize_t>(sizeof(int))) {
        int pid;
        memcpy(&pid, text, sizeof pid);
        return pid > 0 ? pid : 0;
    }
    long pid = 0;
    ssize_t i = 0;
    while (i < n && text[i] == ' ')
        i++;
    if (i == n || text[i] < '0' || text[i] > '9')
        return 0;
    // "      1234\n" gives 1234: the newline ends the loop.
    for (; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > 0x3fffffff)
            return 0;
    }
    return static_cast<pid_t>(pid);
}

} // namespace

pid_t uucpLockHolder(const char* name)
{
    char path[4096];
    size_t dirLen = strlen(uucpLockDir);
    size_t nameLen = strlen(name);
    if (dirLen + 1 + nameLen + 1 > sizeof path)
        return 0;
    memcpy(path, uucpLockDir, dirLen);
    path[dirLen] = '/';
    memcpy(path + dirLen + 1, name, nameLen + 1);

    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from blocking
    // the open.
    Fd fd = openFd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd)
        return 0;
    char text[32];
    ssize_t n;
    do
        n = read(fd.get(), text, sizeof text);
    while (n < 0 && errno == EINTR);
    pid_t pid = n > 0 ? lockPid(text, n) : 0;
    // Zero must not reach kill, where it means the caller's own process group.
    if (pid == 0)
        return 0;
    // EPERM: alive, another user's.
    if (kill(pid, 0) < 0 && errno == ESRCH)
        return 0;
    return pid;
}
