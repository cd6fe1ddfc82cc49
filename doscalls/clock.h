// clock.h - deadlines on the monotonic clock.
#ifndef DOSCALLS_CLOCK_H
#define DOSCALLS_CLOCK_H

#include "doscalls.h"

#include <climits>
#include <ctime>

inline timespec monoAfter(ULONG ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Milliseconds left until deadline for poll(), rounded up so that a wait
// never ends early; 0 once it has passed.
inline int msUntil(const timespec& deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    long long ms = (ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The short pause of a retry: a name or slot that is changing under us.
inline void pauseOneMs()
{
    timespec pause = {0, 1000000L};
    nanosleep(&pause, nullptr);
}

#endif
