// std_fds.cpp - /dev/null in place of closed standard descriptors.

#include "std_fds.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

void fillStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR | O_NOCTTY);
        if (null >= 0 && null != fd) {
            (void)dup2(null, fd);
            (void)close(null);
        }
    }
}
