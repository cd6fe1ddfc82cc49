// port_lock.h - a serial port's UUCP lock, as Debian's dialers keep it.
//
// A program that takes a port creates /var/lock/LCK.. followed by the
// port's base name (LCK..ttyUSB0), holding its pid as ten digits and a
// newline, and removes it when it is done.  A lock whose process is gone
// (kill(pid, 0) fails with ESRCH) is stale and may be removed by anyone
// who may; one that cannot be read or holds no pid counts as held.
// Debian's picocom takes flock(2) on the port's node instead, which
// /proc/locks shows every user: a lock of the kernel's on the node is a
// hold too.
//
// evsem takes a lock in its own name and then execs the command, so the
// lock names the command's pid: cu and pppd accept a lock in their own
// name; the lock goes stale when the command ends without removing it.
// Root's lock is given to uucp, as which Debian's cu works for root.
// The evsem processes that take a port's lock at the same moment take
// turns under a lock on the directory, so that a stale lock one of them
// removes is never another's fresh one.
#ifndef EVSEM_PORT_LOCK_H
#define EVSEM_PORT_LOCK_H

#include "fd.h"

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

// The live process that holds a lock: pid 0 when the lock names none.
struct LockHolder {
    pid_t pid = 0;
    std::string command; // empty when /proc does not tell
};

// "1234 (cu)", "1234", or "an unknown process".
std::string describe(const LockHolder& holder);

class PortLock {
public:
    explicit PortLock(const std::string& port);

    const std::string& path() const { return path_; }

    const std::string& port() const { return port_; }

    // Who holds the port now: the UUCP lock's process, or the holder of
    // a kernel lock on the port's node; none when there is neither or the
    // UUCP lock is stale.  A lock that cannot be read reads as held by an
    // unknown process.
    std::optional<LockHolder> holder() const;

    enum class Take { TAKEN, HELD, FAILED };
    // Takes the lock for this process, removing a stale one first; HELD
    // fills held.  FAILED leaves a one-line reason in why.
    Take take(LockHolder& held, std::string& why);

    // Removes the lock when it still names this process.
    void release();

private:
    std::optional<LockHolder> nodeHolder() const;

    std::string port_;
    std::string dir_;
    std::string name_;
    std::string path_;
    bool hasNode_ = false;
    dev_t nodeDev_ = 0;
    ino_t nodeIno_ = 0;
};

// Sleeps until a port's lock is created, changed or removed, the port is
// closed by someone, or the process that holds it ends.  Where inotify cannot
// be had (all of the user's instances in use), it looks at the lock once a
// second instead.
class LockWatch {
public:
    void open(const PortLock& lock);

    enum class Wake { CHANGED, TIMEOUT, FAILED };
    // holder 0: only the file is watched.  With recheck, CHANGED comes at
    // the latest after a second, for what no descriptor tells.
    Wake wait(pid_t holder,
              std::optional<std::chrono::steady_clock::time_point> deadline,
              bool recheck = false);

    // Reads the events so far; true when one was about the lock.
    bool drain();

private:
    Fd inotify_;
    int nodeWatch_ = -1;
    std::string name_;
};

// The lock directory and the lock's name for a port.
std::string lockName(const std::string& port);

#endif
