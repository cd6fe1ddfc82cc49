// turn.h - waiters for one port take it in the order they came.
//
// Each evsem run that waits puts an abstract Unix socket up, named for
// the port's lock, the semaphore and the time it came (CLOCK_BOOTTIME, the
// same for every process).  /proc/net/unix lists those names to every
// user, and a socket goes with its process, so a waiter killed leaves no
// place in the queue behind; its descriptor closes at exec, so the
// command is no waiter.  A waiter takes the port only when no live waiter
// that came before it is left; one that is stopped (Ctrl-Z) does not hold
// the others up, nor, by run.cpp's grace, one that does not take its turn.
// Where sockets are not shared (another network namespace), the waiters
// take the port in no set order.
#ifndef EVSEM_TURN_H
#define EVSEM_TURN_H

#include "fd.h"

#include <string>

#include <sys/types.h>

class Turn {
public:
    // Joins the queue; without a socket, never waits for anyone.
    void join(const std::string& lockName, const char* semName);

    // A live waiter that came before this one, or 0.
    pid_t ahead() const;

private:
    Fd socket_;
    std::string prefix_; // "evsem/<lock name>/<hash of the semaphore>/"
    std::string place_;  // "<ticket>.<pid>" after it
};

#endif
