// sem_children.h - children that hold a semaphore of the layer for a test:
// its owner, and a waiter.
#ifndef SUPPORT_SEM_CHILDREN_H
#define SUPPORT_SEM_CHILDREN_H

#include "support/child.h"

#include <doscalls.h>

#include <optional>
#include <string>

#include <sys/types.h>

namespace support {

// Creates the semaphore, says ready and sleeps until it is killed.
Child semOwner(const std::string& name, bool posted);

// Opens the semaphore, as user uid when given, says ready and waits up to
// ms: exit 0 when it was posted.
Child semWaiter(const std::string& name, ULONG ms,
                std::optional<uid_t> uid = std::nullopt);

} // namespace support

#endif
