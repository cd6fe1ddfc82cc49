// file_lock.cpp - byte locks through fcntl.

#include "file_lock.h"

#include <cerrno>

#include <fcntl.h>

namespace {

struct flock byteLock(short type, off_t byte)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fl;
}

} // namespace

int lockByte(int fd, LockKind kind, short type, off_t byte)
{
    struct flock fl = byteLock(type, byte);
    int cmd = kind == LockKind::OFD ? F_OFD_SETLK : F_SETLK;
    int rc;
    do
        rc = fcntl(fd, cmd, &fl);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EACCES)
        errno = EAGAIN; // both mean held by someone else
    return rc;
}

// An OFD probe conflicts with every other description's locks and with
// every process lock, our own process's included.
int lockInTheWay(int fd, short type, off_t byte, pid_t* pid)
{
    struct flock fl = byteLock(type, byte);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return -1;
    if (pid != nullptr)
        *pid = fl.l_pid;
    return fl.l_type;
}
