// semhold.cpp - own a named event semaphore for a shell script: create it
// reset, say "ready", post it for every line read, end at end of input.
// The install check builds it from the installed library to give the
// client example something to wait on; it is not installed itself.

#include <doscalls.h>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: semhold name\n", stderr);
        return 2;
    }

    HEV hev = 0;
    APIRET rc = DosCreateEventSem(argv[1], &hev, 0, FALSE);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "semhold: %s: DosCreateEventSem error %lu\n",
                     argv[1], static_cast<unsigned long>(rc));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);

    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        rc = DosPostEventSem(hev);
        if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) {
            std::fprintf(stderr, "semhold: %s: DosPostEventSem error %lu\n",
                         argv[1], static_cast<unsigned long>(rc));
            return 1;
        }
    }
    DosCloseEventSem(hev);
    return 0;
}
