// dev.cpp - DosOpen, DosClose, DosWrite and DosDevIOCtl on Linux files.

#include "dev_args.h"
#include "doscalls.h"
#include "fd.h"
#include "modem.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int MAX_DEVICES = 32;

// An open device: the handle is its descriptor, and the path and flags
// are kept to reopen it after a hang-up.
struct Device {
    int fd = -1;
    int flags = 0;
    char* path = nullptr;
};

Device devices[MAX_DEVICES];
std::mutex devicesLock;

Device* findDevice(HFILE h)
{
    for (Device& d : devices)
        if (d.fd >= 0 && static_cast<HFILE>(d.fd) == h)
            return &d;
    return nullptr;
}

APIRET openError(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_OPEN_FAILED;
    }
}

// "COMn" (any case, optional ':') names /dev/ttyS<n-1>; writes the path
// to buf and returns true, or returns false for any other name.
bool comPortPath(const char* name, char* buf, size_t size)
{
    if (!startsWithNoCase(name, "COM"))
        return false;
    const char* p = name + 3;
    unsigned long n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++)
        n = n * 10 + static_cast<unsigned long>(*p - '0');
    if (digits == 0 || digits > 5 || name[3] == '0' || n == 0)
        return false;
    if (*p == ':')
        p++;
    if (*p != '\0')
        return false;
    constexpr char TTY[] = "/dev/ttyS";
    if (size < sizeof TTY + 5) // five digits at most
        return false;
    memcpy(buf, TTY, sizeof TTY - 1);
    putDecimal(buf + sizeof TTY - 1, n - 1);
    return true;
}

int accessFlags(ULONG fsOpenMode)
{
    switch (fsOpenMode & OPEN_ACCESS_MASK) {
    case OPEN_ACCESS_READONLY:
        return O_RDONLY;
    case OPEN_ACCESS_WRITEONLY:
        return O_WRONLY;
    default:
        return O_RDWR;
    }
}

APIRET modemError(int err)
{
    switch (err) {
    case ENOTTY:
    case EINVAL:
        return ERROR_BAD_COMMAND;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// A tty hung up under us (a carrier loss on a port that another program
// opened without CLOCAL, an adapter unplugged) fails every call with EIO,
// even those that never reach the driver.  A driver's own EIO, such as an
// adapter's that stops answering, leaves the file's settings readable.
bool hungUp(int fd)
{
    termios t;
    return tcgetattr(fd, &t) < 0 && errno == EIO;
}

// An OS/2 handle survives a hang-up: reopen the path in its place.
bool reopen(Device& d)
{
    int fd = aboveStandard(open(d.path, d.flags));
    if (fd < 0)
        return false;
    bool ok = dup3(fd, d.fd, O_CLOEXEC) == d.fd;
    close(fd);
    return ok;
}

APIRET writeError(int err)
{
    switch (err) {
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace

APIRET DosOpen(PCSZ pszFileName, PHFILE pHf, PULONG pulAction, ULONG cbFile,
               ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode,
               PEAOP2 peaop2)
{
    APIRET rc = openArgsCheck(pszFileName, pHf, cbFile, ulAttribute,
                              fsOpenFlags, fsOpenMode, peaop2);
    if (rc != NO_ERROR)
        return rc;

    char comPath[32];
    const char* path = pszFileName;
    if (comPortPath(pszFileName, comPath, sizeof comPath))
        path = comPath;

    std::lock_guard<std::mutex> guard(devicesLock);
    Device* slot = nullptr;
    for (Device& d : devices)
        if (d.fd < 0) {
            slot = &d;
            break;
        }
    if (slot == nullptr)
        return ERROR_TOO_MANY_OPEN_FILES;
    char* savedPath = strdup(path);
    if (savedPath == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    // Never wait for carrier, never become our controlling tty, never
    // lock the port or touch its settings: others may be using it.  Never
    // a standard descriptor either: what goes to a closed standard output
    // must not go out on the line.
    int flags = accessFlags(fsOpenMode) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = aboveStandard(open(path, flags));
    if (fd < 0) {
        rc = openError(errno);
        free(savedPath);
        return rc;
    }
    *slot = Device{fd, flags, savedPath};
    *pHf = static_cast<HFILE>(fd);
    if (pulAction != nullptr)
        *pulAction = FILE_EXISTED;
    return NO_ERROR;
}

APIRET DosClose(HFILE hFile)
{
    std::lock_guard<std::mutex> guard(devicesLock);
    Device* d = findDevice(hFile);
    if (d == nullptr)
        return ERROR_INVALID_HANDLE;
    close(d->fd);
    free(d->path);
    *d = Device{};
    return NO_ERROR;
}

APIRET DosWrite(HFILE hFile, const VOID* pBuffer, ULONG cbWrite,
                PULONG pcbActual)
{
    {
        std::lock_guard<std::mutex> guard(devicesLock);
        APIRET rc = writeArgsCheck(hFile <= 2 || findDevice(hFile) != nullptr,
                                   pBuffer, cbWrite);
        if (rc != NO_ERROR)
            return rc;
    }

    int fd = static_cast<int>(hFile);
    const char* p = static_cast<const char*>(pBuffer);
    ULONG done = 0;
    APIRET rc = NO_ERROR;
    while (done < cbWrite) {
        ssize_t n = write(fd, p + done, cbWrite - done);
        if (n > 0) {
            done += static_cast<ULONG>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // Someone made the descriptor non-blocking: wait for room.
            pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
                rc = ERROR_GEN_FAILURE;
                break;
            }
        } else {
            rc = n < 0 ? writeError(errno) : ERROR_GEN_FAILURE;
            break;
        }
    }
    if (pcbActual != nullptr)
        *pcbActual = done;
    return rc;
}

APIRET DosDevIOCtl(HFILE hDevice, ULONG category, ULONG function, PVOID pParams,
                   ULONG cbParmLenMax, PULONG pcbParmLen, PVOID pData,
                   ULONG cbDataLenMax, PULONG pcbDataLen)
{
    (void)pParams;
    (void)cbParmLenMax;
    (void)pcbParmLen;

    std::lock_guard<std::mutex> guard(devicesLock);
    Device* d = findDevice(hDevice);
    APIRET rc = ioctlArgsCheck(d != nullptr, category, function, pData,
                               cbDataLenMax);
    if (rc != NO_ERROR)
        return rc;

    int bits;
    if (ioctl(d->fd, TIOCMGET, &bits) < 0) {
        int err = errno;
        if (err != EIO || !hungUp(d->fd))
            return modemError(err);
        if (!reopen(*d))
            return ERROR_GEN_FAILURE;
        if (ioctl(d->fd, TIOCMGET, &bits) < 0)
            return modemError(errno);
    }
    *static_cast<UCHAR*>(pData) = modemInput(bits);
    if (pcbDataLen != nullptr)
        *pcbDataLen = 1;
    return NO_ERROR;
}
