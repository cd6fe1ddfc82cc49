// dev.cpp - DosOpen, DosClose, DosWrite and DosDevIOCtl on Linux files.
//
// A serial port is a passenger (passenger.h): its handle is the watch's
// descriptor, and the port itself is open only while another program is on
// it.  Anything else (a pty, a file) is opened at once, its handle the
// descriptor.  DosSleep waits on the passengers' watches, so that the port
// follows the others' opens and closes at once and the steady cycle of a
// program that sleeps between reads costs no system call more.

#include "dev_args.h"
#include "dev_sleep.h"
#include "doscalls.h"
#include "fd.h"
#include "modem.h"
#include "passenger.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int MAX_DEVICES = 32;

// An open device: the handle is its descriptor (a passenger's, its
// watch), and the path and flags are kept to reopen it after a hang-up.
// fresh: the passenger's watch has been read since the last call.
struct Device {
    int fd = -1;
    int flags = 0;
    char* path = nullptr;
    PassengerPort* port = nullptr;
    bool fresh = false;
    unsigned gen = 0;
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

// A passenger's handle is its watch's descriptor; the watch owns it.
int openPassenger(const char* path, int access, PassengerPort** port)
{
    int mode = access == O_RDONLY   ? R_OK
               : access == O_WRONLY ? W_OK
                                    : R_OK | W_OK;
    if (faccessat(AT_FDCWD, path, mode, AT_EACCESS) < 0)
        return -1;
    auto* p = new (std::nothrow) PassengerPort;
    if (p == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!p->start(path, access)) {
        int err = errno;
        delete p;
        errno = err;
        return -1;
    }
    *port = p;
    return p->watchFd();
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
    int fd;
    PassengerPort* port = nullptr;
    if (isSerialPort(path)) {
        fd = openPassenger(savedPath, flags & O_ACCMODE, &port);
    } else {
        fd = aboveStandard(open(path, flags));
    }
    if (fd < 0) {
        rc = openError(errno);
        free(savedPath);
        return rc;
    }
    *slot = Device{fd, flags, savedPath, port, true, slot->gen + 1};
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
    if (d->port != nullptr)
        delete d->port; // its watch is the handle
    else
        close(d->fd);
    free(d->path);
    *d = Device{-1, 0, nullptr, nullptr, false, d->gen};
    return NO_ERROR;
}

APIRET DosWrite(HFILE hFile, const VOID* pBuffer, ULONG cbWrite,
                PULONG pcbActual)
{
    int fd = static_cast<int>(hFile);
    {
        std::lock_guard<std::mutex> guard(devicesLock);
        Device* d = hFile <= 2 ? nullptr : findDevice(hFile);
        APIRET rc = writeArgsCheck(hFile <= 2 || d != nullptr, pBuffer,
                                   cbWrite);
        if (rc != NO_ERROR)
            return rc;
        // A program that writes to the port is on it like any other.
        if (d != nullptr && d->port != nullptr &&
            (fd = d->port->holdForGood()) < 0)
            return ERROR_GEN_FAILURE;
    }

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
    if (d->port != nullptr) {
        // Not slept since the last call: changes are still unread.
        if (!d->fresh)
            d->port->update();
        d->fresh = false;
        if (!d->port->modemLines(&bits))
            return modemError(errno);
    } else if (ioctl(d->fd, TIOCMGET, &bits) < 0) {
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

void devSleepUntil(const timespec& until)
{
    for (;;) {
        pollfd fds[2 * MAX_DEVICES];
        Device* owner[2 * MAX_DEVICES];
        unsigned gen[2 * MAX_DEVICES];
        nfds_t n = 0;
        {
            std::lock_guard<std::mutex> guard(devicesLock);
            for (Device& d : devices) {
                if (d.fd < 0 || d.port == nullptr)
                    continue;
                for (int fd : {d.port->watchFd(), d.port->holderFd()}) {
                    if (fd < 0)
                        continue;
                    fds[n] = {fd, POLLIN, 0};
                    owner[n] = &d;
                    gen[n++] = d.gen;
                }
            }
        }
        if (n == 0) {
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until,
                                   nullptr) == EINTR)
                ;
            return;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left = {until.tv_sec - now.tv_sec,
                         until.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            left = {0, 0};
        int rc = ppoll(fds, n, &left, nullptr);
        if (rc < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> guard(devicesLock);
        for (nfds_t i = 0; i < n; i++) {
            Device* d = owner[i];
            if (d->gen != gen[i] || d->port == nullptr)
                continue; // closed meanwhile
            if (fds[i].revents != 0)
                d->port->update();
            d->fresh = true;
        }
        if (rc == 0)
            return;
    }
}
