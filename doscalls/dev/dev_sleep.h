// dev_sleep.h - a pause that keeps the passenger ports following the
// programs on them (dev.cpp).
#ifndef DOSCALLS_DEV_SLEEP_H
#define DOSCALLS_DEV_SLEEP_H

#include <ctime>

// Sleeps until the monotonic deadline; a signal neither shortens nor
// stretches it.
void devSleepUntil(const timespec& until);

#endif
