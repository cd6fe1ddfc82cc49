/*
 * sim_state.h - the scripted world of the simulated platform.
 *
 * The scenario file named by DCD_SIM_SCENARIO holds one directive a line
 * ('#' starts a comment):
 *
 *   open RC              DosOpen returns RC (default 0, handle 5)
 *   dcd T LEVEL          modem input byte from virtual time T on;
 *                        LEVEL is on (0x80), off (0x00) or a byte
 *   read N LEVEL         the Nth DosDevIOCtl reads LEVEL whatever the time
 *   ioctlfail N RC       the Nth DosDevIOCtl returns RC
 *   createfail RC        DosCreateEventSem returns RC, handle untouched
 *   postfail N RC        the Nth DosPostEventSem returns RC
 *   resetfail N RC       the Nth DosResetEventSem returns RC
 *   writefail N RC       the Nth DosWrite returns RC, nothing written
 *   end T [TERM|INT|HUP] a DosSleep that would take the clock past T logs
 *                        "end" and raises the signal (default TERM)
 *
 * The clock starts at 0 and moves only in DosSleep.
 */
#ifndef SIM_STATE_H
#define SIM_STATE_H

#include <doscalls.h>

#include <cstdint>
#include <map>
#include <vector>

struct SimState {
    uint64_t now = 0;

    APIRET openRc = NO_ERROR;
    HFILE hf = 5;
    bool portOpen = false;

    std::vector<std::pair<uint64_t, UCHAR>> dcd; // sorted by time
    std::map<unsigned, UCHAR> readLevel;
    std::map<unsigned, APIRET> ioctlFail, postFail, resetFail, writeFail;
    APIRET createRc = NO_ERROR;

    bool haveEnd = false;
    uint64_t end = 0;
    int endSignal = 0;

    unsigned ioctls = 0, posts = 0, resets = 0, writes = 0;

    HEV hev = 0; // the live semaphore handle, 0 when none
    ULONG postCount = 0;
};

// Loaded from the scenario on first use; lives until the process ends,
// console flushes at static destruction included.
SimState& simState();

// Modem input byte at the current virtual time.
UCHAR simModemAt(const SimState& s);

// The result the scenario imposes on the nth call of a kind, if any.
bool simInjected(const std::map<unsigned, APIRET>& m, unsigned n, APIRET& rc);

#endif
