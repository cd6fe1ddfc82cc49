// The services the monitor and the console call, acted out on the scripted
// world of sim_state and logged call by call.
#include "sim_log.h"
#include "sim_state.h"

#include <dev_args.h>
#include <doscalls.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

static std::string ptr(const void* p)
{
    return p == nullptr ? "null" : "set";
}

static std::string hex(ULONG v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

static std::string hexByte(UCHAR v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v);
    return buf;
}

APIRET DosOpen(PCSZ pszFileName, PHFILE pHf, PULONG pulAction, ULONG cbFile,
               ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode,
               PEAOP2 peaop2)
{
    SimState& s = simState();
    std::string line = "open " +
                       (pszFileName ? simQuote(std::string(pszFileName))
                                    : "null") +
                       " hf=" + ptr(pHf) + " action=" + ptr(pulAction) +
                       " cb=" + simNum(cbFile) + " attr=" + hex(ulAttribute) +
                       " flags=" + hex(fsOpenFlags) +
                       " mode=" + hex(fsOpenMode) + " ea=" + ptr(peaop2);
    APIRET rc = s.openRc;
    if (rc == NO_ERROR)
        rc = openArgsCheck(pszFileName, pHf, cbFile, ulAttribute, fsOpenFlags,
                           fsOpenMode, peaop2);
    if (rc == NO_ERROR) {
        *pHf = s.hf;
        if (pulAction != nullptr)
            *pulAction = FILE_EXISTED;
        s.portOpen = true;
        simLog(line + " -> 0 hf=" + simNum(s.hf));
    } else {
        simLog(line + " -> " + simNum(rc));
    }
    return rc;
}

APIRET DosClose(HFILE hFile)
{
    SimState& s = simState();
    APIRET rc = ERROR_INVALID_HANDLE;
    if (s.portOpen && hFile == s.hf) {
        s.portOpen = false;
        rc = NO_ERROR;
    }
    simLog("close " + simNum(hFile) + " -> " + simNum(rc));
    return rc;
}

APIRET DosDevIOCtl(HFILE hDevice, ULONG category, ULONG function, PVOID pParams,
                   ULONG cbParmLenMax, PULONG pcbParmLen, PVOID pData,
                   ULONG cbDataLenMax, PULONG pcbDataLen)
{
    SimState& s = simState();
    unsigned n = ++s.ioctls;
    std::string line = "ioctl hf=" + simNum(hDevice) +
                       " cat=" + simNum(category) + " fn=" + hex(function) +
                       " parm=" + ptr(pParams) + "," + simNum(cbParmLenMax) +
                       "," + ptr(pcbParmLen) + " data=" + ptr(pData) + "," +
                       simNum(cbDataLenMax) + "," + ptr(pcbDataLen);
    APIRET rc = NO_ERROR;
    if (!simInjected(s.ioctlFail, n, rc))
        rc = ioctlArgsCheck(s.portOpen && hDevice == s.hf, category, function,
                            pData, cbDataLenMax);
    if (rc != NO_ERROR) {
        simLog(line + " -> " + simNum(rc));
        return rc;
    }
    auto it = s.readLevel.find(n);
    UCHAR byte = it != s.readLevel.end() ? it->second : simModemAt(s);
    *static_cast<UCHAR*>(pData) = byte;
    if (pcbDataLen != nullptr)
        *pcbDataLen = 1;
    simLog(line + " -> 0 " + hexByte(byte));
    return NO_ERROR;
}

APIRET DosSleep(ULONG msec)
{
    SimState& s = simState();
    simLog("sleep " + simNum(msec));
    if (s.haveEnd && s.now + msec > s.end) {
        simLog("end");
        raise(s.endSignal);
        // Still here: the program caught the stop it should have left to
        // the system.
        simLog("end survived");
        _exit(125);
    }
    s.now += msec;
    return NO_ERROR;
}

APIRET DosWrite(HFILE hFile, const VOID* pBuffer, ULONG cbWrite,
                PULONG pcbActual)
{
    SimState& s = simState();
    unsigned n = ++s.writes;
    const char* p = static_cast<const char*>(pBuffer);
    std::string line = "write " + simNum(hFile) + " " +
                       (p ? simQuote(p, cbWrite) : "null");
    APIRET rc = NO_ERROR;
    if (!simInjected(s.writeFail, n, rc))
        rc = writeArgsCheck(hFile == 1 || hFile == 2, pBuffer, cbWrite);
    if (rc != NO_ERROR) {
        if (pcbActual != nullptr)
            *pcbActual = 0;
        simLog(line + " -> " + simNum(rc));
        return rc;
    }
    simLog(line);
    // Passed on, so that the pipes of the tests see the same bytes.
    ULONG done = 0;
    while (done < cbWrite) {
        ssize_t k = write(static_cast<int>(hFile), p + done, cbWrite - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        done += static_cast<ULONG>(k);
    }
    if (pcbActual != nullptr)
        *pcbActual = cbWrite;
    return NO_ERROR;
}
