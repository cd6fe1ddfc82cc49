// evsem.h - what the commands of evsem share.
#ifndef EVSEM_H
#define EVSEM_H

#include <doscalls.h>

#include <string>

constexpr int EXIT_POSTED = 0;
constexpr int EXIT_NOT_POSTED = 1;
constexpr int EXIT_ERROR = 2;

// A user's name, or the number when it has none.
std::string userName(ULONG uid);

// Reports a failed call on the semaphore name in one line on standard
// error; EXIT_ERROR.
int semError(const char* name, const char* call, APIRET rc);

// evsem watch: the state, then every change, until a signal ends it.
int runWatch(const char* name, bool json);

#endif
