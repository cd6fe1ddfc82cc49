// sleep.cpp - DosSleep on the monotonic clock.

#include "clock.h"
#include "dev_sleep.h"
#include "doscalls.h"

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
    devSleepUntil(monoAfter(msec));
    return NO_ERROR;
}
