// The line semaphore as a single in-process event: enough to give the
// already-posted, already-reset and bad-handle results their real meaning.
#include "sim_log.h"
#include "sim_state.h"

#include <doscalls.h>

#include <string>

static const HEV SIM_HEV = 1;

static bool live(const SimState& s, HEV hev)
{
    return hev != 0 && hev == s.hev;
}

static APIRET post(SimState& s, HEV hev)
{
    if (!live(s, hev))
        return ERROR_INVALID_HANDLE;
    if (s.postCount == 65535)
        return ERROR_TOO_MANY_POSTS;
    return s.postCount++ > 0 ? ERROR_ALREADY_POSTED : NO_ERROR;
}

static APIRET reset(SimState& s, HEV hev, PULONG pulPostCt)
{
    if (!live(s, hev))
        return ERROR_INVALID_HANDLE;
    if (s.postCount == 0)
        return ERROR_ALREADY_RESET;
    if (pulPostCt != nullptr)
        *pulPostCt = s.postCount;
    s.postCount = 0;
    return NO_ERROR;
}

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    SimState& s = simState();
    std::string line = "create " +
                       (pszName ? simQuote(std::string(pszName)) : "null") +
                       " hev=" + (phev ? "set" : "null") +
                       " attr=" + simNum(flAttr) + " state=" + simNum(fState);
    APIRET rc = s.createRc;
    if (rc == NO_ERROR && phev == nullptr)
        rc = ERROR_INVALID_PARAMETER;
    if (rc == NO_ERROR && s.hev != 0)
        rc = ERROR_DUPLICATE_NAME;
    if (rc != NO_ERROR) {
        simLog(line + " -> " + simNum(rc));
        return rc;
    }
    s.hev = SIM_HEV;
    s.postCount = fState ? 1 : 0;
    *phev = s.hev;
    simLog(line + " -> 0 hev=" + simNum(s.hev));
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev)
{
    SimState& s = simState();
    unsigned n = ++s.posts;
    APIRET rc = NO_ERROR;
    if (!simInjected(s.postFail, n, rc))
        rc = post(s, hev);
    simLog("post " + simNum(hev) + " -> " + simNum(rc));
    return rc;
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt)
{
    SimState& s = simState();
    unsigned n = ++s.resets;
    std::string line = "reset " + simNum(hev) +
                       " count=" + (pulPostCt ? "set" : "null");
    APIRET rc = NO_ERROR;
    if (!simInjected(s.resetFail, n, rc))
        rc = reset(s, hev, pulPostCt);
    simLog(line + " -> " + simNum(rc));
    return rc;
}

APIRET DosCloseEventSem(HEV hev)
{
    SimState& s = simState();
    APIRET rc = ERROR_INVALID_HANDLE;
    if (live(s, hev)) {
        s.hev = 0;
        rc = NO_ERROR;
    }
    simLog("closesem " + simNum(hev) + " -> " + simNum(rc));
    return rc;
}
