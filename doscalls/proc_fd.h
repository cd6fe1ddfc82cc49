// proc_fd.h - the /proc path of one of our descriptors: it names the very
// file, also where its name was replaced or removed.
#ifndef DOSCALLS_PROC_FD_H
#define DOSCALLS_PROC_FD_H

#include "text.h"

#include <cstring>

struct ProcFdPath {
    explicit ProcFdPath(int fd)
    {
        constexpr char DIR[] = "/proc/self/fd/";
        memcpy(text, DIR, sizeof DIR - 1);
        putDecimal(text + sizeof DIR - 1, static_cast<unsigned>(fd));
    }
    char text[32];
};

#endif
