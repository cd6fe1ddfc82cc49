// passenger.cpp - holding a serial port only while another program does.

#include "passenger.h"

#include "clock.h"
#include "modem.h"
#include "uucp_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long an unplugged port's failure waits for the service's stop.
constexpr ULONG GONE_GRACE_MS = 5000;

constexpr uint32_t NODE_EVENTS = IN_OPEN | IN_CLOSE | IN_ATTRIB |
                                 IN_DELETE_SELF;
constexpr uint32_t LOCK_EVENTS = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE |
                                 IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

Fd pidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return Fd(aboveStandard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
#else
    (void)pid;
    return Fd();
#endif
}

} // namespace

bool isSerialPort(const char* path)
{
    struct stat st;
    if (stat(path, &st) < 0 || !S_ISCHR(st.st_mode))
        return false;
    char sys[64];
    snprintf(sys, sizeof sys, "/sys/dev/char/%u:%u/device", major(st.st_rdev),
             minor(st.st_rdev));
    if (access(sys, F_OK) < 0)
        return false;
    // A serial core port with no UART behind it: opening it fails, and
    // should fail as it always did.
    snprintf(sys, sizeof sys, "/sys/dev/char/%u:%u/type", major(st.st_rdev),
             minor(st.st_rdev));
    Fd type = openFd(sys, O_RDONLY | O_CLOEXEC);
    char text[4] = {};
    return !type || read(type.get(), text, sizeof text - 1) <= 0 ||
           strcmp(text, "0\n") != 0;
}

bool PassengerPort::start(const char* path, int accessFlags)
{
    access_ = accessFlags;
    struct stat st;
    if (stat(path, &st) < 0)
        return false;
    rdev_ = st.st_rdev;
    watch_ = Fd(aboveStandard(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
    if (!watch_)
        return false;
    nodeWatch_ = inotify_add_watch(watch_.get(), path, NODE_EVENTS);
    if (nodeWatch_ < 0)
        return false;
    path_ = path;

    // Dialers lock by the name they were given; the kernel's name is the
    // one they are usually given.
    uucpLockName(path, lock_[0], sizeof lock_[0]);
    char real[PATH_MAX];
    if (realpath(path, real) != nullptr &&
        uucpLockName(real, lock_[1], sizeof lock_[1]) &&
        strcmp(lock_[0], lock_[1]) == 0)
        lock_[1][0] = '\0';
    // No lock directory: opens alone tell.
    lockWatch_ = inotify_add_watch(watch_.get(), uucpLockDir, LOCK_EVENTS);
    lockChanged();
    follow();
    return true;
}

void PassengerPort::readEvents()
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(watch_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bool lock = false;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            p += sizeof *e + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                // Counts lost: say somebody is there until a close says
                // otherwise, rather than hang up a call.
                ownOpens_ = ownCloses_ = 0;
                if (others_ - dead_ < 1)
                    others_ = dead_ + 1;
                lock = true;
            } else if (e->wd == nodeWatch_) {
                if (e->mask & IN_OPEN) {
                    if (ownOpens_ > 0)
                        ownOpens_--;
                    else
                        others_++;
                }
                if (e->mask & IN_CLOSE) {
                    if (ownCloses_ > 0) {
                        ownCloses_--;
                    } else if (others_ > 0) {
                        others_--;
                        if (dead_ > 0)
                            dead_--;
                    }
                }
                if (e->mask & (IN_ATTRIB | IN_DELETE_SELF | IN_IGNORED))
                    checkGone();
            } else if (e->wd == lockWatch_ && e->len > 0 &&
                       (strcmp(e->name, lock_[0]) == 0 ||
                        (lock_[1][0] != '\0' &&
                         strcmp(e->name, lock_[1]) == 0))) {
                if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE))
                    lockMuted_ = false;
                lock = true;
            }
        }
        if (lock)
            lockChanged();
    }
}

void PassengerPort::lockChanged()
{
    pid_t pid = lock_[0][0] != '\0' ? uucpLockHolder(lock_[0]) : 0;
    if (pid == 0 && lock_[1][0] != '\0')
        pid = uucpLockHolder(lock_[1]);
    if (pid == getpid())
        pid = 0;
    if (pid != lockPid_) {
        lockPid_ = pid;
        holder_ = pid != 0 ? pidFd(pid) : Fd();
    }
}

bool PassengerPort::othersOn() const
{
    return others_ - dead_ > 0 || (lockPid_ != 0 && !lockMuted_);
}

void PassengerPort::follow()
{
    // Our own event is read at once: an open of another program's that
    // came before we read it would be merged into it, and not counted.
    for (int tries = 0; tries < 4; tries++) {
        bool want = !gone_ && (forGood_ || othersOn() || keepsCall());
        if (want && !port_) {
            int fd = aboveStandard(
                open(path_, access_ | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            openErr_ = fd < 0 ? errno : 0;
            if (fd < 0)
                return;
            port_ = Fd(fd);
            ownOpens_++;
        } else if (!want && port_) {
            // Ours is the last close: the kernel hangs up as for theirs.
            port_.reset();
            ownCloses_++;
        } else {
            return;
        }
        readEvents();
    }
}

bool PassengerPort::keepsCall() const
{
    // A port set -hupcl (minicom's quit without reset) is left with DTR
    // up and its call on: our close would change nothing the modem sees,
    // and the line is in use until the call ends.
    termios t;
    return port_ && tcgetattr(port_.get(), &t) == 0 && !(t.c_cflag & HUPCL);
}

void PassengerPort::update()
{
    readEvents();
    // The holder's pidfd woke us, or a lock went without an event we saw.
    if (holder_)
        lockChanged();
    follow();
}

void PassengerPort::hangUp()
{
    // Every open file of the tty is dead now: the others' will only close,
    // and the lock of the call that ended brings nobody new.
    port_.reset();
    ownCloses_++;
    dead_ = others_;
    lockMuted_ = lockPid_ != 0;
    checkGone();
}

void PassengerPort::checkGone()
{
    if (!gone_ && nodeGone()) {
        gone_ = true;
        goneUntil_ = monoAfter(GONE_GRACE_MS);
    }
}

bool PassengerPort::failGone()
{
    // systemd stops a unit bound to the port when it goes: the failure
    // waits a moment for that stop, so that an unplug is a stop.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &goneUntil_,
                           nullptr) == EINTR)
        ;
    errno = ENODEV;
    return false;
}

bool PassengerPort::nodeGone() const
{
    struct stat st;
    return stat(path_, &st) < 0 || !S_ISCHR(st.st_mode) || st.st_rdev != rdev_;
}

bool PassengerPort::modemLines(int* bits)
{
    if (!port_ && openErr_ == EBUSY)
        follow(); // held exclusively by another program: try again
    if (gone_)
        return failGone();
    if (!port_) {
        switch (openErr_) {
        case 0:
        case EIO: // still closing after a hang-up
        case EINTR:
        case EAGAIN:
            *bits = 0;
            return true;
        case EBUSY:
            // In use by a program that will not share it: the line is.
            *bits = TIOCM_CAR;
            return true;
        default:
            errno = openErr_;
            return false;
        }
    }
    if (ioctl(port_.get(), TIOCMGET, bits) == 0)
        return true;
    int err = errno;
    if (err != EIO || !hungUp(port_.get())) {
        errno = err;
        return false;
    }
    hangUp();
    if (forGood_)
        follow();
    if (gone_)
        return failGone();
    if (port_)
        return ioctl(port_.get(), TIOCMGET, bits) == 0;
    *bits = 0;
    return true;
}

int PassengerPort::holdForGood()
{
    forGood_ = true;
    follow();
    return port_ ? port_.get() : -1;
}
