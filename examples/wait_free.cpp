// wait_free.cpp - wait, at most a minute, until dcd_tracker reports the line
// free, as a client of the installed doscalls library would:
//
//   c++ -std=c++20 wait_free.cpp $(pkg-config --cflags --libs doscalls) -o
//   wait_free
//   ./wait_free [name]
//
// Exit status 0 when the line is free, 1 when it stayed busy, 2 when no
// dcd_tracker watches the line, or on errors.

#include <doscalls.h>
#include <lxevsem.h>

#include <cstdio>

namespace {

constexpr const char* LINE_SEM_NAME = "\\sem32\\dcd_tracker";
constexpr ULONG WAIT_MS = 60000;

} // namespace

int main(int argc, char* argv[])
{
    const char* name = argc > 1 ? argv[1] : LINE_SEM_NAME;
    HEV hevLine = 0;

    APIRET rc = DosOpenEventSem(name, &hevLine);
    if (rc == ERROR_SEM_NOT_FOUND) {
        std::fprintf(stderr, "%s: no such semaphore; is dcd_tracker running?\n",
                     name);
        return 2;
    }
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "%s: DosOpenEventSem error %lu\n", name,
                     static_cast<unsigned long>(rc));
        return 2;
    }

    // Posted while the line is free, reset while it is occupied; believed
    // only while the dcd_tracker that made it still runs.
    rc = LxWaitEventSemOwned(hevLine, WAIT_MS, LXSEM_OWNER_ENDS);
    DosCloseEventSem(hevLine);
    if (rc == ERROR_TIMEOUT) {
        std::puts("line still busy");
        return 1;
    }
    if (rc == ERROR_SEM_OWNER_DIED) {
        std::fprintf(stderr,
                     "%s: dcd_tracker has ended; nothing watches the line\n",
                     name);
        return 2;
    }
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "%s: LxWaitEventSemOwned error %lu\n", name,
                     static_cast<unsigned long>(rc));
        return 2;
    }
    std::puts("line free");
    return 0;
}
