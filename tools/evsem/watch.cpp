// watch.cpp - evsem watch: one line per change of the line's state.
//
// The states are those of line_state.h.  A spell that came and went
// while we were not looking is shown all the same.  An object replaced
// under the name is opened again; while nothing is there, the line is
// unknown and the name is looked for once a second.  SIGINT and SIGTERM
// close the handle, which ends the wait; output that can no longer be
// written ends the watch with exit 2.

#include "evsem.h"
#include "line_state.h"

#include <lxevsem.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t stopped;
HEV watched; // closed by the stop signal's handler

void onStop(int)
{
    stopped = 1;
    if (watched != 0)
        (void)DosCloseEventSem(watched);
}

// RFC 3339, local time, with milliseconds: 2026-12-23T23:10:00.123+00:00.
void timestamp(char* buf, size_t size)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    size_t n = strftime(buf, size, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff / 60;
    snprintf(buf + n, size - n, ".%03ld%c%02ld:%02ld", now.tv_nsec / 1000000,
             off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60,
             (off < 0 ? -off : off) % 60);
}

bool show(const char* state, bool json)
{
    char when[64];
    timestamp(when, sizeof when);
    if (json)
        printf("{\"time\":\"%s\",\"state\":\"%s\"}\n", when, state);
    else
        printf("%s %s\n", when, state);
    // Line buffered: the write failed, if at all, inside printf.
    return fflush(stdout) == 0 && !ferror(stdout);
}

class Watch {
public:
    Watch(const char* name, bool json) : name(name), json(json) {}

    // The line for st, unless it repeats the last one; a spell that came
    // and went between two looks shows too.
    bool report(const LXSEMSTATE& st)
    {
        const char* now = lineState(st);
        const char* missed = shown != nullptr ? missedSpell(last, st) : nullptr;
        if (!st.fOwnerLives && !told) {
            fprintf(stderr, "evsem: %s: its owner has ended\n", name);
            told = true;
        }
        if (st.fOwnerLives)
            told = false;
        bool ok = missed == nullptr || show(missed, json);
        if (ok && (shown == nullptr || strcmp(now, shown) != 0 || missed))
            ok = show(now, json);
        shown = now;
        last = st;
        return ok;
    }

private:
    const char* name;
    bool json;
    const char* shown = nullptr;
    LXSEMSTATE last = {};
    bool told = false;
};

int outputFailed()
{
    fprintf(stderr, "evsem: standard output: %s\n", strerror(errno));
    return EXIT_ERROR;
}

// Opens the name, again after the object was replaced under it.
APIRET open(const char* name, LXSEMSTATE& st)
{
    HEV hev = 0;
    APIRET rc = DosOpenEventSem(name, &hev);
    if (rc == NO_ERROR && (rc = LxQueryEventSemState(hev, &st)) != NO_ERROR)
        DosCloseEventSem(hev);
    watched = rc == NO_ERROR ? hev : 0;
    return rc;
}

} // namespace

int runWatch(const char* name, bool json)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    LXSEMSTATE st;
    APIRET rc = open(name, st);
    if (rc != NO_ERROR)
        return semError(name, "DosOpenEventSem", rc);
    Watch watch(name, json);
    if (!watch.report(st))
        return outputFailed();
    for (;;) {
        if (stopped)
            return 0;
        rc = LxWaitEventSemChange(watched, SEM_INDEFINITE_WAIT, &st);
        if (stopped)
            return 0;
        if (rc == ERROR_SEM_OWNER_DIED) { // replaced: the name's new object
            HEV old = watched;
            watched = 0;
            DosCloseEventSem(old);
            while ((rc = open(name, st)) == ERROR_SEM_NOT_FOUND) {
                LXSEMSTATE none = {};
                if (!watch.report(none))
                    return outputFailed();
                sleep(1);
                if (stopped)
                    return 0;
            }
        }
        if (rc != NO_ERROR)
            return semError(name, "LxWaitEventSemChange", rc);
        if (!watch.report(st))
            return outputFailed();
    }
}
