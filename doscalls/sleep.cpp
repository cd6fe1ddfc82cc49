// sleep.cpp - DosSleep on the monotonic clock.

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
    timespec left = {static_cast<time_t>(msec / 1000),
                     static_cast<long>(msec % 1000) * 1000000L};
    // A signal that does not end the process must not shorten the pause.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR)
        ;
    return NO_ERROR;
}
