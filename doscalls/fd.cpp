// fd.cpp - owned descriptors above the standard ones.

#include "fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        int saved = errno;
        (void)close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int aboveStandard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    (void)close(fd);
    errno = saved;
    return moved;
}

Fd openFd(const char* path, int flags, int mode)
{
    return Fd(aboveStandard(open(path, flags, mode)));
}
