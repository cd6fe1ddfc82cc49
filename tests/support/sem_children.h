// sem_children.h - children that hold a semaphore of the layer for a test:
// its owner, and a waiter.
#ifndef SUPPORT_SEM_CHILDREN_H
#define SUPPORT_SEM_CHILDREN_H

#include "support/child.h"

#include <doscalls.h>

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace support {

// DosCreateEventSem as the tracker makes it: created reset, it then makes
// its first report at once (ERROR_ALREADY_RESET), so that the line is
// occupied rather than not yet published.
APIRET createReported(const char* name, HEV* hev, bool posted);

// Creates the semaphore, as user uid when given, says ready and sleeps
// until it is killed.
Child semOwner(const std::string& name, bool posted,
               std::optional<uid_t> uid = std::nullopt);

// One wait on an open handle.
using WaitCall = std::function<APIRET(HEV)>;

// DosWaitEventSem or LxWaitEventSemOwned with these arguments.
WaitCall plainWait(ULONG ms);
WaitCall ownedWait(ULONG ms, ULONG flWait);

// Opens the semaphore, as user uid when given, says ready and makes the
// wait: exit 0 when it gave want, else a note of what failed.
Child semWaiter(const std::string& name, const WaitCall& wait,
                std::optional<uid_t> uid = std::nullopt,
                APIRET want = NO_ERROR);

} // namespace support

#endif
