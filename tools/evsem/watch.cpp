// watch.cpp - evsem watch: one line per change of the line's state.
//
// The states are those of line_state.h.  A spell that came and went
// while we were not looking is shown all the same.  An object replaced
// under the name is opened again; while nothing is there, the line is
// unknown and the name is looked for once a second.  SIGINT and SIGTERM
// close the handle, which ends the wait; output that can no longer be
// written ends the watch with exit 2.
//
// With a port, a thread sleeps on the port's lock (the lock directory and
// the holder's pidfd) while the main one sleeps on the semaphore; a free
// line whose port is locked is said with the lock's holder.  Both report
// under one mutex.

#include "evsem.h"
#include "line_state.h"
#include "port_lock.h"

#include <lxevsem.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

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

// A command name as a JSON string's contents.
std::string jsonText(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool show(const char* state, const std::optional<LockHolder>& lock, bool json)
{
    char when[64];
    timestamp(when, sizeof when);
    if (json && lock) {
        // An unknown holder is an empty object.
        std::string by = "{";
        if (lock->pid != 0)
            by += "\"pid\":" + std::to_string(lock->pid);
        if (!lock->command.empty())
            by += ",\"command\":\"" + jsonText(lock->command) + "\"";
        printf("{\"time\":\"%s\",\"state\":\"%s\",\"locked_by\":%s}}\n", when,
               state, by.c_str());
    } else if (json) {
        printf("{\"time\":\"%s\",\"state\":\"%s\"}\n", when, state);
    } else if (lock) {
        printf("%s %s, locked by %s\n", when, state, describe(*lock).c_str());
    } else {
        printf("%s %s\n", when, state);
    }
    // Line buffered: the write failed, if at all, inside printf.
    return fflush(stdout) == 0 && !ferror(stdout);
}

bool sameHolder(const std::optional<LockHolder>& a,
                const std::optional<LockHolder>& b)
{
    return a.has_value() == b.has_value() &&
           (!a || (a->pid == b->pid && a->command == b->command));
}

class Watch {
public:
    Watch(const char* name, bool json) : name(name), json(json) {}

    // The line for st, unless it repeats the last one; a spell that came
    // and went between two looks shows too.
    bool report(const LXSEMSTATE& st)
    {
        std::lock_guard<std::mutex> hold(mutex);
        const char* now = lineState(st);
        const char* missed = shown != nullptr ? missedSpell(last, st) : nullptr;
        if (!st.fOwnerLives && !told) {
            fprintf(stderr, "evsem: %s: its owner has ended\n", name);
            told = true;
        }
        if (st.fOwnerLives)
            told = false;
        bool ok = missed == nullptr || show(missed, std::nullopt, json);
        last = st;
        if (ok && (shown == nullptr || strcmp(now, shown) != 0 || missed ||
                   !sameHolder(lockShown(now), shownLock)))
            ok = showNow(now);
        return ok;
    }

    // The port's lock as it is now; a free line shows it.
    bool lockIs(std::optional<LockHolder> holder)
    {
        std::lock_guard<std::mutex> hold(mutex);
        lock = std::move(holder);
        if (shown == nullptr || sameHolder(lockShown(shown), shownLock))
            return true;
        return showNow(shown);
    }

private:
    std::optional<LockHolder> lockShown(const char* state) const
    {
        return strcmp(state, "free") == 0 ? lock : std::nullopt;
    }

    bool showNow(const char* now)
    {
        shown = now;
        shownLock = lockShown(now);
        return show(now, shownLock, json);
    }

    std::mutex mutex;
    const char* name;
    bool json;
    const char* shown = nullptr;
    std::optional<LockHolder> shownLock;
    std::optional<LockHolder> lock;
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

// Left to the end of the process, which the lock's thread outlives.
struct Shared {
    Watch watch;
    PortLock lock;
    LockWatch files;
};
Shared* shared;

// Until the process ends: each change of the port's lock told to watch.
// A watch that fails ends the process, as output that fails does.
void followLock(Watch* watch, PortLock* lock, LockWatch* files)
{
    for (;;) {
        files->drain();
        std::optional<LockHolder> holder = lock->holder();
        if (!watch->lockIs(holder)) {
            fprintf(stderr, "evsem: standard output: %s\n", strerror(errno));
            _exit(EXIT_ERROR);
        }
        if (files->wait(holder ? holder->pid : 0, std::nullopt) ==
            LockWatch::Wake::FAILED) {
            fprintf(stderr, "evsem: %s: %s\n", lock->path().c_str(),
                    strerror(errno));
            _exit(EXIT_ERROR);
        }
    }
}

} // namespace

int runWatch(const char* name, const char* port, bool json)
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
    shared = new Shared{Watch(name, json), PortLock(port ? port : ""), {}};
    Watch& watch = shared->watch;
    if (port != nullptr) {
        shared->files.open(shared->lock);
        (void)watch.lockIs(shared->lock.holder());
        std::thread(followLock, &watch, &shared->lock, &shared->files).detach();
    }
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
