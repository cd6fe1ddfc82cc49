// proc_fd.h - the /proc path of one of our descriptors: it names the very
// file, also where its name was replaced or removed.
#ifndef DOSCALLS_PROC_FD_H
#define DOSCALLS_PROC_FD_H

#include <cstdio>

struct ProcFdPath {
    explicit ProcFdPath(int fd)
    {
        snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
    }
    char text[32];
};

#endif
