// passenger.h - a serial port held open only while another program is on it.
//
// Every open of a tty raises DTR and RTS unless its speed is B0, only the
// last close drops them (HUPCL), and while any file holds the tty its line
// discipline echoes what the modem sends.  A watcher that kept the port
// open would so answer calls, keep calls up after the dialer's close and
// talk back to the modem.  But USB adapters report the modem lines only
// while the port is open.  So the watcher rides along: it holds the port
// while somebody else does, and leaves it when they leave, so that theirs
// is the last close and the kernel hangs up as it would without us.
//
// Who else is on the port comes from two sources, read without a system
// call of our own while nothing changes:
// - inotify on the device node: each other process's open and close of
//   it (we count our own and take them off);
// - the UUCP lock in /var/lock: a dialer locks before it opens, so we are
//   on the port before its own open, and never race the modem-line
//   settings it makes just after.  A live lock holder counts as on the
//   port; a dead one's lock is stale.
// While nobody else is there the port is really closed and reads as "no
// carrier": DTR is down, so no modem holds or answers a call.  But a port
// that the last program left set -hupcl keeps DTR up and its call on
// after the close: we stay on it, watching the call, until a program
// leaves it set to hang up.  After a
// hang-up every open file of the tty is dead; we close ours and open
// again only for a new open or a new lock, never raising DTR by ourselves.
//
// What this cannot see: a program that opened the port before the watch
// began and holds no lock (until the port is next opened), opens through
// another node of the same device, and, since inotify merges like events
// that nobody has read in between, the second of two lockless opens (or
// closes) made within our wake-up.  Our own open's event is read at once
// for that reason.  Dialers lock, and a live lock alone keeps us on.
#ifndef DOSCALLS_PASSENGER_H
#define DOSCALLS_PASSENGER_H

#include "fd.h"

#include <ctime>

#include <sys/types.h>

class PassengerPort {
public:
    PassengerPort() = default;
    PassengerPort(const PassengerPort&) = delete;
    PassengerPort& operator=(const PassengerPort&) = delete;

    // Watches path, a serial port's node, to open it with accessFlags
    // (O_RDWR, ...) when somebody else is on it; false with errno set.
    // The port keeps path, which must outlive it.
    bool start(const char* path, int accessFlags);

    // The inotify descriptor: readable when something changed.
    int watchFd() const { return watch_.get(); }
    // The lock holder's pidfd, readable when it ends; -1 when none.
    int holderFd() const { return holder_.get(); }

    // Reads what changed and opens or closes the port to match.
    void update();

    // The port's modem lines (TIOCM_* bits) into *bits: 0 while the port is
    // not held.  false with errno set when the port is unreadable, or has
    // gone (after 5 s, which gives a service manager time to stop us).
    bool modemLines(int* bits);

    // The port as an ordinary open file from now on (for writes).
    int holdForGood();

    bool held() const { return bool(port_); }

private:
    void readEvents();
    void lockChanged();
    bool othersOn() const;
    bool keepsCall() const;
    void follow();
    void hangUp();
    bool nodeGone() const;
    void checkGone();
    bool failGone();

    Fd watch_;
    Fd port_;
    Fd holder_;
    const char* path_ = nullptr;
    int access_ = 0;
    char lock_[2][300] = {};
    dev_t rdev_ = 0;
    int nodeWatch_ = -1;
    int lockWatch_ = -1;
    int others_ = 0;         // others' open files of the node
    int dead_ = 0;           // of those, hung up: they will only close
    int ownOpens_ = 0;       // our opens whose event is still to come
    int ownCloses_ = 0;      // likewise our closes
    pid_t lockPid_ = 0;      // the live lock holder, or 0
    bool lockMuted_ = false; // the lock of a hung-up call: not a new user
    bool gone_ = false;
    timespec goneUntil_ = {};
    bool forGood_ = false;
    int openErr_ = 0; // why the last open failed, or 0
};

// Whether path names a hardware serial port (one with a device in sysfs),
// as opposed to a pty, a console or another file.
bool isSerialPort(const char* path);

#endif
