// sem_name.h - the file in /dev/shm behind a semaphore's name.
#ifndef DOSCALLS_SEM_NAME_H
#define DOSCALLS_SEM_NAME_H

#include "doscalls.h"

#include <cstddef>

constexpr char SEM_DIR[] = "/dev/shm";
constexpr size_t SEM_NAME_MAX = 255;

struct SemPath {
    char text[sizeof SEM_DIR + SEM_NAME_MAX + 1]; // "/dev/shm/" + name
};

// "\SEM32\Rest" -> "/dev/shm/sem32.rest": ERROR_INVALID_NAME or
// ERROR_FILENAME_EXCED_RANGE when the name cannot be one.
APIRET semPathOf(PCSZ name, SemPath& path);

#endif
