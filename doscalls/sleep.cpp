// sleep.cpp - DosSleep on the monotonic clock.

#include "clock.h"
#include "doscalls.h"

#include <cerrno>
#include <ctime>

#include <sched.h>

APIRET DosSleep(ULONG msec)
{
    if (msec == 0) {
        sched_yield();
        return NO_ERROR;
    }
    // An absolute deadline: a signal that does not end the process must
    // not shorten the pause, nor stretch it.
    timespec until = monoAfter(msec);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
           EINTR)
        ;
    return NO_ERROR;
}
