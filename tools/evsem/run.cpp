// run.cpp - evsem run: wait until the line is free and its port unlocked,
// take the port's UUCP lock and exec the command in its place.
//
// The semaphore is an event: a post releases every waiter, so the lock
// decides which one runs, and the queue of turn.h that it is the one who
// came first; the others wait on for the lock to go (its removal, or its
// process's end) and the line to be free again.  Each wait sleeps: on the
// semaphore, or on the lock directory and the holder's (or the waiter
// before's) pidfd, never both, since a lock found in place ends a wait on
// the semaphore at the take anyway.

#include "evsem.h"
#include "port_lock.h"
#include "turn.h"

#include <lxevsem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int runError(const std::string& what)
{
    fprintf(stderr, "evsem: %s\n", what.c_str());
    return EXIT_RUN_ERROR;
}

// Still free, with its owner alive: the take came after a post that a
// call may have ended since.
bool stillFree(HEV hev)
{
    ULONG count = 0;
    BOOL32 lives = FALSE;
    return DosQueryEventSem(hev, &count) == NO_ERROR && count > 0 &&
           LxQueryEventSemOwner(hev, &lives) == NO_ERROR && lives;
}

// How long a waiter that came first may leave the port free and unlocked
// before the next goes ahead of it: it wakes at the same events, and one
// that does not take its turn by then is hung, or in another pid
// namespace that shares our sockets and lock directory.
constexpr auto TURN_GRACE = std::chrono::seconds(3);

// A wake of the lock's watch: 0 to look again, or how the take ends.
int wakeEnd(LockWatch::Wake wake, const PortLock& lock)
{
    switch (wake) {
    case LockWatch::Wake::CHANGED:
        break;
    case LockWatch::Wake::TIMEOUT:
        return EXIT_NOT_POSTED;
    case LockWatch::Wake::FAILED:
        return runError(lock.path() + ": " + strerror(errno));
    }
    return 0;
}

// Until the lock is ours: EXIT_POSTED, or how the wait ended.
int takePort(HEV& hev, const char* name, const char* port, PortLock& lock,
             Deadline deadline)
{
    LockWatch watch;
    watch.open(lock);
    Turn turn;
    turn.join(lockName(port), name);
    // Since when the port has been ours to take but for those before us.
    bool ready = false;
    Clock::time_point readySince{};
    for (;;) {
        watch.drain(); // what follows reads the lock as it is now
        if (std::optional<LockHolder> holder = lock.holder()) {
            ready = false;
            if (int end = wakeEnd(watch.wait(holder->pid, deadline), lock))
                return end;
            continue;
        }
        if (!stillFree(hev))
            ready = false;
        int status = waitPosted(hev, name, deadline);
        if (status != EXIT_POSTED)
            return status;
        // One who came first takes it, or goes; or stops, which a second's
        // look tells.
        if (pid_t first = turn.ahead()) {
            if (!ready) {
                ready = true;
                readySince = Clock::now();
            }
            if (Clock::now() - readySince < TURN_GRACE) {
                if (int end = wakeEnd(watch.wait(first, deadline, true), lock))
                    return end;
                continue;
            }
        }
        LockHolder held;
        std::string why;
        switch (lock.take(held, why)) {
        case PortLock::Take::HELD:
            continue;
        case PortLock::Take::FAILED:
            return runError(std::string(port) + ": " + why);
        case PortLock::Take::TAKEN:
            break;
        }
        if (stillFree(hev))
            return EXIT_POSTED;
        lock.release();
    }
}

} // namespace

int runCommand(const char* name, const char* port, Deadline deadline,
               char* argv[])
{
    struct stat st;
    if (stat(port, &st) != 0)
        return runError(std::string(port) + ": " + strerror(errno));

    HEV hev = 0;
    APIRET rc = DosOpenEventSem(name, &hev);
    if (rc != NO_ERROR) {
        semError(name, "DosOpenEventSem", rc);
        return EXIT_RUN_ERROR;
    }
    PortLock lock(port);
    int status = takePort(hev, name, port, lock, deadline);
    DosCloseEventSem(hev);
    if (status == EXIT_NOT_POSTED)
        return EXIT_RUN_TIMEOUT;
    if (status != EXIT_POSTED)
        return EXIT_RUN_ERROR;

    // The lock names this pid, and so the command's.
    execvp(argv[0], argv);
    int err = errno;
    lock.release();
    fprintf(stderr, "evsem: %s: %s\n", argv[0], strerror(err));
    return err == ENOENT ? EXIT_RUN_NOT_FOUND : EXIT_RUN_CANNOT_EXEC;
}
