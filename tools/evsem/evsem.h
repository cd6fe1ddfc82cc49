// evsem.h - what the commands of evsem share.
#ifndef EVSEM_H
#define EVSEM_H

#include <doscalls.h>

#include <chrono>
#include <optional>
#include <string>

constexpr int EXIT_POSTED = 0;
constexpr int EXIT_NOT_POSTED = 1;
constexpr int EXIT_ERROR = 2;

// evsem run's own, beside the command's, as those of timeout(1) and env(1).
constexpr int EXIT_RUN_TIMEOUT = 124;
constexpr int EXIT_RUN_ERROR = 125;
constexpr int EXIT_RUN_CANNOT_EXEC = 126;
constexpr int EXIT_RUN_NOT_FOUND = 127;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A user's name, or the number when it has none.
std::string userName(ULONG uid);

// Reports a failed call on the semaphore name in one line on standard
// error; EXIT_ERROR.
int semError(const char* name, const char* call, APIRET rc);

// Waits until the semaphore is posted, through a restart of its owner:
// EXIT_POSTED, EXIT_NOT_POSTED when the deadline came first, or
// EXIT_ERROR said on standard error.
int waitPosted(HEV& hev, const char* name, Deadline deadline);

// evsem watch: the state, then every change, until a signal ends it; with
// a port, whether a free line's port is locked.
int runWatch(const char* name, const char* port, bool json);

// evsem run: the command in this process once the line is free and the
// port's lock ours; or an EXIT_RUN_ status.
int runCommand(const char* name, const char* port, Deadline deadline,
               char* argv[]);

#endif
