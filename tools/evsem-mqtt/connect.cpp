// connect.cpp - connect() with a limit per address and a stop.

#include "connect.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

// The name's addresses in this thread's attempt, and how many are still
// to be tried; -1 outside an attempt.
thread_local std::vector<std::string> brokerAddresses;
thread_local int addressesLeft = -1;
// From an attempt's start to its first connect(): ours and libmosquitto's
// lookups.
std::atomic<bool> lookingUp{false};

// Readable once stopped, for good.
int stopFd()
{
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// The next definition after this program's: the C library's, or a
// sanitizer's in front of it.
int systemConnect(int fd, const sockaddr* addr, socklen_t len)
{
    static const auto next = reinterpret_cast<ConnectFn>(
        dlsym(RTLD_NEXT, "connect"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, addr, len);
}

// The end of a non-blocking connect in progress, as a blocking one would
// say it; limit < 0 waits as long as the kernel does.
int awaitConnection(int fd, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    for (;;) {
        int wait = -1;
        if (limit.count() >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                end - Clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            wait = static_cast<int>(left.count());
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd(), POLLIN, 0}};
        int n = poll(p, 2, wait);
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0 && p[1].revents != 0) {
            errno = EINTR;
            return -1;
        }
        if (n > 0 && p[0].revents != 0) {
            int err = 0;
            socklen_t size = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
                return -1;
            if (err == 0)
                return 0;
            errno = err;
            return -1;
        }
    }
}

} // namespace

ConnectAttempt::ConnectAttempt(const std::string& host, int port)
{
    lookingUp = true;
    // The hints libmosquitto gives.
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    brokerAddresses.clear();
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints,
                    &found) == 0) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
                brokerAddresses.emplace_back(
                    reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
        freeaddrinfo(found);
    }
    addressesLeft = static_cast<int>(brokerAddresses.size());
}

ConnectAttempt::~ConnectAttempt()
{
    addressesLeft = -1;
    brokerAddresses.clear();
    lookingUp = false;
}

bool inNameLookup()
{
    return lookingUp;
}

void stopConnecting()
{
    uint64_t one = 1;
    if (stopFd() >= 0)
        (void)!write(stopFd(), &one, sizeof one);
}

// libmosquitto's, in place of the C library's.
extern "C" int connect(int fd, const sockaddr* addr, socklen_t len)
{
    // Only the broker's: a name service connects too (to
    // systemd-resolved, to an LDAP server) within the lookup.
    if (addressesLeft < 0 || addr == nullptr ||
        std::find(brokerAddresses.begin(), brokerAddresses.end(),
                  std::string(reinterpret_cast<const char*>(addr), len)) ==
            brokerAddresses.end())
        return systemConnect(fd, addr, len);
    lookingUp = false;
    bool last = --addressesLeft <= 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    bool blocking = (flags & O_NONBLOCK) == 0;
    if (blocking && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int rc = systemConnect(fd, addr, len);
    if (rc != 0 && errno == EINPROGRESS && blocking)
        rc = awaitConnection(fd, last ? std::chrono::milliseconds(-1)
                                      : CONNECT_LIMIT);
    int err = errno;
    if (blocking)
        (void)fcntl(fd, F_SETFL, flags);
    errno = err;
    return rc;
}
