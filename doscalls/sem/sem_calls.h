// sem_calls.h - a new handle's object, created (sem_create.cpp) or opened
// (sem_open.cpp), and what the name-based extension sees at a name.
#ifndef DOSCALLS_SEM_CALLS_H
#define DOSCALLS_SEM_CALLS_H

#include "doscalls.h"
#include "sem_files.h"
#include "sem_name.h"

#include <sys/types.h>

// Fills link on NO_ERROR only.
APIRET semCreate(const SemPath& path, bool posted, SemLink& link);
APIRET semOpen(const SemPath& path, SemLink& link);

// The owner of the file at path.
APIRET semHolder(const SemPath& path, uid_t& holder);

#endif
