// sem_join.h - what the name-based extensions ask of the file at a name.
#ifndef DOSCALLS_SEM_JOIN_H
#define DOSCALLS_SEM_JOIN_H

#include "doscalls.h"

#include <sys/types.h>

// The owner of the file at path, and its publisher when one is named.
APIRET semHolder(const char* path, uid_t& holder, uid_t& publisher,
                 bool& named);

// Removes whatever is at path unless it is a regular file of keep's that
// nobody else may write.
APIRET semRemoveForeign(const char* path, uid_t keep);

#endif
